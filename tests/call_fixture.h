/* call_fixture.h -- what the call-control unit tests set up in-process: the
 * socket, the member table with the own entry, an empty directory, the window
 * model without a window, and a test peer socket on 127.0.0.x that reads
 * datagrams in the wire format. */
#ifndef CALLISK_TESTS_CALL_FIXTURE_H
#define CALLISK_TESTS_CALL_FIXTURE_H

#include <arpa/inet.h>
#include <gsm.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call/callisk.h"
#include "support/test_support.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "crypto/crypt.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"
#include "sys/cklog.h"

/* One received datagram. */
struct CkDatagram {
    std::vector<uint8_t> bytes;
    UDPSockaddr from;
    int type() const { return bytes.size() >= 7 ? bytes[5] << 8 | bytes[6] : -1; }
    bool isControl() const { return bytes.size() >= 5 && bytes[3] == 0xFF && bytes[4] == 0xFF; }
    std::string name() const {
        if (bytes.size() < 78) return "";
        return std::string((const char *)&bytes[10], strnlen((const char *)&bytes[10], 32));
    }
};

/* A plain UDP socket standing in for another Callisk or a locator. */
class CkTestPeer {
  public:
    /* Binds ip:port (port 0 picks one); reuse lets it share a port. */
    CkTestPeer(const char *ip, uint16_t port, bool reuse = false) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        bound = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd, (sockaddr *)&sa, &len);
        addr.ip = ntohl(sa.sin_addr.s_addr);
        addr.port = ntohs(sa.sin_port);
    }
    ~CkTestPeer() { close(fd); }
    CkTestPeer(const CkTestPeer &) = delete;
    CkTestPeer &operator=(const CkTestPeer &) = delete;

    std::string text() const {
        char t[32];
        UDPSockaddrToString(addr, t, sizeof t);
        return t;
    }
    /* Next datagram within timeoutMs, or false. */
    bool recv(CkDatagram &out, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        uint8_t buf[8192];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&sa, &len);
        if (n < 0) return false;
        out.bytes.assign(buf, buf + n);
        out.from.ip = ntohl(sa.sin_addr.s_addr);
        out.from.port = ntohs(sa.sin_port);
        return true;
    }
    /* Every datagram that arrives within ms. */
    std::vector<CkDatagram> drain(int ms) {
        std::vector<CkDatagram> all;
        CkDatagram d;
        int64_t until = nowMs() + ms;
        for (int64_t left = ms; left > 0; left = until - nowMs()) {
            if (!recv(d, (int)left)) break;
            all.push_back(d);
        }
        return all;
    }
    static int64_t nowMs() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }

    int fd;
    bool bound;
    UDPSockaddr addr;
};

/* Socket, member table (own entry first), directory and window model, as
 * start-up leaves them; torn down again after each test. MakeCall's waits
 * are skipped: nothing these tests check depends on them (the MakeCall tests
 * check the waits on a timeline of their own). */
class CallFixture : public ::testing::Test {
  protected:
    static void skipWait(unsigned) {}
    void SetUp() override {
        gMakeCallSleep = skipWait;
        CKLocatorInit(&gLocatorCtx);
        ckgui.initModel();
        for (auto &c : ckgui.callers)
            c[0] = 0;
        InitConfMembers();
        outsock = new UDPSocket(UDPSockaddrCreate("127.0.0.1:0"));
        ASSERT_TRUE(outsock->good());
        char self[32];
        snprintf(self, sizeof self, "127.0.0.1:%u", outsock->localPort());
        confMemberMyself = AddNewConfMember(UDPSockaddrCreate(self));
        ASSERT_NE(confMemberMyself, nullptr);
        confMemberMyself->connected = 1;
        if (!out_gsm) out_gsm = gsm_create();
        my_client_id = 4242;
        state.inCall = 0;
        state.pttMode = 0;
        state.quit = 0;
        gConferenceRoomMode = 0;
        gLocatorAddr[0] = 0;
        gLocatorSockaddr = {0, 0};
        gFriendlyName[0] = 0;
        rejectAddr = rejectAddrTmp = {0, 0};
        initScheduledCallbacks();
        CKRegisterCallControl();
    }
    void TearDown() override {
        ClearRemoteHosts(outsock);
        confmember_t *me = confMemberMyself; /* the own slot refuses removal */
        confMemberMyself = nullptr;
        RemoveConfMember(me);
        delete outsock;
        outsock = nullptr;
        DestroyConfMembers();
        CKLocatorDestroy(&gLocatorCtx);
        ck_crypt_ctx_destroy(&crypt_ctx);
        gMakeCallSleep = CKSleep;
    }
    static bool logHas(const std::string &line) {
        for (auto &l : ckLogLines())
            if (l == line) return true;
        return false;
    }
};

#endif
