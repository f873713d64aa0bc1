/* playout.h -- the play-out between the decoder and the loudspeaker: voice
 * blocks come in by sequence number at the network's pace, the loudspeaker
 * takes samples at its own; in between the delay is held where nearly every
 * block is there in time, and nothing heard is cut.
 *
 *   insert(seq, samples, now) -> CkDelayEstimator (lateness, target delay)
 *       -> store: a slot per sequence number, kSlots blocks ahead at most
 *       -> delay now = samples ahead of the block + its lateness
 *   pull(n) every 10 ms step of output:
 *       next block there -> ahead (the samples about to be played)
 *           -> ckPlayoutDecide: normal / accelerate / expand (time_stretch.h)
 *           -> out; CkConcealer merges into it after a concealment
 *       next block not there -> CkConcealer: pitch repetition fading into
 *           comfort noise; the block's time goes by as if it had played
 *           ... the block after it here, opening with voice far louder
 *           than the concealment (which continues a pause, or has faded):
 *           the last kLeadInMs of the gap at most are a lead-in into it
 *           (ckLeadIn), so the word the lost block began is not heard
 *           starting after a silent gap; the timeline is unchanged
 *
 * A sender that numbers every block alike (a conference bridge) has its
 * blocks numbered here by arrival. The timeline is fixed by the sequence
 * numbers: block s plays after block
 * s-1, whether s-1 was heard or concealed. A block that comes after its
 * time has been concealed is dropped (late). One that comes while its time
 * is being concealed is played from its start, and the delay grows by what
 * was concealed (the stretches then bring it back); so is one that comes
 * while the lead-in that took the place of its last samples still plays.
 * A block far behind the timeline or far ahead of
 * it (the sender paused or started again) begins a new timeline. Play-out begins when the first
 * block's time has come: its arrival plus the target less its lateness; after kIdleMs of nothing
 * but concealment it stops (pull returns false) until voice comes again.
 *
 * Receive worker only. No allocation; every step does bounded work. */
#ifndef CALLISK_AUDIO_PLAYOUT_H
#define CALLISK_AUDIO_PLAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "audio/concealer.h"
#include "audio/delay_estimator.h"

/* What the play-out did in one call. */
struct CkPlayoutStats {
    uint32_t blocksIn;        /* voice blocks taken in */
    uint32_t blocksPlayed;    /* ... played, whole or from where concealment ended */
    uint32_t blocksLate;      /* came after their time had been concealed: dropped */
    uint32_t blocksLost;      /* never came: concealed */
    uint32_t blocksResumed;   /* came during their concealment and played from their start */
    uint32_t leadIns;         /* lost blocks whose time ended in a lead-in to the next */
    uint32_t blocksDuplicate; /* a sequence number already there or played */
    uint32_t blocksFlushed;   /* dropped at once to bring a large excess down */
    uint32_t restarts;        /* new timelines (talk spurts, senders starting again) */
    uint32_t concealedSamples;
    uint32_t acceleratedSpeech, acceleratedPause; /* samples taken out */
    uint32_t expandedSpeech, expandedPause;       /* samples put in */
    uint32_t speechSamples;                       /* samples played in speech */
    uint32_t playedSamples;                       /* samples handed out while playing */
    uint32_t targetMs;                            /* the estimator's target now [ms] */
    uint32_t delayMs;                             /* the delay now [ms] */
    uint32_t delayMinMs, delayMaxMs;              /* its range once settled [ms] */
};

class CkPlayout {
  public:
    enum {
        kSlots = 32,         /* blocks held ahead of the timeline (3.2 s) */
        kMaxBlock = 2048,    /* samples of one block at most */
        kNominalBlock = 800, /* a block's length until one has come [samples] */
        kStep = 80,          /* decision step [samples], 10 ms */
        kAheadCap = 4096,    /* samples loaded ahead of output at most */
        kLateDropBlocks = 2, /* blocks at most this far behind are dropped; farther: new timeline */
        kStaleBlocks = 8,    /* older than the newest by more: dropped unheard and uncounted */
        kRepeatMs = 50,      /* a number repeated sooner is a repeat, later the next block [ms] */
        kIdleMs = 1000,      /* concealment this long with nothing there: stop */
        kFlushExcessMs = 250, /* over target by this much: drop whole blocks at once */
        kDelayWindow = 5,     /* arrivals the delay is the median of */
        kSettleSteps = 500,   /* steps before the delay range is kept (5 s) */
        kLeadInMs = 50,       /* a lead-in into the block after a lost one: at most [ms] */
    };

    CkPlayout() { reset(); }
    CkPlayout(const CkPlayout &) = delete;
    CkPlayout &operator=(const CkPlayout &) = delete;

    /* Forgets everything and zeroes the counters (a new call). */
    void reset();
    /* A block of voice: sequence number seq, n samples (whole block; more
     * than kMaxBlock are cut off), arrived at nowMs (getTimeMs clock). */
    void insert(uint16_t seq, const int16_t *samples, unsigned n, uint32_t nowMs);
    /* n samples for the loudspeaker into out. false, with out untouched,
     * while there is nothing to play (before the first block's time, and
     * after kIdleMs of concealment). nowMs: when the samples are taken. */
    bool pull(int16_t *out, unsigned n, uint32_t nowMs);
    /* True while playing, or while a block waits for its time. */
    bool active() const { return isPlaying || stored > 0; }
    bool playing() const { return isPlaying; }
    /* The delay from a block's earliest arrival to its first sample leaving
     * the play-out [ms]; the loudspeaker's own buffers come on top. */
    unsigned delayMs() const;
    /* Samples loaded ahead of output (part of the delay). */
    unsigned aheadSamples() const { return aheadLen; }
    const CkPlayoutStats &stats() const { return st; }
    /* One line, "play-out: ..." without a newline. */
    void formatStats(char *out, size_t outLen) const;
    /* Benchmarks' baseline: missing voice played as silence, not concealed. */
    void setZeroFill(bool on) { zeroFill = on; }

  private:
    struct Slot {
        bool used;
        uint16_t seq;
        uint16_t n;
        int16_t pcm[kMaxBlock];
    };
    Slot &slotOf(uint16_t seq) { return slots[seq % kSlots]; }
    bool present(uint16_t seq) const;
    void newTimeline(uint16_t seq, int latenessMs);
    void storeBlock(uint16_t seq, const int16_t *s, unsigned n);
    void dropStored();
    bool loadNext();
    void fillAhead();
    void step(int16_t *out, unsigned n);
    void stretch();
    unsigned missingLength() const;
    void conceal(int16_t *out, unsigned n);
    void passMissing(unsigned len);
    bool leadInWanted() const;
    void leadIn(unsigned n);
    void resumeOverLeadIn(const int16_t *samples, unsigned n);
    void flush(int excessMs);
    void noteDelay(int delayMs);
    int currentDelay(bool *known) const;
    bool isPause(const int16_t *x, unsigned n) const;
    void consumeAhead(int16_t *out, unsigned n);

    Slot slots[kSlots];
    unsigned stored;          /* slots in use */
    bool isPlaying;           /* a timeline runs */
    bool startKnown;          /* startAtMs is set */
    uint32_t startAtMs;       /* when play-out begins [ms] */
    uint32_t nowMs;           /* the time of the current insert or pull [ms] */
    uint32_t lastPullMs;      /* the time of the last pull [ms] */
    uint16_t nextSeq;         /* the next block of the timeline */
    unsigned concealedInNext; /* samples of block nextSeq's time concealed so far */
    unsigned blockLen;        /* nominal block length: the last block's [samples] */
    uint16_t highestIn;       /* the newest sequence number taken in (after seqOffset) */
    bool haveRaw;             /* a block has come since reset */
    uint16_t lastRaw;         /* the number the last block came with */
    uint32_t lastRawMs;       /* ... and when [ms] */
    uint16_t seqOffset;       /* added to every number: blocks of one number counted on */
    bool haveHighest;
    unsigned behindBy;        /* the last newest block was this far behind the timeline */
    int16_t ahead[kAheadCap]; /* loaded, not yet handed out */
    unsigned aheadLen;
    CkDelayEstimator estimator;
    CkConcealer concealer;
    int delays[kDelayWindow]; /* the last arrivals' delays less `shift` [ms * 8] */
    unsigned delayCount, delayNext;
    int shift;            /* [samples] what stretches and resumes moved the delay by since */
    float budget;         /* [samples] speech stretch allowance */
    int correcting;       /* a correction under way: +1 taking out, -1 putting in, 0 none */
    bool spliceNext;      /* blocks were flushed: cross-fade into the next one */
    unsigned idleSamples; /* concealment with nothing stored [samples] */
    unsigned idleBlocks;  /* blocks passed since the last one played, none stored */
    uint16_t leadInSeq;   /* the lost block the last lead-in took the place of */
    unsigned leadInAhead; /* samples of that lead-in still ahead, at its head */
    bool zeroFill;        /* setZeroFill */
    unsigned steps;
    CkPlayoutStats st;
};

/* The next play-out deadline after the one at deadline has been served, on
 * the getTimeMs clock: one period later, but never more than one period
 * ahead of now (arrivals cannot push it ahead) nor more than one behind (a
 * stall is not made up by a run of steps). */
uint32_t ckPlayoutNextTick(uint32_t deadline, uint32_t now);
/* deadline itself, pulled back to at most one period ahead of now. */
uint32_t ckPlayoutClampTick(uint32_t deadline, uint32_t now);

#endif
