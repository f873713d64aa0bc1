/* playout_test.cpp -- the play-out and its parts: the delay estimator's
 * target, the pitch search and the period stretches, the concealer, the
 * decision, the play-out's timeline (lost, late, resumed, reordered,
 * duplicated and restarted voice), hostile arrival patterns, and whole
 * calls on a simulated clock over the named traces. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "audio/concealer.h"
#include "audio/delay_estimator.h"
#include "audio/playout.h"
#include "audio/playout_decision.h"
#include "audio/time_stretch.h"
#include "support/playout_sim.h"
#include "support/playout_traces.h"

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

/* ---- the delay estimator ---- */

/* Arrival of block k [ms] for each kind of sender and network. */
struct ArrivalCase {
    const char *what;
    unsigned minTarget, maxTarget; /* [ms] after 60 s */
    double (*at)(unsigned k, std::mt19937 &rng);
};

TEST(DelayEstimator, TargetCoversWhatTheArrivalsDo) {
    static const ArrivalCase cases[] = {
        {"on the sender's pace, 0-2 ms of jitter", 20, 20,
         [](unsigned k, std::mt19937 &r) { return 100.0 * k + r() % 3; }},
        {"uniform jitter 0-40 ms", 45, 55,
         [](unsigned k, std::mt19937 &r) { return 100.0 * k + r() % 41; }},
        {"two blocks together every third block", 105, 125,
         [](unsigned k, std::mt19937 &) { return 100.0 * k + (k % 3 == 1 ? 100 : 0); }},
        {"the sender's clock 0.5 % slow", 20, 20,
         [](unsigned k, std::mt19937 &r) { return 100.5 * k + r() % 3; }},
        {"the sender's clock 0.5 % fast", 20, 20,
         [](unsigned k, std::mt19937 &r) { return 99.5 * k + r() % 3; }},
        {"push-to-talk: 2 s pauses between spurts of 3 s", 20, 20,
         [](unsigned k, std::mt19937 &r) { return 100.0 * k + 2000.0 * (k / 30) + r() % 3; }},
    };
    for (const ArrivalCase &c : cases) {
        SCOPED_TRACE(c.what);
        CkDelayEstimator e;
        std::mt19937 rng(7);
        EXPECT_EQ(e.targetMs(), (unsigned)CkDelayEstimator::kStartMs);
        for (unsigned k = 0; k < 600; k++)
            e.arrival((uint16_t)(k + 65500), 5000 + (uint32_t)lrint(c.at(k, rng)), 100);
        EXPECT_GE(e.targetMs(), c.minTarget);
        EXPECT_LE(e.targetMs(), c.maxTarget);
    }
}

TEST(DelayEstimator, AJitterySpellRaisesTheTargetAndItComesBackDown) {
    CkDelayEstimator e;
    std::mt19937 rng(3);
    uint32_t t = 1000;
    unsigned k = 0;
    for (; k < 300; k++)
        e.arrival((uint16_t)k, t + 100 * k + rng() % 3, 100);
    EXPECT_EQ(e.targetMs(), 20u);
    for (; k < 400; k++) /* 10 s of 0-80 ms */
        e.arrival((uint16_t)k, t + 100 * k + rng() % 81, 100);
    EXPECT_GE(e.targetMs(), 70u);
    for (; k < 2400; k++) /* quiet again for 200 s */
        e.arrival((uint16_t)k, t + 100 * k + rng() % 3, 100);
    EXPECT_EQ(e.targetMs(), 20u);
}

/* ---- pitch and stretches ---- */

std::vector<int16_t> harmonicTone(unsigned n, double f0, double amp = 8000) {
    std::vector<int16_t> s(n);
    for (unsigned i = 0; i < n; i++) {
        double v = 0;
        for (int h = 1; h <= 5; h++)
            v += sin(2 * M_PI * f0 * h * i / 8000.0) / h;
        s[i] = (int16_t)lrint(amp * v / 2);
    }
    return s;
}

TEST(TimeStretch, FindsThePeriodOfAToneAndNoneInNoise) {
    for (double f0 : {100.0, 160.0, 250.0}) {
        std::vector<int16_t> s = harmonicTone(400, f0);
        CkPeriod p = ckFindPeriod(s.data(), CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW);
        EXPECT_EQ(p.lag, (unsigned)lrint(8000 / f0)) << f0;
        EXPECT_GT(p.corr, 0.99f);
        CkPeriod b =
            ckFindPeriodBack(s.data(), 400, CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW);
        EXPECT_EQ(b.lag, p.lag);
    }
    std::mt19937 rng(1);
    std::vector<int16_t> noise(400);
    for (auto &v : noise)
        v = (int16_t)(rng() % 2001) - 1000;
    EXPECT_LT(ckFindPeriod(noise.data(), CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW).corr,
              0.5f);
    std::vector<int16_t> zero(400, 0);
    EXPECT_EQ(ckFindPeriod(zero.data(), CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW).corr,
              0.f);
}

TEST(TimeStretch, APeriodTakenOutOrPutInLeavesAPeriodicSignalWhole) {
    /* 100 Hz: period 80. A period less or more of a periodic signal is the
     * same signal, shorter or longer: sample for sample. */
    std::vector<int16_t> s = harmonicTone(480, 100);
    int16_t out[240];
    ckAccelerate(s.data(), 80, out);
    for (unsigned i = 0; i < 80; i++)
        ASSERT_NEAR(out[i], s[i], 1) << i;
    ckExpand(s.data(), 80, out);
    for (unsigned i = 0; i < 240; i++)
        ASSERT_NEAR(out[i], s[i % 80], 1) << i;
    /* The cross-fade starts at a and ends at b. */
    int16_t a[40], b[40], x[40];
    for (int i = 0; i < 40; i++)
        a[i] = 1000, b[i] = -1000;
    ckCrossfade(a, b, 40, x);
    EXPECT_GT(x[0], 990);
    EXPECT_LT(x[39], -990);
    for (int i = 1; i < 40; i++)
        EXPECT_LE(x[i], x[i - 1]);
}

/* ---- the concealer ---- */

double rmsOf(const int16_t *x, unsigned n) {
    return sqrt((double)ckMeanSquare(x, n));
}

TEST(Concealer, ContinuesTheVoiceThenFadesToTheRoomsNoiseNotToSilence) {
    CkConcealer c;
    std::mt19937 rng(5);
    /* A second of room noise at about -60 dBFS, then a vowel. */
    std::vector<int16_t> room(8000);
    for (auto &v : room)
        v = (int16_t)((int)(rng() % 61) - 30);
    c.played(room.data(), (unsigned)room.size());
    std::vector<int16_t> vowel = harmonicTone(2400, 125); /* period 64 */
    c.played(vowel.data(), 1600);
    const double floorRms = rmsOf(room.data(), (unsigned)room.size());

    std::vector<int16_t> out(4000);
    c.produce(out.data(), 4000);
    /* The first 40 ms go on with the vowel: same level, same period. */
    EXPECT_NEAR(rmsOf(out.data(), 320), rmsOf(vowel.data(), 1600), rmsOf(vowel.data(), 1600) * 0.1);
    for (unsigned i = 0; i < 320; i++)
        ASSERT_NEAR(out[i], vowel[1600 + i], 200) << i;
    /* Fading, not cut: 100 ms in it is still within 12 dB of the vowel;
     * a block's time later, 20 dB under it at least. */
    EXPECT_GT(rmsOf(&out[720], 80), rmsOf(vowel.data(), 1600) / 4);
    EXPECT_LT(rmsOf(&out[1520], 80), rmsOf(vowel.data(), 1600) / 10);
    /* Half a second in: the room's noise, neither silence nor the vowel. */
    const double late = rmsOf(&out[3200], 800);
    EXPECT_GT(late, floorRms / 2);
    EXPECT_LT(late, floorRms * 2);
}

TEST(Concealer, MergesBackWithoutAStep) {
    CkConcealer c;
    std::vector<int16_t> vowel = harmonicTone(4000, 125);
    c.played(vowel.data(), 1600);
    int16_t gap[400];
    c.produce(gap, 400);
    std::vector<int16_t> next(vowel.begin() + 2000, vowel.begin() + 2800);
    c.merge(next.data(), (unsigned)next.size());
    EXPECT_FALSE(c.active());
    /* From the concealment into the voice: no jump larger than the tone's
     * own largest step from one sample to the next. */
    int maxStep = 0;
    for (unsigned i = 1; i < 1600; i++)
        maxStep = std::max(maxStep, abs(vowel[i] - vowel[i - 1]));
    EXPECT_LE(abs(next[0] - gap[399]), maxStep + 50);
    for (unsigned i = 1; i < next.size(); i++)
        ASSERT_LE(abs(next[i] - next[i - 1]), maxStep * 2) << i;
}

TEST(Concealer, ALeadInContinuesTheNextBlocksOpeningBackwards) {
    /* Voiced: the vowel's period repeated, as if it had begun earlier. */
    for (double f0 : {100.0, 125.0}) {
        SCOPED_TRACE(f0);
        std::vector<int16_t> vowel = harmonicTone(1200, f0);
        int16_t out[400];
        ckLeadIn(vowel.data() + 400, 800, 400, out);
        for (unsigned i = 0; i < 400; i++)
            ASSERT_NEAR(out[i], vowel[i], 2) << i;
    }
    /* A fricative: noise of its own level, meeting the block without a
     * step larger than the noise's own. */
    std::mt19937 rng(9);
    std::vector<int16_t> hiss(800);
    for (auto &v : hiss)
        v = (int16_t)((int)(rng() % 6001) - 3000);
    int16_t out[400];
    ckLeadIn(hiss.data(), 800, 400, out);
    EXPECT_NEAR(rmsOf(out, 400), rmsOf(hiss.data(), 800), rmsOf(hiss.data(), 800) * 0.25);
    EXPECT_LE(abs(hiss[0] - out[399]), 6000);
}

/* ---- the decision ---- */

TEST(PlayoutDecision, StretchesOnlyWhereItCannotBeHeard) {
    struct {
        const char *what;
        CkPlayoutView v;
        CkPlayoutOp op;
        unsigned samples;
    } cases[] = {
        {"on target", {2, true, false, 80, 0.95f, 400, 0}, CK_PLAY_NORMAL, 0},
        {"delay not measured yet", {90, false, false, 80, 0.95f, 400, 0}, CK_PLAY_NORMAL, 0},
        {"over, voiced", {40, true, false, 80, 0.95f, 400, 0}, CK_PLAY_ACCELERATE, 80},
        {"over, not periodic enough", {40, true, false, 80, 0.6f, 400, 0}, CK_PLAY_NORMAL, 0},
        {"over, no allowance left", {40, true, false, 80, 0.95f, 40, 0}, CK_PLAY_NORMAL, 0},
        {"over, in a pause", {40, true, true, 0, 0, 0, 0}, CK_PLAY_ACCELERATE, 80},
        {"a little over, in a pause", {16, true, true, 0, 0, 0, 0}, CK_PLAY_ACCELERATE, 80},
        {"slightly over, taking out", {5, true, true, 0, 0, 0, 1}, CK_PLAY_ACCELERATE, 40},
        {"slightly over, at rest", {5, true, true, 0, 0, 0, 0}, CK_PLAY_NORMAL, 0},
        {"slightly over after putting in: ends", {5, true, true, 0, 0, 0, -1}, CK_PLAY_NORMAL, 0},
        {"slightly under after taking out: ends",
         {-4, true, false, 64, 0.9f, 400, 1},
         CK_PLAY_NORMAL,
         0},
        {"under, voiced", {-20, true, false, 64, 0.9f, 400, 0}, CK_PLAY_EXPAND, 64},
        {"under, in a pause", {-20, true, true, 0, 0, 0, 0}, CK_PLAY_EXPAND, 80},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        CkPlayoutChoice got = ckPlayoutDecide(c.v);
        EXPECT_EQ(got.op, c.op);
        EXPECT_EQ(got.samples, c.samples);
    }
}

/* ---- the play-out's timeline ---- */

/* Blocks whose samples say where they come from: loud noise drawn from the
 * block's number, so that any run of a few played samples names its block
 * (and noise has no period a stretch could take for speech). The first 20
 * blocks are a vowel instead, which the delay can come down to its target
 * in. */
std::vector<int16_t> tagged(uint16_t k) {
    if (k < 20) {
        std::vector<int16_t> v = harmonicTone(800 * 20, 125);
        return std::vector<int16_t>(v.begin() + k * 800, v.begin() + k * 800 + 800);
    }
    std::vector<int16_t> b(800);
    uint32_t x = 0x9E3779B9u * (k + 1);
    for (unsigned i = 0; i < 800; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[i] = (int16_t)((int)(x % 40001) - 20000);
    }
    return b;
}

/* A call driven by hand: blocks in at given times, 10 ms steps out. */
struct Harness {
    CkPlayout &p;
    uint32_t now = 50000;
    std::vector<int16_t> out;
    explicit Harness(CkPlayout &p) : p(p) { p.reset(); }
    void in(uint16_t k, int lateMs = 0) {
        std::vector<int16_t> b = tagged(k);
        p.insert(k, b.data(), 800, now + lateMs);
    }
    /* Runs ms of steps, blocks first..first+n-1 arriving on their pace
     * (skip: not sent; late: arrives that much later). */
    void run(unsigned ms) {
        for (unsigned t = 0; t < ms; t += 10) {
            int16_t s[80];
            if (p.pull(s, 80, now)) out.insert(out.end(), s, s + 80);
            now += 10;
        }
    }
    /* Whether every sample of block k was played, in order. */
    bool playedWhole(uint16_t k) const {
        std::vector<int16_t> b = tagged(k);
        auto it = std::search(out.begin(), out.end(), b.begin() + 40, b.end());
        return it != out.end();
    }
    bool playedAny(uint16_t k) const {
        std::vector<int16_t> b = tagged(k);
        for (unsigned i = 40; i + 16 <= 800; i += 16)
            if (std::search(out.begin(), out.end(), b.begin() + i, b.begin() + i + 16) != out.end())
                return true;
        return false;
    }
};

/* Feeds blocks 0..n-1 at 100 ms each, except those the callback moves. */
template <typename F> void feedBlocks(Harness &h, unsigned n, F lateness) {
    std::vector<std::pair<uint32_t, uint16_t>> plan;
    for (unsigned k = 0; k < n; k++) {
        int l = lateness(k);
        if (l >= 0) plan.push_back({h.now + 100 * k + (uint32_t)l, (uint16_t)k});
    }
    std::stable_sort(plan.begin(), plan.end());
    size_t next = 0;
    const uint32_t end = h.now + 100 * n + 1500;
    while (h.now < end) {
        while (next < plan.size() && plan[next].first <= h.now)
            h.in(plan[next++].second);
        h.run(10);
    }
}

TEST(PlayoutTimeline, OnTargetVoicePassesUntouched) {
    static CkPlayout p;
    Harness h(p);
    feedBlocks(h, 100, [](unsigned) { return 1; });
    const CkPlayoutStats &s = p.stats();
    EXPECT_EQ(s.blocksPlayed, 100u);
    EXPECT_EQ(s.blocksLost + s.blocksLate + s.blocksResumed, 0u);
    /* The start's 80 ms come down to the target early on; from block 30 on
     * every sample plays as it came. */
    for (uint16_t k = 30; k < 100; k++)
        ASSERT_TRUE(h.playedWhole(k)) << k;
    EXPECT_LE(p.stats().delayMaxMs, s.targetMs + CK_PLAY_START_FAST_MS);
}

TEST(PlayoutTimeline, LostLateAndResumedBlocks) {
    static CkPlayout p;
    {
        SCOPED_TRACE("block 40 lost: concealed for its length, 41 plays whole");
        Harness h(p);
        feedBlocks(h, 60, [](unsigned k) { return k == 40 ? -1 : 1; });
        EXPECT_EQ(p.stats().blocksLost, 1u);
        EXPECT_NEAR(p.stats().concealedSamples, 800, 200);
        EXPECT_TRUE(h.playedWhole(39));
        EXPECT_TRUE(h.playedWhole(41));
    }
    {
        SCOPED_TRACE("block 40 a little late: played from its start after a short concealment");
        Harness h(p);
        feedBlocks(h, 60, [](unsigned k) { return k == 40 ? 60 : 1; });
        EXPECT_EQ(p.stats().blocksResumed, 1u);
        EXPECT_EQ(p.stats().blocksLost + p.stats().blocksLate, 0u);
        EXPECT_TRUE(h.playedWhole(40));
        EXPECT_TRUE(h.playedWhole(41));
    }
    {
        SCOPED_TRACE("block 40 later than its whole time: dropped, never heard");
        Harness h(p);
        feedBlocks(h, 60, [](unsigned k) { return k == 40 ? 250 : 1; });
        EXPECT_EQ(p.stats().blocksLate, 1u);
        EXPECT_FALSE(h.playedAny(40));
        EXPECT_TRUE(h.playedWhole(41));
    }
    {
        SCOPED_TRACE("block 40 behind 41: both play, in order");
        Harness h(p);
        feedBlocks(h, 60, [](unsigned k) { return k == 40 ? 105 : 1; });
        EXPECT_EQ(p.stats().blocksLost + p.stats().blocksLate, 0u);
        EXPECT_TRUE(h.playedWhole(40));
        EXPECT_TRUE(h.playedWhole(41));
        std::vector<int16_t> a = tagged(40), b = tagged(41);
        EXPECT_LT(std::search(h.out.begin(), h.out.end(), a.begin() + 40, a.end()),
                  std::search(h.out.begin(), h.out.end(), b.begin() + 40, b.end()));
    }
}

/* A lost block between a pause and a word: the word's first syllable is
 * gone either way, but the gap before the rest of the word is not waited
 * out in silence when the next block is already here (jitter holds the
 * delay at about 50 ms, and that block comes 50 ms before the lost one's
 * time is over). Where the concealment carries a vowel on, or nothing
 * louder follows, it is left as it is; and the block, when it comes after
 * all while the lead-in plays, is played from its start. */
TEST(PlayoutTimeline, AWordWhoseStartWasLostIsLedIntoNotWaitedOutInSilence) {
    static CkPlayout p;
    const uint16_t kLost = 60;
    const std::vector<int16_t> vowel = harmonicTone(800 * 100, 125);
    struct {
        const char *what;
        bool voiceBefore, voiceAfter;
        int lateMs; /* block kLost: -1 lost, or this late */
        unsigned leadIns;
        unsigned maxSilentMs; /* quiet in the lost block's time, where a word follows [ms] */
    } cases[] = {
        {"pause, lost, a word: led into", false, true, -1, 1, 60},
        {"a vowel, lost, the vowel goes on: concealed as it is", true, true, -1, 0, 0},
        {"pause, lost, pause: nothing to lead into", false, false, -1, 0, 0},
        {"pause, the word's first block behind the next: played from its start", false, true, 125,
         0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        p.reset();
        std::mt19937 rng(4);
        auto block = [&](uint16_t k) {
            std::vector<int16_t> b(800);
            const bool voice = k < kLost ? c.voiceBefore : c.voiceAfter;
            for (unsigned i = 0; i < 800; i++)
                b[i] = (int16_t)((voice ? vowel[k * 800 + i] : 0) + (int)(rng() % 61) - 30);
            return b;
        };
        std::vector<std::vector<int16_t>> blocks;
        Harness h(p);
        /* Every other block 40 ms late; the one after kLost on time. */
        std::vector<std::pair<uint32_t, uint16_t>> plan;
        for (uint16_t k = 0; k < 80; k++) {
            blocks.push_back(block(k));
            const int late = k == kLost ? c.lateMs : k % 2 && k != kLost + 1 ? 40 : 0;
            if (late >= 0) plan.push_back({h.now + 100 * k + (uint32_t)late, k});
        }
        std::stable_sort(plan.begin(), plan.end());
        const uint32_t end = h.now + 8000 + 1500;
        for (size_t next = 0; h.now < end; h.run(10))
            for (; next < plan.size() && plan[next].first <= h.now; next++)
                p.insert(plan[next].second, blocks[plan[next].second].data(), 800, h.now);
        const bool lost = c.lateMs < 0;
        EXPECT_EQ(p.stats().blocksLost, lost ? 1u : 0u);
        EXPECT_EQ(p.stats().blocksResumed, lost ? 0u : 1u);
        EXPECT_EQ(p.stats().leadIns, c.leadIns);
        if (!lost) {
            /* Heard, though the delay it adds is then taken out of it a
             * period at a time: most of its pieces are in the output. */
            const std::vector<int16_t> &b = blocks[kLost];
            unsigned found = 0, pieces = 0;
            for (unsigned i = 40; i + 16 <= 800; i += 16, pieces++)
                found += std::search(h.out.begin(), h.out.end(), b.begin() + i,
                                     b.begin() + i + 16) != h.out.end();
            EXPECT_GE(found * 2, pieces) << "the late block was not played";
            printf("[ figures  ] %s: %u of its %u pieces heard\n", c.what, found, pieces);
            continue;
        }
        const std::vector<int16_t> &after = blocks[kLost + 1];
        auto it = std::search(h.out.begin(), h.out.end(), after.begin() + 40, after.end());
        ASSERT_NE(it, h.out.end()) << "the block after the lost one was not played whole";
        const size_t at = (size_t)(it - h.out.begin()) - 40;
        ASSERT_GE(at, 800u);
        /* The lost block's time: the 100 ms before the next one. */
        unsigned silentMs = 0;
        for (size_t w = at - 800; w < at; w += 80)
            silentMs += rmsOf(&h.out[w], 80) < 100 ? 10 : 0;
        if (c.voiceAfter) {
            EXPECT_LE(silentMs, c.maxSilentMs);
        }
        if (!c.voiceBefore) {
            /* Its time is kept: the block before it ends where it began. */
            const std::vector<int16_t> &before = blocks[kLost - 1];
            auto b = std::search(h.out.begin(), h.out.end(), before.begin() + 40, before.end());
            ASSERT_NE(b, h.out.end());
            EXPECT_EQ((size_t)(b - h.out.begin()) + 760, at - 800);
        }
        if (c.leadIns) {
            EXPECT_LE(abs(h.out[at] - h.out[at - 1]), 2000) << "a step into the word";
        }
        printf("[ figures  ] %s: %u ms of the lost block's 100 ms quiet\n", c.what, silentMs);
    }
}

TEST(PlayoutTimeline, DuplicatesAreDroppedAndAPausedSenderStartsANewTimeline) {
    static CkPlayout p;
    Harness h(p);
    feedBlocks(h, 30, [](unsigned) { return 1; });
    /* The same block again, and one long gone. */
    h.in(29);
    h.in(5);
    EXPECT_EQ(p.stats().blocksPlayed, 30u);
    /* Idle after its last block: it stops. */
    h.run(1500);
    EXPECT_FALSE(p.playing());
    /* Push-to-talk: the next spurt goes on from number 30, 3 s later. */
    const size_t before = h.out.size();
    const unsigned restarts = p.stats().restarts;
    for (uint16_t k = 30; k < 60; k++) {
        h.in(k);
        h.run(100);
    }
    h.run(500);
    EXPECT_EQ(p.stats().restarts, restarts + 1);
    for (uint16_t k = 30; k < 60; k++)
        ASSERT_TRUE(h.playedWhole(k)) << k;
    /* Its first sample a target's delay after it came. */
    std::vector<int16_t> first = tagged(30);
    auto it = std::find(h.out.begin() + before, h.out.end(), first[0]);
    ASSERT_NE(it, h.out.end());
    const unsigned startedMs = (unsigned)(it - (h.out.begin() + before)) / 8;
    EXPECT_LE(startedMs, p.stats().targetMs + 20);
}

/* A conference bridge sends every mix as number 1: its blocks are played
 * in the order they come, and a datagram that comes twice at once is still
 * played once. */
TEST(PlayoutTimeline, ABridgesMixesNumberedAlikePlayInOrder) {
    static CkPlayout p;
    Harness h(p);
    for (uint16_t k = 0; k < 40; k++) {
        std::vector<int16_t> b = tagged(k);
        p.insert(1, b.data(), 800, h.now + 1);
        if (k == 30) p.insert(1, b.data(), 800, h.now + 2);
        h.run(100);
    }
    h.run(300);
    EXPECT_EQ(p.stats().blocksPlayed, 40u);
    EXPECT_EQ(p.stats().blocksDuplicate, 1u);
    for (uint16_t k = 20; k < 40; k++)
        ASSERT_TRUE(h.playedWhole(k)) << k;
}

/* A peer sending old numbers again and again (replays, or on purpose)
 * must not raise the delay everyone hears. */
TEST(PlayoutTimeline, OldNumbersDoNotMoveTheTarget) {
    static CkPlayout p;
    Harness h(p);
    feedBlocks(h, 100, [](unsigned k) { return k % 2 ? 1 : 2; });
    const unsigned target = p.stats().targetMs;
    for (unsigned round = 0; round < 50; round++) {
        for (uint16_t k = 0; k < 100; k += 7)
            h.in(k);
        h.run(10);
    }
    EXPECT_EQ(p.stats().targetMs, target);
    EXPECT_EQ(p.stats().blocksPlayed, 100u);
}

/* ---- hostile arrival patterns ---- */

/* What a peer can send on purpose: bursts then silence, any sequence
 * numbers, any lengths. Every pull must give its samples and stay within
 * its bounds, and the play-out must come to rest. */
TEST(PlayoutHostile, BurstsThenNothingAndWildNumbersStayBounded) {
    static CkPlayout p;
    struct Pattern {
        const char *what;
        void (*feed)(CkPlayout &p, uint32_t t, unsigned tick, std::mt19937 &rng);
    } patterns[] = {
        {"five blocks in one tick, then nothing",
         [](CkPlayout &p, uint32_t t, unsigned tick, std::mt19937 &) {
             if (tick == 0)
                 for (uint16_t k = 0; k < 5; k++)
                     p.insert(k, tagged(k).data(), 800, t);
         }},
        {"two blocks a tick for 300 ms, then nothing",
         [](CkPlayout &p, uint32_t t, unsigned tick, std::mt19937 &) {
             if (tick < 30)
                 for (uint16_t k = 0; k < 2; k++)
                     p.insert((uint16_t)(2 * tick + k), tagged(k).data(), 800, t);
         }},
        {"random numbers and lengths for a second, then nothing",
         [](CkPlayout &p, uint32_t t, unsigned tick, std::mt19937 &rng) {
             static int16_t big[CkPlayout::kMaxBlock + 500];
             if (tick < 100)
                 for (int k = 0; k < 3; k++)
                     p.insert((uint16_t)rng(), big, rng() % (CkPlayout::kMaxBlock + 500), t);
         }},
        {"the same number over and over, then nothing",
         [](CkPlayout &p, uint32_t t, unsigned tick, std::mt19937 &) {
             if (tick < 100) p.insert(7, tagged(7).data(), 800, t);
         }},
    };
    for (auto &pat : patterns) {
        SCOPED_TRACE(pat.what);
        p.reset();
        std::mt19937 rng(11);
        uint32_t t = 7000;
        double worstUs = 0;
        unsigned stoppedAt = 0;
        for (unsigned tick = 0; tick < 500; tick++, t += 10) {
            pat.feed(p, t, tick, rng);
            int16_t out[160];
            for (auto &v : out)
                v = 12345;
            timespec a, b;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            bool got = p.pull(out, 160, t);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            worstUs =
                std::max(worstUs, (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3);
            if (got) {
                ASSERT_NE(out[159], 12345) << "a pull left samples unwritten";
            }
            ASSERT_LE(p.aheadSamples(), (unsigned)CkPlayout::kAheadCap);
            if (!p.active() && !stoppedAt) stoppedAt = tick;
        }
        printf("[ figures  ] %s: slowest pull %.1f us of CPU, at rest after %u ms\n", pat.what,
               worstUs, stoppedAt * 10);
        EXPECT_FALSE(p.active()) << "never came to rest";
        EXPECT_GT(stoppedAt, 0u);
        EXPECT_LE(stoppedAt * 10, 1000u + CkPlayout::kIdleMs + 3300u);
    }
}

/* ---- whole calls on the traces ---- */

TEST(PlayoutSim, EveryTraceIsPlayedWithoutHolesTheNetworkDidNotMake) {
    struct Expect {
        const char *trace;
        unsigned maxConcealedBlocksOverLost; /* late or resumed blocks */
        double maxSpeechStretch;             /* share of speech time */
        unsigned maxDelayMs;                 /* the play-out's delay at the 95th percentile */
        unsigned concealedInOutage;          /* blocks concealed that came too late */
    } expect[] = {
        {"clean", 0, 0.01, 60, 0},       {"jitter-40", 0, 0.01, 90, 0},
        {"heavy-tail", 6, 0.03, 150, 0}, {"loss-5", 0, 0.01, 60, 0},
        {"wifi", 1, 0.01, 90, 0},        {"loss-bursts", 0, 0.01, 60, 0},
        {"loss-20", 0, 0.01, 90, 0},     {"outage-2s", 2, 0.02, 120, 12},
        {"effect", 0, 0.01, 60, 0},      {"skew+0.5", 0, 0.01, 60, 0},
        {"skew-0.5", 0, 0.01, 60, 0},    {"continuous", 0, 0.01, 60, 0},
    };
    for (auto &e : expect) {
        SCOPED_TRACE(e.trace);
        const CkSimNamedTrace *nt = ckSimTrace(e.trace);
        ASSERT_NE(nt, nullptr);
        CkSimResult r = ckSimRun(nt->trace);
        const CkPlayoutStats &s = r.stats;
        const unsigned lostOnTheWay = r.blocksSent - r.blocksArrived;
        EXPECT_EQ(r.deviceUnderruns, 0u) << "the loudspeaker ran dry";
        EXPECT_LE(s.blocksLost, lostOnTheWay + e.concealedInOutage)
            << "a block that came in time was concealed as lost";
        EXPECT_LE(s.blocksLate + s.blocksResumed, e.maxConcealedBlocksOverLost);
        const double stretch = (double)(s.acceleratedSpeech + s.expandedSpeech) / s.speechSamples;
        EXPECT_LE(stretch, e.maxSpeechStretch);
        std::vector<unsigned> d(r.delaysMs.begin() + r.delaysMs.size() / 4, r.delaysMs.end());
        std::sort(d.begin(), d.end());
        EXPECT_LE(d[d.size() * 95 / 100], e.maxDelayMs);
        printf("[ figures  ] %-12s lost %u (%u on the way), late %u, resumed %u, flushed %u, "
               "stretch %.2f %% of speech, delay p95 %u ms, target %u ms\n",
               e.trace, s.blocksLost, lostOnTheWay, s.blocksLate, s.blocksResumed, s.blocksFlushed,
               100 * stretch, d[d.size() * 95 / 100], s.targetMs);
    }
}

} // namespace
