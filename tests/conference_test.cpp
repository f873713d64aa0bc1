/* conference_test.cpp -- the member table: admission, look-up, the local
 * user's slot, liveness on the test clock, hang-up and decoder contexts. */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conference/members.h"
#include "net/packet.h"
#include "support/loopback_sink.h"
#include "support/test_support.h"
#include "sys/clock.h"

namespace {

UDPSockaddr Addr(const char *text) {
    return UDPSockaddrCreate(text);
}

bool LogHas(const std::string &line) {
    std::vector<std::string> lines = ckLogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MemberTable : public ::testing::Test {
  protected:
    static constexpr int32_t kT = 1000000;

    void SetUp() override {
        ckClockSet(kT);
        InitConfMembers();
        bridge = std::make_unique<UDPSocket>(Addr("127.0.0.1:0"));
        ASSERT_TRUE(bridge->good());
        UDPSockaddr self = Addr("127.0.0.1:0");
        self.port = bridge->localPort();
        confMemberMyself = AddNewConfMember(self);
        ASSERT_EQ(confMemberMyself, &confMembers[0]);
        confMemberMyself->connected = 1;
    }
    void TearDown() override {
        DestroyConfMembers();
        ckClockClear();
    }

    std::unique_ptr<UDPSocket> bridge;
};

TEST_F(MemberTable, RefusesZeroAddressOrPort) {
    const char *cases[] = {"0.0.0.0:5000", "127.0.0.2:0", "0.0.0.0:0"};
    for (const char *text : cases) {
        EXPECT_EQ(AddNewConfMember(Addr(text)), nullptr) << text;
        EXPECT_EQ(CountConfMembers(), 1) << text;
    }
}

TEST_F(MemberTable, FullWithOwnSlotAnd63Members) {
    std::vector<confmember_t *> added;
    for (int i = 0; i < CK_MAX_MEMBERS - 1; i++) {
        std::string text = "127.0.1." + std::to_string(i + 1) + ":4000";
        confmember_t *m = AddNewConfMember(Addr(text.c_str()));
        ASSERT_NE(m, nullptr) << i;
        EXPECT_STREQ(m->addrString, text.c_str());
        EXPECT_EQ(m->audioQueueSize, 6400u);
        added.push_back(m);
    }
    EXPECT_EQ(CountConfMembers(), CK_MAX_MEMBERS);
    EXPECT_EQ(AddNewConfMember(Addr("127.0.2.1:4000")), nullptr);

    // A removal frees exactly that slot for the next add.
    EXPECT_EQ(RemoveConfMember(added[10]), 0);
    EXPECT_EQ(AddNewConfMember(Addr("127.0.2.1:4000")), added[10]);
}

TEST_F(MemberTable, SameAddressTwiceFindsLowerSlot) {
    UDPSockaddr a = Addr("127.0.0.2:4000");
    confmember_t *first = AddNewConfMember(a);
    confmember_t *second = AddNewConfMember(a);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_LT(first, second);
    EXPECT_EQ(FindConfMemberByAddr(a), first);
    EXPECT_EQ(FindConfMemberByAddr(Addr("127.0.0.2:4001")), nullptr);

    // Freed slots hold the zero address, so it finds the first free slot.
    EXPECT_EQ(RemoveConfMember(first), 0);
    EXPECT_EQ(FindConfMemberByAddr(a), second);
    EXPECT_EQ(FindConfMemberByAddr(UDPSockaddr{0, 0}), first);
}

TEST_F(MemberTable, OwnSlotSurvivesRemovalHangupAndTimeout) {
    EXPECT_EQ(RemoveConfMember(confMemberMyself), 1);
    confmember_t outside{};
    EXPECT_EQ(RemoveConfMember(&outside), 1);
    EXPECT_EQ(CountConfMembers(), 1);

    // Hang-up: every other member gets CTRL_HANGUP, then only the own slot is left.
    LoopbackSink a("127.0.0.2"), b("127.0.0.3");
    ASSERT_NE(AddNewConfMember(a.addr), nullptr);
    ASSERT_NE(AddNewConfMember(b.addr), nullptr);
    EXPECT_EQ(ClearRemoteHosts(bridge.get()), 0);
    for (LoopbackSink *s : {&a, &b}) {
        UDPPacket p;
        ASSERT_TRUE(s->receive(p));
        EXPECT_EQ(p.len, 10u);
        EXPECT_EQ(ckHeaderLength(p), 0xFFFF);
        EXPECT_EQ(ckHeaderSeqOrType(p), CTRL_HANGUP);
        EXPECT_EQ(s->drain(), 0);
    }
    UDPPacket own;
    EXPECT_FALSE(bridge->select(0, 20000) == 1 && bridge->recv(own) > 0) << "no hang-up to self";
    EXPECT_EQ(CountConfMembers(), 1);
    EXPECT_TRUE(confMemberMyself->inUse);

    // Time-out: the own slot is never dropped, however long it is silent.
    ckClockAdvance(1000);
    EXPECT_EQ(PingRemoteHosts(bridge.get()), 0);
    EXPECT_TRUE(confMemberMyself->inUse);
    EXPECT_EQ(CountConfMembers(), 1);
}

TEST_F(MemberTable, LivenessOnTestClock) {
    LoopbackSink peer("127.0.0.2");
    confmember_t *m = AddNewConfMember(peer.addr);
    ASSERT_NE(m, nullptr);
    std::string line = std::string("Disconnected: ") + m->addrString;

    ckClockSet(kT + 30);
    EXPECT_EQ(PingRemoteHosts(bridge.get()), 0);
    EXPECT_TRUE(m->inUse);
    EXPECT_EQ(m->lastPingSent, kT + 30);
    EXPECT_EQ(CountConfMembers(), 2);
    UDPPacket p;
    ASSERT_TRUE(peer.receive(p));
    EXPECT_EQ(p.len, 10u);
    EXPECT_EQ(ckHeaderSeqOrType(p), CTRL_PING);
    ASSERT_TRUE(bridge->select(0, 200000) == 1 && bridge->recv(p) > 0) << "own slot pinged";
    EXPECT_EQ(ckHeaderSeqOrType(p), CTRL_PING);
    EXPECT_FALSE(LogHas(line));

    ckClockSet(kT + 31);
    EXPECT_EQ(PingRemoteHosts(bridge.get()), 0);
    EXPECT_FALSE(m->inUse);
    EXPECT_EQ(CountConfMembers(), 1);
    EXPECT_TRUE(LogHas(line));
}

TEST_F(MemberTable, LoneSilentMemberIsOnlyReported) {
    // Without the own slot counted, a silent member is the whole table.
    DestroyConfMembers();
    InitConfMembers();
    confmember_t *m = AddNewConfMember(Addr("127.0.0.2:4003"));
    ASSERT_NE(m, nullptr);
    ckClockSet(kT + 31);
    PingRemoteHosts(bridge.get());
    EXPECT_TRUE(m->inUse);
    EXPECT_TRUE(LogHas("Not responding: 127.0.0.2:4003"));
}

TEST_F(MemberTable, SixtyFifthClientIdWaitsForRemoval) {
    std::set<gsm_state **> contexts;
    for (uint16_t cid = 1; cid <= CK_MAX_MEMBERS; cid++) {
        gsm_state **ctx = findCidContext(cid);
        ASSERT_NE(ctx, nullptr) << cid;
        EXPECT_NE(*ctx, nullptr) << cid;
        contexts.insert(ctx);
    }
    EXPECT_EQ(contexts.size(), (size_t)CK_MAX_MEMBERS);
    EXPECT_EQ(findCidContext(7), findCidContext(7)) << "a known identifier keeps its context";
    EXPECT_EQ(findCidContext(65), nullptr);
    EXPECT_EQ(findCidContext(0), nullptr);

    // Slot 1 holds identifier 2's context; freeing that member frees it.
    confmember_t *m = AddNewConfMember(Addr("127.0.0.2:4000"));
    ASSERT_EQ(m, &confMembers[1]);
    EXPECT_EQ(findCidContext(2), &confMembers[1].decoder);
    EXPECT_EQ(RemoveConfMember(m), 0);
    EXPECT_EQ(confMembers[1].decoder, nullptr);
    gsm_state **ctx = findCidContext(65);
    ASSERT_EQ(ctx, &confMembers[1].decoder);
    EXPECT_NE(*ctx, nullptr);
    EXPECT_EQ(findCidContext(2), nullptr) << "identifier 2 lost its context to 65";

    // Hang-up frees members, not the contexts of free slots.
    ClearRemoteHosts(bridge.get());
    EXPECT_EQ(findCidContext(30), &confMembers[29].decoder);
}

} // namespace
