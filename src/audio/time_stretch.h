/* time_stretch.h -- making 8 kHz voice shorter or longer by one pitch period
 * at a time, where it repeats, with an overlap-add that leaves no step:
 *
 *   accelerate  | A | B | ...  (2 periods)  ->  | A faded into B | ...   -1 period
 *   expand      | A | B | ...  (2 periods)  ->  | A | B faded into A | B | ...  +1 period
 *
 * Where the signal repeats well (voiced speech, a steady tone) the result
 * sounds like the same vowel held a little shorter or longer; in a pause
 * (noise at the floor) any length works, since noise has no period to
 * break. The play-out decides when and how much (playout_decision.h);
 * these are plain functions on sample arrays. */
#ifndef CALLISK_AUDIO_TIME_STRETCH_H
#define CALLISK_AUDIO_TIME_STRETCH_H

#include <stdint.h>

enum {
    CK_PITCH_MIN_LAG = 20,  /* shortest period searched [samples]: 400 Hz */
    CK_PITCH_MAX_LAG = 120, /* longest [samples]: 67 Hz */
    CK_PITCH_WINDOW = 120,  /* samples compared at each lag [samples], 15 ms */
};

/* A period and how well the signal repeats at it: normalized correlation,
 * 1 for an exact repeat, 0 for none (or silence). */
struct CkPeriod {
    unsigned lag; /* [samples] */
    float corr;
};

/* The period at which x[0..win) best matches x[lag..lag+win) for lag in
 * [minLag, maxLag]: the shortest lag that comes within 3 % of the best
 * correlation (so a period is not taken for its double). x must hold
 * maxLag + win samples. */
CkPeriod ckFindPeriod(const int16_t *x, unsigned minLag, unsigned maxLag, unsigned win);

/* The same looking back from the end of x[0..n): x[n-win..n) against
 * x[n-win-lag..n-lag). n must be at least maxLag + win. */
CkPeriod ckFindPeriodBack(const int16_t *x, unsigned n, unsigned minLag, unsigned maxLag,
                          unsigned win);

/* out[i] = a[i] faded out while b[i] fades in, i in [0, n): a raised-cosine
 * cross-fade, a[0] at the start and b[n-1] at the end. out may be a or b. */
void ckCrossfade(const int16_t *a, const int16_t *b, unsigned n, int16_t *out);

/* in holds 2 * lag samples; out gets lag samples: the first period faded
 * into the second. What follows in[2 * lag] continues out without a step. */
void ckAccelerate(const int16_t *in, unsigned lag, int16_t *out);

/* in holds 2 * lag samples; out (not in) gets 3 * lag: the first period,
 * the second faded back into the first, then the second again. */
void ckExpand(const int16_t *in, unsigned lag, int16_t *out);

/* Mean of the squared samples (0 for n = 0). */
uint32_t ckMeanSquare(const int16_t *x, unsigned n);

#endif
