/* echo_canceller.cpp -- CkEchoCanceller: the reference ring, the alignment
 * of the two sample counts, the bulk-delay search and the two cancellers.
 *
 * Why speexdsp and not webrtc-audio-processing (figures from tests/echo_test
 * and bench/echo_bench, speech through a simulated room, 40-250 ms):
 * - microphone and loudspeaker on one clock (built-in laptop sound, a USB
 *   headset or speakerphone): both take 30 dB or more of echo out; but with
 *   a near voice talking over the echo, what speexdsp sends still correlates
 *   0.83 with that voice, webrtc's at most 0.75 (its suppressor eats into
 *   double talk whatever its level), below the 0.8 asked for;
 * - microphone on a clock of its own, 100 ppm off (a USB microphone beside
 *   built-in speakers): webrtc still takes about 30 dB out, speexdsp about
 *   17 (20 once settled). That case is the rarer one, and a headset, where
 *   it is common, needs no cancelling ("echocancel=0");
 * - speexdsp is already linked for the resampler; Debian's webrtc library
 *   also exports a main() of its own, which takes the place of a test
 *   runner's or fuzzer's main when linked before it.
 * Both cost about the same per block (bench/echo_bench). */
#include "audio/echo_canceller.h"

#include <math.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <string.h>

namespace {

const float kMinCorrelation = 0.5f;   /* envelope correlation that counts as found */
const unsigned kSearchEveryBins = 50; /* a delay search every 0.5 s ... */
const unsigned kFirstSearchBins = 20; /* ... every 0.2 s until the first is found */
const unsigned kMinSearchBins = 60;   /* bins a lag is judged on, at least 0.6 s */
const unsigned kSpeexTaps = 1024;     /* 128 ms of room tail */

} // namespace

namespace {

/* speexdsp: the canceller, then its preprocessor for residual echo and
 * noise. */
struct SpeexBackend : CkEchoBackend {
    SpeexEchoState *echo = nullptr;
    SpeexPreprocessState *pre = nullptr;
    SpeexBackend() { open(); }
    ~SpeexBackend() override { close(); }
    void open() {
        int rate = 8000, on = 1;
        echo = speex_echo_state_init(CkEchoCanceller::kFrameSamples, kSpeexTaps);
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        pre = speex_preprocess_state_init(CkEchoCanceller::kFrameSamples, rate);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    }
    void close() {
        if (pre) speex_preprocess_state_destroy(pre);
        if (echo) speex_echo_state_destroy(echo);
        pre = nullptr;
        echo = nullptr;
    }
    /* A canceller that follows a real echo path takes energy out, and much
     * of it. Envelopes can look alike without any echo (gated tones in a
     * conference that all start at once, two people who start talking at
     * once): a filter adapting to such a "path" takes little out, and what
     * it subtracts is the far end's own voice, sent back, or a piece of the
     * near one. So the filter adapts in the background, the microphone
     * going out untouched, until it has once taken out half the energy over
     * about 0.3 s (a real path does within half a second; such a fake one
     * never takes out a tenth). From then on its output is used wherever it
     * carries no more than the microphone did, through the noise suppressor
     * with the canceller's state. The suppressor holds its frame back (160
     * samples): a voice switched between going through it and not steps by
     * that much, so the switch waits for a frame that is quiet or nearly all
     * echo, never for the middle of a word. It runs on every frame meanwhile,
     * so that its noise estimate is ready. */
    void run(const int16_t *mic, const int16_t *ref, int16_t *out) override {
        speex_echo_cancellation(echo, mic, ref, out);
        /* The canceller takes what lies under about 130 Hz out of the
         * microphone before anything else (a DC notch): much of a low male
         * voice's energy, which a fresh filter would then seem to have
         * cancelled. The microphone is measured through the same notch. */
        double inE = 0, outE = 0;
        for (unsigned i = 0; i < CkEchoCanceller::kFrameSamples; i++) {
            double x = mic[i];
            for (unsigned k = 0; k < 2; k++) {
                double y = x - notchIn[k] + kNotchPole * notchOut[k];
                notchIn[k] = x;
                notchOut[k] = y;
                x = y;
            }
            inE += x * x;
            outE += (double)out[i] * out[i];
        }
        inAvg += (inE - inAvg) / kAvgFrames;
        outAvg += (outE - outAvg) / kAvgFrames;
        if (!trusted && inAvg > kAudibleEnergy && inAvg > kTrustRatio * outAvg) {
            trusted = true;
            speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        }
        /* Nothing of the near voice in it: quiet, or nearly all echo (the
         * canceller takes three quarters of it out). */
        if (inE < kQuietEnergy || outE * 4 < inE) cleaned = trusted;
        int16_t scratch[CkEchoCanceller::kFrameSamples];
        int16_t *work = cleaned ? out : scratch;
        if (!trusted || outAvg > inAvg)
            memcpy(work, mic, CkEchoCanceller::kFrameSamples * sizeof *work);
        else if (work != out)
            memcpy(work, out, CkEchoCanceller::kFrameSamples * sizeof *work);
        speex_preprocess_run(pre, work);
        if (!cleaned) memcpy(out, mic, CkEchoCanceller::kFrameSamples * sizeof *out);
    }
    void reset() override {
        close();
        open();
        inAvg = outAvg = 0;
        notchIn[0] = notchIn[1] = notchOut[0] = notchOut[1] = 0;
        trusted = false; /* cleaned follows at the next quiet frame */
    }
    static constexpr double kAvgFrames = 16;          /* [frames of 20 ms] */
    static constexpr double kNotchPole = 0.9;         /* the canceller's own, at 8 kHz */
    double notchIn[2] = {0, 0}, notchOut[2] = {0, 0}; /* two one-pole high-passes in a row */
    static constexpr double kTrustRatio = 2;          /* 3 dB */
    /* Below this the microphone carries nothing to judge by (rms 300,
     * -41 dBFS: an echo worth taking out is louder). */
    static constexpr double kAudibleEnergy = CkEchoCanceller::kFrameSamples * 300.0 * 300.0;
    /* A frame this quiet (rms 150, -47 dBFS) may switch the way out. */
    static constexpr double kQuietEnergy = CkEchoCanceller::kFrameSamples * 150.0 * 150.0;
    double inAvg = 0, outAvg = 0; /* mean energy per frame in and out */
    bool trusted = false;         /* has taken out an echo */
    bool cleaned = false;         /* what goes out is the cleaned frame (follows trusted) */
};

} // namespace

CkEchoBackend *ckEchoSpeexBackend(void) {
    return new SpeexBackend();
}

CkEchoCanceller::CkEchoCanceller(CkEchoBackend *own)
    : backend(own ? own : ckEchoSpeexBackend()), playedCount(0) {
    for (auto &r : ring)
        r.store(0, std::memory_order_relaxed);
    reset();
}

CkEchoCanceller::~CkEchoCanceller() {
    delete backend;
}

void CkEchoCanceller::reset() {
    micCount = 0;
    anchored = false;
    offset = 0;
    smoothed = 0;
    delay = -1;
    candidate = -1;
    envCount = 0;
    sinceEstimate = 0;
    backend->reset();
}

void CkEchoCanceller::played(const int16_t *samples, unsigned n) {
    uint64_t at = playedCount.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < n; i++)
        ring[(at + i) % kRingSamples].store(samples[i], std::memory_order_relaxed);
    playedCount.store(at + n, std::memory_order_release);
}

/* n reference samples from played index start on; zeros for what has not
 * been played yet or has already left the ring. */
void CkEchoCanceller::readReference(int64_t start, int16_t *out, unsigned n) const {
    int64_t end = (int64_t)playedCount.load(std::memory_order_acquire);
    for (unsigned i = 0; i < n; i++) {
        int64_t at = start + i;
        bool kept = at >= 0 && at < end && end - at <= kRingSamples - 2 * kFrameSamples;
        out[i] = kept ? ring[at % kRingSamples].load(std::memory_order_relaxed) : 0;
    }
}

/* Mean magnitude of the microphone and of the undelayed reference, per
 * 10 ms bin, for the delay search. */
void CkEchoCanceller::trackEnvelopes(const int16_t *mic, int64_t refStart) {
    int16_t ref[kFrameSamples];
    readReference(refStart, ref, kFrameSamples);
    for (unsigned b = 0; b < kFrameSamples; b += kBinSamples) {
        float m = 0, r = 0;
        for (unsigned i = b; i < b + kBinSamples; i++) {
            m += (float)abs(mic[i]);
            r += (float)abs(ref[i]);
        }
        micEnv[envCount % kHistoryBins] = m / kBinSamples;
        refEnv[envCount % kHistoryBins] = r / kBinSamples;
        envCount++;
        sinceEstimate++;
    }
    if (sinceEstimate >= (delay < 0 ? kFirstSearchBins : kSearchEveryBins)) {
        sinceEstimate = 0;
        estimateDelay();
    }
}

/* The lag at which the microphone's envelope follows the reference's best,
 * over the last up to 5 s. A first answer is taken at once; a later one that
 * differs by 20 ms or more must be found twice in a row, since each change
 * makes the filter start over. */
void CkEchoCanceller::estimateDelay() {
    unsigned avail = envCount < (unsigned)kHistoryBins ? envCount : (unsigned)kHistoryBins;
    if (avail < kMaxLagBins + kMinSearchBins) return; /* every lag judged alike */
    float mic[kHistoryBins], ref[kHistoryBins];
    for (unsigned i = 0; i < avail; i++) { /* oldest first */
        unsigned at = (envCount - avail + i) % kHistoryBins;
        mic[i] = micEnv[at];
        ref[i] = refEnv[at];
    }
    /* Lag L pairs microphone bin i with reference bin i - L, over every bin
     * the history holds for it. */
    float best = -1;
    int bestLag = -1;
    for (unsigned lag = 0; lag <= kMaxLagBins; lag++) {
        float r = (float)ckPearson(mic + lag, ref, avail - lag);
        if (r > best) best = r, bestLag = (int)lag;
    }
    if (best < kMinCorrelation) return;
    int found = bestLag * kBinSamples;
    if (delay < 0) {
        delay = found;
        candidate = -1;
        backend->reset();
    } else if (abs(found - delay) >= 2 * kBinSamples) {
        if (candidate >= 0 && abs(found - candidate) < 2 * kBinSamples) {
            delay = found;
            candidate = -1;
            backend->reset();
        } else {
            candidate = found;
        }
    } else {
        candidate = -1;
    }
}

void CkEchoCanceller::process(int16_t *mic, unsigned n) {
    /* What had been played when the block's last sample was captured. */
    int64_t measured =
        (int64_t)playedCount.load(std::memory_order_acquire) - (int64_t)(micCount + n);
    if (!anchored) {
        offset = measured;
        smoothed = (double)measured;
        anchored = true;
    } else {
        /* Both counts jitter by a device period; only a lasting drift
         * (the two clocks apart) moves the anchor, and the search again. */
        smoothed += ((double)measured - smoothed) / 64;
        if (fabs(smoothed - (double)offset) > kReanchorSamples) {
            offset = (int64_t)llround(smoothed);
            delay = -1;
            envCount = 0;
            backend->reset();
        }
    }
    for (unsigned k = 0; k + kFrameSamples <= n; k += kFrameSamples) {
        int64_t at = (int64_t)micCount + offset; /* undelayed reference of this frame */
        int lead = delay > kMarginSamples ? delay - kMarginSamples : 0;
        int16_t ref[kFrameSamples], out[kFrameSamples];
        readReference(at - lead, ref, kFrameSamples);
        trackEnvelopes(mic + k, at);
        micCount += kFrameSamples;
        /* Until the loudspeaker is heard in the microphone there is nothing
         * to cancel (a headset, or the volume down): the voice goes out
         * untouched rather than through a filter adapting to no echo, which
         * with steady tones leaks the reference into what is sent. */
        if (delay < 0) continue;
        backend->run(mic + k, ref, out);
        memcpy(mic + k, out, sizeof out);
    }
}
