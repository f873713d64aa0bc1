/* echo_canceller.h -- takes the loudspeaker's sound out of the microphone's
 * before it is encoded, and quietens steady noise.
 *
 *   playback device: every sample handed to the loudspeaker -> played()
 *       -> reference ring, indexed by samples played
 *   capture thread: 800 microphone samples -> process():
 *       reference = ring at (microphone index + offset - bulk delay)
 *       -> canceller + noise suppressor, 20 ms at a time -> cleaned block
 *
 * The offset ties the two sample counts together the first time a block is
 * processed (what had been played when that block was captured); the bulk
 * delay (loudspeaker buffer, air, capture buffer) comes from an envelope
 * cross-correlation of reference and microphone, so the adaptive filter
 * only has to cover the room's tail. Until that search has found the
 * loudspeaker in the microphone, and the filter has then shown that it
 * takes an echo out, blocks go out untouched.
 *
 * The canceller proper is speexdsp's (a 1024-tap filter, 128 ms of room
 * tail, with its preprocessor for residual echo and noise); the reason for
 * it rather than webrtc-audio-processing is in echo_canceller.cpp. */
#ifndef CALLISK_AUDIO_ECHO_CANCELLER_H
#define CALLISK_AUDIO_ECHO_CANCELLER_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

/* Pearson correlation of a and b over n values; 0 when either is constant.
 * The canceller's delay search; tests compare signals with it too. */
template <typename T> double ckPearson(const T *a, const T *b, size_t n) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < n; i++) {
        sa += a[i];
        sb += b[i];
        saa += (double)a[i] * a[i];
        sbb += (double)b[i] * b[i];
        sab += (double)a[i] * b[i];
    }
    double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return va > 0 && vb > 0 ? (sab - sa * sb / n) / sqrt(va * vb) : 0;
}

/* A canceller working on 160-sample frames at 8 kHz. */
struct CkEchoBackend {
    virtual ~CkEchoBackend() {}
    /* out = mic without what ref left in it, noise suppressed. */
    virtual void run(const int16_t *mic, const int16_t *ref, int16_t *out) = 0;
    /* Forgets what the filter learnt. */
    virtual void reset() = 0;
};

/* speexdsp's canceller and preprocessor. */
CkEchoBackend *ckEchoSpeexBackend(void);

class CkEchoCanceller {
  public:
    enum {
        kFrameSamples = 160,    /* processed at a time, 20 ms */
        kRingSamples = 1 << 14, /* reference kept, 2 s */
        kBinSamples = 80,       /* envelope bin, 10 ms */
        kHistoryBins = 512,     /* envelopes kept for the delay search, 5 s */
        kMaxLagBins = 60,       /* longest bulk delay searched, 600 ms */
        kMarginSamples = 160,   /* the reference leads the estimate by 20 ms */
        kReanchorSamples = 400, /* offset drift that makes us re-anchor, 50 ms */
    };

    /* Takes backend over; null: speexdsp's. */
    explicit CkEchoCanceller(CkEchoBackend *backend = nullptr);
    ~CkEchoCanceller();
    CkEchoCanceller(const CkEchoCanceller &) = delete;
    CkEchoCanceller &operator=(const CkEchoCanceller &) = delete;

    /* n samples (8 kHz) just handed to the loudspeaker, silence included.
     * Playback device thread: a copy and one atomic store. */
    void played(const int16_t *samples, unsigned n);
    /* n microphone samples (a multiple of 160), the last captured just now,
     * replaced by the cleaned signal. Capture thread. */
    void process(int16_t *mic, unsigned n);
    /* Forgets the alignment, the delay and the filter (a new call, or the
     * canceller switched back on). Capture thread. */
    void reset();

    /* The bulk delay in use [samples], -1 before the first estimate. */
    int bulkDelay() const { return delay; }

  private:
    void readReference(int64_t start, int16_t *out, unsigned n) const;
    void trackEnvelopes(const int16_t *mic, int64_t refStart);
    void estimateDelay();

    CkEchoBackend *backend;

    /* Written by the playback thread while the capture thread reads older
     * samples; each sample on its own is atomic (relaxed), so a slot read
     * as it is rewritten a lap later is no data race, and playedCount
     * (release / acquire) says which samples are there. */
    std::atomic<int16_t> ring[kRingSamples];
    std::atomic<uint64_t> playedCount; /* samples written into ring */

    uint64_t micCount; /* microphone samples processed */
    bool anchored;
    int64_t offset;  /* played index of microphone sample 0 [samples] */
    double smoothed; /* offset as measured, averaged over 64 blocks */
    int delay;       /* bulk delay estimate [samples], -1 none */
    int candidate;   /* a differing estimate waiting to be found again, -1 none */
    float micEnv[kHistoryBins], refEnv[kHistoryBins]; /* mean |x| per bin */
    unsigned envCount;                                /* bins filled so far */
    unsigned sinceEstimate;                           /* bins since the last search */
};

#endif
