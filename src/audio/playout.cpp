/* playout.cpp -- CkPlayout: the store of blocks by sequence number, the
 * timeline they are played on, and the 10 ms step that plays, stretches or
 * conceals.
 *
 * `ahead` holds the samples about to be played: the rest of the current
 * block and, while the next one is there, enough of it for a stretch to
 * look two pitch periods ahead. Stretches work on the head of `ahead`
 * before it is handed out, so a change never reaches samples already
 * played. The delay is measured at each arrival as the samples that will be
 * played before the block's first one, plus the block's lateness; between
 * arrivals what the step did to the timeline (`shift`) is added. */
#include "audio/playout.h"

#include <stdio.h>
#include <string.h>

#include "audio/playout_decision.h"
#include "audio/time_stretch.h"

namespace {

/* Loaded ahead before a step may stretch: two longest periods, the step
 * itself and the merge's cross-fade. [samples] */
const unsigned kLookahead = 2 * CK_PITCH_MAX_LAG + CkPlayout::kStep + CkConcealer::kMergeSamples;
/* A pause lies within 6 dB of the noise floor and 30 dB under the loudest
 * speech of the last 2 s; digital silence and near it always. [squared] */
const uint32_t kSilentMeanSquare = 30 * 30;
/* The speech stretch allowance saves up no more than this. [samples] */
const float kBudgetCap = 3 * CK_PITCH_MAX_LAG;
/* The splice after a flush is smoothed over this much. [samples] */
const unsigned kSplice = 40;
/* The next block's opening this much louder than the concealment (20 dB)
 * is led into rather than waited for. [ratio of mean squares] */
const float kLeadInRise = 100.f;

} // namespace

void CkPlayout::reset() {
    for (Slot &s : slots)
        s.used = false;
    stored = 0;
    isPlaying = false;
    startKnown = false;
    startAtMs = 0;
    nowMs = 0;
    lastPullMs = 0;
    nextSeq = 0;
    concealedInNext = 0;
    blockLen = kNominalBlock;
    aheadLen = 0;
    estimator.reset();
    concealer.reset();
    delayCount = delayNext = 0;
    shift = 0;
    budget = 0;
    correcting = 0;
    spliceNext = false;
    highestIn = 0;
    haveHighest = false;
    haveRaw = false;
    lastRaw = 0;
    lastRawMs = 0;
    seqOffset = 0;
    behindBy = 0;
    idleSamples = 0;
    idleBlocks = 0;
    leadInSeq = 0;
    leadInAhead = 0;
    steps = 0;
    zeroFill = false;
    memset(&st, 0, sizeof st);
    st.targetMs = estimator.targetMs();
}

bool CkPlayout::present(uint16_t seq) const {
    const Slot &s = slots[seq % kSlots];
    return s.used && s.seq == seq;
}

void CkPlayout::dropStored() {
    for (Slot &s : slots)
        s.used = false;
    stored = 0;
}

void CkPlayout::storeBlock(uint16_t seq, const int16_t *s, unsigned n) {
    Slot &sl = slotOf(seq);
    if (!sl.used) stored++;
    sl.used = true;
    sl.seq = seq;
    sl.n = (uint16_t)n;
    memcpy(sl.pcm, s, n * sizeof *s);
}

/* A new timeline from block seq, which starts after the target less its
 * lateness; until then the step goes on concealing (or stays silent). */
void CkPlayout::newTimeline(uint16_t seq, int latenessMs) {
    dropStored();
    nextSeq = seq;
    concealedInNext = 0;
    leadInAhead = 0;
    delayCount = delayNext = 0;
    int wait = (int)estimator.targetMs() - latenessMs;
    startAtMs = nowMs + (uint32_t)(wait > 0 ? wait : 0);
    startKnown = true;
    st.restarts++;
}

void CkPlayout::noteDelay(int samples) {
    delays[delayNext] = samples - shift;
    delayNext = (delayNext + 1) % kDelayWindow;
    if (delayCount < kDelayWindow) delayCount++;
}

/* The median of the recent arrivals' delays, moved on by what the steps
 * have done since. [samples] */
int CkPlayout::currentDelay(bool *known) const {
    *known = delayCount > 0;
    if (!delayCount) return (int)estimator.targetMs() * 8;
    int v[kDelayWindow];
    for (unsigned i = 0; i < delayCount; i++) { /* insertion sort of at most five */
        unsigned j = i;
        for (; j > 0 && v[j - 1] > delays[i]; j--)
            v[j] = v[j - 1];
        v[j] = delays[i];
    }
    return v[delayCount / 2] + shift;
}

unsigned CkPlayout::delayMs() const {
    bool known;
    int d = currentDelay(&known);
    return d > 0 ? (unsigned)d / 8 : 0;
}

void CkPlayout::insert(uint16_t seq, const int16_t *samples, unsigned n, uint32_t now) {
    if (n == 0) return;
    if (n > kMaxBlock) n = kMaxBlock;
    nowMs = now;
    st.blocksIn++;
    /* A sender that gives every block the same number (a conference bridge
     * sends each mix as number 1) is numbered here, in order of arrival:
     * the same number again a while after the last is the next block; at
     * once, the same datagram twice. */
    if (haveRaw && seq == lastRaw) {
        if ((int32_t)(now - lastRawMs) < kRepeatMs) {
            st.blocksDuplicate++;
            return;
        }
        seqOffset++;
    }
    haveRaw = true;
    lastRaw = seq;
    lastRawMs = now;
    seq = (uint16_t)(seq + seqOffset);
    /* Not newer than the newest seen: a block reordered, late or repeated,
     * or, far older, another stream (a sender begun again, or the
     * conference's mix taking over from a peer's voice). A repeat, or one
     * older than anything the timeline could still use, tells nothing of
     * the network and goes no further: it must not move the target. */
    const int16_t dn = (int16_t)(uint16_t)(seq - highestIn);
    const bool idle = !isPlaying && stored == 0;
    if (haveHighest && !idle && dn <= 0 && dn >= -kSlots &&
        (present(seq) || dn < -(int)kStaleBlocks)) {
        (present(seq) ? st.blocksDuplicate : st.blocksLate)++;
        return;
    }
    /* After the play-out came to rest any number begins again: a sender
     * may start its count anew once it has paused. */
    const bool again = idle && haveHighest && dn <= 0;
    const int late = estimator.arrival(seq, now, n / 8, again);
    st.targetMs = estimator.targetMs();
    const bool newStream = !haveHighest || again || dn < -kSlots || estimator.lastWasRestart();
    const bool newest = newStream || dn > 0;
    if (newest) highestIn = seq;
    haveHighest = true;

    if (!isPlaying) {
        /* Waiting for the first block's time: keep the earliest as the
         * start; one too far from it begins the wait again. */
        int16_t d = (int16_t)(uint16_t)(seq - nextSeq);
        if (!newest && !(stored > 0 && d > -kSlots && d < kSlots)) {
            st.blocksLate++; /* older than what was played before */
            return;
        }
        if (stored == 0 || newStream || d <= -kSlots || d >= kSlots) {
            dropStored();
            nextSeq = seq;
            int wait = (int)estimator.targetMs() - late;
            startAtMs = now + (uint32_t)(wait > 0 ? wait : 0);
            startKnown = true;
        } else if (d < 0) {
            nextSeq = seq;
        }
        if (present(seq)) {
            st.blocksDuplicate++;
            return;
        }
        /* An older block sharing the slot is behind the new start: gone. */
        if (slotOf(seq).used && (int16_t)(uint16_t)(slotOf(seq).seq - nextSeq) < 0) {
            slotOf(seq).used = false;
            stored--;
        }
        if (!slotOf(seq).used) storeBlock(seq, samples, n);
        blockLen = n;
        return;
    }

    int16_t d = (int16_t)(uint16_t)(seq - nextSeq);
    bool begin = newStream || d >= kSlots;
    if (!begin && d < 0 && leadInAhead > 0 && seq == leadInSeq) {
        resumeOverLeadIn(samples, n);
        blockLen = n;
        behindBy = 0;
        return;
    }
    if (!begin && d < 0) {
        if (!newest) {
            st.blocksLate++; /* its time was concealed, or it was played */
            return;
        }
        /* The newest block, behind the timeline: late after a stall (then
         * the blocks after it catch up, each less behind), or the sender
         * paused and went on with its numbers (they stay as far behind). */
        const unsigned behind = (unsigned)-d;
        if (behind <= kLateDropBlocks && (behindBy == 0 || behind < behindBy)) {
            behindBy = behind;
            st.blocksLate++;
            return;
        }
        begin = true;
    }
    if (begin) {
        newTimeline(seq, late);
        storeBlock(seq, samples, n);
        blockLen = n;
        behindBy = 0;
        return;
    }
    behindBy = 0;
    if (present(seq)) {
        st.blocksDuplicate++;
        return;
    }
    if (d == 0 && concealedInNext > 0) {
        /* Here while its first samples' time is being concealed: played
         * from its start, later by what was concealed. */
        shift += (int)concealedInNext;
        concealedInNext = 0;
        st.blocksResumed++;
    }
    storeBlock(seq, samples, n);
    blockLen = n;

    /* Samples to be played before this block's first one: what is ahead,
     * less what the loudspeaker has taken since the last step as if it
     * took it as it plays (the steps take 10 ms at once; without this the
     * lead would saw by a step with the phase of each arrival). */
    int since = (int)(int32_t)(now - lastPullMs) * 8;
    if (since < 0) since = 0;
    if (since > (int)kStep) since = kStep;
    int lead = (int)aheadLen - (int)concealedInNext - since;
    for (uint16_t j = nextSeq; j != seq; j++)
        lead += present(j) ? slotOf(j).n : (int)blockLen;
    if (!startKnown) noteDelay(lead + late * 8);
}

/* Moves block nextSeq into `ahead`, less what of its time was concealed.
 * false when it is not there. */
bool CkPlayout::loadNext() {
    if (!present(nextSeq)) return false;
    Slot &sl = slotOf(nextSeq);
    unsigned skip = concealedInNext < sl.n ? concealedInNext : sl.n;
    unsigned n = sl.n - skip;
    if (n > kAheadCap - aheadLen) n = kAheadCap - aheadLen;
    const int16_t *src = sl.pcm + skip;
    if (spliceNext && aheadLen >= kSplice && n >= kSplice) {
        /* After a flush: the old and the new voice meet in a cross-fade. */
        ckCrossfade(ahead + aheadLen - kSplice, src, kSplice, ahead + aheadLen - kSplice);
        src += kSplice;
        n -= kSplice;
    }
    spliceNext = false;
    memcpy(ahead + aheadLen, src, n * sizeof *src);
    aheadLen += n;
    sl.used = false;
    stored--;
    nextSeq++;
    concealedInNext = 0;
    idleBlocks = 0;
    st.blocksPlayed++;
    return true;
}

void CkPlayout::fillAhead() {
    if (startKnown) {
        if ((int32_t)(nowMs - startAtMs) < 0) return; /* a new timeline's start has not come */
        startKnown = false;
    }
    while (aheadLen < kLookahead && loadNext()) {
    }
}

bool CkPlayout::isPause(const int16_t *x, unsigned n) const {
    const uint32_t ms = ckMeanSquare(x, n);
    if (ms <= kSilentMeanSquare) return true;
    const CkNoiseFloor &f = concealer.floor();
    const uint64_t floor4 = (uint64_t)f.meanSquare() * 4;
    return ms <= floor4 && (uint64_t)ms * 1000 <= f.peakMeanSquare();
}

void CkPlayout::consumeAhead(int16_t *out, unsigned n) {
    const bool pause = isPause(ahead, n);
    memcpy(out, ahead, n * sizeof *out);
    aheadLen -= n;
    memmove(ahead, ahead + n, aheadLen * sizeof *ahead);
    leadInAhead = leadInAhead > n ? leadInAhead - n : 0;
    concealer.played(out, n);
    st.playedSamples += n;
    if (!pause) {
        st.speechSamples += n;
        budget += n * kCkSpeechShare;
        if (budget > kBudgetCap) budget = kBudgetCap;
    }
}

/* Drops whole blocks from the front of the store to bring the delay down
 * by about excessMs: what piled up behind an outage is not worth hearing
 * seconds late. */
void CkPlayout::flush(int excessMs) {
    int drop = excessMs * 8;
    while (drop >= (int)blockLen / 2 && stored > 1 && present(nextSeq)) {
        Slot &sl = slotOf(nextSeq);
        drop -= sl.n;
        shift -= sl.n;
        sl.used = false;
        stored--;
        nextSeq++;
        st.blocksFlushed++;
        spliceNext = true;
    }
}

void CkPlayout::stretch() {
    bool known;
    const int excess = currentDelay(&known) / 8 - (int)estimator.targetMs();
    if (known && excess > kFlushExcessMs) {
        flush(excess);
        return;
    }
    if (!known || !ckPlayoutOffTarget(excess, correcting)) {
        correcting = 0;
        return;
    }
    if (leadInAhead > 0) return; /* its block may still come to take its place */
    const bool pause = isPause(ahead, kLookahead);
    CkPeriod p = {0, 0};
    if (!pause) p = ckFindPeriod(ahead, CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW);
    CkPlayoutView v = {excess, known, pause, p.lag, p.corr, (unsigned)budget, correcting};
    CkPlayoutChoice c = ckPlayoutDecide(v);
    const unsigned L = c.samples;
    if (c.op == CK_PLAY_ACCELERATE && 2 * L <= aheadLen) {
        ckCrossfade(ahead, ahead + L, L, ahead + L);
        aheadLen -= L;
        memmove(ahead, ahead + L, aheadLen * sizeof *ahead);
        shift -= (int)L;
        (pause ? st.acceleratedPause : st.acceleratedSpeech) += L;
    } else if (c.op == CK_PLAY_EXPAND && 2 * L <= aheadLen && aheadLen + L <= kAheadCap) {
        int16_t three[3 * CK_PITCH_MAX_LAG > 3 * CK_PLAY_PAUSE_STEP ? 3 * CK_PITCH_MAX_LAG
                                                                    : 3 * CK_PLAY_PAUSE_STEP];
        ckExpand(ahead, L, three);
        memmove(ahead + 3 * L, ahead + 2 * L, (aheadLen - 2 * L) * sizeof *ahead);
        memcpy(ahead, three, 3 * L * sizeof *ahead);
        aheadLen += L;
        shift += (int)L;
        (pause ? st.expandedPause : st.expandedSpeech) += L;
    } else {
        c.op = CK_PLAY_NORMAL;
    }
    if (c.op != CK_PLAY_NORMAL && !pause) budget -= (float)L;
    if (c.op == CK_PLAY_ACCELERATE)
        correcting = 1;
    else if (c.op == CK_PLAY_EXPAND)
        correcting = -1;
    else if (correcting * excess <= CK_PLAY_STOP_MS) /* there, or past it */
        correcting = 0;
}

/* How long the concealment of missing block nextSeq lasts: its length, or
 * less while the delay is over target and the block after it is already
 * here (the gap is lost either way; less of it brings the delay down).
 * [samples] */
unsigned CkPlayout::missingLength() const {
    bool known;
    const int excess = currentDelay(&known) / 8 - (int)estimator.targetMs();
    if (!known || excess <= 0 || !present((uint16_t)(nextSeq + 1))) return blockLen;
    const unsigned save = (unsigned)excess * 8;
    return save + 2 * kStep < blockLen ? blockLen - save : 2 * kStep;
}

/* n samples of concealment, within the time of block nextSeq; the timeline
 * moves on past it once its time is over. */
void CkPlayout::conceal(int16_t *out, unsigned n) {
    if (zeroFill)
        memset(out, 0, n * sizeof *out);
    else
        concealer.produce(out, n);
    st.concealedSamples += n;
    if (stored == 0) idleSamples += n;
    if (startKnown) return; /* a new timeline waits: its block is not missing */
    concealedInNext += n;
    const unsigned len = missingLength();
    if (concealedInNext < len) return;
    passMissing(len);
}

/* The time of missing block nextSeq is over, len samples of it played:
 * the timeline moves on to the next block. */
void CkPlayout::passMissing(unsigned len) {
    concealedInNext = 0;
    shift -= (int)(blockLen - len);
    nextSeq++;
    /* Lost; unless the sender has just stopped (the end of a spurt): those
     * passed with nothing after them are taken back when play-out stops. */
    st.blocksLost++;
    if (stored == 0) idleBlocks++;
}

/* Whether the rest of missing block nextSeq's time is better made from the
 * block after it: that block is here and opens with voice far louder than
 * the concealment, which continues a pause or something quiet (the lost
 * block most likely held the start of a word) or has faded into comfort
 * noise (several lost in a row). */
bool CkPlayout::leadInWanted() const {
    if (zeroFill || startKnown || concealedInNext == 0 || !concealer.active()) return false;
    const uint16_t after = (uint16_t)(nextSeq + 1);
    if (!present(after)) return false;
    const Slot &s = slots[after % kSlots];
    if (s.n < CK_PITCH_MAX_LAG + CK_PITCH_WINDOW || s.n <= (unsigned)kLeadInMs * 8) return false;
    if (isPause(s.pcm, CkNoiseFloor::kFrame)) return false;
    const float level = concealer.levelRms();
    return (float)ckMeanSquare(s.pcm, CkNoiseFloor::kFrame) >= kLeadInRise * level * level;
}

/* The last n samples of missing block nextSeq's time: a lead-in into the
 * block after it, put ahead of that block. */
void CkPlayout::leadIn(unsigned n) {
    const Slot &s = slotOf((uint16_t)(nextSeq + 1));
    ckLeadIn(s.pcm, s.n, n, ahead + aheadLen);
    aheadLen += n;
    st.concealedSamples += n;
    st.leadIns++;
    leadInSeq = nextSeq;
    leadInAhead = n;
    passMissing(concealedInNext + n);
}

/* Block leadInSeq came after all, while the lead-in that took the place of
 * its last samples is still ahead: it is played from its start instead of
 * the rest of the lead-in (a cross-fade from it), and the delay grows by
 * what was concealed of it, as for a block resumed in its concealment. */
void CkPlayout::resumeOverLeadIn(const int16_t *samples, unsigned n) {
    const unsigned rest = aheadLen - leadInAhead; /* the next block and on, loaded */
    if (n > kAheadCap - rest) n = kAheadCap - rest;
    int16_t fade[CkConcealer::kMergeSamples];
    const unsigned m = leadInAhead < (unsigned)CkConcealer::kMergeSamples
                           ? leadInAhead
                           : (unsigned)CkConcealer::kMergeSamples;
    memcpy(fade, ahead, m * sizeof *ahead);
    memmove(ahead + n, ahead + leadInAhead, rest * sizeof *ahead);
    memcpy(ahead, samples, n * sizeof *ahead);
    ckCrossfade(fade, ahead, m < n ? m : n, ahead);
    aheadLen = n + rest;
    shift += (int)n - (int)leadInAhead;
    leadInAhead = 0;
    st.leadIns--;
    st.blocksLost--;
    st.blocksResumed++;
    st.blocksPlayed++;
}

void CkPlayout::step(int16_t *out, unsigned n) {
    steps++;
    for (unsigned done = 0; done < n;) {
        fillAhead();
        if (aheadLen > 0) {
            if (concealer.active()) concealer.merge(ahead, aheadLen);
            if (done == 0 && aheadLen >= kLookahead) stretch();
            unsigned k = aheadLen < n - done ? aheadLen : n - done;
            consumeAhead(out + done, k);
            done += k;
            idleSamples = 0;
        } else {
            /* Nothing at hand: conceal up to the end of the missing block's
             * time, where the next block may take over. */
            unsigned k = n - done;
            if (!startKnown) {
                const unsigned len = missingLength();
                const unsigned left = len > concealedInNext ? len - concealedInNext : 0;
                if (left > 0 && leadInWanted()) {
                    /* The last kLeadInMs of the gap lead into the next block. */
                    const unsigned most = (unsigned)kLeadInMs * 8;
                    if (left <= most) {
                        leadIn(left);
                        continue;
                    }
                    if (left - most < k) k = left - most;
                }
                if (left > 0 && left < k) k = left;
            }
            conceal(out + done, k);
            done += k;
        }
    }
    bool known;
    int d = currentDelay(&known);
    st.delayMs = d > 0 ? (uint32_t)d / 8 : 0;
    if (known && steps > kSettleSteps) {
        if (st.delayMinMs == 0 || st.delayMs < st.delayMinMs) st.delayMinMs = st.delayMs;
        if (st.delayMs > st.delayMaxMs) st.delayMaxMs = st.delayMs;
    }
}

bool CkPlayout::pull(int16_t *out, unsigned n, uint32_t now) {
    nowMs = now;
    lastPullMs = now;
    if (!isPlaying) {
        if (stored == 0 || (int32_t)(now - startAtMs) < 0) return false;
        isPlaying = true;
        startKnown = false;
        concealedInNext = 0;
        delayCount = delayNext = 0;
        correcting = 0;
        idleSamples = 0;
        st.restarts++;
        /* More waiting than the target needs (what an outage held back,
         * all come at once): only the newest are worth hearing. */
        const unsigned keep = 1 + (estimator.targetMs() * 8 + blockLen - 1) / blockLen;
        while (stored > keep) {
            if (present(nextSeq)) {
                slotOf(nextSeq).used = false;
                stored--;
                st.blocksFlushed++;
            }
            nextSeq++;
        }
    }
    for (unsigned done = 0; done < n;) {
        unsigned k = n - done < (unsigned)kStep ? n - done : (unsigned)kStep;
        step(out + done, k);
        done += k;
    }
    if (idleSamples >= (unsigned)kIdleMs * 8 && stored == 0) {
        /* Nothing but concealment for a while: stop until voice comes. The
         * sender stopped; that was no gap in its voice. */
        isPlaying = false;
        st.concealedSamples -=
            idleSamples < st.concealedSamples ? idleSamples : st.concealedSamples;
        st.blocksLost -= idleBlocks < st.blocksLost ? idleBlocks : st.blocksLost;
        idleBlocks = 0;
        concealer.end();
        aheadLen = 0;
        leadInAhead = 0;
        delayCount = delayNext = 0;
    }
    return true;
}

void CkPlayout::formatStats(char *out, size_t outLen) const {
    /* A call that ends while its last words are still being concealed: the
     * sender stopped; that tail was no gap. */
    const bool tail = isPlaying && stored == 0;
    const uint32_t lost = st.blocksLost - (tail && idleBlocks <= st.blocksLost ? idleBlocks : 0);
    const uint32_t concealed =
        st.concealedSamples - (tail && idleSamples <= st.concealedSamples ? idleSamples : 0);
    snprintf(out, outLen,
             "play-out: %u blocks in, %u played, %u lost, %u late, %u resumed, %u flushed, "
             "%u ms concealed; stretched in speech %u ms shorter %u ms longer, in pauses %u ms "
             "shorter %u ms longer (%u ms of speech); delay %u ms, target %u ms (%u-%u ms once "
             "settled)",
             st.blocksIn, st.blocksPlayed, lost, st.blocksLate, st.blocksResumed, st.blocksFlushed,
             concealed / 8, st.acceleratedSpeech / 8, st.expandedSpeech / 8,
             st.acceleratedPause / 8, st.expandedPause / 8, st.speechSamples / 8, st.delayMs,
             st.targetMs, st.delayMinMs, st.delayMaxMs);
}

namespace {
const uint32_t kTickMs = 100; /* the receive worker's period [ms] */
}

uint32_t ckPlayoutNextTick(uint32_t deadline, uint32_t now) {
    uint32_t next = deadline + kTickMs;
    if ((int32_t)(next - now) < -(int32_t)kTickMs) next = now;
    return ckPlayoutClampTick(next, now);
}

uint32_t ckPlayoutClampTick(uint32_t deadline, uint32_t now) {
    if ((int32_t)(deadline - now) > (int32_t)kTickMs) return now + kTickMs;
    return deadline;
}
