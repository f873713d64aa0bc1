/* delay_estimator.h -- how late the far end's voice blocks arrive, and the
 * play-out delay that covers nearly all of them.
 *
 *   block k arrives at a_k -> v_k = a_k - k * blockMs (k: the sequence number
 *       unwrapped) -> lateness L_k = v_k - min(v) over the last 2 s
 *       -> histogram of L (5 ms buckets, older arrivals slowly forgotten)
 *       -> target = the 95th percentile + the output step, 20 ms at least
 *
 * Lateness is measured against the sender's own pace (one block per block
 * length, as its clock runs against ours), so it takes in everything that
 * moves a block off that pace: the network, relays, and the sender's
 * capture delivering two blocks at once. The earliest block of the last
 * 2 s is "on time". The pace is learnt from the arrivals: the mean gap per
 * block, against the nominal block length, over some hundred blocks (gaps
 * off by more than kPaceOutlierMs are left out), so a sender 0.5 % slow
 * does not make its newest blocks look 10 ms late. The first arrivals are weighted equally until
 * the forgetting factor takes over, so the target settles within a second or two of the first
 * voice; until kSettleArrivals have come it is kStartMs.
 *
 * A block that follows its predecessor in sequence after a gap of
 * kRestartGapMs or more starts a new talk spurt (push-to-talk: the sender
 * numbers only what it sends), and one numbered more than kJumpBlocks away
 * from the last begins another stream: neither gap is lateness, and the
 * 2 s history starts again from that block.
 *
 * Receive worker only; no allocation. */
#ifndef CALLISK_AUDIO_DELAY_ESTIMATOR_H
#define CALLISK_AUDIO_DELAY_ESTIMATOR_H

#include <stdint.h>

class CkDelayEstimator {
  public:
    enum {
        kBucketMs = 5,        /* histogram resolution [ms] */
        kBuckets = 120,       /* lateness up to 600 ms; later counts as 600 */
        kHistory = 32,        /* arrivals kept for the on-time reference */
        kHistoryMs = 2000,    /* ... at most this old [ms] */
        kStartMs = 80,        /* target before the histogram has settled [ms] */
        kMinTargetMs = 20,    /* never below [ms] */
        kStepMs = 10,         /* the play-out's output step, added to the percentile [ms] */
        kSettleArrivals = 10, /* arrivals before the histogram sets the target */
        kRestartGapMs = 500,  /* a gap this long before the next block: a new talk spurt [ms] */
        kPaceOutlierMs = 50,  /* a gap this far off the block length does not count for the pace */
        kJumpBlocks = 32,     /* numbers this far from the last: another stream */
    };
    /* Share of arrivals the target covers, and how slowly old ones fade:
     * each arrival keeps kForget of the weight of those before it (memory
     * of about 330 arrivals, half a minute of voice). */
    static constexpr double kQuantile = 0.95;
    static constexpr double kForget = 0.997;

    CkDelayEstimator() { reset(); }

    /* Forgets everything (a new call or a new sender). */
    void reset();
    /* Block seq of blockMs [ms] arrived at nowMs (getTimeMs clock). Returns
     * its lateness [ms], 0 for a block on the sender's pace. Blocks older
     * than the newest (reordered) are measured the same way. restart: the
     * caller knows a new stream begins with this block (as after a long
     * gap or a jump of the numbers). */
    int arrival(uint16_t seq, uint32_t nowMs, unsigned blockMs, bool restart = false);
    /* The play-out delay to hold [ms]: kStartMs until settled. */
    unsigned targetMs() const { return target; }
    /* The lateness below which share q of the remembered arrivals fall [ms]. */
    unsigned quantileMs(double q) const;
    /* How much longer than its nominal length a block takes to come, on
     * average: the sender's clock against ours [ms per block]. */
    double paceMs() const { return pace; }
    unsigned arrivals() const { return count; }
    /* True when the last arrival began a new talk spurt. */
    bool lastWasRestart() const { return restarted; }

  private:
    void addToHistogram(int latenessMs);

    double hist[kBuckets];    /* weight per bucket; sums to 1 once anything came */
    int64_t seqExt;           /* last sequence number, unwrapped */
    uint32_t lastMs;          /* arrival of the newest block [ms] */
    int64_t refExt[kHistory]; /* the recent arrivals' unwrapped numbers, oldest first */
    uint32_t refAt[kHistory];
    unsigned refCount;
    unsigned count; /* arrivals counted into the histogram */
    double pace;    /* the sender's drift [ms per block], within +-1 % */
    unsigned paceCount;
    unsigned target;
    bool started, restarted;
};

#endif
