/* echo_test.cpp -- the echo canceller on speech through a simulated room:
 * how much echo is left in what would be sent, how fast it gets there, what
 * is left of a near voice talking at the same time, and the same with the
 * microphone's clock 100 ppm off the loudspeaker's. (bench/echo_bench
 * measures webrtc-audio-processing's canceller beside it.) */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"
#include "support/echo_room.h"
#include "support/test_support.h"

namespace {

const char *kFarText =
    "The quick brown fox jumps over the lazy dog near the river bank. "
    "Every morning the baker opens his shop at six and sells warm bread to the village. "
    "On rainy days the children play cards in the kitchen while their parents read. "
    "A long train crossed the valley, its whistle echoing between the hills. "
    "We will meet again next week to talk about the garden and the new fence.";
const char *kNearText = "Hello, can you hear me? I am talking at the same time as you are.";
const double kSeconds = 20;

class EchoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = ckTempDir();
        std::vector<int16_t> f = ckRoomSpeech(dir, "far", "en", kFarText);
        nearVoice = ckRoomSpeech(dir, "near", "en+f3", kNearText);
        far.clear();
        while (!f.empty() && far.size() < kSeconds * 8000) /* repeat up to 20 s */
            far.insert(far.end(), f.begin(), f.end());
        far.resize(std::min(far.size(), (size_t)(kSeconds * 8000)));
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    void SetUp() override {
        ASSERT_EQ(far.size(), (size_t)(kSeconds * 8000)) << "needs espeak-ng and sox";
        ASSERT_FALSE(nearVoice.empty());
    }
    static CkRoomRun run(const CkRoomConfig &c, int *delayFound = nullptr) {
        std::unique_ptr<CkEchoCanceller> ec(new CkEchoCanceller());
        CkRoomRun r = ckRoomRun(*ec, far, nearVoice, c);
        if (delayFound) *delayFound = ec->bulkDelay();
        return r;
    }
    static std::string dir;
    static std::vector<int16_t> far, nearVoice;
};
std::string EchoTest::dir;
std::vector<int16_t> EchoTest::far, EchoTest::nearVoice;

/* Echo only, rooms with a bulk delay of 40 to 250 ms. */
TEST_F(EchoTest, EchoGoesWithinThreeSecondsAndStaysDown) {
    for (double d : {40.0, 120.0, 250.0}) {
        SCOPED_TRACE(testing::Message() << "D=" << d);
        CkRoomConfig c;
        c.delayMs = d;
        int found = -1;
        CkRoomRun r = run(c, &found);
        double early = ckRoomErle(r, 2, 3), late = ckRoomErle(r, 5, kSeconds);
        printf(
            "[ figures  ] D=%3.0f ms, same clock: %4.1f dB less echo at 2-3 s, %4.1f dB from 5 s "
            "on; bulk delay found %d ms\n",
            d, early, late, found >= 0 ? found / 8 : -1);
        EXPECT_GE(early, 10.0);
        EXPECT_GE(late, 25.0);
        EXPECT_NEAR(found / 8.0, d, 25.0);
    }
}

/* A near voice at the echo's level talks over the far one from 10 to 15 s:
 * what is sent must still be that voice, and the filter must not be lost. */
TEST_F(EchoTest, ANearVoiceSurvivesDoubleTalk) {
    CkRoomConfig c;
    c.nearFrom = 10;
    c.nearTo = 15;
    CkRoomRun r = run(c);
    double raw = ckRoomNearCorrelation(r, r.mic, 10.5, 15);
    double sent = ckRoomNearCorrelation(r, r.sent, 10.5, 15);
    double after = ckRoomErle(r, 15.5, kSeconds);
    printf("[ figures  ] double talk: sent speech correlates %.2f with the near voice (microphone "
           "%.2f); %4.1f dB less echo after it\n",
           sent, raw, after);
    EXPECT_GE(sent, 0.8);
    EXPECT_GE(after, 20.0) << "the filter was lost in double talk";
}

/* The microphone's clock 100 ppm fast (a USB microphone beside built-in
 * speakers): the canceller loses much of its effect there; the figure is
 * reported, and it must still take out a good part. */
TEST_F(EchoTest, AMicrophoneOnItsOwnClock) {
    CkRoomConfig c;
    c.micPpm = 100;
    CkRoomRun r = run(c);
    double late = ckRoomErle(r, 5, kSeconds), last = ckRoomErle(r, 15, kSeconds);
    printf("[ figures  ] D=120 ms, microphone 100 ppm fast: %4.1f dB less echo from 5 s on, %4.1f "
           "dB over 15-20 s\n",
           late, last);
    EXPECT_GE(late, 12.0);
}

/* No echo to cancel: with nothing played, or with the loudspeaker playing
 * steady tones the microphone does not hear (a headset; a conference with
 * tones, where a filter adapting to no echo would leak them into what is
 * sent), the microphone's sound goes out sample for sample. */
TEST_F(EchoTest, WithoutAnEchoTheVoiceGoesOutUntouched) {
    std::vector<int16_t> voice(nearVoice.begin(), nearVoice.end());
    voice.resize(voice.size() / 800 * 800);
    std::vector<int16_t> silence(voice.size(), 0), tones(voice.size());
    for (size_t i = 0; i < tones.size(); i++)
        tones[i] = (int16_t)(4000 * sin(2 * M_PI * 550 * i / 8000.0) +
                             4000 * sin(2 * M_PI * 770 * i / 8000.0));
    for (const std::vector<int16_t> *played : {&silence, &tones}) {
        SCOPED_TRACE(played == &silence ? "nothing played" : "tones played");
        CkEchoCanceller ec;
        std::vector<int16_t> sent = voice;
        for (size_t at = 0; at < sent.size(); at += 800) {
            ec.played(&(*played)[at], 800);
            ec.process(&sent[at], 800);
        }
        EXPECT_EQ(ec.bulkDelay(), -1);
        EXPECT_TRUE(sent == voice);
    }
}

/* The canceller's own first step takes what lies under about 130 Hz out of
 * the microphone; a low voice (much of its energy in a 100 Hz fundamental)
 * under a loud far voice, with no echo at all, must not pass for an echo
 * taken out: what is sent stays the microphone. */
TEST_F(EchoTest, ALowVoiceWithoutEchoIsNotTakenForOneCancelled) {
    CkEchoBackend *b = ckEchoSpeexBackend();
    const unsigned frames = 150, n = CkEchoCanceller::kFrameSamples;
    unsigned changed = 0;
    for (unsigned f = 0; f < frames; f++) {
        int16_t mic[CkEchoCanceller::kFrameSamples], out[CkEchoCanceller::kFrameSamples];
        for (unsigned i = 0; i < n; i++) {
            double t = (f * n + i) / 8000.0;
            mic[i] = (int16_t)lrint(900 * sin(2 * M_PI * 100 * t) + 120 * sin(2 * M_PI * 200 * t) +
                                    60 * sin(2 * M_PI * 300 * t));
        }
        const int16_t *ref = &far[(f * n) % (far.size() - n)];
        b->run(mic, ref, out);
        changed += memcmp(mic, out, sizeof mic) != 0;
    }
    delete b;
    EXPECT_EQ(changed, 0u) << "frames sent otherwise than the microphone gave them";
}

/* Amplitude of the f Hz component of n samples at 8 kHz (Goertzel). */
double toneLevel(const int16_t *x, size_t n, double f) {
    double w = 2 * M_PI * f / 8000.0, c = 2 * cos(w), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / n;
}

/* A reproducible on/off pattern in 0.2 s slots, about half on. */
std::vector<float> gateOf(size_t n, unsigned seed) {
    std::vector<float> g(n);
    unsigned s = seed * 2654435761u + 1;
    float on = 0;
    for (size_t i = 0; i < n; i++) {
        if (i % 1600 == 0) {
            s = s * 1103515245u + 12345u;
            on = (s >> 16) & 1 ? 1.0f : 0.0f;
        }
        g[i] = on;
    }
    return g;
}

/* A conference of gated tones that all start at once and hear no
 * loudspeaker: the near tone starts as the far ones do (they arrive 0.45 s
 * later), so the two envelopes share a step and random on/off runs, which
 * look like an echo path to a search that trusts any envelope correlation.
 * Whatever the filter then does, the far tones must not go out in what is
 * sent, nor the near tone be taken down. */
TEST_F(EchoTest, GatedTonesStartingTogetherAreNoEcho) {
    const size_t n = 20 * 8000, start = 8000, arrive = start + 3600;
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::vector<float> gNear = gateOf(n, seed * 3), gB = gateOf(n, seed * 3 + 1),
                           gC = gateOf(n, seed * 3 + 2);
        std::vector<int16_t> mic(n, 0), played(n, 0);
        for (size_t i = start; i < n; i++)
            mic[i] = (int16_t)(6000 * gNear[i - start] * sin(2 * M_PI * 440 * i / 8000.0));
        for (size_t i = arrive; i < n; i++)
            played[i] = (int16_t)(5000 * gB[i - start] * sin(2 * M_PI * 550 * i / 8000.0) +
                                  5000 * gC[i - start] * sin(2 * M_PI * 770 * i / 8000.0));
        CkEchoCanceller ec;
        std::vector<int16_t> sent = mic;
        for (size_t at = 0; at < n; at += 800) {
            ec.played(&played[at], 800);
            ec.process(&sent[at], 800);
        }
        /* Over the last 15 s: the far tones' share of what is sent against
         * the near tone's, and the near tone's level against the microphone's. */
        double leak = 0, nearSent = 0, nearMic = 0;
        for (double f : {550.0, 770.0})
            leak = std::max(leak, toneLevel(&sent[5 * 8000], n - 5 * 8000, f));
        nearSent = toneLevel(&sent[5 * 8000], n - 5 * 8000, 440);
        nearMic = toneLevel(&mic[5 * 8000], n - 5 * 8000, 440);
        printf("[ figures  ] seed %u: far tones in what is sent %.0f against the near tone's %.0f "
               "(microphone %.0f); bulk delay %d\n",
               seed, leak, nearSent, nearMic, ec.bulkDelay());
        EXPECT_LT(leak, 0.05 * nearSent);
        EXPECT_GT(nearSent, 0.8 * nearMic);
    }
}

} // namespace
