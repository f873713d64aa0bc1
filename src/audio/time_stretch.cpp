/* time_stretch.cpp -- pitch period search and the overlap-adds that take out
 * or put in one period. */
#include "audio/time_stretch.h"

#include <math.h>

namespace {

/* Raised-cosine weight of b at step i of n: 0 at the start, near 1 at the
 * end. A table for the lengths used here would save little: n is at most
 * a period or two, once per stretch. */
inline float fadeIn(unsigned i, unsigned n) {
    return 0.5f - 0.5f * cosf((float)M_PI * (i + 0.5f) / (float)n);
}

inline int16_t clip16(float v) {
    if (v > 32767.f) return 32767;
    if (v < -32768.f) return -32768;
    return (int16_t)lrintf(v);
}

/* Normalized correlation of a[0..win) and b[0..win), with the energy of b
 * given (it slides with the lag). */
inline float ncc(const int16_t *a, const int16_t *b, unsigned win, double ea, double eb) {
    double xy = 0;
    for (unsigned i = 0; i < win; i++)
        xy += (double)a[i] * b[i];
    if (ea <= 0 || eb <= 0) return 0;
    return (float)(xy / sqrt(ea * eb));
}

CkPeriod pickPeriod(const float *corr, unsigned minLag, unsigned maxLag) {
    float best = -1;
    for (unsigned lag = minLag; lag <= maxLag; lag++)
        if (corr[lag - minLag] > best) best = corr[lag - minLag];
    /* The shortest lag within 3 % of the best, at a local peak. */
    for (unsigned lag = minLag; lag <= maxLag; lag++) {
        float c = corr[lag - minLag];
        bool peak = (lag == minLag || c >= corr[lag - 1 - minLag]) &&
                    (lag == maxLag || c >= corr[lag + 1 - minLag]);
        if (peak && c >= best - 0.03f * fabsf(best)) return CkPeriod{lag, c};
    }
    return CkPeriod{minLag, best < 0 ? 0.f : best};
}

} // namespace

CkPeriod ckFindPeriod(const int16_t *x, unsigned minLag, unsigned maxLag, unsigned win) {
    float corr[CK_PITCH_MAX_LAG + 1];
    if (maxLag > CK_PITCH_MAX_LAG) maxLag = CK_PITCH_MAX_LAG;
    if (minLag > maxLag) minLag = maxLag;
    double ea = 0, eb = 0;
    for (unsigned i = 0; i < win; i++)
        ea += (double)x[i] * x[i];
    for (unsigned i = 0; i < win; i++)
        eb += (double)x[minLag + i] * x[minLag + i];
    for (unsigned lag = minLag; lag <= maxLag; lag++) {
        corr[lag - minLag] = ncc(x, x + lag, win, ea, eb);
        /* Slide the window of b one sample on. */
        if (lag < maxLag) eb += (double)x[lag + win] * x[lag + win] - (double)x[lag] * x[lag];
    }
    return pickPeriod(corr, minLag, maxLag);
}

CkPeriod ckFindPeriodBack(const int16_t *x, unsigned n, unsigned minLag, unsigned maxLag,
                          unsigned win) {
    float corr[CK_PITCH_MAX_LAG + 1];
    if (maxLag > CK_PITCH_MAX_LAG) maxLag = CK_PITCH_MAX_LAG;
    if (minLag > maxLag) minLag = maxLag;
    const int16_t *a = x + n - win;
    double ea = 0, eb = 0;
    for (unsigned i = 0; i < win; i++)
        ea += (double)a[i] * a[i];
    const int16_t *b0 = a - minLag;
    for (unsigned i = 0; i < win; i++)
        eb += (double)b0[i] * b0[i];
    for (unsigned lag = minLag; lag <= maxLag; lag++) {
        const int16_t *b = a - lag;
        corr[lag - minLag] = ncc(a, b, win, ea, eb);
        /* The window of b moves one sample back. */
        if (lag < maxLag) eb += (double)b[-1] * b[-1] - (double)b[win - 1] * b[win - 1];
    }
    return pickPeriod(corr, minLag, maxLag);
}

void ckCrossfade(const int16_t *a, const int16_t *b, unsigned n, int16_t *out) {
    for (unsigned i = 0; i < n; i++) {
        float w = fadeIn(i, n);
        out[i] = clip16(a[i] * (1 - w) + b[i] * w);
    }
}

void ckAccelerate(const int16_t *in, unsigned lag, int16_t *out) {
    ckCrossfade(in, in + lag, lag, out);
}

void ckExpand(const int16_t *in, unsigned lag, int16_t *out) {
    for (unsigned i = 0; i < lag; i++)
        out[i] = in[i];
    ckCrossfade(in + lag, in, lag, out + lag);
    for (unsigned i = 0; i < lag; i++)
        out[2 * lag + i] = in[lag + i];
}

uint32_t ckMeanSquare(const int16_t *x, unsigned n) {
    if (n == 0) return 0;
    uint64_t s = 0;
    for (unsigned i = 0; i < n; i++)
        s += (uint64_t)((int32_t)x[i] * x[i]);
    return (uint32_t)(s / n);
}
