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

} // namespace
