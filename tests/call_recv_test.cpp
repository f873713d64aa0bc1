/* call_recv_test.cpp -- the receive path (CKRecvDatagram) against hostile
 * senders: what may ring, a rejected host, a member's identifier, replayed
 * and downgraded voice, sources with IP or port 0, and the conference room's
 * enrolment and relay. Datagrams are handed to the receive path in memory
 * with the source they claim; what Callisk sends back goes to test peers. */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "conference/mixer.h"

namespace {

const uint16_t kCid = 0x3131;

std::vector<uint8_t> Header(uint16_t cid, uint16_t len, uint16_t seqOrType, uint8_t flags) {
    return {4,
            (uint8_t)(cid >> 8),
            (uint8_t)cid,
            (uint8_t)(len >> 8),
            (uint8_t)len,
            (uint8_t)(seqOrType >> 8),
            (uint8_t)seqOrType,
            flags,
            0,
            0};
}

std::vector<uint8_t> Control(int type, uint16_t cid = kCid) {
    return Header(cid, 0xFFFF, (uint16_t)type, 0);
}

std::vector<uint8_t> Control78(int type, const char *name, uint16_t cid = kCid) {
    std::vector<uint8_t> d = Control(type, cid);
    d.resize(78, 0);
    strncpy((char *)&d[10], name, 32);
    return d;
}

/* Clear voice: 5 GSM codes (165 bytes) of silence. */
std::vector<uint8_t> Voice(uint16_t cid = kCid, size_t codes = 5) {
    std::vector<uint8_t> d = Header(cid, (uint16_t)(33 * codes), 1, 0);
    for (size_t i = 0; i < codes; i++) {
        d.push_back(0xD8); // the GSM magic nibble
        d.insert(d.end(), 32, 0);
    }
    return d;
}

/* Voice as this program encrypts it under the key in crypt_ctx, carrying cid. */
std::vector<uint8_t> SealedVoice(uint16_t cid = kCid) {
    uint8_t codes[165];
    for (int i = 0; i < 5; i++) {
        codes[33 * i] = 0xD8;
        memset(codes + 33 * i + 1, 0, 32);
    }
    UDPPacket p;
    BuildCKPacket(p, sizeof codes, 1, codes);
    p.buf[1] = (uint8_t)(cid >> 8);
    p.buf[2] = (uint8_t)cid;
    return std::vector<uint8_t>(p.buf, p.buf + p.len);
}

class RecvTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        playbackBuffer.resize(playbackBuffer.getCapacity());
        ckgui.hideDialog();
        ck_crypt_ctx_destroy(&crypt_ctx);
    }
    void TearDown() override {
        gConferenceRoomMode = 0;
        state.inCall = 0;
        ckgui.hideDialog();
        CallFixture::TearDown();
    }
    int Receive(const std::vector<uint8_t> &d, UDPSockaddr from) {
        static UDPPacket p;
        memcpy(p.buf, d.data(), d.size());
        p.len = (uint32_t)d.size();
        p.from = from;
        return CKRecvDatagram(p);
    }
    /* Types of the control datagrams peer receives within ms. */
    static std::vector<int> Got(CkTestPeer &peer, int ms = 150) {
        std::vector<int> types;
        for (auto &d : peer.drain(ms))
            types.push_back(d.isControl() ? d.type() : -1);
        return types;
    }
    void Key(const char *key) { ASSERT_EQ(ck_crypt_ctx_init(&crypt_ctx, key, 4096), 0); }
};

// Today any 10 bytes from a stranger rang. Only a CTRL_PING or voice as a
// Callisk builds it may; everything else gets no dialog and no CTRL_RINGING.
TEST_F(RecvTest, StrangersRingOnlyOnAPingOrWellFormedVoice) {
    Key("shared key");
    std::vector<uint8_t> longVoice = Voice();
    longVoice.push_back(0);
    std::vector<uint8_t> oddFlags = Voice();
    oddFlags[7] = 0x02;
    std::vector<uint8_t> version5 = Voice();
    version5[0] = 5;
    std::vector<uint8_t> reserved = Voice();
    reserved[9] = 1;
    std::vector<uint8_t> shortSeal = SealedVoice();
    shortSeal.pop_back();
    std::vector<uint8_t> overlong = Header(kCid, 200, 1, 0);
    overlong.resize(100, 0);
    std::vector<uint8_t> notCodes = Header(kCid, 40, 1, 0);
    notCodes.resize(50, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool rings;
    } cases[] = {
        {"CTRL_PING", Control(CTRL_PING), true},
        {"clear voice, five codes", Voice(), true},
        {"clear voice, one code", Voice(kCid, 1), true},
        {"voice under the key", SealedVoice(), true},
        {"ten zero bytes", std::vector<uint8_t>(10, 0), false},
        {"a bare header with length 0", Header(kCid, 0, 1, 0), false},
        {"voice with a byte after its codes", longVoice, false},
        {"voice of 40 bytes (not whole codes)", notCodes, false},
        {"voice longer than the datagram", overlong, false},
        {"voice with an unknown flag", oddFlags, false},
        {"voice of version 5", version5, false},
        {"voice with a reserved bit", reserved, false},
        {"voice from identifier 0", Voice(0), false},
        {"voice under the key, one byte short", shortSeal, false},
        {"CTRL_RINGING", Control(CTRL_RINGING), false},
        {"CTRL_HANGUP", Control(CTRL_HANGUP), false},
        {"CTRL_ANNOUNCE", Control78(CTRL_ANNOUNCE, "mallory"), false},
    };
    CkTestPeer caller("127.0.0.2", 0);
    for (const Case &c : cases) {
        ckgui.hideDialog();
        initScheduledCallbacks();
        Receive(c.bytes, caller.addr);
        EXPECT_EQ(ckgui.dialogShown != 0, c.rings) << c.what;
        std::vector<int> got = Got(caller, c.rings ? 300 : 50);
        EXPECT_EQ(std::count(got.begin(), got.end(), (int)CTRL_RINGING), c.rings ? 1 : 0) << c.what;
    }
}

// Rejecting a caller blocked only its address and port: the same host rang
// again at once from a new port. Now no port of that host rings while the
// rejection lasts; the rejected address itself is ignored entirely, as
// before, and other hosts still ring. The host's other traffic (here a
// look-up to this Callisk as a locator) is still served.
TEST_F(RecvTest, ARejectedHostRingsFromNoPort) {
    CkTestPeer rejected("127.0.0.2", 0), samePort2("127.0.0.2", 0), other("127.0.0.3", 0);
    CKLocatorAdd(&gLocatorCtx, "bob", UDPSockaddrCreate("127.0.0.9:4000"), 0);
    Receive(Control(CTRL_PING), rejected.addr);
    ASSERT_TRUE(ckgui.dialogShown);
    buttonCallbackReject(CK_BTN_REJECT, &rejectAddrTmp, nullptr);
    ckgui.hideDialog();
    Got(rejected);

    Receive(Control(CTRL_PING), rejected.addr);
    Receive(Voice(), samePort2.addr);
    Receive(Control(CTRL_PING), samePort2.addr);
    EXPECT_FALSE(ckgui.dialogShown) << "the rejected host rang again";
    EXPECT_TRUE(Got(rejected).empty());
    EXPECT_TRUE(Got(samePort2).empty());

    Receive(Control78(CTRL_LOOKUP, "bob"), samePort2.addr);
    EXPECT_EQ(Got(samePort2), std::vector<int>{CTRL_LOOKUP_REPLY})
        << "its look-ups are still answered";
    Receive(Control78(CTRL_LOOKUP, "bob"), rejected.addr);
    EXPECT_TRUE(Got(rejected).empty()) << "the rejected address itself is ignored entirely";

    Receive(Control(CTRL_PING), other.addr);
    EXPECT_TRUE(ckgui.dialogShown) << "another host no longer rings";
    EXPECT_EQ(Got(other), std::vector<int>{CTRL_RINGING});

    ScheduledCallbackClearSockaddr(&rejectAddr); // the 30 s are over
    ckgui.hideDialog();
    Receive(Control(CTRL_PING), samePort2.addr);
    EXPECT_TRUE(ckgui.dialogShown) << "the host rings again once the rejection lifted";
}

// A member's identifier comes from its first datagram; a datagram from its
// address with another identifier (a forged source) cannot hang up, count as
// its ping reply, or be heard as its voice. Its own identifier can.
TEST_F(RecvTest, AMembersIdentifierIsRequiredForVoicePingReplyAndHangUp) {
    CkTestPeer bob("127.0.0.2", 0);
    confmember_t *m = AddNewConfMember(bob.addr);
    ASSERT_NE(m, nullptr);
    state.inCall = 1;
    Receive(Control(CTRL_PING, kCid), bob.addr); // its first datagram
    EXPECT_EQ(Got(bob), std::vector<int>{CTRL_PING_REPLY});

    const uint16_t forged = kCid + 1;
    EXPECT_EQ(Receive(Control(CTRL_PING_REPLY, forged), bob.addr), CK_RECV_DONE);
    EXPECT_EQ(m->connected, 0) << "a forged ping reply connected the member";
    EXPECT_EQ(Receive(Voice(forged), bob.addr), CK_RECV_DONE);
    EXPECT_EQ(gPlayout.stats().blocksIn, 0u) << "forged voice was played";
    Receive(Control(CTRL_HANGUP, forged), bob.addr);
    EXPECT_TRUE(m->inUse) << "a forged hang-up ended the call";
    EXPECT_FALSE(logHas("Peer hung up"));
    // A ping with another identifier is still answered (to the member's address).
    Receive(Control(CTRL_PING, forged), bob.addr);
    EXPECT_EQ(Got(bob), std::vector<int>{CTRL_PING_REPLY});

    // 64 and more identifiers from one address take no decoder from anyone:
    // a new member is heard.
    for (uint16_t cid = 1000; cid < 1000 + 2 * CK_MAX_MEMBERS; cid++)
        EXPECT_EQ(Receive(Voice(cid), bob.addr), CK_RECV_DONE);
    CkTestPeer carol("127.0.0.3", 0);
    confmember_t *c = AddNewConfMember(carol.addr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Receive(Voice(0x4242), carol.addr), CK_RECV_MIXED) << "a newcomer is not heard";
    RemoveConfMember(c);

    Receive(Control(CTRL_PING_REPLY, kCid), bob.addr);
    EXPECT_EQ(m->connected, 1);
    EXPECT_EQ(Receive(Voice(kCid), bob.addr), CK_RECV_PLAY);
    Receive(Control(CTRL_HANGUP, kCid), bob.addr);
    EXPECT_FALSE(m->inUse);
    EXPECT_TRUE(logHas("Peer hung up"));
}

// With a key: once a member's voice has decrypted under it, clear voice from
// that member is not played (it used to be, after one warning); voice whose
// chaining block repeats one of the member's recent ones is a replay and is
// not played either. A member that never sent voice under the key is heard
// in clear as before.
TEST_F(RecvTest, ReplayedAndDowngradedVoiceIsDropped) {
    Key("shared key");
    state.inCall = 1;
    CkTestPeer bob("127.0.0.2", 0);
    ASSERT_NE(AddNewConfMember(bob.addr), nullptr);
    std::vector<uint8_t> first = SealedVoice(), second = SealedVoice();
    EXPECT_EQ(Receive(first, bob.addr), CK_RECV_PLAY);
    EXPECT_EQ(Receive(second, bob.addr), CK_RECV_PLAY);
    EXPECT_EQ(Receive(first, bob.addr), CK_RECV_DONE) << "a replayed datagram was played";
    EXPECT_EQ(Receive(second, bob.addr), CK_RECV_DONE) << "a replayed datagram was played";
    EXPECT_EQ(Receive(Voice(), bob.addr), CK_RECV_DONE) << "clear voice after voice under the key";
    EXPECT_EQ(Receive(SealedVoice(), bob.addr), CK_RECV_PLAY) << "new voice under the key";

    ClearRemoteHosts(outsock);
    CkTestPeer carol("127.0.0.3", 0);
    ASSERT_NE(AddNewConfMember(carol.addr), nullptr);
    EXPECT_EQ(Receive(Voice(0x0777), carol.addr), CK_RECV_PLAY) << "a member in clear is heard";
}

// Freed slots hold 0.0.0.0:0 and an unset locator is 0.0.0.0:0: a datagram
// claiming such a source (or any IP 0 or port 0) is neither a member's nor
// the locator's, and cannot ring.
TEST_F(RecvTest, SourcesWithIpOrPort0AreNobody) {
    CkTestPeer victim("127.0.0.5", 0);
    ASSERT_NE(AddNewConfMember(UDPSockaddrCreate("127.0.0.2:4000")), nullptr);
    RemoveConfMember(FindConfMemberByAddr(UDPSockaddrCreate("127.0.0.2:4000")));
    state.inCall = 1;
    std::vector<uint8_t> notify = Control78(CTRL_CONNECT_NOTIFY, "");
    notify[46] = 127;
    notify[49] = 5;
    notify[50] = (uint8_t)(victim.addr.port >> 8);
    notify[51] = (uint8_t)victim.addr.port;
    const UDPSockaddr sources[] = {{0, 0}, {0x7F000002u, 0}, {0, 4000}};
    for (const UDPSockaddr &s : sources) {
        times.lastNotifySec = 0;
        EXPECT_EQ(Receive(Voice(), s), CK_RECV_DONE);
        Receive(Control(CTRL_PING), s);
        Receive(notify, s);
        EXPECT_FALSE(ckgui.dialogShown) << s.ip << ":" << s.port;
    }
    EXPECT_TRUE(Got(victim).empty()) << "a notice from 0.0.0.0:0 was taken as the unset locator's";
    EXPECT_EQ(CountConfMembers(), 1);
}

// The conference room enrolled whoever sent anything, as fast as it came,
// and relayed the mix to every one of them. Now only a ping or well-formed
// voice enrols, at most a few at once, and a newcomer gets the mix only
// once it has answered a ping.
TEST_F(RecvTest, ConferenceRoomEnrolsFewAndRelaysOnlyToAnsweredMembers) {
    gConferenceRoomMode = 1;
    state.inCall = 1;
    CkTestPeer junk("127.0.0.9", 0);
    Receive(std::vector<uint8_t>(10, 0), junk.addr);
    Receive(Control78(CTRL_ANNOUNCE, "x"), junk.addr);
    EXPECT_EQ(CountConfMembers(), 1) << "junk enrolled";

    std::vector<std::unique_ptr<CkTestPeer>> crowd;
    for (int i = 0; i < 12; i++) {
        crowd.emplace_back(new CkTestPeer("127.0.0.2", 0));
        Receive(Control(CTRL_PING, (uint16_t)(0x500 + i)), crowd.back()->addr);
    }
    const int enrolled = CountConfMembers() - 1;
    EXPECT_GE(enrolled, 1);
    EXPECT_LE(enrolled, 4) << "a burst of callers was enrolled at once";

    // The first two answer a ping, one with its own identifier, the other
    // with a forged one. Only the first gets the mix.
    Receive(Control(CTRL_PING_REPLY, 0x500), crowd[0]->addr);
    Receive(Control(CTRL_PING_REPLY, 0x999), crowd[1]->addr);
    for (auto &p : crowd)
        p->drain(50);
    int16_t tone[800];
    for (int i = 0; i < 800; i++)
        tone[i] = (int16_t)((i % 16) * 1000 - 8000);
    MixToConfMembers(tone, sizeof tone, confMemberMyself);
    FlushConfMembersAudio(outsock);
    for (size_t i = 0; i < crowd.size(); i++) {
        std::vector<CkDatagram> got = crowd[i]->drain(100);
        size_t voice = 0;
        for (auto &d : got)
            voice += !d.isControl();
        EXPECT_EQ(voice, i == 0 ? 1u : 0u) << "member " << i;
    }
}

} // namespace
