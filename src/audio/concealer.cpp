/* concealer.cpp -- CkNoiseFloor, CkShapedNoise and CkConcealer: the floor of
 * the far end's room, noise of a frame's shape, and the pitch-repeating
 * concealment that fades into it. */
#include "audio/concealer.h"

#include <math.h>
#include <string.h>

#include "audio/time_stretch.h"

namespace {

/* Comfort noise never louder than -50 dBFS (RMS 104). [squared] */
const uint64_t kComfortMaxMeanSquare = 104 * 104;

inline int16_t clip16(float v) {
    if (v > 32767.f) return 32767;
    if (v < -32768.f) return -32768;
    return (int16_t)lrintf(v);
}

inline float fadeIn(unsigned i, unsigned n) {
    return 0.5f - 0.5f * cosf((float)M_PI * (i + 0.5f) / (float)n);
}

} // namespace

/* ---- CkNoiseFloor ---- */

void CkNoiseFloor::reset() {
    memset(spanFrame, 0, sizeof spanFrame);
    for (unsigned i = 0; i < kSpans; i++) {
        spanMs[i] = UINT32_MAX;
        spanPeak[i] = 0;
    }
    span = framesInSpan = 0;
    curLen = 0;
}

void CkNoiseFloor::feed(const int16_t *x, unsigned n) {
    while (n > 0) {
        unsigned k = kFrame - curLen;
        if (k > n) k = n;
        memcpy(cur + curLen, x, k * sizeof *x);
        curLen += k;
        x += k;
        n -= k;
        if (curLen == kFrame) endFrame();
    }
}

void CkNoiseFloor::endFrame() {
    uint32_t ms = ckMeanSquare(cur, kFrame);
    if (ms < spanMs[span]) {
        spanMs[span] = ms;
        memcpy(spanFrame[span], cur, sizeof cur);
    }
    if (ms > spanPeak[span]) spanPeak[span] = ms;
    curLen = 0;
    if (++framesInSpan == kSpanFrames) {
        span = (span + 1) % kSpans;
        spanMs[span] = UINT32_MAX;
        spanPeak[span] = 0;
        framesInSpan = 0;
    }
}

const int16_t *CkNoiseFloor::quietestFrame() const {
    int best = -1;
    for (unsigned i = 0; i < kSpans; i++)
        if (spanMs[i] != UINT32_MAX && (best < 0 || spanMs[i] < spanMs[best])) best = (int)i;
    return best < 0 ? nullptr : spanFrame[best];
}

uint32_t CkNoiseFloor::meanSquare() const {
    uint32_t m = UINT32_MAX;
    for (unsigned i = 0; i < kSpans; i++)
        if (spanMs[i] < m) m = spanMs[i];
    return m == UINT32_MAX ? 0 : m;
}

uint32_t CkNoiseFloor::peakMeanSquare() const {
    uint32_t m = 0;
    for (unsigned i = 0; i < kSpans; i++)
        if (spanPeak[i] > m) m = spanPeak[i];
    return m;
}

/* ---- CkShapedNoise ---- */

void CkShapedNoise::reset() {
    memset(a, 0, sizeof a);
    a[0] = 1;
    memset(mem, 0, sizeof mem);
    gain = 0;
    rng = 0x2545F491u;
}

void CkShapedNoise::shape(const int16_t *x, unsigned n, uint32_t meanSquare) {
    memset(a, 0, sizeof a);
    a[0] = 1;
    memset(mem, 0, sizeof mem);
    double r[CK_LPC_ORDER + 1] = {0};
    if (x && n > CK_LPC_ORDER) {
        /* Autocorrelation of the Hann-windowed frame. */
        float w[CkNoiseFloor::kFrame * 2];
        if (n > sizeof w / sizeof w[0]) n = sizeof w / sizeof w[0];
        for (unsigned i = 0; i < n; i++)
            w[i] = x[i] * (0.5f - 0.5f * cosf(2 * (float)M_PI * (i + 0.5f) / n));
        for (unsigned k = 0; k <= CK_LPC_ORDER; k++)
            for (unsigned i = k; i < n; i++)
                r[k] += (double)w[i] * w[i - k];
    }
    double err = r[0] * 1.0001 + 1e-9; /* a little white noise keeps it stable */
    const double r0 = err;
    double lpc[CK_LPC_ORDER + 1] = {1};
    if (r[0] > 0) {
        for (unsigned i = 1; i <= CK_LPC_ORDER; i++) {
            double acc = r[i];
            for (unsigned j = 1; j < i; j++)
                acc += lpc[j] * r[i - j];
            double k = -acc / err;
            if (k >= 1 || k <= -1) break;
            double tmp[CK_LPC_ORDER + 1];
            memcpy(tmp, lpc, sizeof tmp);
            for (unsigned j = 1; j < i; j++)
                lpc[j] = tmp[j] + k * tmp[i - j];
            lpc[i] = k;
            err *= 1 - k * k;
        }
    }
    for (unsigned j = 0; j <= CK_LPC_ORDER; j++)
        a[j] = (float)lpc[j];
    /* White noise of variance err/r0 through the filter comes out at the
     * frame's own level; scale it to the level asked for. */
    gain = (float)sqrt((double)meanSquare * (err / r0));
}

float CkShapedNoise::next() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    /* Uniform in [-sqrt(3), sqrt(3)): unit variance. */
    float e = ((float)(rng >> 8) / 16777216.f * 2 - 1) * 1.7320508f * gain;
    float y = e;
    for (unsigned j = 0; j < CK_LPC_ORDER; j++)
        y -= a[j + 1] * mem[j];
    if (y > 32767.f) y = 32767.f;
    if (y < -32768.f) y = -32768.f;
    memmove(mem + 1, mem, sizeof mem[0] * (CK_LPC_ORDER - 1));
    mem[0] = y;
    return y;
}

/* ---- CkConcealer ---- */

void CkConcealer::reset() {
    memset(hist, 0, sizeof hist);
    histLen = 0;
    noiseFloor.reset();
    on = false;
    t = 0;
    period = CK_PITCH_MIN_LAG;
    phase = 0;
    voicedMix = 0;
    voiceRms = 0;
    unvoiced.reset();
    comfort.reset();
    comfortRms = 0;
    curGain = 1;
}

void CkConcealer::played(const int16_t *x, unsigned n) {
    noiseFloor.feed(x, n);
    if (n >= kHistory) {
        memcpy(hist, x + n - kHistory, sizeof hist);
        histLen = kHistory;
        return;
    }
    unsigned keep = histLen + n > kHistory ? kHistory - n : histLen;
    memmove(hist, hist + histLen - keep, keep * sizeof *hist);
    memcpy(hist + keep, x, n * sizeof *x);
    histLen = keep + n;
}

void CkConcealer::begin() {
    on = true;
    t = 0;
    phase = 0;
    curGain = 1;
    const unsigned need = CK_PITCH_MAX_LAG + CK_PITCH_WINDOW;
    float corr = 0;
    period = CK_PITCH_MAX_LAG;
    if (histLen >= need) {
        CkPeriod p =
            ckFindPeriodBack(hist, histLen, CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW);
        period = p.lag;
        corr = p.corr;
    } else if (histLen < period) {
        period = histLen ? histLen : 1;
    }
    /* Clearly periodic (corr 0.9 and more): the period alone; no repeat at
     * all (0.4 and less): shaped noise alone. */
    voicedMix = (corr - 0.4f) / 0.5f;
    if (voicedMix < 0) voicedMix = 0;
    if (voicedMix > 1) voicedMix = 1;
    const unsigned tail = histLen < 160 ? histLen : 160;
    uint32_t ms = ckMeanSquare(hist + histLen - tail, tail);
    voiceRms = sqrtf((float)ms);
    unvoiced.shape(hist + histLen - tail, tail, ms);
    /* The floor is the quietest frame of the last two seconds; without a
     * pause in them that is speech, and no room is that loud: the comfort
     * noise stays 30 dB under the loudest frame and at -50 dBFS at most. */
    uint64_t floorMs = noiseFloor.meanSquare();
    const uint64_t underPeak = noiseFloor.peakMeanSquare() / 1000;
    if (floorMs > underPeak) floorMs = underPeak;
    if (floorMs > kComfortMaxMeanSquare) floorMs = kComfortMaxMeanSquare;
    comfort.shape(noiseFloor.quietestFrame(), CkNoiseFloor::kFrame, (uint32_t)floorMs);
    comfortRms = sqrtf((float)floorMs);
}

float CkConcealer::voiceGain() const {
    const unsigned ms = t / 8;
    if (ms < (unsigned)kHoldMs) return 1;
    const unsigned slow = (ms < (unsigned)kSlowFadeEndMs ? ms : (unsigned)kSlowFadeEndMs) - kHoldMs;
    const unsigned fast = ms > (unsigned)kSlowFadeEndMs ? ms - kSlowFadeEndMs : 0;
    float db = -((float)slow * kFadeDbPer10Ms + (float)fast * kLateFadeDbPer10Ms) / 100.f;
    if (db < -60) return 0;
    return powf(10.f, db / 20);
}

float CkConcealer::levelRms() const {
    const float g = voiceGain();
    return g * voiceRms + (1 - g) * comfortRms;
}

float CkConcealer::sample() {
    /* The gain is worked out once per millisecond: cheap, and smooth. */
    const unsigned kGainStep = 8;
    if (t % kGainStep == 0) curGain = voiceGain();
    const float g = curGain;
    float v = 0;
    if (histLen >= period) v = hist[histLen - period + phase];
    if (++phase >= period) phase = 0;
    float voice = voicedMix * v + (1 - voicedMix) * unvoiced.next();
    float s = g * voice + (1 - g) * comfort.next();
    t++;
    return s;
}

void CkConcealer::produce(int16_t *out, unsigned n) {
    if (!on) begin();
    for (unsigned i = 0; i < n; i++)
        out[i] = clip16(sample());
}

void CkConcealer::merge(int16_t *x, unsigned n) {
    if (!on) return;
    unsigned m = n < (unsigned)kMergeSamples ? n : (unsigned)kMergeSamples;
    for (unsigned i = 0; i < m; i++) {
        float w = fadeIn(i, m);
        x[i] = clip16(sample() * (1 - w) + x[i] * w);
    }
    on = false;
}

/* ---- ckLeadIn ---- */

void ckLeadIn(const int16_t *x, unsigned len, unsigned n, int16_t *out) {
    if (len < CK_PITCH_MAX_LAG + CK_PITCH_WINDOW || n >= len) {
        for (unsigned i = 0; i < n; i++)
            out[i] = len ? x[0] : 0;
        return;
    }
    CkPeriod p = ckFindPeriod(x, CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW);
    const unsigned lag = p.lag ? p.lag : 1;
    float mix = (p.corr - 0.4f) / 0.5f; /* as CkConcealer::begin mixes */
    if (mix < 0) mix = 0;
    if (mix > 1) mix = 1;
    for (unsigned i = 0; i < n; i++) {
        const unsigned back = n - i; /* out[i] stands this far before x[0] */
        const float periodic = x[(lag - back % lag) % lag];
        const float mirrored = x[back];
        out[i] = clip16(mix * periodic + (1 - mix) * mirrored);
    }
}
