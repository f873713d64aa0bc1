/* relay_test.cpp -- the relay at the locator and its two users.
 *
 *   CKRelayJudge     what one allocation does with each datagram: binds,
 *                    forwarding between the two endpoints only, strangers,
 *                    rates (a table of steps on an injected clock)
 *   CKRelayRequest   who gets an allocation, what the asker and the callee
 *                    are told, and a call's datagrams through the real
 *                    sockets on loopback; expiry
 *   reach            the caller asking for a relay when its callee stays
 *                    silent, moving to the relay offered, giving up with a
 *                    reason; the callee binding on a notice
 * All traffic stays on 127/8. */
#include <set>

#include "call/reach.h"
#include "call_fixture.h"
#include "directory/relay.h"

namespace {

const uint8_t kTokenA[CK_RELAY_TOKEN_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kTokenB[CK_RELAY_TOKEN_LEN] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

std::vector<uint8_t> controlRecord(int type, const char *name, UDPSockaddr addr,
                                   const uint8_t *token, size_t len = 78) {
    std::vector<uint8_t> d(len, 0);
    d[0] = 4;
    d[1] = 0x12, d[2] = 0x34;
    d[3] = d[4] = 0xFF;
    d[5] = (uint8_t)(type >> 8), d[6] = (uint8_t)type;
    if (len >= 78) {
        if (name) strncpy((char *)&d[10], name, 32);
        d[46] = (uint8_t)(addr.ip >> 24), d[47] = (uint8_t)(addr.ip >> 16);
        d[48] = (uint8_t)(addr.ip >> 8), d[49] = (uint8_t)addr.ip;
        d[50] = (uint8_t)(addr.port >> 8), d[51] = (uint8_t)addr.port;
        if (token) memcpy(&d[10 + CK_CTRL_TOKEN], token, CK_RELAY_TOKEN_LEN);
    }
    return d;
}

std::vector<uint8_t> bindOf(const uint8_t *token, size_t len = 78) {
    return controlRecord(CTRL_RELAY_BIND, nullptr, {0, 0}, token, len);
}

std::vector<uint8_t> voiceOf(size_t codes) {
    std::vector<uint8_t> d(10 + 33 * codes, 0x55);
    d[0] = 4, d[3] = (uint8_t)((33 * codes) >> 8), d[4] = (uint8_t)(33 * codes), d[7] = 0;
    return d;
}

CKRelayAlloc allocBetween(uint32_t ipA, uint32_t ipB, uint32_t nowMs) {
    CKRelayAlloc a = CKRelayAlloc();
    a.used = true;
    a.side[0].ip = ipA;
    a.side[1].ip = ipB;
    memcpy(a.side[0].token, kTokenA, sizeof kTokenA);
    memcpy(a.side[1].token, kTokenB, sizeof kTokenB);
    for (CKRelaySide &s : a.side) {
        s.pkts = CK_RELAY_BURST_PKTS;
        s.bytes = CK_RELAY_BURST_BYTES;
        s.refillMs = nowMs;
    }
    a.createdMs = a.lastMs = nowMs;
    return a;
}

std::string text(const UDPSockaddr &a) {
    char t[32];
    UDPSockaddrToString(a, t, sizeof t);
    return t;
}

} // namespace

/* ---- one allocation ------------------------------------------------------ */

TEST(RelayJudge, OnlyTheTwoBoundEndpointsReachEachOther) {
    const UDPSockaddr a1 = {0x0A000001u, 4000},
                      a2 = {0x0A000001u, 4001}; /* A's address, two ports */
    const UDPSockaddr b1 = {0x0A000002u, 5000}, b2 = {0x0A000002u, 5001};
    const UDPSockaddr s = {0x0A000003u, 6000}; /* a stranger */
    uint8_t wrongA[CK_RELAY_TOKEN_LEN];
    memcpy(wrongA, kTokenA, sizeof wrongA);
    wrongA[15] ^= 1;
    struct Step {
        const char *what;
        UDPSockaddr from;
        std::vector<uint8_t> data;
        int verdict;
        UDPSockaddr to; /* for a forward */
    };
    const std::vector<Step> steps = {
        {"voice before any bind", a1, voiceOf(5), CK_RELAY_STRANGER, {}},
        {"B's token from A's address", a1, bindOf(kTokenB), CK_RELAY_STRANGER, {}},
        {"A's token from the stranger's address", s, bindOf(kTokenA), CK_RELAY_STRANGER, {}},
        {"A's token with one bit off", a1, bindOf(wrongA), CK_RELAY_STRANGER, {}},
        {"A's bind cut short", a1, bindOf(kTokenA, 77), CK_RELAY_STRANGER, {}},
        {"A's token in another message",
         a1,
         controlRecord(CTRL_RELAY_OFFER, nullptr, {0, 0}, kTokenA),
         CK_RELAY_STRANGER,
         {}},
        {"A binds", a1, bindOf(kTokenA), CK_RELAY_BOUND, {}},
        {"A speaks, B not bound", a1, voiceOf(5), CK_RELAY_NO_PEER, {}},
        {"B binds", b1, bindOf(kTokenB), CK_RELAY_BOUND, {}},
        {"A to B", a1, voiceOf(5), CK_RELAY_FORWARD, b1},
        {"B to A", b1, voiceOf(5), CK_RELAY_FORWARD, a1},
        {"A's bind again: consumed, not passed on", a1, bindOf(kTokenA), CK_RELAY_BOUND, {}},
        {"another port of A's address", a2, voiceOf(5), CK_RELAY_STRANGER, {}},
        {"the stranger", s, voiceOf(5), CK_RELAY_STRANGER, {}},
        {"B's NAT moves it: B binds from a new port", b2, bindOf(kTokenB), CK_RELAY_BOUND, {}},
        {"A to B's new port", a1, voiceOf(1), CK_RELAY_FORWARD, b2},
        {"B's old port is nobody now", b1, voiceOf(1), CK_RELAY_STRANGER, {}},
        {"a bare header from B", b2, std::vector<uint8_t>(voiceOf(0)), CK_RELAY_FORWARD, a1},
    };
    CKRelayAlloc a = allocBetween(a1.ip, b1.ip, 1000);
    uint32_t now = 1000;
    uint64_t strangers = 0, relayed = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        UDPSockaddr to = {0, 0};
        now += 10;
        const uint32_t lastBefore = a.lastMs;
        EXPECT_EQ(st.verdict,
                  CKRelayJudge(&a, st.data.data(), (uint32_t)st.data.size(), st.from, now, &to));
        if (st.verdict == CK_RELAY_FORWARD) {
            EXPECT_EQ(text(st.to), text(to));
            EXPECT_NE(text(st.from), text(to)) << "sent back to its sender";
            relayed++;
        }
        if (st.verdict == CK_RELAY_STRANGER) strangers++;
        /* Only traffic of the call keeps it alive. */
        if (st.verdict == CK_RELAY_FORWARD || st.verdict == CK_RELAY_BOUND)
            EXPECT_EQ(now, a.lastMs);
        else
            EXPECT_EQ(lastBefore, a.lastMs);
    }
    EXPECT_EQ(strangers, a.strangers);
    EXPECT_EQ(relayed, a.relayed);
}

/* One side that binds both sides (it holds both tokens and both addresses
 * are its own) gets nothing back: the relay never answers a sender. */
TEST(RelayJudge, NothingGoesBackToItsSender) {
    const UDPSockaddr x = {0x0A000001u, 4000};
    CKRelayAlloc a = allocBetween(x.ip, x.ip, 0);
    UDPSockaddr to = {0, 0};
    auto bindA = bindOf(kTokenA), bindB = bindOf(kTokenB), v = voiceOf(5);
    EXPECT_EQ(CK_RELAY_BOUND, CKRelayJudge(&a, bindA.data(), 78, x, 1, &to));
    EXPECT_EQ(CK_RELAY_BOUND, CKRelayJudge(&a, bindB.data(), 78, x, 2, &to));
    EXPECT_EQ(CK_RELAY_NO_PEER, CKRelayJudge(&a, v.data(), (uint32_t)v.size(), x, 3, &to));
    EXPECT_EQ(0u, a.relayed);
}

/* Each direction is held to CK_RELAY_BURST_PKTS at once and
 * CK_RELAY_RATE_PKTS a second, and to the byte rates; the other direction
 * keeps its own. A call (10 datagrams a second each way, pings) stays far
 * below. */
TEST(RelayJudge, RatesPerDirection) {
    const UDPSockaddr a1 = {0x0A000001u, 4000}, b1 = {0x0A000002u, 5000};
    CKRelayAlloc a = allocBetween(a1.ip, b1.ip, 0);
    UDPSockaddr to;
    auto bindA = bindOf(kTokenA), bindB = bindOf(kTokenB);
    ASSERT_EQ(CK_RELAY_BOUND, CKRelayJudge(&a, bindA.data(), 78, a1, 0, &to));
    ASSERT_EQ(CK_RELAY_BOUND, CKRelayJudge(&a, bindB.data(), 78, b1, 0, &to));
    auto small = voiceOf(1); /* 43 bytes */
    int passed = 0;
    for (int i = 0; i < 300; i++)
        passed +=
            CKRelayJudge(&a, small.data(), (uint32_t)small.size(), a1, 0, &to) == CK_RELAY_FORWARD;
    EXPECT_EQ(CK_RELAY_BURST_PKTS - 1, passed) << "the bind took one";
    EXPECT_EQ(CK_RELAY_FORWARD, CKRelayJudge(&a, small.data(), 43, b1, 0, &to)) << "B's own";
    passed = 0;
    for (int i = 0; i < 300; i++)
        passed += CKRelayJudge(&a, small.data(), 43, a1, 1000, &to) == CK_RELAY_FORWARD;
    EXPECT_EQ(CK_RELAY_RATE_PKTS, passed) << "one second later";
    EXPECT_GT(a.overRate, 0u);

    /* Bytes: large datagrams run out of bytes before datagrams. */
    CKRelayAlloc big = allocBetween(a1.ip, b1.ip, 0);
    ASSERT_EQ(CK_RELAY_BOUND, CKRelayJudge(&big, bindA.data(), 78, a1, 0, &to));
    ASSERT_EQ(CK_RELAY_BOUND, CKRelayJudge(&big, bindB.data(), 78, b1, 0, &to));
    std::vector<uint8_t> large(5000, 0);
    passed = 0;
    for (int i = 0; i < 20; i++)
        passed += CKRelayJudge(&big, large.data(), 5000, a1, 0, &to) == CK_RELAY_FORWARD;
    EXPECT_EQ((CK_RELAY_BURST_BYTES - 78) / 5000, passed);
}

/* ---- allocations through the receive path's request ---------------------- */

namespace {

/* A locator on 127.0.0.1 with registered users at test peers. */
class RelayRequestTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        gRelayEnabled = 1;
        CKRelayStop(); /* a fresh table and limits */
    }
    void TearDown() override {
        CKRelayStop();
        gRelayEnabled = 1;
        CallFixture::TearDown();
    }
    /* name registered from peer with caps, as its CTRL_ANNOUNCE would. */
    static void registerAs(const char *name, const CkTestPeer &peer, uint16_t caps) {
        CKLocatorAddFrom(&gLocatorCtx, name, peer.addr, 77);
        CKLocatorSetCaps(&gLocatorCtx, name, peer.addr, 77, caps);
    }
    /* peer's CTRL_RELAY_REQUEST for callee with its token, sent to localIp. */
    static void ask(const CkTestPeer &peer, const char *callee, uint32_t localIp = 0x7F000005u,
                    const uint8_t *token = kTokenA) {
        UDPPacket p;
        auto d = controlRecord(CTRL_RELAY_REQUEST, callee, {0, 0}, token);
        memcpy(p.buf, d.data(), d.size());
        p.len = (uint32_t)d.size();
        p.from = peer.addr;
        p.local = UDPSockaddr{localIp, outsock->localPort()};
        CKRelayRequest(p, callee);
    }
    static UDPSockaddr recordAddr(const CkDatagram &d) {
        return CKControlAddr(d.bytes.data() + CK_HEADER_LEN);
    }
    static std::vector<uint8_t> recordToken(const CkDatagram &d) {
        const uint8_t *t = d.bytes.data() + CK_HEADER_LEN + CK_CTRL_TOKEN;
        return std::vector<uint8_t>(t, t + CK_CTRL_TOKEN_LEN);
    }
    static void sendFrom(CkTestPeer &peer, const UDPSockaddr &to, const std::vector<uint8_t> &d) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(to.ip);
        sa.sin_port = htons(to.port);
        sendto(peer.fd, d.data(), d.size(), 0, (sockaddr *)&sa, sizeof sa);
    }
};

} // namespace

TEST_F(RelayRequestTest, ACallThroughTheRelayAndNobodyElse) {
    CkTestPeer ann("127.0.1.2", 0), bob("127.0.2.3", 0), eve("127.0.3.4", 0);
    registerAs("ann", ann, CK_CAP_RELAY);
    registerAs("bob", bob, CK_CAP_RELAY);
    ask(ann, "bob");

    CkDatagram offer, notice;
    ASSERT_TRUE(ann.recv(offer, 1000));
    ASSERT_TRUE(bob.recv(notice, 1000));
    EXPECT_EQ(CTRL_RELAY_OFFER, offer.type());
    EXPECT_EQ(CTRL_RELAY_NOTIFY, notice.type());
    EXPECT_EQ("bob", offer.name());
    EXPECT_EQ("ann", notice.name());
    EXPECT_EQ(78u, offer.bytes.size()) << "no more than the 78-byte request";
    const UDPSockaddr relay = recordAddr(offer);
    EXPECT_EQ(text(relay), text(recordAddr(notice)));
    EXPECT_EQ(0x7F000005u, relay.ip) << "on the address the request came to";
    EXPECT_EQ(std::vector<uint8_t>(kTokenA, kTokenA + 16), recordToken(offer))
        << "the offer echoes the asker's token";
    EXPECT_NE(recordToken(offer), recordToken(notice));
    EXPECT_TRUE(logHas("Relaying a call from ann to bob at " + text(relay)));

    /* Asked again (the notice lost, or a new attempt with a token of its
     * own): the same relay and notice, under the new token. */
    ask(ann, "bob", 0x7F000005u, kTokenB);
    CkDatagram again, noticeAgain;
    ASSERT_TRUE(ann.recv(again, 1000));
    ASSERT_TRUE(bob.recv(noticeAgain, 1000));
    EXPECT_EQ(text(relay), text(recordAddr(again)));
    EXPECT_EQ(std::vector<uint8_t>(kTokenB, kTokenB + 16), recordToken(again));
    EXPECT_EQ(recordToken(notice), recordToken(noticeAgain));
    offer = again;

    sendFrom(ann, relay, bindOf(recordToken(offer).data()));
    sendFrom(bob, relay, bindOf(recordToken(notice).data()));
    auto v = voiceOf(5);
    CkDatagram got;
    /* Binds are consumed; voice passes both ways, from the relay address. */
    for (int i = 0; i < 3; i++) {
        sendFrom(ann, relay, v);
        ASSERT_TRUE(bob.recv(got, 1000)) << i;
        EXPECT_EQ(v, got.bytes);
        EXPECT_EQ(text(relay), text(got.from));
        sendFrom(bob, relay, v);
        ASSERT_TRUE(ann.recv(got, 1000)) << i;
        EXPECT_EQ(text(relay), text(got.from));
    }
    /* A stranger reaches nobody and hears nothing; it is counted. */
    for (int i = 0; i < 5; i++)
        sendFrom(eve, relay, v);
    sendFrom(eve, relay, bindOf(recordToken(notice).data()));
    EXPECT_TRUE(ann.drain(200).empty());
    EXPECT_TRUE(bob.drain(50).empty());
    EXPECT_TRUE(eve.drain(50).empty());
    CKRelayStats st;
    CKRelayStatsGet(&st);
    EXPECT_EQ(1u, st.active);
    EXPECT_EQ(1u, st.granted);
    EXPECT_EQ(6u, st.relayed);
    EXPECT_EQ(6u, st.strangers);

    /* 30 s without the call's traffic (the stranger's does not count): gone.
     * The relay's own thread closes it, on the relay's clock moved on. */
    auto activeAfter = [&](int32_t ms) {
        CKRelayClockAdvance(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CKRelayStats now;
        CKRelayStatsGet(&now);
        return now.active;
    };
    EXPECT_EQ(1u, activeAfter(CK_RELAY_IDLE_MS - 1000));
    EXPECT_TRUE(waitFor([&] { return activeAfter(2000) == 0; }, 3000));
    CKRelayStatsGet(&st);
    EXPECT_EQ(1u, st.expired);
    EXPECT_TRUE(logHas("Relay at " + text(relay) +
                       " closed: 6 datagrams relayed in 0 s, 6 from other addresses dropped, 0 "
                       "over the rate dropped"));
    sendFrom(ann, relay, v);
    EXPECT_TRUE(bob.drain(200).empty());
}

TEST_F(RelayRequestTest, RefusedRequestsSendNothing) {
    CkTestPeer ann("127.0.1.2", 0), annElsewhere("127.0.1.2", 0), bob("127.0.2.3", 0),
        old("127.0.4.5", 0);
    struct Case {
        const char *what;
        CkTestPeer *asker;
        const char *callee;
        int enabled;
        uint32_t localIp;
    } cases[] = {
        {"the asker is not registered from where it asks", &annElsewhere, "bob", 1, 0x7F000005u},
        {"the callee is not registered", &ann, "carol", 1, 0x7F000005u},
        {"the callee cannot be called through a relay", &ann, "old", 1, 0x7F000005u},
        {"a callee asking for itself", &bob, "bob", 1, 0x7F000005u},
        {"relaying refused (relay=0)", &ann, "bob", 0, 0x7F000005u},
        {"the local address unknown", &ann, "bob", 1, 0},
        {"no token", &ann, "bob", 1, 0x7F000005u},
    };
    registerAs("ann", ann, CK_CAP_RELAY);
    registerAs("bob", bob, CK_CAP_RELAY);
    registerAs("old", old, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gRelayEnabled = c.enabled;
        static const uint8_t none[16] = {};
        ask(*c.asker, c.callee, c.localIp, strcmp(c.what, "no token") == 0 ? none : kTokenA);
        for (CkTestPeer *p : {&ann, &annElsewhere, &bob, &old})
            EXPECT_TRUE(p->drain(100).empty());
        CKRelayStats st;
        CKRelayStatsGet(&st);
        EXPECT_EQ(0u, st.granted);
    }
}

/* A /24 network is granted 8 allocations at once (then 2 a second); another
 * network is not held back by it. */
TEST_F(RelayRequestTest, AllocationsPerNetworkAreLimited) {
    std::vector<std::unique_ptr<CkTestPeer>> askers, callees;
    CkTestPeer other("127.0.7.2", 0);
    registerAs("other", other, CK_CAP_RELAY);
    for (int i = 0; i < 12; i++) {
        char ip[32], name[16];
        snprintf(ip, sizeof ip, "127.0.9.%d", 10 + i);
        snprintf(name, sizeof name, "u%d", i);
        askers.emplace_back(new CkTestPeer(ip, 0));
        registerAs(name, *askers.back(), CK_CAP_RELAY);
        snprintf(ip, sizeof ip, "127.0.%d.3", 20 + i); /* each callee a host of its own */
        snprintf(name, sizeof name, "c%d", i);
        callees.emplace_back(new CkTestPeer(ip, 0));
        registerAs(name, *callees.back(), CK_CAP_RELAY);
    }
    for (int i = 0; i < 12; i++) {
        char name[16];
        snprintf(name, sizeof name, "c%d", i);
        ask(*askers[i], name);
    }
    int offers = 0;
    for (auto &p : askers)
        offers += (int)p->drain(20).size();
    EXPECT_EQ(8, offers);
    ask(other, "c0");
    EXPECT_EQ(1u, other.drain(200).size());
    CKRelayStats st;
    CKRelayStatsGet(&st);
    EXPECT_EQ(9u, st.granted);
    EXPECT_EQ(4u, st.refused);
}

/* Relay notices to one address: 5 at once, then 2 a second, whoever asks. */
TEST_F(RelayRequestTest, NoticesToOneCalleeAreLimited) {
    std::vector<std::unique_ptr<CkTestPeer>> askers;
    CkTestPeer bob("127.0.2.3", 0);
    registerAs("bob", bob, CK_CAP_RELAY);
    for (int i = 0; i < 8; i++) {
        char ip[32], name[16];
        snprintf(ip, sizeof ip, "127.0.%d.9", 40 + i); /* each asker a network of its own */
        snprintf(name, sizeof name, "u%d", i);
        askers.emplace_back(new CkTestPeer(ip, 0));
        registerAs(name, *askers.back(), CK_CAP_RELAY);
        ask(*askers.back(), "bob");
    }
    EXPECT_EQ(5u, bob.drain(200).size());
    CKRelayStats st;
    CKRelayStatsGet(&st);
    EXPECT_EQ(5u, st.granted);
    EXPECT_EQ(3u, st.refused);
}

/* ---- the caller and the callee ------------------------------------------- */

namespace {

class ReachTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        snprintf(gFriendlyName, sizeof gFriendlyName, "Ann");
    }
    void setLocator(const CkTestPeer &loc) {
        snprintf(gLocatorAddr, sizeof gLocatorAddr, "%s", loc.text().c_str());
        gLocatorSockaddr = loc.addr;
    }
    static std::vector<int> types(const std::vector<CkDatagram> &v) {
        std::vector<int> t;
        for (auto &d : v)
            t.push_back(d.type());
        return t;
    }
    static std::vector<uint8_t> record(int type, const char *name, UDPSockaddr relay,
                                       const uint8_t *token = kTokenA) {
        auto d = controlRecord(type, name, {0, 0}, token);
        d[46] = (uint8_t)(relay.ip >> 24), d[47] = (uint8_t)(relay.ip >> 16);
        d[48] = (uint8_t)(relay.ip >> 8), d[49] = (uint8_t)relay.ip;
        d[50] = (uint8_t)(relay.port >> 8), d[51] = (uint8_t)relay.port;
        return std::vector<uint8_t>(d.begin() + CK_HEADER_LEN, d.end());
    }
};

} // namespace

/* Nothing heard from the callee 2.5 s after the call: the locator is asked
 * for a relay, once more 1.2 s later, and after 3 s more without an offer
 * the log says why the call cannot be made. Heard in time, or called by
 * address, nobody is asked. */
TEST_F(ReachTest, ASilentCalleeMakesTheCallerAskThenSayWhy) {
    CkTestPeer locator("127.0.0.3", 0), bob("127.0.0.4", 0);
    setLocator(locator);
    struct Case {
        const char *what;
        bool mayAsk, heard;
        std::vector<int> atLocator;
        const char *log; /* null: nothing */
    } cases[] = {
        {"by name, never heard",
         true,
         false,
         {CTRL_RELAY_REQUEST, CTRL_RELAY_REQUEST},
         "No answer from Bob: both sides may be behind NATs that need a relay, and the locator "
         "offers none"},
        {"by name, heard", true, true, {}, nullptr},
        {"by address, never heard", false, false, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AddNewConfMember(bob.addr);
        const uint32_t t0 = getTimeMs();
        CKReachCallPlaced(bob.addr, "Bob", c.mayAsk);
        if (c.heard) CKReachHeard(bob.addr);
        CKReachPass(t0 + 2400);
        EXPECT_TRUE(locator.drain(50).empty()) << "asked before 2.5 s";
        std::vector<CkDatagram> got;
        for (uint32_t at = 2600; at <= 6000; at += 100) {
            CKReachPass(t0 + at);
            for (auto &d : locator.drain(5))
                got.push_back(d);
        }
        EXPECT_EQ(c.atLocator, types(got));
        for (auto &d : got)
            EXPECT_EQ("bob", d.name()) << "the name as the locator knows it";
        if (c.log) {
            EXPECT_TRUE(logHas(c.log));
        }
        /* An address call says so too, later: there is no relay to ask for. */
        CKReachPass(t0 + CK_REACH_DIRECT_MS + 200);
        EXPECT_EQ(
            !c.heard && !c.mayAsk,
            logHas("No answer from Bob: it may be off, or behind a NAT that lets no call in"));
        EXPECT_TRUE(bob.drain(20).empty()) << "the pass sends the callee nothing";
        ClearRemoteHosts(outsock);
        CKReachReset();
        bob.drain(50);
    }
}

/* The locator's offer moves the call to the relay: the member's address
 * becomes the relay's, which is bound with the offered token and tried
 * until something comes back through it; the log and the line say so. An
 * offer for a call nobody asked about changes nothing. */
TEST_F(ReachTest, AnOfferMovesTheCallToTheRelay) {
    CkTestPeer locator("127.0.0.3", 0), bob("127.0.0.4", 0), relay("127.0.0.8", 0);
    setLocator(locator);
    AddNewConfMember(bob.addr);
    const uint32_t t0 = getTimeMs();
    CKReachCallPlaced(bob.addr, "Bob", true);

    /* Not asked for yet, for somebody else, or without the request's
     * token: ignored. */
    CKReachRelayMessage(CTRL_RELAY_OFFER, "bob", record(CTRL_RELAY_OFFER, "bob", relay.addr).data(),
                        t0 + 100);
    CKReachPass(t0 + 2600);
    auto asked = locator.drain(50);
    ASSERT_EQ(std::vector<int>{CTRL_RELAY_REQUEST}, types(asked));
    const uint8_t *nonce = &asked[0].bytes[CK_HEADER_LEN + CK_CTRL_TOKEN];
    std::set<int> nonzero(nonce, nonce + 16);
    EXPECT_GT(nonzero.size(), 1u) << "a drawn token";
    CKReachRelayMessage(CTRL_RELAY_OFFER, "carol",
                        record(CTRL_RELAY_OFFER, "carol", relay.addr, nonce).data(), t0 + 2700);
    CKReachRelayMessage(CTRL_RELAY_OFFER, "bob", record(CTRL_RELAY_OFFER, "bob", relay.addr).data(),
                        t0 + 2700);
    EXPECT_NE(nullptr, FindConfMemberByAddr(bob.addr));
    EXPECT_TRUE(relay.drain(50).empty());

    CKReachRelayMessage(CTRL_RELAY_OFFER, "bob",
                        record(CTRL_RELAY_OFFER, "bob", relay.addr, nonce).data(), t0 + 2800);
    EXPECT_EQ(nullptr, FindConfMemberByAddr(bob.addr));
    EXPECT_NE(nullptr, FindConfMemberByAddr(relay.addr));
    EXPECT_EQ(2, CountConfMembers());
    EXPECT_TRUE(logHas("Calling Bob through the relay at " + relay.text()));
    EXPECT_TRUE(CKReachIsRelay(relay.addr));
    auto got = relay.drain(50);
    ASSERT_EQ((std::vector<int>{CTRL_RELAY_BIND, CTRL_ANNOUNCE, CTRL_PING}), types(got));
    EXPECT_EQ(0, memcmp(&got[0].bytes[CK_HEADER_LEN + CK_CTRL_TOKEN], nonce, 16));
    EXPECT_EQ("Ann", got[1].name());
    EXPECT_TRUE(bob.drain(20).empty());

    /* Tried every 0.5 s until the relay passes something back. */
    CKReachPass(t0 + 3300);
    EXPECT_EQ((std::vector<int>{CTRL_RELAY_BIND, CTRL_ANNOUNCE, CTRL_PING}),
              types(relay.drain(50)));
    CKReachHeard(relay.addr);
    CKReachPass(t0 + 3800);
    CKReachPass(t0 + 4300);
    EXPECT_TRUE(relay.drain(50).empty());
    EXPECT_TRUE(locator.drain(50).empty()) << "heard: not asked again";
    /* While the call is up the bind is renewed every 10 s. */
    CKReachPass(t0 + 3300 + CK_REACH_REBIND_MS + 100);
    EXPECT_EQ(std::vector<int>{CTRL_RELAY_BIND}, types(relay.drain(50)));
    EXPECT_FALSE(logHas("No answer from Bob through the relay at " + relay.text()));

    char line[160];
    CKLineStatsFormat(line, sizeof line);
    EXPECT_NE(nullptr, strstr(line, "Line: relayed, rtt ")) << line;
}

/* Nothing through the relay within 6 s: the log says so. */
TEST_F(ReachTest, ASilentRelayIsReported) {
    CkTestPeer locator("127.0.0.3", 0), bob("127.0.0.4", 0), relay("127.0.0.8", 0);
    setLocator(locator);
    AddNewConfMember(bob.addr);
    const uint32_t t0 = getTimeMs();
    CKReachCallPlaced(bob.addr, "Bob", true);
    CKReachPass(t0 + 2600);
    auto asked = locator.drain(50);
    ASSERT_EQ(1u, asked.size());
    CKReachRelayMessage(
        CTRL_RELAY_OFFER, "bob",
        record(CTRL_RELAY_OFFER, "bob", relay.addr, &asked[0].bytes[CK_HEADER_LEN + CK_CTRL_TOKEN])
            .data(),
        t0 + 2700);
    for (uint32_t at = 2800; at <= 2700 + CK_REACH_RELAYED_MS + 200; at += 100)
        CKReachPass(t0 + at);
    EXPECT_TRUE(logHas("No answer from Bob through the relay at " + relay.text()));
    const size_t tries = relay.drain(100).size();
    EXPECT_GE(tries, 3u * 10) << "bind, announce and ping every 0.5 s";
    EXPECT_LE(tries, 3u * 14);
    /* Asked again twice meanwhile, with the same token: the callee's notice
     * comes again, and the callee binds again. */
    auto again = locator.drain(50);
    ASSERT_EQ((std::vector<int>{CTRL_RELAY_REQUEST, CTRL_RELAY_REQUEST}), types(again));
    for (auto &d : again)
        EXPECT_EQ(0, memcmp(&d.bytes[CK_HEADER_LEN + CK_CTRL_TOKEN],
                            &asked[0].bytes[CK_HEADER_LEN + CK_CTRL_TOKEN], 16));
}

/* The callee's side: a notice binds this program to the relay, once (a
 * forged notice must not make it send more than it got; the caller asks
 * again instead); the caller's name is known at the relay's address, so
 * the dialog shows it. Notices come a few at a time at most. */
TEST_F(ReachTest, ANoticeBindsTheCallee) {
    CkTestPeer relay("127.0.0.8", 0);
    const uint32_t t0 = getTimeMs();
    CKReachRelayMessage(CTRL_RELAY_NOTIFY, "Carol",
                        record(CTRL_RELAY_NOTIFY, "Carol", relay.addr).data(), t0);
    auto got = relay.drain(50);
    ASSERT_EQ(std::vector<int>{CTRL_RELAY_BIND}, types(got));
    EXPECT_EQ(0, memcmp(&got[0].bytes[CK_HEADER_LEN + CK_CTRL_TOKEN], kTokenA, 16));
    EXPECT_TRUE(logHas("Call from carol through the relay at " + relay.text()));
    char name[256] = "";
    UDPSockaddr at = relay.addr;
    ASSERT_EQ(0, CKLocatorFind(&gLocatorCtx, 1, &at, name, false, nullptr));
    EXPECT_STREQ("carol", name);
    for (uint32_t at = 100; at <= 6000; at += 100)
        CKReachPass(t0 + at);
    EXPECT_TRUE(relay.drain(50).empty()) << "bound again without a notice";
    CKReachRelayMessage(CTRL_RELAY_NOTIFY, "Carol",
                        record(CTRL_RELAY_NOTIFY, "Carol", relay.addr).data(), t0 + 6000);
    EXPECT_EQ(std::vector<int>{CTRL_RELAY_BIND}, types(relay.drain(50))) << "the notice again";

    /* A burst of notices naming other relays: a few are acted on. */
    std::vector<std::unique_ptr<CkTestPeer>> others;
    int bound = 0;
    for (int i = 0; i < 10; i++) {
        char ip[32];
        snprintf(ip, sizeof ip, "127.0.5.%d", i + 1);
        others.emplace_back(new CkTestPeer(ip, 0));
        CKReachRelayMessage(CTRL_RELAY_NOTIFY, "x",
                            record(CTRL_RELAY_NOTIFY, "x", others.back()->addr).data(), t0 + 6100);
    }
    for (auto &p : others)
        bound += (int)p->drain(20).size();
    EXPECT_GE(bound, 1);
    EXPECT_LE(bound, 4);
}

/* The callee of a call being placed may ping before it is enrolled (it
 * answers the locator's notice at once): that ping is no incoming call.
 * Once the attempt has passed, the same ping rings. */
TEST_F(ReachTest, TheExpectedCalleesPingDoesNotRing) {
    CkTestPeer bob("127.0.0.4", 0);
    CKReachCallExpected(bob.addr);
    UDPPacket p;
    auto ping = controlRecord(CTRL_PING, nullptr, {0, 0}, nullptr, 10);
    memcpy(p.buf, ping.data(), ping.size());
    p.len = 10;
    p.from = bob.addr;
    CKRecvDatagram(p);
    EXPECT_EQ(0, ckgui.dialogShown);
    EXPECT_TRUE(bob.drain(50).empty()) << "no CTRL_RINGING";
    CKReachPass(getTimeMs() + 3100);
    CKRecvDatagram(p);
    EXPECT_NE(0, ckgui.dialogShown);
    CkDatagram d;
    ASSERT_TRUE(bob.recv(d, 200));
    EXPECT_EQ(CTRL_RINGING, d.type());
    ckgui.hideDialog();
    initScheduledCallbacks();
}
