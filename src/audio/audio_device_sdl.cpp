/* audio_device_sdl.cpp -- the sound hardware on SDL2 audio: the default
 * capture device at 44100 Hz 16-bit and the default playback device at
 * 8000 Hz 16-bit mono, each with a thread of Callisk's own that runs the
 * notices, so that no Callisk code but a copy ever runs on SDL's threads.
 *
 * Threads:
 *   SDL's capture thread   deviceProc: appends the device's bytes to `captured`.
 *   capture thread (ours)  captureLoop: fills the oldest queued buffer once
 *                          enough bytes are there, then runs the capture notice.
 *   SDL's playback thread  deviceProc: copies queued blocks into the device
 *                          buffer one after another, silence when none waits.
 *   playback thread (ours) playbackLoop: runs the notice of each played block.
 * Each device keeps one mutex for everything its two threads share. */
#include "audio/audio_device.h"

#include <SDL.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include "sys/queue.h"
#include "sys/thread.h"

namespace {

/* SDL capture buffer: a third of a capture block (4410 frames, exactly
 * 100 ms at 44100 Hz), so that every block ends where a period ends and
 * blocks leave evenly spaced. 33 ms, not 10: SDL's capture thread, which
 * runs even with no call, then wakes a third as often (it was a third of an
 * idle Callisk's CPU). */
const unsigned kInputPeriodFrames44k = 1470;
const unsigned kInputBacklogMs = 1000;     /* captured bytes kept while no buffer waits [ms] */
const unsigned kOutputPeriodSamples = 256; /* SDL playback buffer [samples], 32 ms at 8 kHz */

unsigned gSoundInputChannels = 1; /* main thread; test hook */
CkPlayedTapProc gPlayedTap;       /* main thread sets while no output is open */
void *gPlayedTapCtx;
CkSoundSystem *gSoundSystem; /* main thread; test hook */

/* Writes "what: SDL's reason" into err as one line. */
void soundError(char *err, size_t errLen, const char *what) {
    if (!err || errLen == 0) return;
    snprintf(err, errLen, "%s (%s)", what, SDL_GetError());
    for (char *p = err; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
}

class SdlSoundInput : public CkSoundInput {
  public:
    SdlSoundInput(CkCaptureDoneProc done, void *ctx) : done(done), ctx(ctx) {}
    ~SdlSoundInput() override;

    /* 0, or -1 with err set. */
    int open(uint32_t rateHz, unsigned channels, char *err, size_t errLen);
    int format(uint32_t *rate, uint32_t *bits, uint32_t *channels) override;
    int record(uint8_t *buffer, unsigned len) override;
    void stop() override;

  private:
    struct Request {
        uint8_t *buffer;
        unsigned len; /* [bytes] */
    };
    enum { kMaxRequests = 4 };

    static void SDLCALL deviceProc(void *self, Uint8 *stream, int len);
    static int captureThreadProc(void *self);
    void captureLoop();

    CkCaptureDoneProc done;
    void *ctx;
    bool sdlUp = false;
    SDL_AudioDeviceID dev = 0;
    SDL_AudioSpec have{};
    CPThread *thread = nullptr; /* main thread only */

    std::mutex lock;
    std::condition_variable wake;
    QueueBuffer captured; /* device bytes not yet handed out [under lock] */
    Request requests[kMaxRequests];
    unsigned reqHead = 0, reqCount = 0; /* [under lock] */
    bool running = false;               /* capture thread started [under lock] */
    bool stopping = false;              /* capture thread asked to end [under lock] */
};

SdlSoundInput::~SdlSoundInput() {
    stop();
    if (dev) SDL_CloseAudioDevice(dev);
    if (sdlUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int SdlSoundInput::open(uint32_t rateHz, unsigned channels, char *err, size_t errLen) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        soundError(err, errLen, "no sound input device: no sound system");
        return -1;
    }
    sdlUp = true;
    SDL_AudioSpec want{};
    want.freq = (int)rateHz;
    want.format = AUDIO_S16SYS;
    want.channels = (Uint8)channels;
    want.samples = (Uint16)((uint64_t)rateHz * kInputPeriodFrames44k / 44100);
    want.callback = deviceProc;
    want.userdata = this;
    /* No format change allowed: SDL converts whatever the device offers. */
    dev = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (dev == 0) {
        soundError(err, errLen, "no sound input device");
        return -1;
    }
    uint32_t frameBytes = SDL_AUDIO_BITSIZE(have.format) / 8 * have.channels;
    if (!captured.resize((uint32_t)have.freq * frameBytes * kInputBacklogMs / 1000)) {
        snprintf(err, errLen, "no sound input device (out of memory)");
        return -1;
    }
    return 0;
}

int SdlSoundInput::format(uint32_t *rate, uint32_t *bits, uint32_t *channels) {
    if (!dev) return -1;
    *rate = (uint32_t)have.freq << 16;
    *bits = SDL_AUDIO_BITSIZE(have.format);
    *channels = have.channels;
    return 0;
}

int SdlSoundInput::record(uint8_t *buffer, unsigned len) {
    bool startThread = false;
    {
        std::lock_guard<std::mutex> g(lock);
        if (stopping || reqCount == kMaxRequests || len > captured.getCapacity()) return -1;
        requests[(reqHead + reqCount) % kMaxRequests] = Request{buffer, len};
        reqCount++;
        startThread = !running;
        running = true;
    }
    wake.notify_all();
    /* Only the main thread can find the stream stopped: the capture thread
     * queues buffers only while it runs. */
    if (startThread) {
        thread = new CPThread(captureThreadProc, this);
        if (thread->start() != 0) {
            delete thread;
            thread = nullptr;
            std::lock_guard<std::mutex> g(lock);
            running = false;
            reqCount = 0;
            return -1;
        }
        SDL_PauseAudioDevice(dev, 0);
    }
    return 0;
}

void SdlSoundInput::stop() {
    {
        std::lock_guard<std::mutex> g(lock);
        if (!running) return;
        stopping = true;
    }
    wake.notify_all();
    SDL_PauseAudioDevice(dev, 1);
    delete thread; /* joins */
    thread = nullptr;
    std::lock_guard<std::mutex> g(lock);
    running = false;
    stopping = false;
    reqCount = 0;
    captured.resize(captured.getCapacity());
}

/* SDL's capture thread: copy only. Bytes beyond the backlog are dropped. */
void SDLCALL SdlSoundInput::deviceProc(void *self, Uint8 *stream, int len) {
    SdlSoundInput *in = static_cast<SdlSoundInput *>(self);
    bool ready;
    {
        std::lock_guard<std::mutex> g(in->lock);
        in->captured.push(stream, (uint32_t)len);
        ready = in->reqCount > 0 && in->captured.getUsedSize() >= in->requests[in->reqHead].len;
    }
    if (ready) in->wake.notify_all();
}

int SdlSoundInput::captureThreadProc(void *self) {
    static_cast<SdlSoundInput *>(self)->captureLoop();
    return 0;
}

/* The capture thread: one notice per filled buffer, in the order queued. */
void SdlSoundInput::captureLoop() {
    pthread_setname_np(pthread_self(), "ck-capture");
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        wake.wait(g, [this] {
            return stopping || (reqCount > 0 && captured.getUsedSize() >= requests[reqHead].len);
        });
        if (stopping) break;
        Request r = requests[reqHead];
        reqHead = (reqHead + 1) % kMaxRequests;
        reqCount--;
        captured.pop(r.buffer, r.len, true);
        g.unlock();
        done(ctx, r.buffer, r.len);
        g.lock();
    }
}

class SdlSoundOutput : public CkSoundOutput {
  public:
    SdlSoundOutput(CkPlayDoneProc done, void *ctx)
        : done(done), ctx(ctx), tap(gPlayedTap), tapCtx(gPlayedTapCtx) {}
    ~SdlSoundOutput() override;

    /* 0, or -1 with err set. */
    int open(uint32_t rateHz, char *err, size_t errLen);
    int play(const uint8_t *samples, unsigned len, int tag) override;

  private:
    struct Block {
        const uint8_t *data;
        unsigned len; /* [bytes] */
        unsigned pos; /* [bytes] already handed to the device */
        int tag;
    };
    enum { kMaxBlocks = 8 };

    static void SDLCALL deviceProc(void *self, Uint8 *stream, int len);
    static int playbackThreadProc(void *self);
    void playbackLoop();

    CkPlayDoneProc done;
    void *ctx;
    CkPlayedTapProc tap; /* fixed while open */
    void *tapCtx;
    bool sdlUp = false;
    SDL_AudioDeviceID dev = 0;
    CPThread *thread = nullptr; /* main thread only */

    std::mutex lock;
    std::condition_variable wake;
    Block blocks[kMaxBlocks]; /* waiting or playing, oldest first [under lock] */
    unsigned blockHead = 0, blockCount = 0;
    int ended[kMaxBlocks]; /* tags whose last bytes went into the previous device buffer */
    unsigned endedCount = 0;
    int played[kMaxBlocks]; /* tags played and not yet reported, oldest first */
    unsigned playedHead = 0, playedCount = 0;
    bool stopping = false;
};

SdlSoundOutput::~SdlSoundOutput() {
    /* Closing first: SDL's thread is gone before ours is told to end, so no
     * block is reported once the device has been closed. */
    if (dev) SDL_CloseAudioDevice(dev);
    if (thread) {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        wake.notify_all();
        delete thread; /* joins */
    }
    if (sdlUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int SdlSoundOutput::open(uint32_t rateHz, char *err, size_t errLen) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        soundError(err, errLen, "no sound output device: no sound system");
        return -1;
    }
    sdlUp = true;
    SDL_AudioSpec want{}, have{};
    want.freq = (int)rateHz;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = kOutputPeriodSamples;
    want.callback = deviceProc;
    want.userdata = this;
    dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0) {
        soundError(err, errLen, "no sound output device");
        return -1;
    }
    thread = new CPThread(playbackThreadProc, this);
    if (thread->start() != 0) {
        delete thread;
        thread = nullptr;
        snprintf(err, errLen, "no sound output device (no thread for it)");
        return -1;
    }
    SDL_PauseAudioDevice(dev, 0);
    return 0;
}

int SdlSoundOutput::play(const uint8_t *samples, unsigned len, int tag) {
    std::lock_guard<std::mutex> g(lock);
    if (blockCount + endedCount + playedCount >= kMaxBlocks) return -1;
    blocks[(blockHead + blockCount) % kMaxBlocks] = Block{samples, len, 0, tag};
    blockCount++;
    return 0;
}

/* SDL's playback thread: copy only. SDL asks for the next buffer once the
 * previous one has gone to the device, so a block whose last bytes were in
 * the previous buffer has been played now. */
void SDLCALL SdlSoundOutput::deviceProc(void *self, Uint8 *stream, int len) {
    SdlSoundOutput *out = static_cast<SdlSoundOutput *>(self);
    bool notify;
    {
        std::lock_guard<std::mutex> g(out->lock);
        notify = out->endedCount > 0;
        for (unsigned i = 0; i < out->endedCount; i++) {
            out->played[(out->playedHead + out->playedCount) % kMaxBlocks] = out->ended[i];
            out->playedCount++;
        }
        out->endedCount = 0;

        unsigned off = 0;
        while (out->blockCount > 0) {
            Block &b = out->blocks[out->blockHead];
            unsigned n = b.len - b.pos;
            if (n > (unsigned)len - off) n = (unsigned)len - off;
            if (n) memcpy(stream + off, b.data + b.pos, n);
            b.pos += n;
            off += n;
            if (b.pos < b.len) break; /* the device buffer is full */
            out->ended[out->endedCount++] = b.tag;
            out->blockHead = (out->blockHead + 1) % kMaxBlocks;
            out->blockCount--;
        }
        memset(stream + off, 0, (unsigned)len - off);
    }
    if (out->tap)
        out->tap(out->tapCtx, reinterpret_cast<const int16_t *>(stream), (unsigned)len / 2);
    if (notify) out->wake.notify_all();
}

int SdlSoundOutput::playbackThreadProc(void *self) {
    static_cast<SdlSoundOutput *>(self)->playbackLoop();
    return 0;
}

/* The playback thread: one notice per played block, in the order played. */
void SdlSoundOutput::playbackLoop() {
    pthread_setname_np(pthread_self(), "ck-playback");
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        wake.wait(g, [this] { return stopping || playedCount > 0; });
        if (stopping) break;
        int tag = played[playedHead];
        playedHead = (playedHead + 1) % kMaxBlocks;
        playedCount--;
        g.unlock();
        done(ctx, tag);
        g.lock();
    }
}

class SdlSoundSystem : public CkSoundSystem {
  public:
    CkSoundInput *openInput(uint32_t rateHz, CkCaptureDoneProc done, void *ctx, char *err,
                            size_t errLen) override {
        SdlSoundInput *in = new SdlSoundInput(done, ctx);
        if (in->open(rateHz, gSoundInputChannels, err, errLen) != 0) {
            delete in;
            return nullptr;
        }
        return in;
    }
    CkSoundOutput *openOutput(uint32_t rateHz, CkPlayDoneProc done, void *ctx, char *err,
                              size_t errLen) override {
        SdlSoundOutput *out = new SdlSoundOutput(done, ctx);
        if (out->open(rateHz, err, errLen) != 0) {
            delete out;
            return nullptr;
        }
        return out;
    }
};

SdlSoundSystem sdlSoundSystem;

} // namespace

CkSoundSystem *ckSoundSystem(void) {
    return gSoundSystem ? gSoundSystem : &sdlSoundSystem;
}

void ckSoundSetSystem(CkSoundSystem *sys) {
    gSoundSystem = sys;
}

void ckSoundSetPlayedTap(CkPlayedTapProc tap, void *ctx) {
    gPlayedTap = tap;
    gPlayedTapCtx = ctx;
}

void ckSoundGetPlayedTap(CkPlayedTapProc *tap, void **ctx) {
    *tap = gPlayedTap;
    *ctx = gPlayedTapCtx;
}

void ckSoundSetInputChannels(unsigned channels) {
    gSoundInputChannels = channels ? channels : 1;
}
