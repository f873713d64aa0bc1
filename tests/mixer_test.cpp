/* mixer_test.cpp -- the conference bridge against fake members on loopback
 * sockets (each hears tones, checked by Goertzel energy after GSM decoding),
 * the sample arithmetic, the refill hysteresis, queue admission and the GSM
 * framing functions. */
#include <gtest/gtest.h>
#include <gsm.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conference/members.h"
#include "conference/mixer.h"
#include "net/packet.h"
#include "support/loopback_sink.h"

namespace {

// Feeds blocks of PCM into the conference mixer and checks what comes out for every listener, byte
// for byte or by tone level. Bridge tests follow one path: MixToConfMembers queues a member's
// audio, FlushConfMembersAudio runs one mixing pass, and the result is read from playbackBuffer
// for the local user and from the loopback sinks for the remote ones. The member table and
// playbackBuffer are global, so the fixture rebuilds the table and empties the buffer around every
// test. The arithmetic and GSM framing tests call their functions directly and need no members or
// sockets.
const int kRate = 8000;
const int kBlockBytes = CK_MIX_FRAME_BYTES;
// Two bytes a sample: the 1600-byte frame that the expected sizes below rely on is 800 samples, or
// 0.1 s at 8 kHz.
const int kBlockSamples = kBlockBytes / 2;

/* Amplitude of the hz component of x, by the Goertzel recurrence. */
double ToneAmplitude(const int16_t *x, size_t n, double hz) {
    // The recurrence keeps just two past values, so one pass over x measures one frequency without
    // a full transform.
    double coeff = 2 * cos(2 * M_PI * hz / kRate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Rounding can leave the power of an absent tone slightly below zero, and sqrt would then
    // return NaN, hence the clamp. A sine of amplitude A sums to about A * n / 2, so the factor 2
    // / n gives A back.
    return 2 * sqrt(power > 0 ? power : 0) / n;
}

/* A sine of fixed amplitude whose phase runs on from block to block. */
struct Tone {
    double hz;
    // Index of the next sample, counted over the life of the tone and not per block.
    long next = 0;
    std::vector<int16_t> block(double amplitude = 3000) {
        std::vector<int16_t> out(kBlockSamples);
        for (int16_t &s : out)
            s = (int16_t)lrint(amplitude * sin(2 * M_PI * hz * next++ / kRate));
        return out;
    }
};

// Pops until the buffer reports nothing left and appends the samples to into if it is given. pop
// counts in bytes, so got / 2 is the number of samples; without a target the audio is just
// discarded.
void DrainPlayback(std::vector<int16_t> *into = nullptr) {
    int16_t buf[kBlockSamples];
    while (uint32_t got = playbackBuffer.pop(buf, sizeof buf, true))
        if (into) into->insert(into->end(), buf, buf + got / 2);
}

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        InitConfMembers();
        // Port 0 lets the system pick a free port, so parallel runs do not collide; the port
        // actually bound is read back for the local member's address.
        bridge = std::make_unique<UDPSocket>(UDPSockaddrCreate("127.0.0.1:0"));
        ASSERT_TRUE(bridge->good());
        UDPSockaddr self = UDPSockaddrCreate("127.0.0.1:0");
        self.port = bridge->localPort();
        // The local user joins before any remote. PersonalMixFoldsOthersInIndexOrder depends on
        // this, as it expects the local voice to be folded first.
        confMemberMyself = AddNewConfMember(self);
        ASSERT_NE(confMemberMyself, nullptr);
        confMemberMyself->connected = 1;
        DrainPlayback();
    }
    void TearDown() override {
        DestroyConfMembers();
        DrainPlayback();
    }
    /* A fake remote member at 127.0.0.(2 + index). */
    confmember_t *AddRemote() {
        std::string ip = "127.0.0." + std::to_string(2 + sinks.size());
        sinks.push_back(std::make_unique<LoopbackSink>(ip));
        confmember_t *m = AddNewConfMember(sinks.back()->addr);
        EXPECT_NE(m, nullptr);
        return m;
    }

    std::unique_ptr<UDPSocket> bridge;
    std::vector<std::unique_ptr<LoopbackSink>> sinks;
};

/* Which members speak: bit 0 the local user, bit i remote member i. */
struct TalkCase {
    const char *name;
    // Bit mask: 0x6 has bits 1 and 2 set, so the first two remotes speak while the local user and
    // the third remote listen.
    unsigned talkers;
};

TEST_F(Bridge, EachMemberHearsEveryoneButItself) {
    const TalkCase cases[] = {
        {"all four", 0xF},    {"local user only", 0x1}, {"one remote only", 0x4},
        {"two remotes", 0x6}, {"nobody", 0x0},
    };
    // Mixing two voices also subtracts a product term, which creates tones at the sum and
    // difference of their frequencies. Two tones of amplitude 3000 give 3000 * 3000 / 65536, about
    // 137, split into two tones of about 69 each; kept off the four test frequencies, they cannot
    // be mistaken for a voice.
    const double hz[4] = {500, 1100, 1900, 2700}; // no sum or difference lands on another
    const int kPasses = 5, kWarmup = 2;
    for (const TalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh member table, because the sequence numbers below are expected to
        // start at 1 again. The old sinks are closed before new ones take the same addresses.
        TearDown();
        sinks.clear();
        SetUp();
        confmember_t *members[4] = {confMemberMyself, AddRemote(), AddRemote(), AddRemote()};
        Tone tones[4] = {{hz[0]}, {hz[1]}, {hz[2]}, {hz[3]}};
        std::vector<int16_t> heard[4]; // decoded mixes; [0] the loudspeaker
        // One decoder per remote listener, kept over all passes, since GSM decoding carries state
        // from frame to frame. The loudspeaker gets plain PCM and needs none.
        gsm_state *decoders[4] = {nullptr, gsm_create(), gsm_create(), gsm_create()};

        for (int pass = 0; pass < kPasses; pass++) {
            for (int i = 0; i < 4; i++) {
                if (!(c.talkers >> i & 1)) continue;
                std::vector<int16_t> block = tones[i].block();
                MixToConfMembers(block.data(), kBlockBytes, members[i]);
            }
            FlushConfMembersAudio(bridge.get());
            DrainPlayback(&heard[0]);
            for (int j = 1; j < 4; j++) {
                UDPPacket p;
                // Clears the listener's own bit and asks whether anyone is left. With talkers 0x4,
                // member 2 gets 0 and must receive no datagram, while members 1 and 3 get 0x4 and
                // must each receive one.
                bool others = (c.talkers & ~(1u << j)) != 0;
                if (!others) {
                    EXPECT_FALSE(sinks[j - 1]->receive(p, 20)) << "member " << j;
                    continue;
                }
                ASSERT_TRUE(sinks[j - 1]->receive(p)) << "member " << j << " pass " << pass;
                // A 10-byte header and five GSM frames of 33 bytes, one for each 320 bytes of the
                // 1600-byte block.
                EXPECT_EQ(p.len, 10u + 165u);
                EXPECT_EQ(ckHeaderLength(p), 165);
                EXPECT_EQ(ckHeaderSeqOrType(p), pass + 1) << "mixes are numbered per member";
                EXPECT_EQ(ckHeaderFlags(p), 0);
                int16_t pcm[2048];
                int n =
                    DecodeGSMToPCM(&decoders[j], p.buf + 10, ckHeaderLength(p), pcm, sizeof pcm);
                ASSERT_EQ(n, kBlockBytes);
                heard[j].insert(heard[j].end(), pcm, pcm + n / 2);
                EXPECT_EQ(sinks[j - 1]->drain(), 0) << "one mix per pass";
            }
        }
        bool remoteTalks = (c.talkers & ~1u) != 0;
        // The local user's own voice never reaches the loudspeaker, so "local user only" must
        // leave it empty; with a remote talking it holds 5 * 800 = 4000 samples.
        EXPECT_EQ(heard[0].size(), remoteTalks ? (size_t)kPasses * kBlockSamples : 0u);

        for (int j = 0; j < 4; j++) {
            if (heard[j].empty()) continue;
            // Skips the first two blocks, where the codec is still settling. The 2400 samples left
            // are 0.3 s, which holds whole cycles of all four tones (150 at 500 Hz, 810 at 2700
            // Hz), so they do not leak into each other's measurement.
            const int16_t *steady = heard[j].data() + kWarmup * kBlockSamples;
            size_t n = heard[j].size() - kWarmup * kBlockSamples;
            for (int i = 0; i < 4; i++) {
                double amp = ToneAmplitude(steady, n, hz[i]);
                if (i != j && (c.talkers >> i & 1))
                    EXPECT_GT(amp, 1500) << "member " << j << " should hear " << hz[i] << " Hz";
                else
                    EXPECT_LT(amp, 250) << "member " << j << " should not hear " << hz[i] << " Hz";
            }
        }
        for (gsm_state *d : decoders)
            if (d) gsm_destroy(d);
    }
}

TEST_F(Bridge, PersonalMixFoldsOthersInIndexOrder) {
    confmember_t *members[4] = {confMemberMyself, AddRemote(), AddRemote(), AddRemote()};
    // The fixed seed makes the noise repeatable. Full-range samples make the 16-bit sums wrap
    // often, so that a different mixing order shows up in the result.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<int16_t> voice[4];
    for (int i = 0; i < 4; i++) {
        voice[i].resize(kBlockSamples);
        for (int16_t &s : voice[i])
            s = (int16_t)sample(rng);
        MixToConfMembers(voice[i].data(), kBlockBytes, members[i]);
    }
    FlushConfMembersAudio(bridge.get());

    // Reference mix: folds the voices into silence one at a time, leaving out self. Passing -1
    // leaves out nobody, and reverse folds from member 3 down to 0.
    auto foldExcept = [&](int self, bool reverse) {
        std::vector<int16_t> mix(kBlockSamples, 0);
        for (int k = 0; k < 4; k++) {
            int i = reverse ? 3 - k : k;
            if (i != self) mixaudio16bitsigned(mix.data(), voice[i].data(), kBlockBytes);
        }
        return mix;
    };

    // The local loudspeaker gets the fold of the three remote members exactly.
    std::vector<int16_t> local;
    DrainPlayback(&local);
    std::vector<int16_t> expected = foldExcept(0, false);
    EXPECT_EQ(local, expected);
    // The data tell the orders and the shortcut apart, so the check above pins them.
    EXPECT_NE(foldExcept(0, true), expected);
    // The shortcut would be to mix everyone once and subtract the listener's own voice. The
    // product term in the mix is not undone by a subtraction, so the result differs from a true
    // fold of the others.
    std::vector<int16_t> all = foldExcept(-1, false), shortcut(kBlockSamples);
    for (int s = 0; s < kBlockSamples; s++)
        shortcut[s] = (int16_t)(uint16_t)(all[s] - voice[0][s]);
    EXPECT_NE(shortcut, expected);

    // Each remote member gets the GSM codes of its own fold, from a fresh encoder.
    for (int j = 1; j < 4; j++) {
        UDPPacket p;
        ASSERT_TRUE(sinks[j - 1]->receive(p));
        std::vector<int16_t> mix = foldExcept(j, false);
        // The encoder carries state between frames, so the bytes can match only because this is
        // the first block each member is sent.
        gsm_state *enc = gsm_create();
        uint8_t code[165];
        ASSERT_EQ(EncodePCMToGSM(enc, mix.data(), kBlockBytes, code, sizeof code), 165);
        gsm_destroy(enc);
        ASSERT_EQ(p.len, 175u);
        EXPECT_EQ(memcmp(p.buf + 10, code, 165), 0) << "member " << j;
    }
}

TEST_F(Bridge, RefillHysteresis) {
    confmember_t *talker = AddRemote();
    AddRemote();
    LoopbackSink &listener = *sinks[1];
    std::vector<uint8_t> pcm(3200, 0x11);
    // Steps run in order on one queue, each starting from what the last left behind. Running short
    // raises the need to two frames: 1599 + 1600 = 3199 is still refused, one more byte makes 3200
    // and is mixed. The need then drops to 0, under which a single 1600-byte frame is enough, as
    // the fourth step shows.
    struct Step {
        unsigned push; // bytes queued before the pass
        bool mixed;    // the listener gets a datagram
        unsigned needAfter;
        unsigned leftAfter;
    };
    const Step steps[] = {
        {1599, false, 3200, 1599}, // short: left out, now needs 3200
        {1600, false, 3200, 3199}, // one frame is no longer enough
        {1, true, 0, 1600},        // 3200 reached: mixed, one frame consumed
        {0, true, 0, 0},           // 1600 is enough again
        {0, false, 3200, 0},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (steps[i].push) MixToConfMembers(pcm.data(), steps[i].push, talker);
        FlushConfMembersAudio(bridge.get());
        std::vector<int16_t> local;
        DrainPlayback(&local);
        EXPECT_EQ(listener.drain(), steps[i].mixed ? 1 : 0);
        EXPECT_EQ(local.size(), steps[i].mixed ? (size_t)kBlockSamples : 0u);
        EXPECT_EQ(talker->needBytes, steps[i].needAfter);
        EXPECT_EQ(talker->audioQueue.getUsedSize(), steps[i].leftAfter);
        EXPECT_EQ(talker->consumedBytes, 0u);
        // Nobody else speaks, so the talker has no mix of its own to receive, even in passes where
        // the listener gets one.
        EXPECT_EQ(sinks[0]->drain(), 0) << "the talker never hears itself";
    }
}

TEST_F(Bridge, QueueAdmitsBelow6400) {
    confmember_t *m = AddRemote();
    std::vector<uint8_t> pcm(6400, 0x22);
    struct Case {
        unsigned queued, chunk, after;
    };
    // A chunk is taken whole only if the queue stays below 6400 bytes: 4799 + 1600 = 6399 fits,
    // while 4800 + 1600 = 6400 is dropped entirely and leaves 4800.
    const Case cases[] = {
        {4799, 1600, 6399}, {4800, 1600, 4800}, {0, 6399, 6399}, {0, 6400, 0}, {4800, 0, 4800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + " + " + std::to_string(c.chunk));
        // Resizing the queue to its present size empties it, so that no case inherits audio from
        // the one before.
        m->audioQueue.resize(m->audioQueueSize);
        if (c.queued) MixToConfMembers(pcm.data(), c.queued, m);
        ASSERT_EQ(m->audioQueue.getUsedSize(), c.queued);
        // The return value is 0 for a dropped chunk too, so only the queue's size tells whether it
        // was taken.
        EXPECT_EQ(MixToConfMembers(pcm.data(), c.chunk, m), 0);
        EXPECT_EQ(m->audioQueue.getUsedSize(), c.after);
    }
}

TEST_F(Bridge, PassWithoutFullFrameSendsNothing) {
    confmember_t *a = AddRemote();
    confmember_t *b = AddRemote();
    std::vector<uint8_t> pcm(1599, 0x33);
    // One byte short of a frame for the local user and well short for the first remote, so no
    // member has anything to contribute to the pass.
    MixToConfMembers(pcm.data(), 1599, confMemberMyself);
    MixToConfMembers(pcm.data(), 1000, a);
    (void)b;
    FlushConfMembersAudio(bridge.get());
    EXPECT_EQ(playbackBuffer.getUsedSize(), 0u);
    for (auto &s : sinks)
        EXPECT_EQ(s->drain(), 0);
    EXPECT_EQ(confMemberMyself->audioQueue.getUsedSize(), 1599u) << "short queues keep their audio";
}

TEST(MixArithmetic, Examples) {
    struct Case {
        int16_t a, b, out;
    };
    // The rows fit a + b - a * b / 65536, with the quotient cut towards zero and the result
    // wrapped to 16 bits. 1000 and 1000 give 2000 - 15 = 1985. Two of 32767 give 65534 - 16383 =
    // 49151, which wraps to -16385 and is not clipped.
    const Case cases[] = {
        {1000, 1000, 1985},    {-1000, 1000, 15},      {-1000, -1000, -2015},
        {0, 1234, 1234},       {-4321, 0, -4321},      {-1, 1, 0},
        {16384, 16384, 28672}, {32767, 32767, -16385}, {-32768, -32768, -16384},
    };
    for (const Case &c : cases) {
        // The two samples hold the same pair in opposite order, so one call also checks that
        // swapping the inputs changes nothing.
        int16_t dst[2] = {c.b, c.a};
        int16_t src[2] = {c.a, c.b};
        mixaudio16bitsigned(dst, src, sizeof dst);
        EXPECT_EQ(dst[0], c.out) << c.a << " + " << c.b;
        EXPECT_EQ(dst[1], c.out) << c.b << " + " << c.a;
    }
}

/* A buffer of exactly n bytes on the heap, so that a read past it is caught
 * by the address sanitizer. */
std::vector<uint8_t> Exact(unsigned n, uint8_t fill) {
    return std::vector<uint8_t>(n, fill);
}

TEST(GsmFraming, EncodeLengths) {
    struct Case {
        unsigned pcmLen, outMax;
        int written;
    };
    // Every started 320 bytes of PCM cost a whole 33-byte frame, so 321 bytes give 66. Frames that
    // do not fit are left out and never split: 100 bytes of room hold three frames, 99 bytes, and
    // 32 hold none.
    const Case cases[] = {
        {1600, 4096, 165}, {0, 4096, 0},    {320, 4096, 33}, {321, 4096, 66},
        {1, 4096, 33},     {1600, 100, 99}, {1600, 32, 0},   {1600, 165, 165},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pcmLen) + " bytes into " + std::to_string(c.outMax));
        gsm_state *enc = gsm_create();
        std::vector<uint8_t> pcm = Exact(c.pcmLen, 0x40);
        // The 64 extra bytes catch writes past outMax. The check starts at written, so unused room
        // inside outMax must stay untouched as well.
        std::vector<uint8_t> out(c.outMax + 64, 0xA5);
        EXPECT_EQ(EncodePCMToGSM(enc, pcm.data(), c.pcmLen, out.data(), c.outMax), c.written);
        for (size_t i = c.written; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xA5) << "byte " << i << " written";
        gsm_destroy(enc);
    }
}

TEST(GsmFraming, DecodeLengths) {
    struct Case {
        unsigned codeLen, outMax;
        int written;
    };
    // The reverse of encoding: every started 33 bytes give 320 bytes of PCM, so 34 give 640. The
    // output limit again cuts at whole frames: 13 codes would need 4160 bytes, and 4096 hold
    // twelve, 3840 bytes.
    const Case cases[] = {
        {165, 4096, 1600}, {132, 4096, 1280},     {0, 4096, 0},     {34, 4096, 640},
        {1, 4096, 320},    {13 * 33, 4096, 3840}, {165, 1000, 960}, {165, 319, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.codeLen) + " bytes into " + std::to_string(c.outMax));
        gsm_state *dec = gsm_create();
        std::vector<uint8_t> code = Exact(c.codeLen, 0xD5); // valid magic nibble
        std::vector<uint8_t> out(c.outMax + 64, 0xA5);
        EXPECT_EQ(DecodeGSMToPCM(&dec, code.data(), c.codeLen, out.data(), c.outMax), c.written);
        for (size_t i = c.written; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xA5) << "byte " << i << " written";
        gsm_destroy(dec);
    }
}

TEST(GsmFraming, PartialFinalFrameIsZeroPadded) {
    std::vector<int16_t> whole(320);
    for (size_t i = 0; i < whole.size(); i++)
        whole[i] = (int16_t)(i * 97 % 4000 - 2000);
    const unsigned partial = 320 + 100; // one frame and 50 samples
    std::vector<uint8_t> in = Exact(partial, 0);
    memcpy(in.data(), whole.data(), partial);
    // The 210 samples that the partial input holds, filled up with silence to two full frames of
    // 160 samples.
    std::vector<int16_t> padded(whole.begin(), whole.begin() + partial / 2);
    padded.resize(320, 0);

    // Both encoders start fresh, so equal input must give equal bytes and the codes can be
    // compared directly.
    gsm_state *a = gsm_create(), *b = gsm_create();
    uint8_t codeA[66], codeB[66];
    ASSERT_EQ(EncodePCMToGSM(a, in.data(), partial, codeA, sizeof codeA), 66);
    ASSERT_EQ(EncodePCMToGSM(b, padded.data(), 640, codeB, sizeof codeB), 66);
    EXPECT_EQ(memcmp(codeA, codeB, 66), 0);

    // A code cut short decodes as if its missing bytes were zero.
    std::vector<uint8_t> cut = Exact(33 + 20, 0);
    // Keeps the first code and 20 of the second one's 33 bytes. The second code's opening byte
    // survives, so it still has the magic nibble a decoder looks for.
    memcpy(cut.data(), codeB, cut.size());
    uint8_t full[66] = {0};
    memcpy(full, codeB, cut.size());
    gsm_state *c = gsm_create(), *d = gsm_create();
    int16_t pcmC[320], pcmD[320];
    ASSERT_EQ(DecodeGSMToPCM(&c, cut.data(), cut.size(), pcmC, sizeof pcmC), 640);
    ASSERT_EQ(DecodeGSMToPCM(&d, full, sizeof full, pcmD, sizeof pcmD), 640);
    EXPECT_EQ(memcmp(pcmC, pcmD, sizeof pcmC), 0);
    for (gsm_state *g : {a, b, c, d})
        gsm_destroy(g);
}

TEST(GsmFraming, RoundTripStaysCloseToInput) {
    // The peaks add up to at most 9000, well inside 16 bits, so the sum cannot overflow.
    Tone low{440}, high{1300};
    std::vector<int16_t> in;
    for (int b = 0; b < 10; b++) {
        std::vector<int16_t> x = low.block(6000), y = high.block(3000);
        for (int i = 0; i < kBlockSamples; i++)
            in.push_back((int16_t)(x[i] + y[i]));
    }
    // One encoder and one decoder serve all ten blocks, as in a running call, because both carry
    // state across block boundaries.
    gsm_state *enc = gsm_create(), *dec = gsm_create();
    std::vector<int16_t> out;
    for (size_t off = 0; off < in.size(); off += kBlockSamples) {
        uint8_t code[165];
        ASSERT_EQ(EncodePCMToGSM(enc, &in[off], kBlockBytes, code, sizeof code), 165);
        int16_t pcm[kBlockSamples];
        ASSERT_EQ(DecodeGSMToPCM(&dec, code, sizeof code, pcm, sizeof pcm), kBlockBytes);
        out.insert(out.end(), pcm, pcm + kBlockSamples);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    // Waveform correlation after the first block (the codec settles).
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = kBlockSamples; i < in.size(); i++) {
        // Samples are compared at the same index, so a shift in time would lower the result as
        // distortion does.
        sxy += (double)in[i] * out[i];
        sxx += (double)in[i] * in[i];
        syy += (double)out[i] * out[i];
    }
    double corr = sxy / sqrt(sxx * syy);
    EXPECT_GT(corr, 0.9);
    // Correlation ignores overall gain, so the level of each tone is checked separately. The 7200
    // samples measured hold whole cycles of both tones, 396 and 1170.
    EXPECT_NEAR(ToneAmplitude(&out[kBlockSamples], in.size() - kBlockSamples, 440), 6000, 1500);
    EXPECT_NEAR(ToneAmplitude(&out[kBlockSamples], in.size() - kBlockSamples, 1300), 3000, 1000);
}

} // namespace
