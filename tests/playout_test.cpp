/* playout_test.cpp -- the play-out queue: the tick deadline anchored to the
 * clock, the restart level and the device feed, where the excess is taken
 * out, and whole calls on a simulated clock with the sender's clock off by
 * +-0.5 % and an outage followed by a burst. */
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "audio/playout.h"
#include "support/playout_sim.h"

namespace {

TEST(PlayoutTick, TheDeadlineStaysWithinOnePeriodOfTheClock) {
    struct {
        uint32_t deadline, now, next, clamped;
    } cases[] = {
        {1000, 1000, 1100, 1000},                      /* on time: one period on */
        {1000, 960, 1060, 1000},                       /* served early: never more than 100 ahead */
        {1000, 1050, 1100, 1000},                      /* a little late: keeps the period */
        {1000, 1350, 1350, 1000},                      /* stalled: no run of steps to catch up */
        {5000, 1000, 1100, 1100},                      /* pushed far ahead: back to one period */
        {0xFFFFFFC0u, 0xFFFFFFC0u, 0x24, 0xFFFFFFC0u}, /* the 32-bit clock wraps */
        {0x30, 0xFFFFFFF0u, 0x54, 0x30},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.deadline << " at " << c.now);
        EXPECT_EQ(ckPlayoutNextTick(c.deadline, c.now), c.next);
        EXPECT_EQ(ckPlayoutClampTick(c.deadline, c.now), c.clamped);
    }
}

/* A device that takes blocks while it has room and remembers them. */
struct RecordingDevice {
    unsigned room = 3;
    std::vector<std::vector<int16_t>> blocks;
    static int write(void *ctx, const void *s, unsigned len) {
        RecordingDevice *d = static_cast<RecordingDevice *>(ctx);
        if (d->room == 0) return 1;
        d->room--;
        const int16_t *p = static_cast<const int16_t *>(s);
        d->blocks.emplace_back(p, p + len / 2);
        return 0;
    }
};

std::vector<int16_t> frames(int n, int16_t level, int16_t tag = 0) {
    std::vector<int16_t> s;
    for (int f = 0; f < n; f++)
        for (int i = 0; i < 160; i++)
            s.push_back((int16_t)((i % 2 ? level : -level) + tag));
    return s;
}

TEST(Playout, StartsAtTwoHundredMsAndKeepsTwoBlocksInTheDevice) {
    static CkPlayout p;
    p.reset();
    RecordingDevice dev;
    std::vector<int16_t> a = frames(5, 3000, 1), b = frames(5, 3000, 2);
    p.push(a.data(), 800, 0);
    p.step(0, RecordingDevice::write, &dev, 0);
    EXPECT_TRUE(dev.blocks.empty()) << "100 ms queued must wait for the restart level";
    EXPECT_FALSE(p.playing());
    p.push(b.data(), 800, 0);
    p.step(0, RecordingDevice::write, &dev, 0);
    ASSERT_EQ(dev.blocks.size(), 2u) << "200 ms queued: two blocks at once";
    EXPECT_TRUE(dev.blocks[0] == a);
    EXPECT_TRUE(dev.blocks[1] == b);
    EXPECT_TRUE(p.playing());

    p.push(a.data(), 800, 0);
    p.push(b.data(), 800, 0);
    p.step(2, RecordingDevice::write, &dev, 0); /* the device still holds two */
    EXPECT_EQ(dev.blocks.size(), 2u);
    dev.room = 0;
    p.step(1, RecordingDevice::write, &dev, 0); /* refused: the block stays queued */
    EXPECT_EQ(p.queued(), 1600u);
    dev.room = 3;
    p.step(1, RecordingDevice::write, &dev, 0);
    ASSERT_EQ(dev.blocks.size(), 3u);
    EXPECT_TRUE(dev.blocks[2] == a);
    EXPECT_EQ(p.stats().blocksPlayed, 3u);
    EXPECT_EQ(p.stats().underruns, 0u);

    p.step(0, RecordingDevice::write, &dev, 0); /* one block for two wanted */
    EXPECT_EQ(dev.blocks.size(), 4u);
    EXPECT_FALSE(p.playing());
    EXPECT_EQ(p.stats().underruns, 1u);
    p.push(a.data(), 800, 0);
    p.step(0, RecordingDevice::write, &dev, 0);
    EXPECT_EQ(dev.blocks.size(), 4u) << "after an underrun 100 ms are not enough";
    EXPECT_EQ(p.stats().underruns, 1u);
}

/* A device that takes nothing for 2 s (the sound server restarting) while
 * voice keeps coming: once it takes blocks again it gets the newest 200 ms,
 * not 2 s of old voice to be played out of pauses over the next seconds. */
TEST(Playout, ALostDeviceKeepsOnlyTheNewest200Ms) {
    static CkPlayout p;
    p.reset();
    RecordingDevice dev;
    uint32_t now = 0;
    int16_t tag = 0;
    auto arrive = [&] {
        std::vector<int16_t> b = frames(5, 3000, ++tag);
        p.push(b.data(), 800, now);
    };
    arrive();
    arrive();
    p.step(0, RecordingDevice::write, &dev, now);
    ASSERT_EQ(dev.blocks.size(), 2u);
    dev.room = 0;
    for (int i = 0; i < 20; i++) {
        now += 100;
        arrive();
        p.step(i < 2 ? 2 - i : 0, RecordingDevice::write, &dev, now);
        EXPECT_LE(p.queued(), 1600u) << "step " << i;
    }
    dev.room = 3;
    now += 100;
    arrive();
    p.step(0, RecordingDevice::write, &dev, now);
    ASSERT_GE(dev.blocks.size(), 3u);
    EXPECT_EQ(dev.blocks[2][0], (tag - 2) - 3000)
        << "the first block after the gap is from the last 200 ms";
}

/* The queue kept too full, step after step, with the device always wanting
 * one block: what is left out, and where. */
TEST(Playout, TheExcessGoesOutOfPausesFirst) {
    struct Case {
        const char *what;
        int extraFrames;          /* kept above the target at every step */
        bool pauseInQueue;        /* every pushed block has a silent frame in it */
        unsigned silence, speech; /* frames dropped after 20 steps, at least */
        unsigned maxDelayMs;      /* at the end */
    } cases[] = {
        {"40 ms over, pauses", 2, true, 1, 0, 220},
        {"40 ms over, no pause: wait", 2, false, 0, 0, 240},
        /* speech goes only down to 100 ms over target */
        {"300 ms over, no pause: speech goes", 15, false, 0, 10, 300},
        {"80 ms over, pauses: only silence goes", 4, true, 3, 0, 220},
        {"on target: nothing", 0, true, 0, 0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        static CkPlayout p;
        p.reset();
        RecordingDevice dev;
        std::vector<int16_t> speech = frames(5, 3000), paused = frames(5, 3000);
        for (int i = 320; i < 480; i++)
            paused[i] = (int16_t)(i % 3); /* frame 2 silent */
        const std::vector<int16_t> &blk = c.pauseInQueue ? paused : speech;
        for (int i = 0; i < 2; i++)
            p.push(blk.data(), 800, 0);
        std::vector<int16_t> extra = frames(c.extraFrames, 3000);
        if (c.extraFrames) p.push(extra.data(), (unsigned)extra.size(), 0);
        /* The start moves both blocks into the empty device; after it the
         * device holds one at each step. Each block arrives just after a
         * step: it waits 100 ms for the next one beyond what is queued
         * before it, then 100 ms behind the block the device plays. */
        for (uint32_t t = 100; t <= 2000; t += 100) {
            dev.room = 3;
            p.step(t == 100 ? 0 : 1, RecordingDevice::write, &dev, t);
            p.push(blk.data(), 800, t);
        }
        const CkPlayoutStats &st = p.stats();
        EXPECT_GE(st.framesDroppedSilence, c.silence);
        EXPECT_GE(st.framesDroppedSpeech, c.speech);
        if (c.speech == 0) {
            EXPECT_EQ(st.framesDroppedSpeech, 0u);
        }
        if (c.silence == 0) {
            EXPECT_EQ(st.framesDroppedSilence, 0u);
        }
        EXPECT_EQ(st.framesStretched, 0u);
        EXPECT_EQ(st.underruns, 0u);
        /* Never more than 40 ms over target once the excess could go. */
        EXPECT_LE(st.delayMs, c.maxDelayMs);
    }
}

/* Ten-minute calls on the simulated clock: the sender's clock 0.5 % fast
 * and 0.5 % slow, speech with pauses and 5 ms of jitter. */
TEST(PlayoutCall, TenMinutesAtHalfAPercentSkewKeepSpeechWholeAndTheDelayOnTarget) {
    for (double skew : {+0.005, -0.005}) {
        SCOPED_TRACE(skew);
        CkPlayoutSimConfig cfg;
        cfg.seconds = 600;
        cfg.senderSkew = skew;
        CkPlayoutSimResult r = ckPlayoutSimulate(cfg);
        const CkPlayoutStats &st = r.stats;
        unsigned lo = 1000, hi = 0;
        for (auto &s : r.steps)
            if (s.at >= 5) lo = std::min(lo, s.delayMs), hi = std::max(hi, s.delayMs);
        printf("[ figures  ] sender %+.1f %%, 600 s: %u blocks sent, %u played, %u frames dropped "
               "in silence, %u in speech, %u stretched, %u underruns; delay %u-%u ms from 5 s on "
               "(target 200)\n",
               skew * 100, r.blocksSent, st.blocksPlayed, st.framesDroppedSilence,
               st.framesDroppedSpeech, st.framesStretched, st.underruns, lo, hi);
        EXPECT_EQ(st.framesDroppedSpeech, 0u);
        EXPECT_EQ(st.underruns, 0u);
        EXPECT_GE(lo, 160u);
        EXPECT_LE(hi, 240u);
        /* 0.5 % of 600 s is 3 s: 150 frames to take out or put in. */
        unsigned moved = skew > 0 ? st.framesDroppedSilence : st.framesStretched;
        EXPECT_NEAR(moved, 150, 20);
    }
}

/* Both ends on one clock: whatever the sender's phase against our tick,
 * once the delay has settled nothing is dropped or played twice, also with
 * arrivals late by up to 20 ms and a device that reports played blocks up
 * to 30 ms late (a sound server fetching in bursts of its own). A level
 * resting near a threshold must not cross it back and forth: each crossing
 * is a 20 ms jump in the middle of the call. */
TEST(PlayoutCall, OneClockMovesNoFrameOnceSettled) {
    struct {
        double jitterMs, deviceLateMs;
    } cases[] = {{5, 0}, {20, 30}};
    for (auto &c : cases)
        for (int phaseMs = 0; phaseMs < 100; phaseMs += 2) {
            SCOPED_TRACE(testing::Message() << "jitter " << c.jitterMs << " ms, device late "
                                            << c.deviceLateMs << " ms, phase " << phaseMs << " ms");
            CkPlayoutSimConfig cfg;
            cfg.seconds = 60;
            cfg.jitterMs = c.jitterMs;
            cfg.deviceLateMs = c.deviceLateMs;
            cfg.sendOffsetMs = phaseMs;
            cfg.seed = 3 + phaseMs;
            CkPlayoutSimResult r = ckPlayoutSimulate(cfg);
            unsigned atSettle = 0;
            for (auto &s : r.steps)
                if (s.at <= 5) atSettle = s.framesMoved;
            EXPECT_EQ(r.steps.back().framesMoved, atSettle);
            EXPECT_EQ(r.stats.underruns, 0u);
            EXPECT_GE(r.stats.delayMinMs, 160u);
            EXPECT_LE(r.stats.delayMaxMs, 240u);
        }
}

/* When, from `from` on, the delay came back within 40 ms of target and
 * stayed there to the end of the call [s]; -1 if it never did. */
double backOnTargetAt(const CkPlayoutSimResult &r, double from) {
    double settled = -1;
    for (auto &s : r.steps) {
        if (s.at < from) continue;
        bool onTarget = s.playing && s.delayMs >= 160 && s.delayMs <= 240;
        if (onTarget && settled < 0) settled = s.at;
        if (!onTarget) settled = -1;
    }
    return settled;
}

/* A second of voice held up by an outage arrives at once: it is queued, not
 * lost in one piece, and the delay is back on target within 5 s. */
TEST(PlayoutCall, ABurstAfterAnOutageIsAbsorbedWithinFiveSeconds) {
    CkPlayoutSimConfig cfg;
    cfg.seconds = 40;
    cfg.outageAt = 20;
    cfg.outageSeconds = 1;
    CkPlayoutSimResult r = ckPlayoutSimulate(cfg);
    double burstAt = cfg.outageAt + cfg.outageSeconds, settled = backOnTargetAt(r, burstAt);
    unsigned peak = 0;
    for (auto &s : r.steps)
        if (s.at >= burstAt) peak = std::max(peak, s.delayMs);
    printf("[ figures  ] 1 s outage then a 1 s burst: delay peaked at %u ms, back within 40 ms of "
           "target %.1f s after the burst; %u frames dropped in silence, %u in speech, %u "
           "underruns\n",
           peak, settled - burstAt, r.stats.framesDroppedSilence, r.stats.framesDroppedSpeech,
           r.stats.underruns);
    EXPECT_GT(peak, 600u) << "the burst never reached the queue";
    ASSERT_GE(settled, 0) << "the delay never came back to target";
    EXPECT_LE(settled - burstAt, 5.0);
}

/* A call's first seconds: the 700 ms "connected" sound takes a device slot
 * and the voice, not yet talk, queues behind it. The excess goes within a
 * second, so the talk that follows 1.3 s after the sound plays at the usual
 * delay and whole. */
TEST(PlayoutCall, VoiceQueuedBehindASoundIsBackOnTargetWithinASecond) {
    CkPlayoutSimConfig cfg;
    cfg.seconds = 30;
    cfg.quietSeconds = 3.5;
    cfg.effectAt = 1.5;
    cfg.effectSeconds = 0.7;
    CkPlayoutSimResult r = ckPlayoutSimulate(cfg);
    double effectEnd = cfg.effectAt + cfg.effectSeconds, settled = backOnTargetAt(r, cfg.effectAt);
    unsigned movedAtTalk = 0;
    for (auto &s : r.steps)
        if (s.at <= cfg.quietSeconds) movedAtTalk = s.framesMoved;
    printf("[ figures  ] a 0.7 s sound in front of the voice: back within 40 ms of target %.1f s "
           "after the sound; %u frames dropped in silence, %u in speech\n",
           settled - effectEnd, r.stats.framesDroppedSilence, r.stats.framesDroppedSpeech);
    ASSERT_GE(settled, 0) << "the delay never came back to target";
    EXPECT_LE(settled - effectEnd, 1.0);
    EXPECT_EQ(r.stats.framesDroppedSpeech, 0u);
    EXPECT_EQ(r.steps.back().framesMoved, movedAtTalk) << "frames moved once the talk began";
    EXPECT_EQ(r.stats.underruns, 0u);
}

} // namespace
