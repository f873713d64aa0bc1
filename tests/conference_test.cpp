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

    // Freed slots hold the zero address; only slots in use are compared, so
    // neither the zero address nor one with IP or port 0 finds a slot.
    EXPECT_EQ(RemoveConfMember(first), 0);
    EXPECT_EQ(FindConfMemberByAddr(a), second);
    EXPECT_EQ(FindConfMemberByAddr(UDPSockaddr{0, 0}), nullptr);
    first->addr = UDPSockaddr{0x7F000002u, 0}; // a stale free slot with a half address
    EXPECT_EQ(FindConfMemberByAddr(UDPSockaddr{0x7F000002u, 0}), nullptr);
    EXPECT_EQ(FindConfMemberByAddr(UDPSockaddr{0, 4000}), nullptr);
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

// One member sending under 64 identifiers used to take every decoder of the
// process, and nobody new was heard again. Now a member has one identifier
// (its first) and one decoder, reset when the slot's member or identifier
// changes; other identifiers from its address are refused.
TEST_F(MemberTable, EachMemberOneIdentifierAndOneDecoder) {
    confmember_t *m = AddNewConfMember(Addr("127.0.0.2:4000"));
    confmember_t *n = AddNewConfMember(Addr("127.0.0.3:4000"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 0, false), -1) << "identifier 0 is nobody's";
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 7, false), 0)
        << "the first identifier heard is the member's";
    conf_members_lock();
    gsm_state **dm = ConfMemberDecoder(m);
    conf_members_unlock();
    ASSERT_EQ(dm, &m->decoder);
    ASSERT_NE(*dm, nullptr);
    for (uint16_t cid = 100; cid < 100 + 2 * CK_MAX_MEMBERS; cid++)
        EXPECT_EQ(ConfMemberIdentify(m, m->addr, cid, false), -1) << cid;
    EXPECT_EQ(m->clientId, 7);
    EXPECT_EQ(ConfMemberIdentify(n, n->addr, 100, false), 0) << "another member is still heard";
    conf_members_lock();
    EXPECT_EQ(ConfMemberDecoder(n), &n->decoder);
    EXPECT_NE(n->decoder, nullptr);
    conf_members_unlock();

    // Voice under the key proves an identifier once: it replaces one taken
    // from a datagram in clear, and from then on nothing replaces it.
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 8, true), 0);
    EXPECT_EQ(m->clientId, 8);
    EXPECT_EQ(m->decoder, nullptr) << "a new identifier starts a new decoder";
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 9, true), -1);
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 7, false), -1);
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 8, false), 0);

    // The slot's next member starts unheard, with a fresh decoder.
    EXPECT_EQ(RemoveConfMember(m), 0);
    EXPECT_EQ(ConfMemberIdentify(m, Addr("127.0.0.2:4000"), 8, false), -1)
        << "a free slot has no identity";
    confmember_t *again = AddNewConfMember(Addr("127.0.0.4:4000"));
    ASSERT_EQ(again, m);
    EXPECT_EQ(again->clientId, 0);
    EXPECT_EQ(again->keyedVoice, 0);
    // A late datagram of the slot's last member, looked up before the slot
    // changed hands, gives the new member no identifier.
    EXPECT_EQ(ConfMemberIdentify(again, Addr("127.0.0.2:4000"), 8, false), -1);
    EXPECT_EQ(again->clientId, 0);
    EXPECT_EQ(ConfMemberIdentify(again, again->addr, 9, false), 0);
}

// The last 64 chaining blocks of a member's encrypted voice are remembered:
// a repeat among them is a replay.
TEST_F(MemberTable, ReplayWindowOf64ChainingBlocks) {
    confmember_t *m = AddNewConfMember(Addr("127.0.0.2:4000"));
    confmember_t *n = AddNewConfMember(Addr("127.0.0.3:4000"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(n, nullptr);
    auto chain = [](int i) {
        std::vector<uint8_t> c(CK_CHAIN_BYTES, 0xA5);
        c[0] = (uint8_t)i;
        c[15] = (uint8_t)(i >> 8);
        return c;
    };
    for (int i = 0; i < CK_RECENT_CHAINS; i++)
        EXPECT_EQ(ConfMemberFreshChain(m, chain(i).data()), 1) << i;
    for (int i = 0; i < CK_RECENT_CHAINS; i++)
        EXPECT_EQ(ConfMemberFreshChain(m, chain(i).data()), 0) << "replay of " << i;
    EXPECT_EQ(ConfMemberFreshChain(n, chain(5).data()), 1) << "each member has its own window";
    // A 65th block pushes out the oldest, which then counts as new again.
    EXPECT_EQ(ConfMemberFreshChain(m, chain(CK_RECENT_CHAINS).data()), 1);
    EXPECT_EQ(ConfMemberFreshChain(m, chain(0).data()), 1);
    EXPECT_EQ(ConfMemberFreshChain(m, chain(CK_RECENT_CHAINS).data()), 0);
    // A new identifier starts a new window.
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 3, false), 0);
    EXPECT_EQ(ConfMemberIdentify(m, m->addr, 4, true), 0);
    EXPECT_EQ(ConfMemberFreshChain(m, chain(CK_RECENT_CHAINS).data()), 1);
}

} // namespace
