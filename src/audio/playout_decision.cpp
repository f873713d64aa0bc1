/* playout_decision.cpp -- ckPlayoutDecide: normal, accelerate or expand. */
#include "audio/playout_decision.h"

/* A correction goes on until within CK_PLAY_STOP_MS of target from its own
 * side; past it, it ends rather than turn back at once. */
static bool ckFast(int e, int correcting) {
    return e > CK_PLAY_START_FAST_MS || (correcting > 0 && e > CK_PLAY_STOP_MS);
}

static bool ckSlow(int e, int correcting) {
    return e < -CK_PLAY_START_SLOW_MS || (correcting < 0 && e < -CK_PLAY_STOP_MS);
}

bool ckPlayoutOffTarget(int excessMs, int correcting) {
    return ckFast(excessMs, correcting) || ckSlow(excessMs, correcting);
}

CkPlayoutChoice ckPlayoutDecide(const CkPlayoutView &v) {
    const CkPlayoutChoice normal = {CK_PLAY_NORMAL, 0};
    if (!v.delayKnown) return normal;
    const int e = v.excessMs;
    const bool fast = ckFast(e, v.correcting), slow = ckSlow(e, v.correcting);
    if (!fast && !slow) return normal;

    if (v.pause) {
        /* Noise: as much as is off target, a step's worth at most. */
        unsigned want = (unsigned)(fast ? e : -e) * 8;
        if (want > CK_PLAY_PAUSE_STEP) want = CK_PLAY_PAUSE_STEP;
        if (want < 8) want = 8;
        return CkPlayoutChoice{fast ? CK_PLAY_ACCELERATE : CK_PLAY_EXPAND, want};
    }
    /* Speech: one period where it repeats, when the allowance has it. */
    if (v.period == 0 || v.budget < v.period) return normal;
    if (fast && v.corr >= kCkAccelerateCorr) return CkPlayoutChoice{CK_PLAY_ACCELERATE, v.period};
    if (slow && v.corr >= kCkExpandCorr) return CkPlayoutChoice{CK_PLAY_EXPAND, v.period};
    return normal;
}
