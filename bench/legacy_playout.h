/* legacy_playout.h -- the play-out Callisk had before the adaptive one
 * (audio/playout.h), kept only so that the benchmarks can run both on the
 * same arrivals. It is that play-out as it was, but for one guard: a drop
 * asked of an empty queue is refused (it wrapped the frame count before).
 *
 *   decoded voice / local mix -> push: 20 ms frames, each marked speech or
 *   silence by its energy -> step (every 100 ms of the clock):
 *       level 25 ms or more off target: bring it back to within 10 ms,
 *           above: drop a silent frame (a speech frame only when no
 *                  silence is queued and the excess is large)
 *           below: repeat a silent frame
 *         one frame every other step; after a burst (voice held up by an
 *         outage, or queued behind a sound), five frames a step
 *       then 800-sample blocks to the device while it holds fewer than two
 *
 * The delay is measured at each arrival: how long the block just come will
 * wait before it is heard (the time to the next step plus what is queued
 * before it, plus the block the device is playing when it is written); the
 * level is the middle of the last ten arrivals. So it moves smoothly as the
 * sender's clock slides against ours, rather than in 100 ms jumps, and an
 * arrival held up now and then moves it little. The gap between the level
 * that starts a correction and the one that ends it keeps a level resting
 * near target from being nudged back and forth by jitter. Target 200 ms in
 * all, 100 ms of it in the queue: when a block comes late or never, the
 * device still finds one queued. While the device plays, a queue short of a
 * block waits for the next arrival (short by a frame or two, a quiet frame
 * is repeated to complete it); only a device run dry is an underrun.
 * Receive worker only. */
#ifndef CALLISK_BENCH_LEGACY_PLAYOUT_H
#define CALLISK_BENCH_LEGACY_PLAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "audio/playout.h" /* ckPlayoutNextTick */

/* What the receiver did in one call. */
struct CkLegacyPlayoutStats {
    uint32_t blocksPlayed;         /* 100 ms blocks the device took */
    uint32_t framesDroppedSilence; /* 20 ms frames left out in a pause */
    uint32_t framesDroppedSpeech;  /* 20 ms frames left out of speech */
    uint32_t framesStretched;      /* 20 ms frames played twice to fill a gap */
    uint32_t underruns;            /* times the queue ran dry while playing */
    uint32_t delayMs;              /* current play-out delay [ms] */
    uint32_t delayMinMs;           /* lowest and highest delay once settled [ms] */
    uint32_t delayMaxMs;
};

/* Takes len bytes of samples for the device; 0 accepted, nonzero refused. */
typedef int (*CkLegacyWriteProc)(void *ctx, const void *samples, unsigned len);

class CkLegacyPlayout {
  public:
    enum {
        kFrameSamples = 160,    /* one GSM frame, 20 ms */
        kBlockSamples = 800,    /* one device block, 100 ms */
        kTargetSamples = 1600,  /* delay held, queue and device [samples], 200 ms */
        kRestartSamples = 1600, /* queued before play-out (re)starts [samples] */
        kDeviceBlocks = 2,      /* blocks kept queued in the device */
        kWindowArrivals = 10,   /* arrivals the delay is averaged over (1 s) */
        kCapacityFrames = 250,  /* 5 s; the oldest frames go first beyond it */
    };

    CkLegacyPlayout();
    CkLegacyPlayout(const CkLegacyPlayout &) = delete;
    CkLegacyPlayout &operator=(const CkLegacyPlayout &) = delete;

    /* Empties the queue and zeroes the counters (a new call). */
    void reset();
    /* Queues n samples of 8 kHz voice that arrived at nowMs (getTimeMs
     * clock); a last partial frame is cut off. */
    void push(const int16_t *samples, unsigned n, uint32_t nowMs);
    /* One play-out step. deviceBlocks: blocks the device still holds. Writes
     * whole blocks through write while the device holds fewer than
     * kDeviceBlocks; a refused block stays queued. nowMs: the step's time. */
    void step(unsigned deviceBlocks, CkLegacyWriteProc write, void *ctx, uint32_t nowMs);

    bool playing() const { return isPlaying; }
    unsigned queued() const { return frames * kFrameSamples; } /* [samples] */
    const CkLegacyPlayoutStats &stats() const { return st; }
    /* One line: "play-out: N blocks played, ..." without a newline. */
    void formatStats(char *out, size_t outLen) const;

    /* A frame whose RMS is below this is silence [sample units], -44 dBFS. */
    static const int kSilenceRms = 200;

  private:
    void dropOldest();
    void dropFrame(unsigned i);
    void repeatFrame(unsigned i);
    int pickSilent() const;
    int pickQuietest() const;
    void adjustWindow(int samples);
    int32_t windowMedian() const;
    void keepRecentArrivals(unsigned n);

    struct Frame {
        int16_t pcm[kFrameSamples];
        uint32_t energy; /* mean square of the samples */
    };
    Frame &at(unsigned i) { return ring[(head + i) % kCapacityFrames]; }
    const Frame &at(unsigned i) const { return ring[(head + i) % kCapacityFrames]; }

    Frame ring[kCapacityFrames]; /* queued frames from head on, oldest first */
    unsigned head, frames;
    bool isPlaying;
    int32_t window[kWindowArrivals]; /* delay of the last arrivals [samples] */
    unsigned windowCount, windowNext;
    uint32_t lastStepMs;  /* when the last step ran [ms] */
    unsigned settleSteps; /* steps since play-out (re)started */
    unsigned sinceAction; /* steps since a frame was dropped or repeated */
    bool correcting;      /* the level is being brought back to target */
    bool catchingUp;      /* ... after a burst, several frames a step */
    bool deviceWasFull;   /* the last step found the device holding kDeviceBlocks */
    CkLegacyPlayoutStats st;
};

/* The next play-out deadline after the one at deadline has been served, on
 * the getTimeMs clock: one period later, but never more than one period
 * ahead of now (arrivals cannot push it ahead) nor more than one behind (a
 * stall is not made up by a run of steps). */

/* deadline itself, pulled back to at most one period ahead of now. */

#endif
