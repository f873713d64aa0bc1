/* audio_test.cpp -- the sound device and the built-in sounds: capture from
 * files through SDL's disk driver (real time), playback into files, the slot
 * rules, buffer sizes per device format through a fake device, init failing
 * cleanly, and the shape of the four sound tables. */
#include <SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "audio/echo_canceller.h"
#include "audio/sound_effects.h"
#include "audio/wave_audio.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
const double kPi = 3.14159265358979323846;
const double kBlockSec = 4400.0 / 44100.0; /* one capture block [s] */

double msSince(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

/* Sound from and to files through SDL's disk driver. */
void useDiskAudio(const std::string &in, const std::string &out) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
}

void writeFile(const std::string &path, const std::vector<int16_t> &s) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(s.data(), 2, s.size(), f);
    fclose(f);
}

std::vector<int16_t> readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(b.size() / 2);
    memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

double rms(const int16_t *s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += (double)s[i] * s[i];
    return n ? sqrt(sum / n) : 0;
}

/* Everything the capture callback saw. */
struct CapturedBlock {
    std::vector<int16_t> samples; /* the whole 1600-byte buffer */
    unsigned len;                 /* reported [bytes] */
    Clock::time_point at;
    bool onSdlThread;
};
std::mutex gCapLock;
std::condition_variable gCapWake;
std::vector<CapturedBlock> gCaptured;

void recordCapture(void *pcm, unsigned len) {
    CapturedBlock b;
    b.at = Clock::now();
    b.samples.resize(800);
    memcpy(b.samples.data(), pcm, 1600);
    b.len = len;
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    b.onSdlThread = strncmp(name, "SDLAudio", 8) == 0;
    std::lock_guard<std::mutex> g(gCapLock);
    gCaptured.push_back(std::move(b));
    gCapWake.notify_all();
}

/* Captures until n blocks have arrived (or 5 s beyond their duration);
 * returns the moment capture started. */
Clock::time_point captureBlocks(size_t n) {
    gCaptured.clear();
    Clock::time_point t0 = Clock::now();
    waveAudio.firstStartRecording();
    {
        std::unique_lock<std::mutex> g(gCapLock);
        gCapWake.wait_for(g, std::chrono::milliseconds((long)(n * 100) + 5000),
                          [n] { return gCaptured.size() >= n; });
    }
    waveAudio.stopRecording();
    return t0;
}

/* Everything the playback callback saw. */
struct PlayedBlock {
    std::vector<uint8_t> bytes;
    const void *where;
    unsigned len;
    Clock::time_point at;
};
std::mutex gPlayLock;
std::condition_variable gPlayWake;
std::vector<PlayedBlock> gPlayed;

void recordPlayback(void *pcm, unsigned len) {
    PlayedBlock b;
    b.at = Clock::now();
    b.bytes.assign((uint8_t *)pcm, (uint8_t *)pcm + len);
    b.where = pcm;
    b.len = len;
    std::lock_guard<std::mutex> g(gPlayLock);
    gPlayed.push_back(std::move(b));
    gPlayWake.notify_all();
}

bool waitPlayed(size_t n, int ms) {
    std::unique_lock<std::mutex> g(gPlayLock);
    return gPlayWake.wait_for(g, std::chrono::milliseconds(ms),
                              [n] { return gPlayed.size() >= n; });
}

class AudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ckTempDir();
        gCaptured.clear();
        gPlayed.clear();
    }
    void TearDown() override {
        waveAudio.done();
        ckSoundSetInputChannels(1);
        ckSoundSetSystem(nullptr);
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    std::string dir;
};

/* ---- buffer sizes ---- */

TEST(AudioInfo, RateTableAndBufferSizes) {
    EXPECT_EQ(GetSampleRateFixedToLong(0xAC440000), 44000);
    EXPECT_EQ(GetSampleRateFixedToLong(0x56EE8BA3), 22000);
    EXPECT_EQ(GetSampleRateFixedToLong(0x1F400000), 8000);
    EXPECT_EQ(GetSampleRateFixedToLong(0xBB800000), -1); /* 48000 Hz */
    EXPECT_EQ(GetSampleRateFixedToLong(0), -1);

    struct {
        unsigned long rate;
        unsigned bits, channels, ms, bytes;
    } cases[] = {
        {0xAC440000, 16, 2, 100, 17600},                                 /* 4400 frames */
        {0xAC440000, 16, 1, 100, 8800},  {0x56EE8BA3, 16, 1, 100, 4400}, /* 2200 frames */
        {0x3E800000, 16, 1, 100, 3200},  {0x1F400000, 16, 1, 100, 1600},
        {0xBB800000, 16, 2, 100, 0}, /* unknown rate: no buffer */
    };
    for (auto &c : cases) {
        AudioInfo2 a(c.rate, c.bits, c.channels, c.ms);
        EXPECT_EQ(a.bufferSize, c.bytes) << std::hex << c.rate;
        EXPECT_EQ(a.buffer != nullptr, c.bytes != 0);
        EXPECT_EQ(a.dataSize, 0u);
    }
}

/* One stream fed pieces of every size: a piece that yields one sample or
 * none leaves the rest of the buffer alone; two or more fill it up with the
 * last one. */
TEST(AudioInfo, FillUpOnlyAfterMoreThanOneSample) {
    AudioInfo2 src(0xAC440000, 16, 1, 100), dst(0x1F400000, 16, 1, 100);
    for (unsigned i = 0; i < 4400; i++)
        ((int16_t *)src.buffer)[i] = (int16_t)(8000 * sin(2 * kPi * 440 * i / 44100.0));
    const unsigned kFrames[] = {4400, 0, 1, 2, 3, 4, 5, 6, 7, 11, 17, 4400};
    CkResampler *conv = nullptr;
    int seen[3] = {0, 0, 0}; /* pieces that produced 0, 1, more samples */
    for (unsigned frames : kFrames) {
        SCOPED_TRACE(frames);
        src.dataSize = frames * 2;
        memset(dst.buffer, 0x5a, dst.bufferSize);
        ASSERT_EQ(DownsampleAudio(&conv, &src, &dst), 0);
        ASSERT_LE(dst.dataSize, 1600u);
        const int16_t *out = (const int16_t *)dst.buffer;
        unsigned produced = dst.dataSize / 2;
        seen[std::min(produced, 2u)]++;
        for (unsigned i = produced; i < 800; i++) {
            if (produced > 1)
                ASSERT_EQ(out[i], out[produced - 1]) << i;
            else
                ASSERT_EQ(dst.buffer[2 * i] << 8 | dst.buffer[2 * i + 1], 0x5a5a) << i;
        }
    }
    ckResamplerFree(conv);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

/* ---- capture through a fake device: buffer sizes per format ---- */

/* A device that fills each queued buffer with a tone rising from 440 Hz
 * (2 Hz a second) when the test says so, and remembers which buffers were
 * queued. */
class FakeInput : public CkSoundInput {
  public:
    FakeInput(uint32_t rate, unsigned channels, CkCaptureDoneProc done, void *ctx)
        : rate(rate), channels(channels), done(done), ctx(ctx) {}
    int format(uint32_t *r, uint32_t *b, uint32_t *c) override {
        *r = rate;
        *b = 16;
        *c = channels;
        return 0;
    }
    int record(uint8_t *buffer, unsigned len) override {
        queued.push_back({buffer, len});
        history.push_back(buffer);
        return 0;
    }
    void stop() override { queued.clear(); }
    /* Fills the oldest queued buffer and reports it. */
    void deliver() {
        auto r = queued.front();
        queued.pop_front();
        double hz = rate / 65536.0;
        int16_t *s = (int16_t *)r.first;
        if (source) { /* the test's own sound, mono */
            for (unsigned i = 0; i < r.second / 2; i++, frame++)
                s[i] = frame < source->size() ? (*source)[frame] : 0;
            done(ctx, r.first, r.second);
            return;
        }
        for (unsigned i = 0; i < r.second / 2 / channels; i++, frame++)
            for (unsigned c = 0; c < channels; c++)
                s[i * channels + c] =
                    (int16_t)(10000 * sin(2 * kPi * (440 + frame / hz) * frame / hz));
        done(ctx, r.first, r.second);
    }

    uint32_t rate;
    unsigned channels;
    CkCaptureDoneProc done;
    void *ctx;
    uint64_t frame = 0;
    const std::vector<int16_t> *source = nullptr; /* instead of the tone */
    std::deque<std::pair<uint8_t *, unsigned>> queued;
    std::vector<uint8_t *> history;
};

class FakeOutput : public CkSoundOutput {
  public:
    int play(const uint8_t *, unsigned, int) override { return 0; }
};

class FakeSystem : public CkSoundSystem {
  public:
    FakeSystem(uint32_t rate, unsigned channels) : rate(rate), channels(channels) {}
    CkSoundInput *openInput(uint32_t, CkCaptureDoneProc done, void *ctx, char *, size_t) override {
        input = new FakeInput(rate, channels, done, ctx);
        return input;
    }
    CkSoundOutput *openOutput(uint32_t, CkPlayDoneProc, void *, char *, size_t) override {
        return new FakeOutput();
    }
    uint32_t rate;
    unsigned channels;
    FakeInput *input = nullptr;
};

TEST_F(AudioTest, CaptureBuffersFollowTheDeviceFormat) {
    struct {
        uint32_t rate;
        unsigned channels, requestBytes, minCallbacks;
    } cases[] = {
        {0xAC440000, 2, 17640, 20}, /* 4410 frames: exactly 100 ms, 800 samples */
        {0xAC440000, 1, 8820, 20},
        {0x3E800000, 1, 3200, 20},
        {0x56EE8BA3, 1, 4450, 19}, /* 2225 or 2226 frames: 799 to 801 samples */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rate << " x" << c.channels);
        FakeSystem fake(c.rate, c.channels);
        ckSoundSetSystem(&fake);
        ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0);
        gCaptured.clear();
        waveAudio.firstStartRecording();
        ASSERT_EQ(fake.input->queued.size(), 2u);
        EXPECT_EQ(fake.input->queued[0].second, c.requestBytes);
        const int kBlocks = 20;
        unsigned requested = 0;
        for (int i = 0; i < kBlocks; i++) {
            ASSERT_FALSE(fake.input->queued.empty()) << "capture stalled at block " << i;
            requested += fake.input->queued.front().second;
            fake.input->deliver();
        }
        /* The buffer just delivered is queued again: two alternate. */
        for (size_t i = 2; i < fake.input->history.size(); i++)
            EXPECT_EQ(fake.input->history[i], fake.input->history[i - 2]) << i;
        EXPECT_NE(fake.input->history[0], fake.input->history[1]);
        /* The requests add up to 2 s of the device's sound, to the frame. */
        double frames = requested / 2.0 / c.channels, exact = kBlocks * 0.1 * c.rate / 65536.0;
        EXPECT_NEAR(frames, exact, 1.0);
        /* Every callback gets exactly 800 samples. */
        EXPECT_GE(gCaptured.size(), c.minCallbacks);
        EXPECT_LE(gCaptured.size(), (size_t)kBlocks);
        for (size_t n = 0; n < gCaptured.size(); n++)
            EXPECT_EQ(gCaptured[n].len, 1600u) << n;
        waveAudio.done();
    }
}

/* 60 s of a sweep through the fake device: the callbacks get 600 +- 1
 * blocks of 800 samples, and laid end to end they are what one resampler
 * stream makes of the input, sample for sample: nothing padded, repeated or
 * lost at block edges. At 22254.5454 Hz blocks convert to 799 to 801
 * samples, so there the FIFO evens them out. */
TEST_F(AudioTest, SixtySecondsLeaveAsExactlyEightThousandSamplesASecond) {
    for (uint32_t rate : {0xAC440000u, 0x56EE8BA3u}) {
        SCOPED_TRACE(testing::Message() << std::hex << rate);
        FakeSystem fake(rate, 1);
        ckSoundSetSystem(&fake);
        ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0);
        gCaptured.clear();
        waveAudio.firstStartRecording();

        AudioInfo2 copy(rate, 16, 1, 200), ref(0x1F400000, 16, 1, 200);
        CkResampler *conv = nullptr;
        std::vector<int16_t> expect;
        double seconds = 0;
        while (seconds < 60 - 1e-9) {
            ASSERT_FALSE(fake.input->queued.empty());
            uint8_t *buf = fake.input->queued.front().first;
            unsigned len = fake.input->queued.front().second;
            fake.input->deliver();
            seconds += len / 2 / (rate / 65536.0);
            /* The same bytes through a resampler stream of the test's own. */
            memcpy(copy.buffer, buf, len);
            copy.dataSize = len;
            ASSERT_EQ(DownsampleAudio(&conv, &copy, &ref), 0);
            const int16_t *r = (const int16_t *)ref.buffer;
            expect.insert(expect.end(), r, r + ref.dataSize / 2);
        }
        ckResamplerFree(conv);
        waveAudio.done();

        EXPECT_NEAR((double)gCaptured.size(), 600.0, 1.0);
        std::vector<int16_t> sent;
        for (auto &b : gCaptured) {
            ASSERT_EQ(b.len, 1600u);
            sent.insert(sent.end(), b.samples.begin(), b.samples.end());
        }
        ASSERT_LE(sent.size(), expect.size());
        EXPECT_LT(expect.size() - sent.size(), 800u); /* only a partial block waits */
        size_t firstDiff = 0;
        while (firstDiff < sent.size() && sent[firstDiff] == expect[firstDiff])
            firstDiff++;
        EXPECT_EQ(firstDiff, sent.size()) << "first difference at sample " << firstDiff;
    }
}

/* The loudspeaker's sound reaches the microphone 40 ms later at -6 dB.
 * With the canceller on, what the capture callback gets loses most of it
 * within a few seconds; off, it is the echo as heard. The reference comes
 * through the played-sound tap, as the playback device hands it on. */
TEST_F(AudioTest, TheCancellerTakesWhatWasPlayedOutOfTheCapture) {
    const unsigned kBlocks = 100, kDelayFrames = 1764; /* 10 s; 40 ms at 44.1 kHz */
    std::vector<int16_t> far44(kBlocks * 4410), mic44(far44.size(), 0);
    uint32_t seed = 1;
    for (size_t i = 0; i < far44.size(); i++) { /* noise in 0.3 s bursts with pauses */
        seed = seed * 1664525u + 1013904223u;
        bool on = (i / 13230) % 3 != 2;
        far44[i] = on ? (int16_t)((int32_t)(seed >> 16) % 12000 - 6000) : 0;
    }
    for (size_t i = kDelayFrames; i < far44.size(); i++)
        mic44[i] = (int16_t)(far44[i - kDelayFrames] / 2);

    double sentPower[2] = {0, 0};
    for (int on = 0; on < 2; on++) {
        SCOPED_TRACE(on ? "canceller on" : "canceller off");
        FakeSystem fake(0xAC440000, 1);
        ckSoundSetSystem(&fake);
        ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0);
        CkPlayedTapProc tap = nullptr;
        void *tapCtx = nullptr;
        ckSoundGetPlayedTap(&tap, &tapCtx);
        ASSERT_TRUE(tap) << "no reference for the canceller";
        waveAudio.setEchoCancel(on);
        fake.input->source = &mic44;
        gCaptured.clear();
        waveAudio.firstStartRecording();
        AudioInfo2 farBlock(0xAC440000, 16, 1, 102), played(0x1F400000, 16, 1, 100);
        CkResampler *conv = nullptr;
        for (unsigned k = 0; k < kBlocks; k++) {
            /* what the loudspeaker plays: the far sound at 8 kHz */
            memcpy(farBlock.buffer, &far44[k * 4410], 4410 * 2);
            farBlock.dataSize = 4410 * 2;
            ASSERT_EQ(DownsampleAudio(&conv, &farBlock, &played), 0);
            tap(tapCtx, (const int16_t *)played.buffer, played.dataSize / 2);
            fake.input->deliver();
        }
        ckResamplerFree(conv);
        waveAudio.done();
        ASSERT_EQ(gCaptured.size(), (size_t)kBlocks);
        for (unsigned k = 70; k < kBlocks; k++) /* the last 3 s */
            sentPower[on] +=
                rms(gCaptured[k].samples.data(), 800) * rms(gCaptured[k].samples.data(), 800);
    }
    double db = 10 * log10(sentPower[0] / std::max(sentPower[1], 1.0));
    printf("[ figures  ] capture path, echo 40 ms late at -6 dB: %.1f dB less sent with the "
           "canceller on over 7-10 s\n",
           db);
    EXPECT_GE(db, 20.0);
}

/* ---- capture through SDL's disk driver, in real time ---- */

TEST_F(AudioTest, ToneCapturedInSeamlessBlocks) {
    const double kAmp[2] = {0.5 * 32767, 0.3 * 32767}; /* left, right */
    const int kToneBlocks = 13;
    for (unsigned channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        std::vector<int16_t> in;
        for (int i = 0; i < (int)(kToneBlocks * 4400 + 2000); i++)
            for (unsigned c = 0; c < channels; c++)
                in.push_back((int16_t)lround((channels == 1 ? 0.4 * 32767 : kAmp[c]) *
                                             sin(2 * kPi * 440 * i / 44100.0)));
        writeFile(dir + "/in.raw", in);
        useDiskAudio(dir + "/in.raw", dir + "/out.raw");
        ckSoundSetInputChannels(channels);
        ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
        Clock::time_point t0 = captureBlocks(kToneBlocks);
        waveAudio.done();
        ASSERT_GE(gCaptured.size(), (size_t)kToneBlocks);

        unsigned total = 0;
        std::vector<double> delays;
        for (size_t n = 0; n < (size_t)kToneBlocks; n++) {
            const CapturedBlock &b = gCaptured[n];
            SCOPED_TRACE(n);
            EXPECT_FALSE(b.onSdlThread);
            ASSERT_EQ(b.len % 2, 0u);
            ASSERT_EQ(b.len, 1600u); /* 800 real samples, nothing filled up */
            unsigned k = b.len / 2;
            delays.push_back(msSince(t0, b.at) - (n + 1) * kBlockSec * 1000);
            if (n == 0) continue; /* the stream's start, not a block edge */
            total += k;
            /* Mono level 0.4 of full scale whatever the layout; no dip at the edge. */
            double whole = rms(b.samples.data(), k), head = rms(b.samples.data(), 16);
            EXPECT_NEAR(20 * log10(whole / (0.4 * 32767 / sqrt(2))), 0, 0.5);
            EXPECT_NEAR(20 * log10(head / whole), 0, 1.0);
            int crossings = 0;
            for (unsigned i = 1; i < k; i++)
                crossings += (b.samples[i - 1] < 0) != (b.samples[i] < 0);
            EXPECT_NEAR(crossings, 2 * 440 * k / 8000.0, 2);
        }
        EXPECT_EQ(total, (kToneBlocks - 1) * 800u);
        /* The disk driver paces itself a little slower than real time, so
         * later blocks drift by its own lateness: the first block shows what
         * the capture path adds (SDL's capture buffer included). */
        double period =
            (msSince(t0, gCaptured[kToneBlocks - 1].at) - msSince(t0, gCaptured[0].at)) /
            (kToneBlocks - 1);
        printf("[ figures  ] capture->callback, %u channel(s): first block %.1f ms after its last "
               "sample; blocks every %.2f ms (nominal %.2f)\n",
               channels, delays[0], period, kBlockSec * 1000);
    }
}

TEST_F(AudioTest, SpeechCapturedMatchesReferenceResampling) {
    std::string wav = dir + "/speech.wav", in = dir + "/in.raw", ref = dir + "/ref.raw";
    std::string cmd = "espeak-ng -w " + wav +
                      " 'Hello, this is a test of the sound capture path, one two three.'" +
                      " && sox " + wav + " -r 44100 -c 1 -b 16 -e signed -t raw " + in +
                      " && sox -t raw -r 44100 -c 1 -b 16 -e signed " + in + " -r 8000 -t raw " +
                      ref;
    ASSERT_EQ(system(cmd.c_str()), 0) << "needs espeak-ng and sox";
    std::vector<int16_t> refs = readFile(ref);
    size_t blocks = readFile(in).size() / 4400 + 1;

    useDiskAudio(in, dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    captureBlocks(blocks);
    waveAudio.done();
    ASSERT_GE(gCaptured.size(), blocks);

    size_t pos = 0, voiced = 0;
    std::vector<int> lags;
    double worst = 1;
    for (size_t n = 0; n < blocks; n++) {
        const CapturedBlock &b = gCaptured[n];
        size_t k = b.len / 2;
        if (rms(b.samples.data(), k) > 500 && pos + k + 64 < refs.size() && pos >= 64) {
            double best = -1;
            int bestLag = 0;
            for (int lag = -64; lag <= 64; lag++) {
                double r = ckPearson(b.samples.data(), refs.data() + pos + lag, k);
                if (r > best) best = r, bestLag = lag;
            }
            EXPECT_GE(best, 0.95) << "block " << n << " lag " << bestLag;
            lags.push_back(bestLag);
            worst = std::min(worst, best);
            voiced++;
        }
        pos += k;
    }
    EXPECT_GE(voiced, blocks / 2);
    std::sort(lags.begin(), lags.end());
    if (!lags.empty())
        printf("[ figures  ] speech: %zu voiced blocks, lowest correlation %.3f, median lag %d "
               "samples at 8 kHz\n",
               voiced, worst, lags[lags.size() / 2]);
}

/* ---- playback through SDL's disk driver, in real time ---- */

/* A block of n samples, none of them zero, distinct per seed. */
std::vector<uint8_t> testBlock(unsigned n, int seed) {
    std::vector<int16_t> s(n);
    for (unsigned i = 0; i < n; i++)
        s[i] = (int16_t)(1000 * seed + 1 + i % 97);
    std::vector<uint8_t> b(n * 2);
    memcpy(b.data(), s.data(), b.size());
    return b;
}

TEST_F(AudioTest, SlotsPlayInOrderAndRefuseOneMore) {
    const unsigned n = CK_PLAYBACK_SLOTS;
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> big(300001, 1);
    EXPECT_EQ(waveAudio.write(big.data(), 300001), 1);

    std::vector<std::vector<uint8_t>> b;
    for (unsigned i = 0; i <= n; i++)
        b.push_back(testBlock(1200, (int)i + 1)); /* 150 ms each */
    for (unsigned i = 0; i < n; i++)
        ASSERT_EQ(waveAudio.write(b[i].data(), b[i].size()), 0);
    EXPECT_EQ(waveAudio.soundEffectWrite(b[n].data(), b[n].size()), 1);

    ASSERT_TRUE(waitPlayed(1, 4000));
    /* The notice comes just before its slot is freed: allow the playback
     * thread a moment to finish it. */
    int rc = 1;
    for (int tries = 0; rc != 0 && tries < 100; tries++) {
        rc = waveAudio.write(b[n].data(), b[n].size());
        if (rc) SDL_Delay(1);
    }
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitPlayed(n + 1, 4000));
    waveAudio.done();

    /* Each notice has its block's bytes and length, in the order written;
     * the last reuses slot 0. */
    for (unsigned i = 0; i <= n; i++) {
        EXPECT_EQ(gPlayed[i].len, b[i].size());
        EXPECT_TRUE(gPlayed[i].bytes == b[i]) << i;
    }
    EXPECT_EQ(gPlayed[n].where, gPlayed[0].where);
    EXPECT_NE(gPlayed[1].where, gPlayed[0].where);

    /* The device got exactly those bytes back to back, silence around them. */
    std::vector<int16_t> out = readFile(dir + "/out.raw");
    std::vector<uint8_t> expect;
    for (unsigned i = 0; i <= n; i++)
        expect.insert(expect.end(), b[i].begin(), b[i].end());
    size_t first = 0;
    while (first < out.size() && out[first] == 0)
        first++;
    ASSERT_LE(first + expect.size() / 2, out.size());
    EXPECT_EQ(memcmp(out.data() + first, expect.data(), expect.size()), 0);
    for (size_t i = first + expect.size() / 2; i < out.size(); i++)
        ASSERT_EQ(out[i], 0) << i;
}

/* A sound effect written while voice plays is added on top of it, and the
 * voice after it is not held up: the ring or the connected chime never
 * delays what the far end says. */
TEST_F(AudioTest, ASoundIsMixedWithVoiceAndHoldsNothingUp) {
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> voice1 = testBlock(800, 1), voice2 = testBlock(800, 2);
    std::vector<int16_t> fx(400, 7); /* 50 ms of a small constant */
    ASSERT_EQ(waveAudio.write(voice1.data(), voice1.size()), 0);
    ASSERT_EQ(waveAudio.soundEffectWrite(fx.data(), (unsigned)fx.size() * 2), 0);
    ASSERT_EQ(waveAudio.write(voice2.data(), voice2.size()), 0);
    ASSERT_TRUE(waitPlayed(3, 2000));
    waveAudio.done();

    std::vector<int16_t> out = readFile(dir + "/out.raw");
    std::vector<int16_t> v(1600);
    memcpy(v.data(), voice1.data(), 1600);
    memcpy(v.data() + 800, voice2.data(), 1600);
    size_t first = 0;
    while (first < out.size() && out[first] == 0)
        first++;
    ASSERT_GE(out.size(), first + 1600);
    /* Both voice blocks back to back; the sound lies on top of them
     * somewhere, never in line between them. */
    unsigned mixed = 0;
    for (size_t i = 0; i < 1600; i++) {
        int d = out[first + i] - v[i];
        ASSERT_TRUE(d == 0 || d == 7) << i << ": " << d;
        mixed += d == 7;
    }
    EXPECT_EQ(mixed, 400u);
}

/* The receive and periodic workers write at once: in each round, started
 * together, they get at most the slots there are between them, never one
 * slot twice. */
TEST_F(AudioTest, TwoWritersShareTheSlots) {
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> b = testBlock(16, 5); /* 2 ms */
    size_t played = 0;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        std::atomic<bool> go{false};
        std::atomic<int> accepted{0};
        auto writer = [&] {
            while (!go) {
            }
            for (int i = 0; i < 200; i++)
                if (waveAudio.write(b.data(), b.size()) == 0) accepted++;
        };
        std::thread t1(writer), t2(writer);
        go = true;
        t1.join();
        t2.join();
        ASSERT_LE(accepted.load(), (int)CK_PLAYBACK_SLOTS);
        if (round == 0) {
            EXPECT_EQ(accepted.load(), (int)CK_PLAYBACK_SLOTS);
        }
        ASSERT_TRUE(waitPlayed(played + accepted, 2000));
        for (size_t i = played; i < played + accepted; i++)
            for (size_t j = i + 1; j < played + accepted; j++)
                EXPECT_NE(gPlayed[i].where, gPlayed[j].where);
        played += accepted;
        SDL_Delay(5); /* the last slot is freed just after its notice */
    }
}

/* Capture from a file and play every captured block into a file, as a call
 * does: the output holds the captured samples, in order, untouched. */
void loopBack(void *pcm, unsigned len) {
    recordCapture(pcm, len);
    waveAudio.write(pcm, len);
}

TEST_F(AudioTest, CapturedBlocksPlayBackIntoAFile) {
    std::vector<int16_t> in;
    for (int i = 0; i < 8 * 4400; i++)
        in.push_back((int16_t)lround(0.3 * 32767 * sin(2 * kPi * 440 * i / 44100.0)));
    writeFile(dir + "/in.raw", in);
    useDiskAudio(dir + "/in.raw", dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(loopBack, recordPlayback), 0) << waveAudio.lastError();
    captureBlocks(8);
    ASSERT_TRUE(waitPlayed(gCaptured.size(), 2000));
    waveAudio.done();

    /* Silence fills the gaps between blocks; zero samples are dropped on
     * both sides before comparing. */
    std::vector<int16_t> sent, heard;
    for (auto &b : gCaptured)
        for (unsigned i = 0; i < b.len / 2; i++)
            if (b.samples[i] != 0) sent.push_back(b.samples[i]);
    for (int16_t v : readFile(dir + "/out.raw"))
        if (v != 0) heard.push_back(v);
    EXPECT_GT(sent.size(), 7u * 790);
    EXPECT_TRUE(sent == heard) << sent.size() << " sent, " << heard.size() << " heard";
}

TEST_F(AudioTest, LargestBlockTakesOneSlotAndDoneDiscardsIt) {
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> big = testBlock(150000, 7); /* 300000 bytes, 18.75 s */
    EXPECT_EQ(waveAudio.write(big.data(), 300000), 0);
    for (unsigned i = 1; i < CK_PLAYBACK_SLOTS; i++)
        EXPECT_EQ(waveAudio.write(big.data(), 2), 0);
    EXPECT_EQ(waveAudio.write(big.data(), 2), 1);
    waveAudio.done();
    std::lock_guard<std::mutex> g(gPlayLock);
    EXPECT_TRUE(gPlayed.empty());
}

TEST_F(AudioTest, WriteToPlayedDelay) {
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> b = testBlock(400, 3); /* 50 ms */
    std::vector<double> delays;
    for (int i = 0; i < 8; i++) {
        SDL_Delay(7 * i % 30); /* vary the phase against the device period */
        Clock::time_point t = Clock::now();
        ASSERT_EQ(waveAudio.write(b.data(), b.size()), 0);
        ASSERT_TRUE(waitPlayed(i + 1, 2000));
        delays.push_back(msSince(t, gPlayed[i].at) - 50.0);
        SDL_Delay(5);
    }
    std::sort(delays.begin(), delays.end());
    printf("[ figures  ] write->played beyond the block's own 50 ms: min %.1f ms, median %.1f "
           "ms, max %.1f ms over %zu blocks (device buffer 10 ms)\n",
           delays.front(), delays[delays.size() / 2], delays.back(), delays.size());
    EXPECT_EQ(gPlayed.size(), 8u);
}

/* The disk driver's file of a device opened anew for block b: SDL may write
 * a buffer of silence between opening the device and starting it; then the
 * whole block from its first sample, and nothing played before the device
 * was opened again. */
void expectOpenedAnewFor(const std::vector<int16_t> &out, const std::vector<uint8_t> &b) {
    size_t first = 0;
    while (first < out.size() && out[first] == 0)
        first++;
    EXPECT_LE(first, 256u) << "more than one device buffer of silence first";
    ASSERT_GE(out.size() * 2, first * 2 + b.size());
    EXPECT_EQ(memcmp(out.data() + first, b.data(), b.size()), 0)
        << "the device opened anew did not play the block from its first sample";
}

/* With nothing to play the playback device is closed, and the next block
 * opens it again and plays from its first sample. The disk driver starts its
 * file anew at every open, so the file then holds that block alone. */
TEST_F(AudioTest, AnIdleOutputClosesAndTheNextBlockReopensIt) {
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ckSoundSetOutputIdleClose(150);
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> a = testBlock(800, 1), b = testBlock(800, 2); /* 100 ms each */
    ASSERT_EQ(waveAudio.write(a.data(), a.size()), 0);
    ASSERT_TRUE(waitPlayed(1, 2000));
    SDL_Delay(600); /* idle: closed */
    Clock::time_point t = Clock::now();
    ASSERT_EQ(waveAudio.write(b.data(), b.size()), 0);
    ASSERT_TRUE(waitPlayed(2, 2000));
    printf("[ figures  ] a block after the device was closed: write->played %.1f ms "
           "(100 ms of its own)\n",
           msSince(t, gPlayed[1].at));
    waveAudio.done();
    ckSoundSetOutputIdleClose(-1);

    EXPECT_TRUE(gPlayed[0].bytes == a);
    EXPECT_TRUE(gPlayed[1].bytes == b);
    expectOpenedAnewFor(readFile(dir + "/out.raw"), b);
}

/* ---- opening ---- */

/* A chosen device SDL lists is opened by its name; one it does not list is
 * reported once, and the default opened instead. */
TEST_F(AudioTest, AChosenDeviceThatIsMissingIsReportedOnceAndTheDefaultUsed) {
    struct {
        const char *name, *capture, *playback;
        unsigned events;
    } cases[] = {
        {"defaults", "", "", 0},
        {"listed by SDL", "System audio capture device", "System audio output device", 0},
        {"both missing", "USB Headset", "USB Headset",
         CK_SOUND_INPUT_MISSING | CK_SOUND_OUTPUT_MISSING},
        {"the microphone missing", "Desk mic", "System audio output device",
         CK_SOUND_INPUT_MISSING},
    };
    useDiskAudio("/dev/zero", dir + "/out.raw");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ckSoundPoll(0);
        ckSoundSetDeviceNames(c.capture, c.playback);
        ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
        EXPECT_EQ(ckSoundPoll(0), c.events);
        EXPECT_EQ(ckSoundPoll(0), 0u) << "reported twice";
        waveAudio.done();
        /* Opened again under the same names: nothing new to report. */
        ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
        EXPECT_EQ(ckSoundPoll(0), 0u);
        waveAudio.done();
    }
    ckSoundSetDeviceNames("", "");
}

/* Choosing another loudspeaker while sound is open reopens the output: the
 * disk driver's file then starts anew with the next block. */
TEST_F(AudioTest, ChoosingAnotherOutputReopensIt) {
    useDiskAudio("/dev/zero", dir + "/out.raw");
    ckSoundSetDeviceNames("", "");
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    std::vector<uint8_t> a = testBlock(800, 1), b = testBlock(800, 2);
    ASSERT_EQ(waveAudio.write(a.data(), a.size()), 0);
    ASSERT_TRUE(waitPlayed(1, 2000));
    ckSoundSetDeviceNames("", "System audio output device");
    SDL_Delay(1500); /* the playback thread looks once a second */
    ASSERT_EQ(waveAudio.write(b.data(), b.size()), 0);
    ASSERT_TRUE(waitPlayed(2, 2000));
    waveAudio.done();
    ckSoundSetDeviceNames("", "");
    expectOpenedAnewFor(readFile(dir + "/out.raw"), b);
    EXPECT_EQ(ckSoundPoll(0), 0u) << "a chosen device is no lost one";
}

TEST_F(AudioTest, InitFailsCleanlyWithoutADevice) {
    struct {
        std::string in, out, word;
    } cases[] = {
        {dir + "/missing.raw", dir + "/out.raw", "input"},
        {"/dev/zero", dir + "/no/such/dir/out.raw", "output"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.word);
        useDiskAudio(c.in, c.out);
        EXPECT_NE(waveAudio.init(recordCapture, recordPlayback), 0);
        std::string why = waveAudio.lastError();
        EXPECT_NE(why.find(c.word), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u); /* everything released */
        uint8_t two[2] = {1, 2};
        EXPECT_EQ(waveAudio.write(two, 2), 1);
        EXPECT_EQ(waveAudio.firstStartRecording(), 0);
    }
    useDiskAudio("/dev/zero", dir + "/out.raw");
    EXPECT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
}

/* ---- the built-in sounds ---- */

TEST(SoundEffects, TablesHaveTheirLengthsAndSoftEdges) {
    const int kLen[4] = {11478, 11478, 11134, 10712};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(gSoundEffectTableLen[i], kLen[i]);
        const uint8_t *row = gSoundEffectTable[i];
        int n = kLen[i] / 2, peak = 0;
        std::vector<int> s(n);
        for (int k = 0; k < n; k++) {
            s[k] = (int16_t)(row[2 * k] | row[2 * k + 1] << 8); /* little-endian */
            peak = std::max(peak, abs(s[k]));
        }
        EXPECT_GT(peak, 32767 / 5);      /* audible */
        EXPECT_LT(peak, 32767 * 6 / 10); /* well below full scale */
        for (int k = 0; k < 16; k++) {   /* first and last 2 ms */
            EXPECT_LT(abs(s[k]), peak / 10) << k;
            EXPECT_LT(abs(s[n - 1 - k]), peak / 10) << k;
        }
        EXPECT_LE(abs(s[0]), 32);
        EXPECT_LE(abs(s[n - 1]), 32);
        EXPECT_EQ(gSoundEffectTableBigEndian[i], 0);
    }
    EXPECT_EQ(memcmp(gSoundEffectTable[CK_SOUND_RING], gSoundEffectTable[CK_SOUND_CALL], 11478), 0);
    EXPECT_NE(gSoundEffectTable[CK_SOUND_RING], gSoundEffectTable[CK_SOUND_CALL]);
}

TEST_F(AudioTest, RingPlaysTheWholeRingTable) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(waveAudio.init(recordCapture, recordPlayback), 0) << waveAudio.lastError();
    EXPECT_EQ(Ring(), 0);
    ASSERT_TRUE(waitPlayed(1, 3000));
    ASSERT_EQ(gPlayed[0].len, 11478u);
    EXPECT_EQ(memcmp(gPlayed[0].bytes.data(), gSoundEffectTable[CK_SOUND_RING], 11478), 0);
    EXPECT_EQ(gSoundEffectTableBigEndian[CK_SOUND_RING], 0); /* little-endian host */
}

} // namespace
