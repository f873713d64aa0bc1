/* wave_audio.cpp -- WaveAudio: capture in 100 ms blocks converted to 8 kHz
 * mono, and playback of whole blocks through three slots.
 *
 *   capture:  recInfo[0], recInfo[1] queued on the input device (device
 *             format, exactly 100 ms each: 4410 frames at 44.1 kHz)
 *             -> MyCompletionProc (capture thread)
 *             -> DownsampleAudio (one resampler stream for all blocks)
 *             -> sendFifo -> every whole 800 samples: outInfo (1600 bytes)
 *             -> recCallback
 *             -> the completed descriptor queued again (nextRecInfo)
 *   playback: write -> free slot claimed atomically -> header + samples
 *             -> output device FIFO (played in order)
 *             soundEffectWrite -> the same slots -> added on top of the
 *             voice playing meanwhile, so a sound never holds voice up
 *             -> MyPlaybackDoneCallback (playback thread) -> playCallback,
 *             slot free again
 *
 * The main thread opens, starts, stops and closes; the capture thread alone
 * touches the converter, outInfo and the capture descriptors once capture
 * runs; writers (receive and periodic workers) claim slots with an atomic
 * test-and-set; the playback thread frees them. */
#include "audio/wave_audio.h"

#include <speex/speex_resampler.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "audio/audio_device.h"
#include "audio/echo_canceller.h"
#include "sys/queue.h"

namespace {

const unsigned kCaptureRateHz = 44100;     /* asked of the input device [Hz] */
const unsigned long kOutRate = 0x1F400000; /* 8000 Hz in 16.16 */
const unsigned kBlockMs = 100;             /* capture block [ms] */
const unsigned kBlockSamples = 800;        /* handed to the capture callback [samples] */
/* Capture descriptors are sized for 102 ms in whole thousands of samples per
 * second (4488 frames at 44.1 kHz) so that each can take an exact 100 ms
 * request (4410 frames), not the 4400 that 100 ms of 44 samples per ms make. */
const unsigned kCaptureBufferMs = 102;
const unsigned kSlotCount = CK_PLAYBACK_SLOTS;
const unsigned kSlotDataBytes = 300000;  /* largest block written [bytes] */
const unsigned kSlotBlockBytes = 300100; /* header + samples [bytes] */
const int kResamplerQuality = 4;         /* speexdsp quality, 0..10 */
const unsigned kDownmixFrames = 4400;    /* downmix scratch [frames] */

/* 16.16 rate -> whole thousands of samples per second, for buffer sizes
 * only; a row whose rate is 0 ends the table. */
const struct {
    unsigned long rate; /* 16.16 [Hz] */
    int value;          /* [Hz] */
} gSampleRateTable[] = {
    {0x1F400000, 8000}, {0x3E800000, 16000}, {0x56EE8BA3, 22000}, {0xAC440000, 44000}, {0, 0}};

} // namespace

/* The header in front of a slot's samples: their format and byte count. */
struct CkSndHeader {
    uint32_t sampleRate; /* 16.16 [Hz] */
    uint32_t sampleSize; /* [bits] */
    uint32_t numChannels;
    uint32_t dataLen; /* [bytes] */
};

/* One resampler stream from a device format to 8 kHz mono: its filter state
 * carries from block to block, so block edges are seamless. */
struct CkResampler {
    SpeexResamplerState *st;
    uint32_t inRate;   /* 16.16 [Hz] */
    uint32_t channels; /* of the input */
    int16_t mono[kDownmixFrames];
};

struct PlaybackSlot {
    uint8_t *sndHandle;     /* kSlotBlockBytes: header, then samples */
    std::atomic<long> busy; /* 1 from write until the playback-done notice */
    unsigned headerLen;     /* [bytes] */
    unsigned dataLen;       /* [bytes] */
};

struct AudioPrivsStruct {
    CkSoundInput *input;       /* the open input device */
    CkSoundOutput *sndChannel; /* the open playback device */
    PlaybackSlot slots[kSlotCount];
    CkResampler *converter;       /* null until the first captured block */
    AudioInfo2 *recInfo[2];       /* capture descriptors, device format, 100 ms */
    AudioInfo2 *outInfo;          /* 8000 Hz, 16 bits, mono, 100 ms: 1600 bytes */
    AudioInfo2 *nextRecInfo;      /* queued again after the next delivered block */
    uint64_t requested;           /* capture requests queued since capture started */
    QueueBuffer sendFifo;         /* converted samples short of a whole block */
    CkEchoCanceller *echo;        /* from init to done; played() on the device thread */
    std::atomic<bool> echoWanted; /* setEchoCancel */
    bool echoOn;                  /* capture thread: the canceller runs */
    std::atomic<bool> opened;
    char error[256]; /* one line: why init failed */
};

WaveAudio waveAudio;

int GetSampleRateFixedToLong(unsigned long rate) {
    for (int i = 0; gSampleRateTable[i].rate != 0; i++)
        if (gSampleRateTable[i].rate == rate) return gSampleRateTable[i].value;
    return -1;
}

AudioInfo2::AudioInfo2(unsigned long rate, unsigned bits, unsigned channels, unsigned ms)
    : sampleRate((uint32_t)rate), sampleSize(bits), numChannels(channels), buffer(nullptr),
      bufferSize(0), dataSize(0) {
    int k = GetSampleRateFixedToLong(rate) / 1000; /* whole samples per ms; 0 for -1 */
    if (k > 0) bufferSize = ms * (unsigned)k * (bits / 8) * channels;
    if (bufferSize) buffer = static_cast<uint8_t *>(calloc(bufferSize, 1));
}

AudioInfo2::~AudioInfo2() {
    free(buffer);
}

void ckResamplerFree(CkResampler *converter) {
    if (!converter) return;
    if (converter->st) speex_resampler_destroy(converter->st);
    delete converter;
}

/* The fraction closest to num / den whose denominator is at most maxDen
 * (continued fractions): 0x56EE8BA3 / 0x1F400000 is 153 / 55, 22254.5454 Hz
 * to 8000 Hz, which the resampler's phase arithmetic can carry where the raw
 * 16.16 values would overflow it. */
static void ckRatioReduce(uint32_t num, uint32_t den, uint32_t maxDen, uint32_t *p, uint32_t *q) {
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0, n = num, d = den;
    while (d != 0) {
        uint64_t a = n / d, p2 = a * p1 + p0, q2 = a * q1 + q0;
        if (q2 > maxDen) break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        uint64_t r = n % d;
        n = d, d = r;
    }
    *p = (uint32_t)p1;
    *q = (uint32_t)q1;
}

/* Opens a stream converting src's format into dst's. Null on failure. */
static CkResampler *ckResamplerOpen(const AudioInfo2 *src, const AudioInfo2 *dst) {
    CkResampler *c = new CkResampler();
    c->inRate = src->sampleRate;
    c->channels = src->numChannels;
    int err = 0;
    /* The exact 16.16 rates give the ratio; whole Hz only set the filter. */
    uint32_t num, den;
    ckRatioReduce(src->sampleRate, dst->sampleRate, 10000, &num, &den);
    c->st = speex_resampler_init_frac(1, num, den, src->sampleRate >> 16, dst->sampleRate >> 16,
                                      kResamplerQuality, &err);
    if (!c->st || err != RESAMPLER_ERR_SUCCESS) {
        ckResamplerFree(c);
        return nullptr;
    }
    /* The filter's run-in is kept (about 4 ms of output from the silence
     * before the stream): then 100 ms in gives exactly 800 samples out from
     * the first block on, and the send FIFO never holds a block's worth. */
    return c;
}

int DownsampleAudio(CkResampler **converter, AudioInfo2 *src, AudioInfo2 *dst) {
    if (src->sampleSize != 16 || src->numChannels == 0 || dst->sampleSize != 16 ||
        dst->numChannels != 1 || !src->buffer || !dst->buffer)
        return 1;
    if (*converter &&
        ((*converter)->inRate != src->sampleRate || (*converter)->channels != src->numChannels))
        return 1; /* one stream, one input format */
    if (!*converter) {
        *converter = ckResamplerOpen(src, dst);
        if (!*converter) return 1;
    }
    CkResampler *c = *converter;

    const unsigned ch = src->numChannels;
    const int16_t *in = reinterpret_cast<const int16_t *>(src->buffer);
    unsigned inFrames = src->dataSize / (2 * ch);
    int16_t *out = reinterpret_cast<int16_t *>(dst->buffer);
    unsigned outCap = dst->bufferSize / 2, produced = 0;

    while (inFrames > 0 && produced < outCap) {
        spx_uint32_t n = inFrames, outLen = outCap - produced;
        const int16_t *mono = in;
        if (ch > 1) {
            if (n > kDownmixFrames) n = kDownmixFrames;
            for (unsigned i = 0; i < n; i++) {
                int32_t sum = 0;
                for (unsigned k = 0; k < ch; k++)
                    sum += in[i * ch + k];
                c->mono[i] = (int16_t)(sum / (int32_t)ch);
            }
            mono = c->mono;
        }
        spx_uint32_t used = n;
        if (speex_resampler_process_int(c->st, 0, mono, &used, out + produced, &outLen) !=
            RESAMPLER_ERR_SUCCESS)
            return 1;
        produced += outLen;
        in += used * ch;
        inFrames -= used;
        if (used == 0) break;
    }
    dst->dataSize = produced * 2;

    /* Repeat the last sample up to the end, so that a reader of whole
     * 160-sample frames finds five in every block. */
    const unsigned s = dst->sampleSize / 8;
    if (dst->dataSize > s)
        for (unsigned pos = dst->dataSize; pos + s <= dst->bufferSize; pos += s)
            memcpy(dst->buffer + pos, dst->buffer + dst->dataSize - s, s);
    return 0;
}

int BuildSndResource(uint8_t *block, const void *data, unsigned len, unsigned *headerLen) {
    if (!block || len > kSlotBlockBytes - sizeof(CkSndHeader)) return 1;
    CkSndHeader h = {(uint32_t)kOutRate, 16, 1, len};
    memcpy(block, &h, sizeof h);
    if (len) memcpy(block + sizeof h, data, len);
    *headerLen = sizeof h;
    return 0;
}

/* Playback device thread: what the loudspeaker gets, for the canceller. */
static void ckEchoPlayedTap(void *ctx, const int16_t *samples, unsigned n) {
    static_cast<CkEchoCanceller *>(ctx)->played(samples, n);
}

/* Capture thread: one block of the device's sound is in buffer. Converts
 * it, hands it on and queues the next capture buffer. */
static void CallbackHelper(WaveAudio *wa, uint8_t *buffer, unsigned count) {
    AudioPrivsStruct *p = wa->privs;
    AudioInfo2 *done = buffer == p->recInfo[0]->buffer ? p->recInfo[0] : p->recInfo[1];
    done->dataSize = count;
    /* A block that does not convert is dropped and queues nothing. */
    if (DownsampleAudio(&p->converter, done, p->outInfo) != 0) return;
    /* The converter gives 800 samples per block, give or take one; the
     * callback gets exactly 800 real ones each time (none, now and then,
     * while the FIFO refills), so the stream leaves at 8000 samples per
     * second. */
    AudioInfo2 *out = p->outInfo;
    int16_t *block = reinterpret_cast<int16_t *>(out->buffer);
    p->sendFifo.push(block, out->dataSize);
    while (p->sendFifo.getUsedSize() >= kBlockSamples * 2) {
        p->sendFifo.pop(block, kBlockSamples * 2, true);
        out->dataSize = kBlockSamples * 2;
        bool wanted = p->echoWanted.load() && p->echo;
        if (wanted && !p->echoOn) p->echo->reset(); /* a new stretch: align anew */
        p->echoOn = wanted;
        if (p->echoOn) p->echo->process(block, kBlockSamples);
        if (wa->recCallback) wa->recCallback(out->buffer, out->dataSize);
    }
    wa->startRecording(p->nextRecInfo);
    p->nextRecInfo = p->nextRecInfo == p->recInfo[0] ? p->recInfo[1] : p->recInfo[0];
}

/* Capture thread: the device's notice for a filled buffer. */
static void MyCompletionProc(void *ctx, uint8_t *buffer, unsigned count) {
    CallbackHelper(static_cast<WaveAudio *>(ctx), buffer, count);
}

/* Playback thread: the block in slot tag has been played. */
static void MyPlaybackDoneCallback(void *ctx, int tag) {
    WaveAudio *wa = static_cast<WaveAudio *>(ctx);
    PlaybackSlot &slot = wa->privs->slots[tag];
    if (wa->playCallback) wa->playCallback(slot.sndHandle + slot.headerLen, slot.dataLen);
    slot.busy.store(0);
}

/* Closes and frees everything init may have taken. Main thread. */
static void releaseAll(AudioPrivsStruct *p) {
    p->opened = false;
    delete p->input; /* stops capture first */
    p->input = nullptr;
    delete p->sndChannel; /* queued sound is discarded, no more notices */
    p->sndChannel = nullptr;
    ckSoundSetPlayedTap(nullptr, nullptr);
    delete p->echo;
    p->echo = nullptr;
    p->echoOn = false;
    ckResamplerFree(p->converter);
    p->converter = nullptr;
    p->sendFifo.resize(p->sendFifo.getCapacity());
    for (unsigned i = 0; i < kSlotCount; i++) {
        free(p->slots[i].sndHandle);
        p->slots[i].sndHandle = nullptr;
        p->slots[i].busy = 0;
    }
    for (int i = 0; i < 2; i++) {
        delete p->recInfo[i];
        p->recInfo[i] = nullptr;
    }
    delete p->outInfo;
    p->outInfo = nullptr;
    p->nextRecInfo = nullptr;
}

WaveAudio::WaveAudio()
    : recCallback(nullptr), playCallback(nullptr), recording(0), privs(new AudioPrivsStruct()) {}

WaveAudio::~WaveAudio() {
    done();
    delete privs;
}

int WaveAudio::init(CkAudioCallback recCb, CkAudioCallback playCb) {
    AudioPrivsStruct *p = privs;
    releaseAll(p);
    recCallback = recCb;
    playCallback = playCb;
    p->echoWanted = false;
    p->error[0] = '\0';

    CkSoundSystem *sys = ckSoundSystem();
    p->input = sys->openInput(kCaptureRateHz, MyCompletionProc, this, p->error, sizeof p->error);
    if (!p->input) return 1;

    int rc = 0;
    uint32_t rate = 0, bits = 0, channels = 0;
    if (p->input->format(&rate, &bits, &channels) != 0) {
        snprintf(p->error, sizeof p->error, "sound input device: format unknown");
        rc = 1;
    } else if (GetSampleRateFixedToLong(rate) <= 0 || bits != 16) {
        /* Buffers sized from an unknown rate would be empty. */
        snprintf(p->error, sizeof p->error, "sound input device: unusable format (%u Hz, %u bits)",
                 rate >> 16, bits);
        rc = 1;
    } else {
        for (int i = 0; i < 2; i++)
            p->recInfo[i] = new AudioInfo2(rate, bits, channels, kCaptureBufferMs);
        if (!p->recInfo[0]->buffer || !p->recInfo[1]->buffer) {
            snprintf(p->error, sizeof p->error, "sound input device: out of memory");
            rc = 1;
        }
    }
    if (rc == 0) {
        p->outInfo = new AudioInfo2(kOutRate, 16, 1, kBlockMs);
        p->nextRecInfo = p->recInfo[0];
        p->echo = new CkEchoCanceller();
        ckSoundSetPlayedTap(ckEchoPlayedTap, p->echo);
        p->sndChannel = sys->openOutput(kOutRate >> 16, MyPlaybackDoneCallback, this, p->error,
                                        sizeof p->error);
        if (!p->sndChannel) rc = 1;
    }
    if (rc == 0 && !p->outInfo->buffer) {
        snprintf(p->error, sizeof p->error, "sound output device: out of memory");
        rc = 1;
    }
    for (unsigned i = 0; rc == 0 && i < kSlotCount; i++) {
        p->slots[i].sndHandle = static_cast<uint8_t *>(calloc(kSlotBlockBytes, 1));
        if (!p->slots[i].sndHandle) {
            snprintf(p->error, sizeof p->error, "sound output device: out of memory");
            rc = 1;
        }
    }
    if (rc != 0) {
        releaseAll(p);
        return rc;
    }
    p->opened = true;
    return 0;
}

int WaveAudio::firstStartRecording() {
    if (!privs->opened) return 0;
    privs->nextRecInfo = privs->recInfo[0]; /* the order the two are queued in */
    privs->sendFifo.resize(privs->sendFifo.getCapacity());
    privs->requested = 0;
    startRecording(privs->recInfo[0]);
    startRecording(privs->recInfo[1]);
    return 0;
}

/* Bytes of the n-th capture request: the frames of exactly 100 ms at the
 * device's 16.16 rate, the fractions carried from request to request (4410
 * frames at 44.1 kHz; 2225 or 2226 at 22254.5454 Hz). So each converts to
 * 800 samples, give or take one, and the stream leaves as it comes. */
static unsigned ckCaptureRequestBytes(const AudioInfo2 *ai, uint64_t n) {
    const uint64_t den = 1000ull * 65536;
    uint64_t frames =
        ((n + 1) * ai->sampleRate * kBlockMs) / den - (n * ai->sampleRate * kBlockMs) / den;
    unsigned bytes = (unsigned)frames * (ai->sampleSize / 8) * ai->numChannels;
    return bytes < ai->bufferSize ? bytes : ai->bufferSize;
}

int WaveAudio::startRecording(void *info) {
    AudioInfo2 *ai = static_cast<AudioInfo2 *>(info);
    if (!privs->input || !ai) return -1;
    int status = privs->input->record(ai->buffer, ckCaptureRequestBytes(ai, privs->requested++));
    if (status == 0 && recording == 0) recording = 1;
    return status;
}

int WaveAudio::stopRecording() {
    if (privs->input) privs->input->stop();
    recording = 0;
    return 0;
}

/* Claims a free slot for len bytes and hands them to the device, in line
 * (voice) or mixed on top (a sound). 0 queued, 1 refused. */
static int ckWaveQueue(AudioPrivsStruct *p, const void *data, unsigned len, bool mixed) {
    if (len > kSlotDataBytes || !p->opened) return 1;
    unsigned i;
    for (i = 0; i < kSlotCount; i++) {
        long idle = 0;
        if (p->slots[i].busy.compare_exchange_strong(idle, 1)) break;
    }
    if (i == kSlotCount) return 1;
    PlaybackSlot &slot = p->slots[i];
    slot.dataLen = len;
    if (BuildSndResource(slot.sndHandle, data, len, &slot.headerLen) != 0) {
        slot.busy.store(0);
        return 1;
    }
    const uint8_t *samples = slot.sndHandle + slot.headerLen;
    int rc = mixed ? p->sndChannel->playMixed(samples, len, (int)i)
                   : p->sndChannel->play(samples, len, (int)i);
    if (rc != 0) {
        slot.busy.store(0);
        return 1;
    }
    return 0;
}

int WaveAudio::write(const void *data, unsigned len) {
    return ckWaveQueue(privs, data, len, false);
}

int WaveAudio::soundEffectWrite(const void *data, unsigned len) {
    return ckWaveQueue(privs, data, len, true);
}

unsigned WaveAudio::busySlots() const {
    unsigned n = 0;
    for (unsigned i = 0; i < kSlotCount; i++)
        n += privs->slots[i].busy.load() != 0;
    return n;
}

void WaveAudio::setEchoCancel(bool on) {
    privs->echoWanted = on;
}

int WaveAudio::done() {
    releaseAll(privs);
    recording = 0;
    return 0;
}

const char *WaveAudio::lastError() const {
    return privs->error;
}

unsigned WaveAudio::playQueuedBytes() {
    return privs->opened && privs->sndChannel ? privs->sndChannel->queuedBytes() : 0;
}

unsigned WaveAudio::playDeviceMs() {
    return privs->opened && privs->sndChannel ? privs->sndChannel->bufferMs() : 0;
}
