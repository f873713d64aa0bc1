/* call_line_test.cpp -- the line's figures in the activity list: datagrams
 * lost from the voice sequence numbers (gaps, wrap-around, late and repeated
 * datagrams, a slot taken by another member), the round trip of a ping, and
 * the line logged every 5 s of a call and never outside one. */
#include <stdio.h>

#include <thread>

#include "call_fixture.h"

namespace {

class LineTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        char line[128];
        CKLineStatsFormat(line, sizeof line); /* figures of earlier tests gone */
    }
    confmember_t *addMember(const char *addr) {
        confmember_t *m = AddNewConfMember(UDPSockaddrCreate(addr));
        EXPECT_NE(m, nullptr);
        return m;
    }
    /* lost and expected of the figures since the last line. */
    static void lostOf(unsigned *lost, unsigned *expected, std::string *text = nullptr) {
        char line[128];
        CKLineStatsFormat(line, sizeof line);
        if (text) *text = line;
        const char *p = strstr(line, "lost ");
        ASSERT_NE(p, nullptr) << line;
        ASSERT_EQ(sscanf(p, "lost %u/%u", lost, expected), 2) << line;
    }
};

TEST_F(LineTest, LostDatagramsFollowTheSequenceNumbers) {
    struct {
        const char *name;
        std::vector<uint16_t> seqs;
        unsigned lost, expected;
        uint16_t latest; /* of the stream, where the next line's count goes on */
    } cases[] = {
        {"in order", {1, 2, 3, 4, 5}, 0, 5, 5},
        {"two missing", {1, 2, 5, 6}, 2, 6, 6},
        {"wrap-around", {65534, 65535, 0, 1}, 0, 4, 1},
        {"one missing across the wrap", {65535, 1, 2}, 1, 4, 2},
        {"late, not lost", {1, 2, 4, 3, 5}, 0, 5, 5},
        {"a repeat is no loss", {1, 2, 2, 3}, 0, 4, 3},
        {"three late in a burst", {1, 5, 2, 3, 4}, 0, 5, 5},
        {"a sender that starts again is no gap of 65000", {500, 501, 1, 2, 3}, 0, 5, 3},
        {"nor one that jumps far ahead", {1, 2, 30000, 30001}, 0, 4, 30001},
        {"the longest gap still counted", {1, 301, 302}, 299, 302, 302},
    };
    int n = 10;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        char addr[32];
        snprintf(addr, sizeof addr, "127.0.0.%d:5000", n++); /* figures of its own */
        confmember_t *m = addMember(addr);
        for (uint16_t s : c.seqs)
            CKLineStatsVoice(m, s);
        unsigned lost = 99, expected = 99;
        lostOf(&lost, &expected);
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(expected, c.expected);
        /* The next line counts from there on. */
        CKLineStatsVoice(m, (uint16_t)(c.latest + 3));
        lostOf(&lost, &expected);
        EXPECT_EQ(lost, 2u);
        EXPECT_EQ(expected, 3u);
        RemoveConfMember(m);
    }
}

TEST_F(LineTest, EachMemberCountsItsOwnSequenceAndAFreedSlotStartsAfresh) {
    confmember_t *a = addMember("127.0.0.5:5000");
    confmember_t *b = addMember("127.0.0.6:5000");
    for (uint16_t s : {10, 11, 12})
        CKLineStatsVoice(a, s);
    for (uint16_t s : {500, 502})
        CKLineStatsVoice(b, s);
    unsigned lost, expected;
    lostOf(&lost, &expected);
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(expected, 6u);

    /* b leaves; a newcomer in the same slot starts at its own number. */
    RemoveConfMember(b);
    confmember_t *c = addMember("127.0.0.7:5000");
    ASSERT_EQ(c, b);
    for (uint16_t s : {7, 8})
        CKLineStatsVoice(c, s);
    lostOf(&lost, &expected);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(expected, 2u);
}

TEST_F(LineTest, RoundTripIsFromThePingToItsAnswer) {
    confmember_t *m = addMember("127.0.0.5:5000");
    std::string text;
    unsigned lost, expected;
    lostOf(&lost, &expected, &text);
    EXPECT_NE(text.find("rtt ?"), std::string::npos) << text;

    CKLineStatsPingReply(m); /* an answer to no ping of ours */
    lostOf(&lost, &expected, &text);
    EXPECT_NE(text.find("rtt ?"), std::string::npos) << text;

    CKLineStatsPingsSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    CKLineStatsPingReply(m);
    CKLineStatsPingReply(m); /* a second answer changes nothing */
    lostOf(&lost, &expected, &text);
    int rtt = -1, delay = -1;
    ASSERT_EQ(sscanf(text.c_str(), "Line: rtt %d ms, lost %*u/%*u, delay %d ms", &rtt, &delay), 2)
        << text;
    EXPECT_GE(rtt, 40);
    EXPECT_LT(rtt, 1000);
    /* Without sound open: the capture block and half the round trip. */
    EXPECT_EQ(delay, 100 + rtt / 2);

    /* A slower answer later shows as the round trip, but the delay keeps
     * half the shortest: the play-out counts from the earliest a block can
     * come, so the network's jitter is in its own share already. */
    CKLineStatsPingsSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rtt));
    CKLineStatsPingReply(m);
    lostOf(&lost, &expected, &text);
    int slower = -1, delay2 = -1;
    ASSERT_EQ(sscanf(text.c_str(), "Line: rtt %d ms, lost %*u/%*u, delay %d ms", &slower, &delay2),
              2)
        << text;
    EXPECT_GT(slower, rtt);
    EXPECT_EQ(delay2, delay);
}

TEST_F(LineTest, ALineEveryFiveSecondsOfACallOnly) {
    confmember_t *m = addMember("127.0.0.5:5000");
    LogMessage("before the passes");
    /* Lines logged since the marker. */
    auto lines = [] {
        std::vector<std::string> out;
        bool after = false;
        for (auto &l : ckLogLines()) {
            if (after && l.rfind("Line: ", 0) == 0) out.push_back(l);
            if (l == "before the passes") after = true;
        }
        return out;
    };
    uint32_t t = 1000000;
    uint16_t seq = 1;
    for (int i = 0; i <= 120; i++) { /* 12 s of passes, no call up */
        CKLineStatsVoice(m, seq++);
        CKLineStatsPass(t + 100u * i);
    }
    EXPECT_TRUE(lines().empty());

    state.inCall = 1;
    t += 20000;
    for (int i = 0; i <= 120; i++) { /* 12 s of a call; one datagram in ten lost for 6 s */
        seq += i % 10 == 9 && i < 60 ? 2 : 1;
        CKLineStatsVoice(m, seq);
        CKLineStatsPass(t + 100u * i);
    }
    state.inCall = 0;
    /* The first pass starts the figures; lines at 5 s and 10 s. */
    EXPECT_EQ(lines(), (std::vector<std::string>{"Line: rtt ?, lost 5/55, delay 100 ms",
                                                 "Line: rtt ?, lost 1/51, delay 100 ms"}));
}

} // namespace
