/* delay_estimator.cpp -- CkDelayEstimator: arrival lateness against the
 * sender's pace, its histogram and the target delay. */
#include "audio/delay_estimator.h"

#include <math.h>
#include <string.h>

void CkDelayEstimator::reset() {
    memset(hist, 0, sizeof hist);
    seqExt = 0;
    lastMs = 0;
    refCount = 0;
    count = 0;
    pace = 0;
    paceCount = 0;
    target = kStartMs;
    started = restarted = false;
}

unsigned CkDelayEstimator::quantileMs(double q) const {
    double sum = 0;
    for (unsigned b = 0; b < kBuckets; b++) {
        sum += hist[b];
        if (sum >= q) return (b + 1) * kBucketMs;
    }
    return kBuckets * kBucketMs;
}

void CkDelayEstimator::addToHistogram(int latenessMs) {
    unsigned b = (unsigned)latenessMs / kBucketMs;
    if (b >= kBuckets) b = kBuckets - 1;
    /* Equal weights for the first arrivals, then the forgetting factor. */
    double f = (double)count / (count + 1);
    if (f > kForget) f = kForget;
    for (unsigned i = 0; i < kBuckets; i++)
        hist[i] *= f;
    hist[b] += 1 - f;
    count++;
    if (count >= kSettleArrivals) {
        unsigned t = quantileMs(kQuantile) + kStepMs;
        target = t < kMinTargetMs ? (unsigned)kMinTargetMs : t;
    }
}

int CkDelayEstimator::arrival(uint16_t seq, uint32_t nowMs, unsigned blockMs, bool restart) {
    restarted = false;
    int64_t ext;
    bool newest = true;
    if (!started || restart) {
        started = true;
        ext = seq;
        restarted = true;
    } else {
        int16_t d = (int16_t)(uint16_t)(seq - (uint16_t)seqExt);
        ext = seqExt + d;
        newest = d > 0;
        /* The next block after a long gap: the sender paused (it numbers
         * only what it sends). A wild jump: another sender, or a restart. */
        if ((d == 1 && (int32_t)(nowMs - lastMs) >= kRestartGapMs) || d > kJumpBlocks ||
            d < -kJumpBlocks) {
            restarted = true;
            newest = true;
        }
    }
    if (newest && !restarted && ext == seqExt + 1) {
        /* The gap to the block before, for the sender's pace: a running
         * mean over the first arrivals, then over about 200 of them. */
        double dev = (double)(int32_t)(nowMs - lastMs) - blockMs;
        if (dev < kPaceOutlierMs && dev > -kPaceOutlierMs) {
            paceCount++;
            double w = paceCount < 200 ? 1.0 / paceCount : 1.0 / 200;
            pace += w * (dev - pace);
            const double most = blockMs / 100.0;
            if (pace > most) pace = most;
            if (pace < -most) pace = -most;
        }
    }
    if (newest) {
        seqExt = ext;
        lastMs = nowMs;
    }
    if (restarted) refCount = 0;

    /* The recent arrivals, those at most kHistoryMs old, and this one. */
    unsigned keep = 0;
    for (unsigned i = 0; i < refCount; i++) {
        if ((int32_t)(nowMs - refAt[i]) > kHistoryMs) continue;
        refExt[keep] = refExt[i];
        refAt[keep] = refAt[i];
        keep++;
    }
    refCount = keep;
    if (refCount == kHistory) {
        memmove(refExt, refExt + 1, sizeof refExt[0] * (kHistory - 1));
        memmove(refAt, refAt + 1, sizeof refAt[0] * (kHistory - 1));
        refCount--;
    }
    /* Lateness against the earliest of them, each moved on to this block
     * at the sender's pace. */
    const double perBlock = blockMs + pace;
    double late = 0;
    for (unsigned i = 0; i < refCount; i++) {
        double l = (double)(int32_t)(nowMs - refAt[i]) - (double)(ext - refExt[i]) * perBlock;
        if (l > late) late = l;
    }
    refExt[refCount] = ext;
    refAt[refCount] = nowMs;
    refCount++;

    int lateness = (int)lrint(late);
    if (lateness > kBuckets * kBucketMs) lateness = kBuckets * kBucketMs;
    if (!restarted) addToHistogram(lateness);
    return lateness;
}
