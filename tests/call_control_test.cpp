/* call_control_test.cpp -- the locator role against hostile senders: control
 * datagrams made by hand (short, nameless, from a stranger's address, with
 * another client identifier, in floods) handed to HandleControlPacket, and
 * what test peers on 127.0.x.y receive in answer. Well-behaved peers must
 * see no difference. */
#include <set>
#include <tuple>

#include "call_fixture.h"
#include "directory/shared_dir.h"
#include "net/packet.h"
#include "sys/clock.h"

namespace {

/* A control datagram as a peer sends it: the 10-byte header, and with
 * `record` the 68-byte record with name and address. */
UDPPacket Ctrl(int type, UDPSockaddr from, uint16_t cid, const char *name, bool record = true,
               UDPSockaddr addr = {0, 0}) {
    UDPPacket p;
    memset(p.buf, 0, 78);
    p.buf[0] = 4;
    p.buf[1] = (uint8_t)(cid >> 8);
    p.buf[2] = (uint8_t)cid;
    p.buf[3] = p.buf[4] = 0xFF;
    p.buf[5] = (uint8_t)(type >> 8);
    p.buf[6] = (uint8_t)type;
    p.len = 10;
    if (record) {
        strncpy((char *)p.buf + 10, name, 32);
        uint8_t *a = p.buf + 10 + 36;
        a[0] = (uint8_t)(addr.ip >> 24);
        a[1] = (uint8_t)(addr.ip >> 16);
        a[2] = (uint8_t)(addr.ip >> 8);
        a[3] = (uint8_t)addr.ip;
        a[4] = (uint8_t)(addr.port >> 8);
        a[5] = (uint8_t)addr.port;
        p.len = 78;
    }
    p.from = from;
    return p;
}

/* Datagrams of type t among v. */
int Count(const std::vector<CkDatagram> &v, int t) {
    int n = 0;
    for (const CkDatagram &d : v)
        n += d.type() == t;
    return n;
}

class LocatorRole : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        CKControlLimitsInit();
        CKLanQueryForget();
    }
    void Handle(const UDPPacket &p) { HandleControlPacket(p, nullptr); }
    /* Call and learnt address of name, or zero endpoints. */
    std::pair<UDPSockaddr, UDPSockaddr> Entry(const char *name) {
        UDPSockaddr call{0, 0}, real{0, 0};
        char key[256];
        snprintf(key, sizeof key, "%s", name);
        CKLocatorFind(&gLocatorCtx, 0, &call, key, false, &real);
        return {call, real};
    }
    std::string NameAt(UDPSockaddr a) {
        char name[256] = "";
        if (CKLocatorFind(&gLocatorCtx, 1, &a, name, false, nullptr) != 0) return "";
        return name;
    }
    /* Everything the directory says about the names and addresses here. */
    std::string Snapshot(const std::vector<std::string> &names,
                         const std::vector<UDPSockaddr> &at) {
        std::string s;
        char t[64];
        for (const std::string &n : names) {
            auto e = Entry(n.c_str());
            snprintf(t, sizeof t, "[%s %08x:%u %08x:%u]", n.c_str(), e.first.ip, e.first.port,
                     e.second.ip, e.second.port);
            s += t;
        }
        for (UDPSockaddr a : at)
            s += "<" + NameAt(a) + ">";
        return s + " n=" + std::to_string(CKLocatorCheck(&gLocatorCtx));
    }
};

/* Registration, look-up, connect request, departure and address
 * announcement act only on the full record with a name: a 10-byte datagram
 * or a nameless record gets no answer and changes nothing. */
TEST_F(LocatorRole, RequestsWithoutANamedRecordAreIgnored) {
    enum Sender { P, Q };
    struct Case {
        int type;
        bool record; /* false: the 10-byte header alone; true: a record with the empty name */
        Sender from;
        bool
            emptyNameKnown; /* the directory holds the empty name at p (an older locator's doing) */
    };
    const Case cases[] = {
        {CTRL_ANNOUNCE, false, Q, false},       {CTRL_ANNOUNCE, true, Q, false},
        {CTRL_LOOKUP, false, Q, true},          {CTRL_LOOKUP, true, Q, true},
        {CTRL_CONNECT_REQUEST, false, Q, true}, {CTRL_CONNECT_REQUEST, true, Q, true},
        {CTRL_DEPART, false, P, true},          {CTRL_DEPART, true, P, true},
        {CTRL_ANNOUNCE_ADDR, false, P, true},   {CTRL_ANNOUNCE_ADDR, true, P, true},
    };
    CkTestPeer p("127.0.0.2", 0), q("127.0.0.3", 0), r("127.0.0.4", 0);
    const uint16_t pCid = 0x0AAA, qCid = 0x0BBB;
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.record ? " nameless" : " short"));
        CKLocatorDestroy(&gLocatorCtx);
        CKControlLimitsInit();
        ASSERT_EQ(CKLocatorAddFrom(&gLocatorCtx, "bob", r.addr, 0x0CCC), 0);
        if (c.emptyNameKnown) {
            ASSERT_EQ(CKLocatorAddFrom(&gLocatorCtx, "", p.addr, pCid), 0);
        }
        const std::vector<std::string> names = {"", "bob"};
        const std::vector<UDPSockaddr> at = {p.addr, q.addr, r.addr};
        std::string before = Snapshot(names, at);
        const CkTestPeer &from = c.from == P ? p : q;
        Handle(Ctrl(c.type, from.addr, c.from == P ? pCid : qCid, "", c.record,
                    UDPSockaddr{0x7F000009u, 9}));
        EXPECT_EQ(Snapshot(names, at), before);
        const int waitMs = c.type == CTRL_LOOKUP || c.type == CTRL_CONNECT_REQUEST ? 150 : 0;
        for (CkTestPeer *peer : {&p, &q, &r}) {
            EXPECT_TRUE(peer->drain(waitMs).empty());
        }
    }
}

/* Answers to one /24 network and notices to one address are rate-limited;
 * other networks are answered all the same. */
TEST_F(LocatorRole, AnswersAreRateLimitedPerNetworkAndNoticesPerTarget) {
    CkTestPeer bob("127.0.0.4", 0);
    ASSERT_EQ(CKLocatorAddFrom(&gLocatorCtx, "bob", bob.addr, 0x0CCC), 0);
    strcpy(gFriendlyName, "Carol");

    struct Case {
        const char *what;
        int type, answer;
        const char *name;
        int burst;     /* answered at once */
        double perSec; /* and then this many a second */
    };
    const Case cases[] = {
        {"look-ups", CTRL_LOOKUP, CTRL_LOOKUP_REPLY, "bob", 40, 20},
        {"connect requests", CTRL_CONNECT_REQUEST, CTRL_LOOKUP_REPLY, "bob", 20, 10},
        {"local-network queries", CTRL_LAN_QUERY, CTRL_LAN_ANSWER, "carol", 20, 10},
    };
    int net = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char ip[32];
        snprintf(ip, sizeof ip, "127.0.%d.1", net++);
        CkTestPeer flooder(ip, 0);
        snprintf(ip, sizeof ip, "127.0.%d.1", net++);
        CkTestPeer other(ip, 0);
        int64_t t0 = CkTestPeer::nowMs();
        for (int i = 0; i < 200; i++)
            Handle(Ctrl(c.type, flooder.addr, 0x1234, c.name));
        double took = (CkTestPeer::nowMs() - t0) / 1000.0;
        int answered = Count(flooder.drain(300), c.answer);
        EXPECT_GE(answered, c.burst);
        EXPECT_LE(answered, c.burst + (int)(c.perSec * took) + 1);
        Handle(Ctrl(c.type, other.addr, 0x1234, c.name));
        EXPECT_EQ(Count(other.drain(300), c.answer), 1) << "another network is answered";
    }
    bob.drain(300);

    // Connect requests for bob from many networks: bob is sent a few notices,
    // not one per request.
    CKControlLimitsInit();
    for (int i = 0; i < 100; i++)
        Handle(Ctrl(CTRL_CONNECT_REQUEST, UDPSockaddr{0x7F640001u + ((uint32_t)i << 8), 4000},
                    0x1234, "bob"));
    int notices = Count(bob.drain(300), CTRL_CONNECT_NOTIFY);
    EXPECT_GE(notices, 5);
    EXPECT_LE(notices, 7);
}

/* A broadcast answer teaches a name only when that name was asked for in
 * the last 3 s. */
TEST_F(LocatorRole, BroadcastAnswerCountsOnlyForANameJustAskedFor) {
    CkTestPeer erin("127.0.0.5", 0), frank("127.0.0.6", 0);
    Handle(Ctrl(CTRL_LAN_ANSWER, erin.addr, 0x0E0E, "Erin"));
    EXPECT_EQ(NameAt(erin.addr), "") << "nobody asked";

    CKLanQueryAsked("ERIN");
    CKLanQueryAsked("Frank");
    Handle(Ctrl(CTRL_LAN_ANSWER, erin.addr, 0x0E0E, "Erin"));
    Handle(Ctrl(CTRL_LAN_ANSWER, frank.addr, 0x0F0F, "Mallory"));
    EXPECT_EQ(Entry("erin").second, erin.addr);
    EXPECT_EQ(NameAt(frank.addr), "") << "a name not asked for";
    usleep(3200 * 1000);
    Handle(Ctrl(CTRL_LAN_ANSWER, frank.addr, 0x0F0F, "Frank"));
    EXPECT_EQ(NameAt(frank.addr), "") << "asked too long ago";
}

/* Departures and address announcements change an entry only with the
 * client identifier of the registration that made it, and never a
 * configured alias; the well-behaved sequence still works end to end. */
TEST_F(LocatorRole, OnlyTheRegistrantChangesItsEntry) {
    CkTestPeer dora("127.0.0.7", 0), asker("127.0.0.8", 0), alias("127.0.0.9", 0);
    const uint16_t doraCid = 0x0D0D;
    const UDPSockaddr callBack{0x7F000063u, 4321};
    ASSERT_EQ(CKLocatorAdd(&gLocatorCtx, "gina", alias.addr, 1), 0);

    // Registration every 3 s, with a call-back address.
    for (int i = 0; i < 2; i++) {
        Handle(Ctrl(CTRL_ANNOUNCE, dora.addr, doraCid, "Dora"));
        Handle(Ctrl(CTRL_ANNOUNCE_ADDR, dora.addr, doraCid, "Dora", true, callBack));
    }
    EXPECT_EQ(Entry("dora").first, callBack);

    struct Case {
        const char *what;
        int type;
        const char *name;
        UDPSockaddr from;
        uint16_t cid;
    };
    const UDPSockaddr elsewhere{0x7F000062u, 1};
    const Case refused[] = {
        {"depart, another identifier", CTRL_DEPART, "dora", dora.addr, 0x6666},
        {"re-point, another identifier", CTRL_ANNOUNCE_ADDR, "dora", dora.addr, 0x6666},
        {"depart, another address", CTRL_DEPART, "dora", asker.addr, doraCid},
        {"re-point, another address", CTRL_ANNOUNCE_ADDR, "dora", asker.addr, doraCid},
        {"re-point a configured alias", CTRL_ANNOUNCE_ADDR, "gina", alias.addr, 0x1111},
        {"depart a configured alias", CTRL_DEPART, "gina", alias.addr, 0x1111},
    };
    for (const Case &c : refused) {
        auto dora0 = Entry("dora"), gina0 = Entry("gina");
        Handle(Ctrl(c.type, c.from, c.cid, c.name, true, elsewhere));
        EXPECT_EQ(Entry("dora"), dora0) << c.what;
        EXPECT_EQ(Entry("gina"), gina0) << c.what;
    }

    Handle(Ctrl(CTRL_LOOKUP, asker.addr, 0x1234, "dora"));
    CkDatagram d;
    ASSERT_TRUE(asker.recv(d, 500));
    EXPECT_EQ(d.type(), CTRL_LOOKUP_REPLY);
    EXPECT_EQ(d.name(), "dora");
    Handle(Ctrl(CTRL_CONNECT_REQUEST, asker.addr, 0x1234, "dora"));
    ASSERT_TRUE(dora.recv(d, 500));
    EXPECT_EQ(d.type(), CTRL_CONNECT_NOTIFY);
    ASSERT_TRUE(asker.recv(d, 500));
    EXPECT_EQ(d.type(), CTRL_LOOKUP_REPLY);

    Handle(Ctrl(CTRL_DEPART, dora.addr, doraCid, "Dora"));
    EXPECT_EQ(NameAt(dora.addr), "") << "its own departure removes it";
}

/* Every departure goes on to the shared directory, where another locator
 * may hold the name; one this locator did not act on costs a Redis command
 * and is rate-limited per /24 network, so that a flood of them cannot crowd
 * registrations out of the shared directory's queue, and per name. (No Redis listens
 * here: what counts is what is queued for it.) */
TEST_F(LocatorRole, DeparturesOfUnknownNamesReachTheSharedDirectoryAtARate) {
    ASSERT_EQ(CKSharedDirStart("redis://127.0.0.1:1", nullptr, nullptr), 0);
    CkTestPeer hank("127.0.50.2", 0);
    const UDPSockaddr flooder{0x7F003201u, 4000}; /* 127.0.50.1, hank's /24 */
    int64_t t0 = CkTestPeer::nowMs();
    uint64_t q0 = CKSharedDirGetStats().queued;
    for (int i = 0; i < 200; i++) {
        char name[32];
        snprintf(name, sizeof name, "ghost%d", i);
        Handle(Ctrl(CTRL_DEPART, flooder, 0x1234, name));
    }
    double took = (CkTestPeer::nowMs() - t0) / 1000.0;
    uint64_t forwarded = CKSharedDirGetStats().queued - q0;
    EXPECT_GE(forwarded, 20u);
    EXPECT_LE(forwarded, 20u + (uint64_t)(10 * took) + 1);

    // A departure that removed an entry here is passed on all the same.
    ASSERT_EQ(CKLocatorAddFrom(&gLocatorCtx, "hank", hank.addr, 0x0A0A), 0);
    q0 = CKSharedDirGetStats().queued;
    Handle(Ctrl(CTRL_DEPART, hank.addr, 0x0A0A, "Hank"));
    EXPECT_EQ(NameAt(hank.addr), "");
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, 1u);

    // One refused here, for the registration held from the same address,
    // goes no further: that registration is what the shared copy holds.
    CkTestPeer ivy("127.0.51.2", 0);
    ASSERT_EQ(CKLocatorAddFrom(&gLocatorCtx, "ivy", ivy.addr, 0x0B0B), 0);
    q0 = CKSharedDirGetStats().queued;
    Handle(Ctrl(CTRL_DEPART, ivy.addr, 0x0C0C, "ivy"));
    EXPECT_EQ(NameAt(ivy.addr), "ivy");
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, 0u);

    // Departures for one name not held here: each may be an identifier
    // tried at the shared copy, so a name passes on four at once and then
    // one a minute, as a held entry answers wrong identifiers, from however
    // many networks they come.
    ckClockSet(1000000);
    q0 = CKSharedDirGetStats().queued;
    for (int i = 0; i < 10; i++)
        Handle(Ctrl(CTRL_DEPART, UDPSockaddr{0x7F003701u + ((uint32_t)i << 8), 4000},
                    (uint16_t)(100 + i), "kate"));
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, (uint64_t)CK_LOCATOR_GUESS_BURST);
    ckClockAdvance(CK_LOCATOR_GUESS_EVERY_SEC);
    q0 = CKSharedDirGetStats().queued;
    Handle(Ctrl(CTRL_DEPART, UDPSockaddr{0x7F004001u, 4000}, 200, "kate"));
    Handle(Ctrl(CTRL_DEPART, UDPSockaddr{0x7F004101u, 4000}, 201, "kate"));
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, 1u);
    Handle(Ctrl(CTRL_DEPART, UDPSockaddr{0x7F004201u, 4000}, 202, "lena"));
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, 2u) << "another name has its own budget";
    ckClockClear();
    CKSharedDirStop();
}

/* Registrations reach the shared directory when they change something or
 * the copy is due for its refresh, not every 3 s per client; and one /24
 * network's registrations only within its budget, other networks' all
 * the same. */
TEST_F(LocatorRole, RegistrationsReachTheSharedDirectoryWhenDue) {
    ASSERT_EQ(CKSharedDirStart("redis://127.0.0.1:1", nullptr, nullptr), 0);
    const UDPSockaddr jill{0x7F003401u, 4000}, via{0x7F003402u, 4100};
    uint64_t q0 = CKSharedDirGetStats().queued;
    for (int i = 0; i < 10; i++) {
        Handle(Ctrl(CTRL_ANNOUNCE, jill, 0x0D0D, "Jill"));
        Handle(Ctrl(CTRL_ANNOUNCE_ADDR, jill, 0x0D0D, "Jill", true, via));
    }
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, 2u) << "new, then the call address";

    // Many clients behind one /24.
    int64_t t0 = CkTestPeer::nowMs();
    q0 = CKSharedDirGetStats().queued;
    for (int i = 0; i < 1000; i++) {
        char name[32];
        snprintf(name, sizeof name, "crowd%d", i);
        Handle(Ctrl(CTRL_ANNOUNCE,
                    UDPSockaddr{0x7F003500u + (uint32_t)(i % 250), (uint16_t)(5000 + i)},
                    (uint16_t)(i + 1), name));
    }
    double took = (CkTestPeer::nowMs() - t0) / 1000.0;
    uint64_t written = CKSharedDirGetStats().queued - q0;
    EXPECT_GE(written, 300u);
    EXPECT_LE(written, 300u + (uint64_t)(100 * took) + 1);
    q0 = CKSharedDirGetStats().queued;
    Handle(Ctrl(CTRL_ANNOUNCE, UDPSockaddr{0x7F003601u, 5000}, 0x0E0E, "elsewhere"));
    EXPECT_EQ(CKSharedDirGetStats().queued - q0, 1u);
    CKSharedDirStop();
}

} // namespace
