/* playout_decision.h -- the play-out's choice at each 10 ms step where voice
 * is at hand: play it as it is, or make the next stretch a period shorter
 * (accelerate) or longer (expand) to move the delay towards its target.
 *
 *   delay - target  > kStart*: correct; keeps correcting, the same way, until
 *       within kStopMs (an overshoot ends it; it never turns back at once)
 *   pause (the next 40 ms near the noise floor): up to kPauseStepMs a step,
 *       any length, since noise has no period to break
 *   speech: one pitch period, only where the signal repeats (correlation
 *       at least kAccelerateCorr / kExpandCorr), and only while the stretch
 *       budget allows: at most kSpeechShare of the speech played
 *
 * A plain function of what the play-out knows; the play-out applies it. */
#ifndef CALLISK_AUDIO_PLAYOUT_DECISION_H
#define CALLISK_AUDIO_PLAYOUT_DECISION_H

#include <stdint.h>

enum CkPlayoutOp {
    CK_PLAY_NORMAL,     /* play the next samples as they are */
    CK_PLAY_ACCELERATE, /* take out `samples` (a period, or a piece of a pause) */
    CK_PLAY_EXPAND,     /* put in `samples` */
};

struct CkPlayoutChoice {
    CkPlayoutOp op;
    unsigned samples; /* taken out or put in [samples] */
};

struct CkPlayoutView {
    int excessMs;    /* current delay minus target [ms]; 0 when not known */
    bool delayKnown; /* an arrival has measured the delay since play-out began */
    bool pause;      /* the samples ahead are at the noise floor */
    unsigned period; /* pitch period of the samples ahead [samples] */
    float corr;      /* how well they repeat at it, 0..1 */
    unsigned budget; /* [samples] the speech stretch allowance now */
    int correcting;  /* a correction under way: +1 taking out, -1 putting in, 0 none */
};

enum {
    CK_PLAY_START_FAST_MS = 15, /* over target by this much: start taking out */
    CK_PLAY_START_SLOW_MS = 5,  /* under target by this much: start putting in */
    CK_PLAY_STOP_MS = 3,        /* back within this of target: stop */
    CK_PLAY_PAUSE_STEP = 80,    /* most taken out or put in a pause per step [samples], 10 ms */
};
/* Share of speech time a stretch may take, and the correlations the
 * stretches of speech need. */
constexpr float kCkSpeechShare = 0.10f;
constexpr float kCkAccelerateCorr = 0.90f;
constexpr float kCkExpandCorr = 0.85f;

/* What to do at this step. */
CkPlayoutChoice ckPlayoutDecide(const CkPlayoutView &v);
/* Whether a delay excessMs [ms] off target calls for a correction at all
 * (ckPlayoutDecide says normal otherwise), so the pitch search can be left
 * out while the delay rests. */
bool ckPlayoutOffTarget(int excessMs, int correcting);

#endif
