/* playout.cpp -- CkPlayout: the play-out queue held near its target.
 *
 * The queue is a ring of 20 ms frames, oldest first: taking a block or
 * losing the oldest frame to a full queue moves the head only; a drop or a
 * repeat in the middle (a few per step at most) shifts the frames behind it.
 * Each frame keeps its mean square, so finding a pause is a walk over at
 * most kCapacityFrames numbers. */
#include "legacy_playout.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

namespace {

const int32_t kSpeechDropExcess = 800;  /* [samples] speech may go down to 100 ms over target */
const int32_t kSpeechRepeatShort = 480; /* [samples] 60 ms short: speech may be repeated */
const int32_t kBurstExcess = 800;       /* [samples] the last arrivals all this far over */
const unsigned kBurstDrops = 5;         /* frames a step may drop in a burst */
const unsigned kBurstArrivals = 3;      /* arrivals that must all be over kBurstExcess */
const int32_t kStartExcess = 200;       /* [samples] off target by this much: correct */
const unsigned kActionSteps = 2;        /* steps between two single-frame moves */
const unsigned kSettleSteps = 50;       /* steps before the delay range is kept (5 s) */
const unsigned kFillFrames = 2;         /* frames repeated at most to complete a block */
const uint32_t kTickMs = 100;           /* play-out period [ms] */
/* A block written at a step waits behind the one the device is playing:
 * the queue holds the rest of the delay. [samples] */
const int32_t kAheadInDevice =
    (CkLegacyPlayout::kDeviceBlocks - 1) * CkLegacyPlayout::kBlockSamples;

uint32_t meanSquare(const int16_t *s, unsigned n) {
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; i++)
        sum += (int64_t)s[i] * s[i];
    return (uint32_t)(sum / n);
}

} // namespace

CkLegacyPlayout::CkLegacyPlayout() {
    reset();
}

void CkLegacyPlayout::reset() {
    head = frames = 0;
    isPlaying = false;
    lastStepMs = 0;
    windowCount = windowNext = 0;
    settleSteps = 0;
    sinceAction = 0;
    correcting = catchingUp = false;
    deviceWasFull = false;
    memset(&st, 0, sizeof st);
}

void CkLegacyPlayout::push(const int16_t *samples, unsigned n, uint32_t nowMs) {
    if (isPlaying && n >= kFrameSamples) {
        /* This block waits for what is queued before it and for the next
         * step, due one period after the last. */
        int32_t toStep = (int32_t)(lastStepMs + kTickMs - nowMs);
        if (toStep < 0) toStep = 0;
        if (toStep > (int32_t)kTickMs) toStep = kTickMs;
        /* A step that found the device still holding its blocks (their
         * notices came just after it) gave it nothing: the block it kept
         * here is one the device would otherwise hold. */
        int32_t kept = deviceWasFull ? (int32_t)kBlockSamples : 0;
        window[windowNext] = toStep * 8 + (int32_t)queued() - kept + kAheadInDevice;
        windowNext = (windowNext + 1) % kWindowArrivals;
        if (windowCount < kWindowArrivals) windowCount++;
    }
    for (; n >= kFrameSamples; n -= kFrameSamples, samples += kFrameSamples) {
        if (frames == kCapacityFrames) dropOldest(); /* full */
        Frame &f = at(frames);
        memcpy(f.pcm, samples, sizeof f.pcm);
        f.energy = meanSquare(samples, kFrameSamples);
        frames++;
    }
}

void CkLegacyPlayout::dropOldest() {
    if (at(0).energy < (uint32_t)kSilenceRms * kSilenceRms)
        st.framesDroppedSilence++;
    else
        st.framesDroppedSpeech++;
    head = (head + 1) % kCapacityFrames;
    frames--;
}

void CkLegacyPlayout::dropFrame(unsigned i) {
    for (unsigned j = i; j + 1 < frames; j++)
        at(j) = at(j + 1);
    frames--;
}

void CkLegacyPlayout::repeatFrame(unsigned i) {
    if (frames == kCapacityFrames) return;
    for (unsigned j = frames; j > i; j--)
        at(j) = at(j - 1);
    frames++;
}

/* The quietest silent frame, preferring one inside a pause (silent on both
 * sides), so the cut or the repeat falls between two quiet stretches. -1
 * when none is queued. */
int CkLegacyPlayout::pickSilent() const {
    const uint32_t silent = (uint32_t)kSilenceRms * kSilenceRms;
    for (bool wantNeighbours : {true, false}) {
        int best = -1;
        for (unsigned i = 0; i < frames; i++) {
            if (at(i).energy >= silent) continue;
            if (wantNeighbours && ((i > 0 && at(i - 1).energy >= silent) ||
                                   (i + 1 < frames && at(i + 1).energy >= silent)))
                continue;
            if (best < 0 || at(i).energy < at(best).energy) best = (int)i;
        }
        if (best >= 0) return best;
    }
    return -1;
}

int CkLegacyPlayout::pickQuietest() const {
    int best = -1;
    for (unsigned i = 0; i < frames; i++)
        if (best < 0 || at(i).energy < at(best).energy) best = (int)i;
    return best;
}

/* The middle of the delays in the window: an arrival held up now and then
 * moves it little. [samples] */
int32_t CkLegacyPlayout::windowMedian() const {
    int32_t v[kWindowArrivals];
    unsigned n = std::min<unsigned>(windowCount, kWindowArrivals), m = n / 2;
    std::copy(window, window + n, v);
    std::sort(v, v + n);
    return n ? (n % 2 ? v[m] : (v[m - 1] + v[m]) / 2) : 0;
}

/* Forgets all but the newest n arrivals. */
void CkLegacyPlayout::keepRecentArrivals(unsigned n) {
    if (windowCount <= n) return;
    int32_t v[kWindowArrivals];
    for (unsigned k = 0; k < n; k++)
        v[k] = window[(windowNext + kWindowArrivals - n + k) % kWindowArrivals];
    std::copy(v, v + n, window);
    windowCount = n;
    windowNext = n % kWindowArrivals;
}

/* A frame left out or put in changes every level in the window alike. */
void CkLegacyPlayout::adjustWindow(int samples) {
    for (unsigned i = 0; i < windowCount; i++)
        window[i] += samples;
}

void CkLegacyPlayout::step(unsigned deviceBlocks, CkLegacyWriteProc write, void *ctx,
                           uint32_t nowMs) {
    lastStepMs = nowMs;
    if (!isPlaying) {
        if (queued() < kRestartSamples) return;
        isPlaying = true;
        windowCount = windowNext = 0;
        settleSteps = 0;
        sinceAction = kActionSteps;
        correcting = catchingUp = false;
    }
    settleSteps++;

    int32_t recentMin = INT32_MAX;
    for (unsigned k = 1; k <= kBurstArrivals && k <= windowCount; k++) {
        int32_t v = window[(windowNext + kWindowArrivals - k) % kWindowArrivals];
        if (v < recentMin) recentMin = v;
    }
    bool burst = windowCount >= kBurstArrivals && recentMin - kTargetSamples > kBurstExcess;
    /* The arrivals before a burst tell the level as it was, not as it is. */
    if (burst || catchingUp) keepRecentArrivals(kBurstArrivals);
    int32_t excess = windowCount ? windowMedian() - kTargetSamples : 0;

    /* Correct only once the level is 25 ms (a frame and a quarter) off
     * target, then bring it to within half a frame: a level resting near a threshold
     * would otherwise cross it back and forth with the arrivals' jitter,
     * and each crossing is a frame left out or played twice. */
    if (excess >= kStartExcess || excess <= -kStartExcess) correcting = true;
    /* A burst (voice held up by an outage, or queued behind a sound) goes
     * out of the pauses a block a step, down to the target, so the talk
     * that follows plays at the usual delay; a slow drift, a frame at a time. */
    if (burst) correcting = catchingUp = true;
    if (sinceAction < kActionSteps) sinceAction++;
    if (correcting &&
        (catchingUp || (windowCount >= kBurstArrivals && sinceAction >= kActionSteps))) {
        unsigned maxDrops = catchingUp ? kBurstDrops : 1;
        int32_t before = excess;
        for (unsigned k = 0; k < maxDrops && excess > kFrameSamples / 2; k++) {
            int i = pickSilent();
            if (i >= 0) {
                st.framesDroppedSilence++;
            } else if (excess - kFrameSamples >= kSpeechDropExcess) {
                i = pickQuietest();
                if (i < 0) break; /* nothing queued: the guard */
                st.framesDroppedSpeech++;
            } else {
                break; /* wait for a pause */
            }
            dropFrame((unsigned)i);
            adjustWindow(-kFrameSamples);
            excess -= kFrameSamples;
        }
        if (excess < -kFrameSamples / 2 && frames > 0) {
            int i = pickSilent();
            if (i < 0 && excess <= -kSpeechRepeatShort) i = pickQuietest();
            if (i >= 0 && frames < kCapacityFrames) {
                repeatFrame((unsigned)i);
                st.framesStretched++;
                adjustWindow(kFrameSamples);
                excess += kFrameSamples;
            }
        }
        if (excess >= -kFrameSamples / 2 && excess <= kFrameSamples / 2)
            correcting = catchingUp = false;
        if (excess != before) sinceAction = 0;
    }
    st.delayMs = (uint32_t)((excess + kTargetSamples) / 8);
    if (settleSteps > kSettleSteps) {
        if (st.delayMinMs == 0 || st.delayMs < st.delayMinMs) st.delayMinMs = st.delayMs;
        if (st.delayMs > st.delayMaxMs) st.delayMaxMs = st.delayMs;
    }

    const bool deviceDry = deviceBlocks == 0;
    deviceWasFull = deviceBlocks >= kDeviceBlocks;
    for (; deviceBlocks < kDeviceBlocks; deviceBlocks++) {
        /* A block short by a frame or two while the device plays its last
         * one: a repeated quiet frame completes it rather than leave the
         * device to run dry before the next step. */
        while (!deviceDry && queued() < kBlockSamples &&
               queued() + kFillFrames * kFrameSamples >= kBlockSamples) {
            int i = pickSilent();
            if (i < 0) i = pickQuietest();
            repeatFrame((unsigned)i);
            st.framesStretched++;
            adjustWindow(kFrameSamples);
        }
        if (queued() < kBlockSamples) {
            /* The device still playing a block: the next one is due before
             * it ends. Run dry: wait for the restart level again. */
            if (!deviceDry) break;
            isPlaying = false;
            st.underruns++;
            break;
        }
        int16_t block[kBlockSamples];
        for (unsigned k = 0; k < kBlockSamples / kFrameSamples; k++)
            memcpy(block + k * kFrameSamples, at(k).pcm, sizeof at(k).pcm);
        if (write(ctx, block, sizeof block) != 0) {
            /* The device takes nothing (lost, or the sound server gone):
             * what piles up meanwhile would be heard late once it is back,
             * and then take seconds to play out of pauses. Only the newest
             * 200 ms wait for it. */
            while (queued() > kTargetSamples) {
                dropOldest();
                adjustWindow(-kFrameSamples);
            }
            break;
        }
        head = (head + kBlockSamples / kFrameSamples) % kCapacityFrames;
        frames -= kBlockSamples / kFrameSamples;
        st.blocksPlayed++;
    }
}

void CkLegacyPlayout::formatStats(char *out, size_t outLen) const {
    snprintf(out, outLen,
             "play-out: %u blocks played, %u frames dropped in silence, %u in speech, %u "
             "stretched, %u underruns, delay %u ms (%u-%u ms once settled)",
             st.blocksPlayed, st.framesDroppedSilence, st.framesDroppedSpeech, st.framesStretched,
             st.underruns, st.delayMs, st.delayMinMs, st.delayMaxMs);
}
