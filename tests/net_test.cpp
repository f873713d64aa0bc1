/* net_test.cpp -- endpoints and their text, loopback sockets, name
 * resolution, and the datagram format: build, send, parse. All traffic stays
 * on 127.0.0.1. */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gsm.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conference/members.h"
#include "conference/mixer.h"
#include "crypto/crypt.h"
#include "net/packet.h"
#include "net/udp.h"
#include "support/test_support.h"
#include "sys/callstate.h"
#include "sys/cklog.h"

// Address tests compare endpoints as text, so a failure prints something readable. The Datagram
// fixture opens two real sockets, points the global outsock at one and reads from the other, so
// expected layouts are checked as the bytes arrive. Building, sending and parsing share
// process-wide state (my_client_id, send_seqnum, crypt_ctx, state.warnUnencrypted), which SetUp
// resets so that no test inherits it from the one before. Whether crypt_ctx holds a key at the
// moment of a call decides if voice is built clear or encrypted, so the order of keying and
// building matters. TwoParty adds the member list and a GSM state for SendBuffer.
static const UDPSockaddr kLoopbackAny = {0x7F000001u, 0}; /* 127.0.0.1, any port */

static std::string toString(const UDPSockaddr &a) {
    char buf[255];
    UDPSockaddrToString(a, buf, sizeof buf);
    return buf;
}

// Copies only the first len bytes, so comparing two packets ignores whatever lies in the rest of
// their buffers.
static std::vector<uint8_t> bytes(const UDPPacket &p) {
    return std::vector<uint8_t>(p.buf, p.buf + p.len);
}

/* ---- endpoints and texts ----------------------------------------------- */

TEST(Addr, CreateFromText) {
    struct Case {
        const char *text, *want;
    };
    const Case cases[] = {
        {"127.0.0.1:51981", "127.0.0.1:51981"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"10.1.2.3", "10.1.2.3:0"},        /* no port */
        {"300.1.2.3:5", "44.1.2.3:5"},     /* low 8 bits of each number */
        {"1.2.3.4:70000", "1.2.3.4:4464"}, /* low 16 bits of the port */
        {"-1.0.0.1:-1", "255.0.0.1:65535"},
        {" 1. 2.3.4: 5", "1.2.3.4:5"}, /* blanks before a number are skipped */
        {"1.2.3.4:5 and more", "1.2.3.4:5"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"", "0.0.0.0:0"},
        {"example.org:5", "0.0.0.0:0"},
        {"1.2.3:4", "0.0.0.0:0"},  /* fewer than four numbers */
        {"1 .2.3.4", "0.0.0.0:0"}, /* the dots must follow at once */
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, toString(UDPSockaddrCreate(c.text))) << c.text;
    // The longest possible text: 12 digits, 3 dots, a colon and 5 port digits make 21 characters,
    // so a buffer needs 22 bytes with the terminator.
    EXPECT_EQ(21u, toString(UDPSockaddrCreate("255.255.255.255:65535")).size());
    // A single run of digits far longer than any valid endpoint must end as a failed parse, not as
    // an overrun.
    std::string longText(400, '1');
    EXPECT_EQ("0.0.0.0:0", toString(UDPSockaddrCreate(longText.c_str())));
}

TEST(Addr, EqualityNeedsAddressAndPort) {
    UDPSockaddr a = {0x0A000001u, 5}, b = {0x0A000001u, 6}, c = {0x0A000002u, 5};
    EXPECT_TRUE(a == UDPSockaddr({0x0A000001u, 5}));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a != c);
}

TEST(Addr, SnipPortAndSnipAddr) {
    struct PortCase {
        const char *text, *wantText;
        uint16_t wantPort;
    };
    // The split is at the last colon, so "a:b:77" keeps "a:b". Without a colon the default port
    // 51981 is returned, but a colon with no number after it gives 0, not the default. 70001 wraps
    // to 70001 - 65536 = 4465.
    const PortCase ports[] = {
        {"host:123", "host", 123}, {"host", "host", 51981}, {"a:b:77", "a:b", 77},
        {"host:", "host", 0},      {"host:abc", "host", 0}, {"h:70001", "h", 4465},
    };
    for (const PortCase &c : ports) {
        char buf[64];
        // snipPort cuts the text in place, so it needs a writable copy and not the literal from
        // the table.
        strcpy(buf, c.text);
        EXPECT_EQ(c.wantPort, snipPort(buf)) << c.text;
        EXPECT_STREQ(c.wantText, buf);
    }
    struct AddrCase {
        const char *src, *want;
    };
    // The result runs from the first '<' to the next '>'. In "x>y<z>w<v>" the '>' ahead of the
    // first '<' is ignored and the second pair is never reached, which leaves "z". Text without
    // brackets is copied whole.
    const AddrCase addrs[] = {
        {"Alice <10.0.0.1:5000>", "10.0.0.1:5000"},
        {"Bob <10.0.0.2", "10.0.0.2"}, /* no '>': to the end */
        {"10.0.0.3:7", "10.0.0.3:7"},
        {"x>y<z>w<v>", "z"},
        {"<>", ""},
    };
    for (const AddrCase &c : addrs) {
        char out[64];
        snip_addr(c.src, out);
        EXPECT_STREQ(c.want, out) << c.src;
    }
}

TEST(Addr, HostAddrFromNameResolvesNumbersAndLocalNames) {
    struct Case {
        const char *name, *want;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", "127.0.0.1:5000"},
        {"127.1.2.3", "127.1.2.3:51981"},
        {"localhost", "127.0.0.1:51981"},
        {"localhost:99", "127.0.0.1:99"},
    };
    for (const Case &c : cases) {
        // A start value that matches no expected result, so a call that returns 0 without filling
        // addr is caught.
        UDPSockaddr addr = {1, 1};
        char text[255] = "";
        ASSERT_EQ(0, HostAddrFromName(c.name, &addr, text)) << c.name;
        EXPECT_STREQ(c.want, text);
        EXPECT_EQ(c.want, toString(addr));
        // Both outputs are optional; a caller may ask only whether the name resolves.
        EXPECT_EQ(0, HostAddrFromName(c.name, nullptr, nullptr));
    }
    /* An empty host fails without asking any resolver; outputs untouched. */
    for (const char *bad : {"", ":5000"}) {
        UDPSockaddr addr = {1, 2};
        char text[255] = "untouched";
        EXPECT_EQ(-1, HostAddrFromName(bad, &addr, text)) << bad;
        EXPECT_EQ("0.0.0.1:2", toString(addr));
        EXPECT_STREQ("untouched", text);
    }
}

TEST(Addr, HostAddrFromNameFromTwoThreadsAtOnce) {
    // The threads only count mismatches, and the one assertion runs after both have joined. They
    // ask for different names, so a result buffer shared between calls would show up as one thread
    // reading the other's text.
    std::atomic<int> wrong{0};
    auto work = [&](const char *name, const char *want) {
        for (int i = 0; i < 300; i++) {
            char text[255];
            // The return value is tested first because text is uninitialised when the call fails.
            if (HostAddrFromName(name, nullptr, text) != 0 || strcmp(text, want) != 0) wrong++;
        }
    };
    std::thread a(work, "localhost:1", "127.0.0.1:1"), b(work, "127.9.8.7:2", "127.9.8.7:2");
    a.join();
    b.join();
    EXPECT_EQ(0, wrong.load());
}

/* ---- sockets ----------------------------------------------------------- */

TEST(Socket, SecondBindToAHeldPortFailsAndReleasesItsDescriptor) {
    UDPSocket first(kLoopbackAny);
    ASSERT_EQ(1, first.good());
    // The first socket was bound to port 0, so the port the system picked has to be read back
    // before the second can collide with it.
    UDPSockaddr taken = {0x7F000001u, first.localPort()};
    // Declared outside the block so that the number outlives the socket and can be probed after
    // its destructor has run.
    int fd;
    {
        UDPSocket second(taken);
        EXPECT_EQ(0, second.good());
        fd = second.fd();
        ASSERT_GE(fd, 0);
        EXPECT_NE(-1, fcntl(fd, F_GETFD)); /* the failed socket still holds it */
    }
    // F_GETFD fails on a closed descriptor. The check holds because nothing between the destructor
    // and this line opens another one, which could reuse the number.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)); /* released on destruction */
}

TEST(Socket, DatagramsOverLoopbackSelectTimeoutAndCutting) {
    UDPSocket rx(kLoopbackAny), tx(kLoopbackAny);
    ASSERT_TRUE(rx.good() && tx.good());
    UDPSockaddr to = {0x7F000001u, rx.localPort()};

    // The arguments are seconds and microseconds, so this waits 1 ms.
    EXPECT_EQ(0, rx.select(0, 1000)); /* nothing there: time-out */

    UDPPacket out, in;
    for (int i = 0; i < 100; i++)
        out.buf[i] = (uint8_t)i;
    out.len = 100;
    EXPECT_EQ(100, tx.send(out, to));
    EXPECT_EQ(1, rx.select(1, 0));
    EXPECT_EQ(100, rx.recv(in));
    EXPECT_EQ(bytes(out), bytes(in));
    EXPECT_EQ(toString({0x7F000001u, tx.localPort()}), toString(in.from));

    /* A datagram longer than the buffer arrives as its first 5120 bytes. */
    std::vector<uint8_t> big(6000);
    // Since 31 is odd, the pattern takes all 256 byte values before it repeats, so data shifted by
    // a few bytes would not compare equal.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 31);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(to.ip);
    sin.sin_port = htons(to.port);
    // Sent with plain sendto because 6000 bytes do not fit a UDPPacket, whose buffer ends at 5120.
    ASSERT_EQ(6000, sendto(tx.fd(), big.data(), big.size(), 0, (sockaddr *)&sin, sizeof sin));
    EXPECT_EQ(1, rx.select(1, 0));
    EXPECT_EQ(5120, rx.recv(in));
    EXPECT_EQ(5120u, in.len);
    EXPECT_EQ(0, memcmp(big.data(), in.buf, 5120));

    // After close each operation must report failure rather than block. in.len still holds 5120
    // from the previous read and has to fall to 0, or a caller could take the old bytes for a new
    // datagram.
    EXPECT_EQ(0, rx.close());
    EXPECT_EQ(0, rx.good());
    EXPECT_EQ(-1, rx.select(0, 1000));
    EXPECT_LT(rx.recv(in), 0);
    EXPECT_EQ(0u, in.len);
    EXPECT_EQ(-1, rx.send(out, to));
}

/* A host with several addresses answers each sender from the address that
 * sender used: a NAT in front of the sender drops an answer from another
 * one. On loopback every 127/8 address is this host's, so a socket bound
 * to 0.0.0.0 has many; the system's own choice of source is 127.0.0.1. */
TEST(Socket, AnswersLeaveFromTheAddressTheSenderUsed) {
    UDPSocket server(UDPSockaddr{0, 0});
    ASSERT_TRUE(server.good());
    const uint16_t port = server.localPort();
    struct Case {
        uint32_t peerIp;   /* the sender's own address */
        uint32_t askedIp;  /* the server address it sends to */
        uint16_t peerPort; /* 0: its socket's */
    };
    const Case cases[] = {
        {0x7F000002u, 0x7F000005u, 0}, /* 127.0.0.2 asks at 127.0.0.5 */
        {0x7F000003u, 0x7F000001u, 0}, /* 127.0.0.3 asks at 127.0.0.1 */
        {0x7F000004u, 0x7F000106u, 0}, /* 127.0.0.4 asks at 127.0.1.6 */
    };
    std::vector<std::unique_ptr<UDPSocket>> peers;
    for (const Case &c : cases) {
        peers.emplace_back(new UDPSocket(UDPSockaddr{c.peerIp, 0}));
        ASSERT_TRUE(peers.back()->good());
    }
    /* Every peer asks once, then every peer is answered, so that the table
     * holds them all at once. */
    for (size_t i = 0; i < peers.size(); i++) {
        UDPPacket q;
        q.len = 3;
        ASSERT_EQ(3, peers[i]->send(q, UDPSockaddr{cases[i].askedIp, port}));
    }
    std::vector<UDPSockaddr> senders;
    for (size_t i = 0; i < peers.size(); i++) {
        UDPPacket in;
        ASSERT_EQ(1, server.select(1, 0));
        ASSERT_EQ(3, server.recv(in));
        size_t k = 0;
        while (k < peers.size() && in.from.ip != cases[k].peerIp)
            k++;
        ASSERT_LT(k, peers.size()) << toString(in.from);
        EXPECT_EQ(toString(UDPSockaddr{cases[k].askedIp, port}), toString(in.local))
            << "the local address " << toString(in.from) << " sent to";
        senders.push_back(in.from);
    }
    for (const UDPSockaddr &to : senders) {
        UDPPacket a;
        a.len = 5;
        ASSERT_EQ(5, server.send(a, to));
    }
    for (size_t i = 0; i < peers.size(); i++) {
        UDPPacket in;
        ASSERT_EQ(1, peers[i]->select(1, 0));
        ASSERT_EQ(5, peers[i]->recv(in));
        EXPECT_EQ(toString(UDPSockaddr{cases[i].askedIp, port}), toString(in.from))
            << "answer to " << toString(UDPSockaddr{cases[i].peerIp, peers[i]->localPort()});
    }
    /* Another port of a sender's host is another endpoint: never heard from,
     * it gets the system's choice. */
    UDPSocket other(UDPSockaddr{0x7F000002u, 0});
    UDPPacket a;
    a.len = 7;
    ASSERT_EQ(7, server.send(a, UDPSockaddr{0x7F000002u, other.localPort()}));
    UDPPacket in;
    ASSERT_EQ(1, other.select(1, 0));
    ASSERT_EQ(7, other.recv(in));
    EXPECT_EQ(toString(UDPSockaddr{0x7F000001u, port}), toString(in.from));
}

/* ---- datagrams --------------------------------------------------------- */

/* A bound outsock and a receiving peer on loopback, a known client id, no key. */
class Datagram : public ::testing::Test {
  protected:
    // Any key left by an earlier test is destroyed first, so each test starts in the clear. Both
    // sockets take a port from the system, which avoids clashes with other programs, and peerAddr
    // is then built from the port the peer got.
    void SetUp() override {
        my_client_id = 0xBEEF;
        send_seqnum = 0;
        ck_crypt_ctx_destroy(&crypt_ctx);
        state.warnUnencrypted = 0;
        sock = new UDPSocket(kLoopbackAny);
        peer = new UDPSocket(kLoopbackAny);
        ASSERT_TRUE(sock->good() && peer->good());
        outsock = sock;
        peerAddr = {0x7F000001u, peer->localPort()};
    }
    void TearDown() override {
        // Cleared before the sockets are deleted, so the global does not point at a destroyed one.
        outsock = nullptr;
        delete sock;
        delete peer;
        ck_crypt_ctx_destroy(&crypt_ctx);
    }
    /* The next datagram the peer receives, or an empty one within 200 ms. */
    std::vector<uint8_t> receive() {
        UDPPacket p;
        if (peer->select(0, 200000) != 1) return {};
        peer->recv(p);
        return bytes(p);
    }
    UDPSocket *sock = nullptr, *peer = nullptr;
    UDPSockaddr peerAddr{};
};

TEST_F(Datagram, ControlLayouts) {
    // With no name, address or value the datagram is just the 10-byte header. A length field of
    // 0xFFFF marks it as control, and the two bytes that carry the sequence number in voice hold
    // the control type instead.
    SendControlData(nullptr, nullptr, nullptr, CTRL_PING, peerAddr);
    EXPECT_EQ((std::vector<uint8_t>{4, 0xBE, 0xEF, 0xFF, 0xFF, 0, 5, 0, 0, 0}), receive());

    UDPSockaddr addr = UDPSockaddrCreate("10.1.2.3:51981");
    SendControlData("alice", &addr, nullptr, CTRL_LOOKUP_REPLY, peerAddr);
    // With contents the size is fixed: 10 header bytes and 68 of payload make 78. Starting from
    // zeros also checks that the fields and padding not in use are sent as zeros.
    std::vector<uint8_t> want(78, 0);
    const uint8_t head[] = {4, 0xBE, 0xEF, 0xFF, 0xFF, 0, 13, 0, 0, 0};
    memcpy(want.data(), head, 10);
    memcpy(want.data() + 10, "alice", 5);
    const uint8_t where[] = {10, 1, 2, 3, 0xCB, 0x0D}; /* 51981 = 0xCB0D */
    memcpy(want.data() + 46, where, 6);
    EXPECT_EQ(want, receive());

    /* A name of 40 characters: its first 32, no terminator; a value at 54. */
    const uint16_t value = 0x1234;
    SendControlData("abcdefghijklmnopqrstuvwxyz0123456789ABCD", nullptr, &value, CTRL_ANNOUNCE,
                    peerAddr);
    std::vector<uint8_t> got = receive();
    ASSERT_EQ(78u, got.size());
    EXPECT_EQ(0, memcmp(got.data() + 10, "abcdefghijklmnopqrstuvwxyz012345", 32));
    EXPECT_EQ(0, got[42]);
    EXPECT_EQ(0x12, got[54]);
    EXPECT_EQ(0x34, got[55]);
    // The value ends at byte 55, so the 78 - 56 = 22 bytes after it must be zero.
    EXPECT_EQ(std::vector<uint8_t>(22, 0), std::vector<uint8_t>(got.begin() + 56, got.end()));
}

/* The control handler reads records through CKControlType and CKControlAddr:
 * they must give back what SendControlData wrote, byte order included. */
TEST_F(Datagram, ControlRecordReadsBackWhatWasWritten) {
    const struct {
        int type;
        const char *addr;
    } cases[] = {
        {CTRL_LOOKUP_REPLY, "10.1.2.3:51981"},
        {CTRL_CONNECT_NOTIFY, "255.255.255.254:65535"},
        {CTRL_ANNOUNCE_ADDR, "0.0.0.1:1"},
        {CTRL_HANGUP, "192.168.200.7:256"},
    };
    for (const auto &c : cases) {
        UDPSockaddr addr = UDPSockaddrCreate(c.addr);
        SendControlData("x", &addr, nullptr, c.type, peerAddr);
        UDPPacket p;
        ASSERT_EQ(1, peer->select(0, 200000)) << c.addr;
        peer->recv(p);
        ASSERT_EQ((uint32_t)(CK_HEADER_LEN + CK_CONTROL_PAYLOAD_LEN), p.len);
        EXPECT_EQ(c.type, CKControlType(p)) << c.addr;
        EXPECT_EQ(toString(addr), toString(CKControlAddr(p.buf + CK_HEADER_LEN))) << c.addr;
    }
}

TEST_F(Datagram, WithAKeyControlStaysClearAndVoiceIsEncrypted) {
    ASSERT_EQ(0, ck_crypt_ctx_init(&crypt_ctx, "secret", 4096));
    SendControlData("bob", nullptr, nullptr, CTRL_ANNOUNCE, peerAddr);
    std::vector<uint8_t> ctl = receive();
    ASSERT_EQ(78u, ctl.size());
    EXPECT_EQ(0, ctl[7]);
    // Four bytes are compared, so the terminator after "bob" is checked too.
    EXPECT_EQ(0, memcmp(ctl.data() + 10, "bob", 4));

    uint8_t gsm[165];
    memset(gsm, 0x5A, sizeof gsm);
    UDPPacket p;
    // The header keeps the plain length 165 although the encrypted payload takes 194 bytes, 29
    // more. A receiver therefore cannot use the length field as the size of what follows the
    // header.
    EXPECT_EQ(1, BuildCKPacket(p, 165, 9, gsm));
    EXPECT_EQ(10u + 194u, p.len); /* longer than its length field says */
    EXPECT_EQ(1, p.buf[7]);
    EXPECT_EQ(165, p.buf[3] << 8 | p.buf[4]);
    EXPECT_EQ(9, p.buf[5] << 8 | p.buf[6]);

    // Without a key the same call goes back to clear voice: 10 + 165 = 175 bytes, flag byte 0 and
    // the payload unchanged.
    ck_crypt_ctx_destroy(&crypt_ctx);
    EXPECT_EQ(1, BuildCKPacket(p, 165, 9, gsm));
    EXPECT_EQ(175u, p.len);
    EXPECT_EQ(0, p.buf[7]);
    EXPECT_EQ(0, memcmp(p.buf + 10, gsm, 165));
}

/* Builds a raw datagram from bytes. */
static UDPPacket raw(std::vector<uint8_t> b) {
    UDPPacket p;
    std::copy(b.begin(), b.end(), p.buf);
    p.len = (uint32_t)b.size();
    return p;
}

TEST_F(Datagram, ParseClassifiesEveryShape) {
    uint8_t gsm[33];
    for (int i = 0; i < 33; i++)
        gsm[i] = (uint8_t)(i + 1);
    // Both packets come from the real builder, and the key state decides which is which:
    // clearVoice is built before a key exists, sealed while "key" is set. The key is then
    // destroyed so that each case can install its own.
    UDPPacket clearVoice, sealed;
    BuildCKPacket(clearVoice, 33, 7, gsm);
    ASSERT_EQ(0, ck_crypt_ctx_init(&crypt_ctx, "key", 4096));
    BuildCKPacket(sealed, 33, 8, gsm);
    ck_crypt_ctx_destroy(&crypt_ctx);
    ASSERT_EQ(1, sealed.buf[7]);

    // Client id 1, length 1, sequence 2. As a whole datagram it announces one payload byte that is
    // not there, so it must be refused.
    const std::vector<uint8_t> header = {4, 0, 1, 0, 1, 0, 2, 0, 0, 0};
    struct Case {
        const char *what;
        UDPPacket packet;
        const char *key; /* null: no key */
        int fromMember, want;
    };
    // The cases fix the order of the checks. Control is recognised before anything else, so 5
    // bytes are enough and a set flag byte does not matter. An encrypted packet without a key
    // gives 3 for members and strangers alike, so the key is checked before membership. With a key
    // a stranger gets 6, and only a member's packet can reach 3 through a failed decryption.
    std::vector<Case> cases = {
        {"empty", raw({}), nullptr, 1, 1},
        {"2 bytes", raw({4, 0}), nullptr, 1, 1},
        {"9 bytes", raw({4, 0, 1, 0, 0, 0, 2, 0, 0}), nullptr, 1, 1},
        {"10 bytes, length 1", raw(header), nullptr, 1, 1},
        {"control, 5 bytes", raw({4, 0, 1, 0xFF, 0xFF}), nullptr, 0, 2},
        {"control, flags set", raw({4, 0, 1, 0xFF, 0xFF, 0, 5, 0xFF, 0, 0}), "key", 1, 2},
        {"clear voice", clearVoice, nullptr, 1, 0},
        {"clear voice, non-member, keyed", clearVoice, "key", 0, 0},
        {"encrypted, no key, member", sealed, nullptr, 1, 3},
        {"encrypted, no key, non-member", sealed, nullptr, 0, 3},
        {"encrypted, non-member", sealed, "key", 0, 6},
        {"encrypted, member", sealed, "key", 1, 0},
        {"encrypted, member, wrong key", sealed, "other", 1, 3},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The context is global, so the previous case's key has to go before this one's is set, or
        // the cases without a key would run with it.
        ck_crypt_ctx_destroy(&crypt_ctx);
        if (c.key) ck_crypt_ctx_init(&crypt_ctx, c.key, 4096);
        uint16_t cid = 0, len = 0, seq = 0;
        // The filler shows how far the parser wrote: after a 33-byte voice payload, byte 33 must
        // still be 0xEE.
        std::vector<uint8_t> payload(5120, 0xEE);
        EXPECT_EQ(c.want, ParseCKPacket(c.packet, &cid, &len, &seq, payload.data(), c.fromMember));
        if (c.want == 2) {
            EXPECT_EQ(0xFFFF, len);
        }
        if (c.want == 0) {
            // The voice packets were built in this process, so they carry the id set in SetUp.
            EXPECT_EQ(0xBEEF, cid);
            EXPECT_EQ(33, len);
            EXPECT_EQ(0, memcmp(payload.data(), gsm, 33));
            EXPECT_EQ(0xEE, payload[33]);
        }
    }
}

TEST_F(Datagram, UnencryptedPeerWarningOncePerPlacedCall) {
    uint8_t gsm[33] = {0};
    UDPPacket voice;
    // Built before the key is set, so the packet is clear while the receiving side is keyed, which
    // is the mismatch the warning is about.
    BuildCKPacket(voice, 33, 1, gsm);
    ASSERT_EQ(0, ck_crypt_ctx_init(&crypt_ctx, "key", 4096));
    const char *warning = "Warning: you are encrypted but peer is not!";
    auto warnings = [&] {
        int n = 0;
        for (const std::string &l : ckLogLines())
            n += l == warning;
        return n;
    };
    uint16_t cid, len, seq;
    uint8_t payload[5120];
    // The flag works as a one-shot. Clear voice from a non-member leaves it armed, the first from
    // a member logs the warning and resets it to 0, and later packets find it off.
    state.warnUnencrypted = 1;                                        /* armed by placing a call */
    EXPECT_EQ(0, ParseCKPacket(voice, &cid, &len, &seq, payload, 0)); /* not a member: no word */
    EXPECT_EQ(0, warnings());
    EXPECT_EQ(0, ParseCKPacket(voice, &cid, &len, &seq, payload, 1));
    EXPECT_EQ(1, warnings());
    EXPECT_EQ(0, state.warnUnencrypted.load());
    // Puts another line in between, so a second warning would be counted even if the log folded
    // equal neighbouring lines.
    LogMessage("something else");
    EXPECT_EQ(0, ParseCKPacket(voice, &cid, &len, &seq, payload, 1));
    EXPECT_EQ(1, warnings()); /* later ones do not log again */
}

/* ---- two-party voice --------------------------------------------------- */

class TwoParty : public Datagram {
  protected:
    // The base runs first because the own entry is registered under the port of sock, which exists
    // only after it.
    void SetUp() override {
        Datagram::SetUp();
        out_gsm = gsm_create();
        InitConfMembers();
        confMemberMyself = AddNewConfMember({0x7F000001u, sock->localPort()});
        ASSERT_NE(nullptr, confMemberMyself);
    }
    // Undone in reverse: confMemberMyself is cleared once the list holding its entry is destroyed,
    // and the sockets go last.
    void TearDown() override {
        DestroyConfMembers();
        confMemberMyself = nullptr;
        gsm_destroy(out_gsm);
        out_gsm = nullptr;
        Datagram::TearDown();
    }
};

TEST_F(TwoParty, OnePeerGetsA175ByteVoiceDatagram) {
    ASSERT_NE(nullptr, AddNewConfMember(peerAddr));
    // 1600 bytes are 800 samples, or five GSM frames of 160. Each encodes to 33 bytes, so the
    // payload is 5 * 33 = 165 and the datagram 175.
    std::vector<uint8_t> pcm(1600, 0);
    EXPECT_EQ(0, SendBuffer(pcm.data(), 1600));
    EXPECT_EQ(0, SendBuffer(pcm.data(), 1600));
    // The first datagram is discarded so that the second can show the count moving. It carries
    // sequence 2 after a start at 0, so the number is raised before it is written to the packet.
    receive();
    std::vector<uint8_t> got = receive();
    ASSERT_EQ(175u, got.size());
    EXPECT_EQ((std::vector<uint8_t>{4, 0xBE, 0xEF, 0, 165, 0, 2, 0, 0, 0}),
              std::vector<uint8_t>(got.begin(), got.begin() + 10));
    // The vector holds only 1600 bytes, so the length must be refused before a sample is read. The
    // return value is 0 here too, so it does not tell the caller that the block was dropped.
    EXPECT_EQ(0, SendBuffer(pcm.data(), 4097)); /* too long: dropped, sequence unchanged */
    EXPECT_TRUE(receive().empty());
    EXPECT_EQ(2, send_seqnum.load());
}

TEST_F(TwoParty, OnlyTheOwnEntrySendsNothingButAdvancesTheSequence) {
    std::vector<uint8_t> pcm(1600, 0);
    EXPECT_EQ(0, SendBuffer(pcm.data(), 1600));
    // The sequence counts blocks handed to SendBuffer, not datagrams sent: it moves to 1 although
    // nobody was there to receive.
    EXPECT_EQ(1, send_seqnum.load());
    EXPECT_TRUE(receive().empty());
    EXPECT_EQ(0, sock->select(0, 1000)); /* nor to ourselves */
}
