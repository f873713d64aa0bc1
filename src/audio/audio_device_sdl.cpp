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
 *                          buffer one after another, silence when none waits,
 *                          and adds the queued sound effects on top.
 *   playback thread (ours) playbackLoop: runs the notice of each played block;
 *                          opens the device when a block waits and closes it
 *                          after a while of nothing to play.
 * Each device keeps one mutex for everything its two threads share.
 *
 * Idle cost: SDL keeps feeding a paused device silence at its full rate, and
 * a sound server mixes that stream like any other, so an open playback
 * device costs both processes CPU even when Callisk plays nothing (on
 * PulseAudio 1 % of a core in Callisk and 3-4 % in the server). The playback
 * device is therefore closed after kOutputIdleCloseMs without a block and
 * opened again by the first block queued; the block waits in the queue
 * meanwhile, so nothing is lost and it starts from its first sample. The
 * capture device likewise is closed while no call wants the microphone
 * (ckSoundSetCaptureWanted; the server's graph then sleeps, and the desktop
 * shows no microphone in use) and opened again when one does; the capture
 * buffers stay queued meanwhile. Drivers that write a file (disk) or
 * nothing (dummy) keep both devices open: reopening would start the disk
 * driver's file anew. */
#include "audio/audio_device.h"

#include <SDL.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sys/queue.h"
#include "sys/thread.h"

namespace {

/* SDL capture buffer: a whole capture block (4410 frames, exactly 100 ms at
 * 44100 Hz), so that every block ends where a period ends and blocks leave
 * evenly spaced. SDL asks the sound server for fragments of this size, so
 * capture, which runs even with no call, wakes Callisk and the server ten
 * times a second; the block is complete when its last period arrives either
 * way, so the delay on the way to the far end stays as it was. */
const unsigned kInputPeriodFrames44k = 4410;
const unsigned kInputBacklogMs = 1000; /* captured bytes kept while no buffer waits [ms] */
/* SDL playback buffer [samples], 10 ms at 8 kHz: the device takes this much
 * at a time from the queue, and the sound server holds about as much. With
 * the play-out's 10 ms steps the voice queued for the loudspeaker stays at
 * 20-30 ms; a 20 ms buffer added 25-30 ms mouth to ear on PulseAudio. */
const unsigned kOutputPeriodSamples = 80;
/* PipeWire's PulseAudio service gives no stream a request unit below its
 * pulse.min.req (256/48000, 5.3 ms, as it comes) and a playback buffer of
 * three such units, and runs the graph at that quantum: the 10 ms buffer
 * above became 16 ms in the server plus 5.3 ms cycles, and mouth to ear
 * came out 20-25 ms longer than on PulseAudio. A client may ask for lower
 * floors in its own properties, which libpulse takes from PULSE_PROP_*
 * variables; 128/48000 (2.7 ms) halves both, and PulseAudio ignores the
 * names. A value the user set stays. */
const char *const kPulseProps[][2] = {{"PULSE_PROP_pulse.min.req", "128/48000"},
                                      {"PULSE_PROP_pulse.min.quantum", "128/48000"}};
const unsigned kOutputIdleCloseMs = 2000; /* nothing played this long: close the device */
const unsigned kOutputRetryMs = 1000;     /* a device that would not open: next try [ms] */
const unsigned kInputRetryMs = 1000;      /* a lost input device: next try [ms] */
const unsigned kInputIdleCloseMs = 2000;  /* the microphone unwanted this long: close it [ms] */

/* Sets kPulseProps before main, while no thread exists that could read the
 * environment meanwhile; libpulse reads them whenever SDL connects. */
struct PulsePropsAtStart {
    PulsePropsAtStart() {
        for (const auto &p : kPulseProps)
            setenv(p[0], p[1], 0);
    }
} gPulsePropsAtStart;

unsigned gSoundInputChannels = 1; /* main thread; test hook */
CkPlayedTapProc gPlayedTap;       /* main thread sets while no output is open */
void *gPlayedTapCtx;
CkSoundSystem *gSoundSystem;            /* main thread; test hook */
std::atomic<bool> gCaptureWanted{true}; /* ckSoundSetCaptureWanted; any thread */
int gOutputIdleCloseMs = -1;            /* main thread; test hook, -1 by the driver */

/* SDL's table of open devices has no lock of its own, and the playback
 * thread opens and closes its device while the main thread may open or
 * close the capture device: every open and close goes through this. */
std::mutex gSdlDeviceLock;

/* The devices the user chose by name; empty: the system's default. */
std::mutex gNamesLock;
std::string gInputName, gOutputName;                         /* [gNamesLock] */
bool gInputMissingTold, gOutputMissingTold;                  /* [gNamesLock] logged for this name */
std::atomic<bool> gInputRename{false}, gOutputRename{false}; /* reopen by the new name */

/* What happened to the devices since the last ckSoundPoll (CK_SOUND_*). */
std::atomic<unsigned> gSoundEvents{0};

/* Set from SDL_AUDIODEVICEREMOVED, on whichever thread SDL reports it: the
 * ids of the open devices, and whether SDL has lost them. */
std::atomic<SDL_AudioDeviceID> gInputDevId{0}, gOutputDevId{0};
std::atomic<bool> gInputLost{false}, gOutputLost{false};

/* The open input device, for ckSoundPoll. */
class SdlSoundInput;
std::mutex gLiveLock;
SdlSoundInput *gLiveInput; /* [gLiveLock] */

int SDLCALL soundEventWatch(void *, SDL_Event *e) {
    if (e->type == SDL_AUDIODEVICEREMOVED) {
        if (e->adevice.iscapture && e->adevice.which == gInputDevId)
            gInputLost = true;
        else if (!e->adevice.iscapture && e->adevice.which == gOutputDevId)
            gOutputLost = true;
    }
    return 0;
}

/* Watches SDL's events for lost devices, once. Main thread. */
void watchSoundEvents(void) {
    static bool watching = false;
    if (!watching) SDL_AddEventWatch(soundEventWatch, nullptr);
    watching = true;
}

/* The name to hand SDL_OpenAudioDevice: the chosen device when SDL lists it,
 * else null (the default), reporting it missing once per chosen name.
 * [gSdlDeviceLock] */
const char *pickDevice(bool capture, std::string *hold) {
    {
        std::lock_guard<std::mutex> g(gNamesLock);
        *hold = capture ? gInputName : gOutputName;
    }
    if (hold->empty()) return nullptr;
    int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
    for (int i = 0; i < n; i++) {
        const char *name = SDL_GetAudioDeviceName(i, capture ? 1 : 0);
        if (name && *hold == name) return hold->c_str();
    }
    std::lock_guard<std::mutex> g(gNamesLock);
    bool &told = capture ? gInputMissingTold : gOutputMissingTold;
    if (!told) gSoundEvents |= capture ? CK_SOUND_INPUT_MISSING : CK_SOUND_OUTPUT_MISSING;
    told = true;
    return nullptr;
}

/* True when the driver in use writes to a file or nowhere, so an open
 * device costs no sound server anything and must not be reopened. */
bool driverKeepsOpen(void) {
    const char *d = SDL_GetCurrentAudioDriver();
    return d && (strcmp(d, "disk") == 0 || strcmp(d, "dummy") == 0);
}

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
    /* Reopens a lost device (at most once a second) or one the user
     * renamed; raises CK_SOUND_INPUT_LOST / _BACK. Periodic worker. */
    void poll(uint32_t nowMs);

  private:
    struct Request {
        uint8_t *buffer;
        unsigned len; /* [bytes] */
    };
    enum { kMaxRequests = 4 };

    /* Opens the chosen or default device into dev. [devLock] */
    SDL_AudioDeviceID openDevice();

    static void SDLCALL deviceProc(void *self, Uint8 *stream, int len);
    static int captureThreadProc(void *self);
    void captureLoop();

    CkCaptureDoneProc done;
    void *ctx;
    bool sdlUp = false;
    std::mutex devLock;        /* dev: the main thread starts and stops it, the
                                  periodic worker may replace it */
    SDL_AudioDeviceID dev = 0; /* 0 while lost [devLock] */
    SDL_AudioSpec want{}, have{};
    bool lost = false;       /* told lost, not back yet [devLock] */
    uint32_t nextTryMs = 0;  /* [devLock] */
    bool idleClosed = false; /* closed because no call wanted it [devLock] */
    bool unwanted = false;   /* not wanted since unwantedSinceMs [devLock] */
    uint32_t unwantedSinceMs = 0;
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
    {
        std::lock_guard<std::mutex> live(gLiveLock);
        if (gLiveInput == this) gLiveInput = nullptr;
    }
    stop();
    std::lock_guard<std::mutex> d(devLock);
    if (dev) {
        gInputDevId = 0;
        std::lock_guard<std::mutex> g(gSdlDeviceLock);
        SDL_CloseAudioDevice(dev);
    }
    if (sdlUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int SdlSoundInput::open(uint32_t rateHz, unsigned channels, char *err, size_t errLen) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        soundError(err, errLen, "no sound input device: no sound system");
        return -1;
    }
    sdlUp = true;
    watchSoundEvents();
    want.freq = (int)rateHz;
    want.format = AUDIO_S16SYS;
    want.channels = (Uint8)channels;
    want.samples = (Uint16)((uint64_t)rateHz * kInputPeriodFrames44k / 44100);
    want.callback = deviceProc;
    want.userdata = this;
    std::lock_guard<std::mutex> d(devLock);
    dev = openDevice();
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

SDL_AudioDeviceID SdlSoundInput::openDevice() {
    std::lock_guard<std::mutex> g(gSdlDeviceLock);
    std::string name;
    const char *which = pickDevice(true, &name);
    /* No format change allowed: SDL converts whatever the device offers, so
     * every device, reopened or another one, delivers the same format. */
    SDL_AudioDeviceID d = SDL_OpenAudioDevice(which, 1, &want, &have, 0);
    gInputDevId = d;
    gInputLost = false;
    return d;
}

void SdlSoundInput::poll(uint32_t nowMs) {
    std::lock_guard<std::mutex> d(devLock);
    /* No call wants the microphone: closed after a while. Wanted again:
     * opened at once, the queued buffers filling from then on. */
    const bool wanted = gCaptureWanted.load() || driverKeepsOpen();
    if (!wanted && !unwanted) unwantedSinceMs = nowMs;
    unwanted = !wanted;
    if (unwanted && dev && !lost &&
        (int32_t)(nowMs - unwantedSinceMs) >= (int32_t)kInputIdleCloseMs) {
        {
            std::lock_guard<std::mutex> g(gSdlDeviceLock);
            gInputDevId = 0;
            SDL_CloseAudioDevice(dev);
        }
        dev = 0;
        idleClosed = true;
        std::lock_guard<std::mutex> g(lock);
        captured.resize(captured.getCapacity()); /* what it held is old by the next call */
        return;
    }
    if (idleClosed) {
        if (unwanted) return;
        idleClosed = false;
        dev = openDevice();
        if (dev == 0) {
            lost = true; /* reported, and tried again once a second */
            nextTryMs = nowMs + kInputRetryMs;
            gSoundEvents |= CK_SOUND_INPUT_LOST;
            return;
        }
        bool start;
        {
            std::lock_guard<std::mutex> g(lock);
            start = running && !stopping;
        }
        if (start) SDL_PauseAudioDevice(dev, 0);
        return;
    }
    if (unwanted && lost) return; /* a lost device waits for the next call */
    bool rename = gInputRename.exchange(false);
    if (!lost && dev && (gInputLost || SDL_GetAudioDeviceStatus(dev) == SDL_AUDIO_STOPPED)) {
        lost = true;
        nextTryMs = nowMs;
        gSoundEvents |= CK_SOUND_INPUT_LOST;
    }
    if (!lost && !rename) return;
    if (lost && (int32_t)(nowMs - nextTryMs) < 0) return;
    if (dev) {
        std::lock_guard<std::mutex> g(gSdlDeviceLock);
        SDL_CloseAudioDevice(dev);
    }
    dev = openDevice();
    if (dev == 0) {
        lost = true; /* a renamed device that cannot be opened counts as lost too */
        nextTryMs = nowMs + kInputRetryMs;
        return;
    }
    if (lost) gSoundEvents |= CK_SOUND_INPUT_BACK;
    lost = false;
    bool start;
    {
        std::lock_guard<std::mutex> g(lock); /* never held into SDL: deviceProc takes it */
        start = running && !stopping;
    }
    if (start) SDL_PauseAudioDevice(dev, 0);
}

int SdlSoundInput::format(uint32_t *rate, uint32_t *bits, uint32_t *channels) {
    std::lock_guard<std::mutex> d(devLock);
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
        std::lock_guard<std::mutex> d(devLock);
        if (dev) SDL_PauseAudioDevice(dev, 0);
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
    {
        std::lock_guard<std::mutex> d(devLock);
        if (dev) SDL_PauseAudioDevice(dev, 1);
    }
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
    int playMixed(const uint8_t *samples, unsigned len, int tag) override;
    unsigned queuedBytes() override;
    unsigned bufferMs() override { return want.samples * 1000u / (unsigned)want.freq; }

  private:
    struct Block {
        const uint8_t *data;
        unsigned len; /* [bytes] */
        unsigned pos; /* [bytes] already handed to the device */
        int tag;
    };
    enum { kMaxBlocks = 16 };

    /* Opens the device and starts it; 0, or -1 with err set. Main thread
     * (first open) or playback thread, never with `lock` held. */
    int openDevice(char *err, size_t errLen);
    /* Closes the device; SDL's thread is gone when it returns. */
    void closeDevice();
    /* Hands every waiting block to the played list, unplayed. [under lock] */
    void discardWaiting();
    /* Queues a block on lane (blocks or sounds, with its head and count,
     * both read and written under the lock); 0, or -1 when the queues are
     * full. Takes the lock. */
    int enqueue(Block *lane, const unsigned &head, unsigned &count, const uint8_t *samples,
                unsigned len, int tag);

    static void SDLCALL deviceProc(void *self, Uint8 *stream, int len);
    /* Adds the queued sounds to n samples of the device buffer. [under lock] */
    void mixSounds(int16_t *stream, unsigned n);
    static int playbackThreadProc(void *self);
    void playbackLoop();

    CkPlayDoneProc done;
    void *ctx;
    CkPlayedTapProc tap; /* fixed while open */
    void *tapCtx;
    bool sdlUp = false;
    bool keepOpen = true; /* the driver writes a file or nothing */
    unsigned idleCloseMs = kOutputIdleCloseMs;
    SDL_AudioSpec want{};       /* asked of the device at every open */
    SDL_AudioDeviceID dev = 0;  /* 0 while closed; main, then playback thread */
    CPThread *thread = nullptr; /* main thread only */

    std::mutex lock;
    std::condition_variable wake;
    Block blocks[kMaxBlocks]; /* waiting or playing, oldest first [under lock] */
    unsigned blockHead = 0, blockCount = 0;
    Block sounds[kMaxBlocks]; /* mixed on top, oldest first [under lock] */
    unsigned soundHead = 0, soundCount = 0;
    int ended[kMaxBlocks]; /* tags whose last bytes went into the previous device buffer */
    unsigned endedCount = 0;
    int played[kMaxBlocks]; /* tags played and not yet reported, oldest first */
    unsigned playedHead = 0, playedCount = 0;
    bool feeding = false;   /* deviceProc may take blocks (device open, not closing) */
    bool lost = false;      /* told lost, not back yet [under lock] */
    Uint32 lastSoundMs = 0; /* SDL_GetTicks when a device buffer last held a block */
    bool stopping = false;
};

SdlSoundOutput::~SdlSoundOutput() {
    /* Our thread ends first, so no block is reported from here on; SDL's
     * thread may still copy until the device is closed. */
    if (thread) {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        wake.notify_all();
        delete thread; /* joins; the playback thread owns dev while it runs */
    }
    closeDevice();
    if (sdlUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int SdlSoundOutput::openDevice(char *err, size_t errLen) {
    SDL_AudioSpec have{};
    SDL_AudioDeviceID d;
    {
        std::lock_guard<std::mutex> g(gSdlDeviceLock);
        std::string name;
        d = SDL_OpenAudioDevice(pickDevice(false, &name), 0, &want, &have, 0);
        gOutputDevId = d;
        gOutputLost = false;
    }
    if (d == 0) {
        soundError(err, errLen, "no sound output device");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        feeding = true;
        lastSoundMs = SDL_GetTicks();
    }
    dev = d;
    SDL_PauseAudioDevice(dev, 0);
    return 0;
}

void SdlSoundOutput::closeDevice() {
    if (!dev) return;
    {
        std::lock_guard<std::mutex> g(lock);
        feeding = false; /* a block queued from now on waits for the next open */
    }
    std::lock_guard<std::mutex> g(gSdlDeviceLock);
    gOutputDevId = 0;
    SDL_CloseAudioDevice(dev);
    dev = 0;
}

void SdlSoundOutput::discardWaiting() {
    for (unsigned i = 0; i < endedCount; i++) {
        played[(playedHead + playedCount) % kMaxBlocks] = ended[i];
        playedCount++;
    }
    endedCount = 0;
    while (blockCount > 0) {
        played[(playedHead + playedCount) % kMaxBlocks] = blocks[blockHead].tag;
        playedCount++;
        blockHead = (blockHead + 1) % kMaxBlocks;
        blockCount--;
    }
    while (soundCount > 0) {
        played[(playedHead + playedCount) % kMaxBlocks] = sounds[soundHead].tag;
        playedCount++;
        soundHead = (soundHead + 1) % kMaxBlocks;
        soundCount--;
    }
}

int SdlSoundOutput::open(uint32_t rateHz, char *err, size_t errLen) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        soundError(err, errLen, "no sound output device: no sound system");
        return -1;
    }
    sdlUp = true;
    watchSoundEvents();
    want.freq = (int)rateHz;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = kOutputPeriodSamples;
    want.callback = deviceProc;
    want.userdata = this;
    /* Opened once here, so that a missing device fails start-up as before. */
    if (openDevice(err, errLen) != 0) return -1;
    keepOpen = gOutputIdleCloseMs < 0 && driverKeepsOpen();
    idleCloseMs = gOutputIdleCloseMs < 0 ? kOutputIdleCloseMs : (unsigned)gOutputIdleCloseMs;
    thread = new CPThread(playbackThreadProc, this);
    if (thread->start() != 0) {
        delete thread;
        thread = nullptr;
        snprintf(err, errLen, "no sound output device (no thread for it)");
        return -1;
    }
    return 0;
}

int SdlSoundOutput::play(const uint8_t *samples, unsigned len, int tag) {
    return enqueue(blocks, blockHead, blockCount, samples, len, tag);
}

int SdlSoundOutput::playMixed(const uint8_t *samples, unsigned len, int tag) {
    return enqueue(sounds, soundHead, soundCount, samples, len, tag);
}

int SdlSoundOutput::enqueue(Block *lane, const unsigned &head, unsigned &count,
                            const uint8_t *samples, unsigned len, int tag) {
    bool closed;
    {
        std::lock_guard<std::mutex> g(lock);
        if (blockCount + soundCount + endedCount + playedCount >= kMaxBlocks) return -1;
        lane[(head + count) % kMaxBlocks] = Block{samples, len, 0, tag};
        count++;
        closed = !feeding;
    }
    if (closed) wake.notify_all(); /* the playback thread opens the device */
    return 0;
}

unsigned SdlSoundOutput::queuedBytes() {
    std::lock_guard<std::mutex> g(lock);
    unsigned n = 0;
    for (unsigned i = 0; i < blockCount; i++) {
        const Block &b = blocks[(blockHead + i) % kMaxBlocks];
        n += b.len - b.pos;
    }
    return n;
}

/* SDL's playback thread: copy only. SDL asks for the next buffer once the
 * previous one has gone to the device, so a block whose last bytes were in
 * the previous buffer has been played now. */
void SDLCALL SdlSoundOutput::deviceProc(void *self, Uint8 *stream, int len) {
    SdlSoundOutput *out = static_cast<SdlSoundOutput *>(self);
    bool notify;
    {
        std::lock_guard<std::mutex> g(out->lock);
        if (!out->feeding) {
            /* Being closed: what is queued now waits for the next open. */
            memset(stream, 0, (size_t)len);
            return;
        }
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
        if (off > 0 || out->soundCount > 0) out->lastSoundMs = SDL_GetTicks();
        out->mixSounds(reinterpret_cast<int16_t *>(stream), (unsigned)len / 2);
    }
    if (out->tap)
        out->tap(out->tapCtx, reinterpret_cast<const int16_t *>(stream), (unsigned)len / 2);
    if (notify) out->wake.notify_all();
}

void SdlSoundOutput::mixSounds(int16_t *stream, unsigned n) {
    unsigned off = 0;
    while (soundCount > 0 && off < n) {
        Block &b = sounds[soundHead];
        const int16_t *src = reinterpret_cast<const int16_t *>(b.data + b.pos);
        unsigned k = (b.len - b.pos) / 2;
        if (k > n - off) k = n - off;
        for (unsigned i = 0; i < k; i++) {
            int v = stream[off + i] + src[i];
            stream[off + i] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
        b.pos += k * 2;
        off += k;
        if (b.len - b.pos >= 2) break; /* the device buffer is full */
        ended[endedCount++] = b.tag;
        soundHead = (soundHead + 1) % kMaxBlocks;
        soundCount--;
    }
}

int SdlSoundOutput::playbackThreadProc(void *self) {
    static_cast<SdlSoundOutput *>(self)->playbackLoop();
    return 0;
}

/* The playback thread: one notice per played block, in the order played;
 * the device is opened when a block waits and closed once it has played
 * nothing for kOutputIdleCloseMs. */
void SdlSoundOutput::playbackLoop() {
    pthread_setname_np(pthread_self(), "ck-playback");
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        auto ready = [this] {
            return stopping || playedCount > 0 || (!feeding && blockCount + soundCount > 0);
        };
        /* Open: a look every now and then for idleness and a lost device. */
        if (feeding)
            wake.wait_for(g, std::chrono::milliseconds(idleCloseMs / 2 + 1), ready);
        else
            wake.wait(g, ready);
        if (stopping) break;
        if (playedCount > 0) {
            int tag = played[playedHead];
            playedHead = (playedHead + 1) % kMaxBlocks;
            playedCount--;
            g.unlock();
            done(ctx, tag);
            g.lock();
            continue;
        }
        if (!feeding && blockCount + soundCount > 0) {
            g.unlock();
            int rc = openDevice(nullptr, 0);
            g.lock();
            if (rc != 0) {
                if (!lost) gSoundEvents |= CK_SOUND_OUTPUT_LOST;
                lost = true;
                /* No device now: the waiting blocks are reported unplayed so
                 * that their slots come free; the next block tries again. */
                discardWaiting();
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(kOutputRetryMs));
                g.lock();
            } else if (lost) {
                gSoundEvents |= CK_SOUND_OUTPUT_BACK;
                lost = false;
            }
            continue;
        }
        if (!feeding) continue;
        /* Lost (SDL then plays into nothing at the device's pace), or the
         * user chose another device: closed now, the next block opens the
         * chosen or default device. */
        bool rename = gOutputRename.exchange(false);
        bool gone = gOutputLost || SDL_GetAudioDeviceStatus(dev) == SDL_AUDIO_STOPPED;
        if (gone || rename) {
            if (gone && !lost) gSoundEvents |= CK_SOUND_OUTPUT_LOST;
            lost = lost || gone;
            g.unlock();
            closeDevice();
            g.lock();
            continue;
        }
        if (!keepOpen && blockCount == 0 && soundCount == 0 && endedCount == 0 &&
            SDL_GetTicks() - lastSoundMs >= idleCloseMs) {
            g.unlock();
            closeDevice();
            g.lock();
        }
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
        std::lock_guard<std::mutex> live(gLiveLock);
        gLiveInput = in;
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

void ckSoundSetDeviceNames(const char *capture, const char *playback) {
    std::lock_guard<std::mutex> g(gNamesLock);
    std::string in = capture ? capture : "", out = playback ? playback : "";
    if (in != gInputName) {
        gInputName = in;
        gInputMissingTold = false;
        gInputRename = true;
    }
    if (out != gOutputName) {
        gOutputName = out;
        gOutputMissingTold = false;
        gOutputRename = true;
    }
}

unsigned ckSoundPoll(uint32_t nowMs) {
    {
        std::lock_guard<std::mutex> live(gLiveLock);
        if (gLiveInput) gLiveInput->poll(nowMs);
    }
    return gSoundEvents.exchange(0);
}

int ckSoundDeviceCount(bool capture) {
    if (!SDL_WasInit(SDL_INIT_AUDIO)) return 0;
    std::lock_guard<std::mutex> g(gSdlDeviceLock);
    int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
    return n > 0 ? n : 0;
}

int ckSoundDeviceName(bool capture, int index, char *out, size_t outLen) {
    if (!out || outLen == 0) return -1;
    out[0] = 0;
    if (!SDL_WasInit(SDL_INIT_AUDIO)) return -1;
    std::lock_guard<std::mutex> g(gSdlDeviceLock);
    const char *name = SDL_GetAudioDeviceName(index, capture ? 1 : 0);
    if (!name) return -1;
    snprintf(out, outLen, "%s", name);
    return 0;
}

void ckSoundSetCaptureWanted(bool wanted) {
    gCaptureWanted = wanted;
}

void ckSoundSetOutputIdleClose(int ms) {
    gOutputIdleCloseMs = ms;
}

void ckSoundSetInputChannels(unsigned channels) {
    gSoundInputChannels = channels ? channels : 1;
}
