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

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call/callisk.h"
#include "call/reach.h"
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

/* A name server for call attempts (CKCallSetResolver): it notes every name
 * it is asked and, while held, answers nothing until released; then it
 * answers `answer` for every name in `known`, and fails for the rest. Never
 * destroyed: a cancelled attempt leaves its look-up running past the test. */
struct CkTestResolver {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    std::vector<std::string> asked;
    std::vector<std::string> known;
    UDPSockaddr answer = {0, 0};

    static CkTestResolver &get() {
        static CkTestResolver *r = new CkTestResolver();
        return *r;
    }
    void reset(bool holdIt) {
        std::lock_guard<std::mutex> g(mu);
        hold = holdIt;
        asked.clear();
        known.clear();
        answer = {0, 0};
        cv.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        hold = false;
        cv.notify_all();
    }
    size_t askedCount() {
        std::lock_guard<std::mutex> g(mu);
        return asked.size();
    }
    /* Waits until it has been asked n times; false after ms [ms]. */
    bool waitAsked(size_t n, int ms) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return asked.size() >= n; });
    }
    static int resolve(const char *name, UDPSockaddr *addr, char *text) {
        CkTestResolver &r = get();
        std::unique_lock<std::mutex> l(r.mu);
        r.asked.push_back(name);
        r.cv.notify_all();
        r.cv.wait(l, [&] { return !r.hold; });
        for (const std::string &k : r.known) {
            if (k == name) {
                *addr = r.answer;
                UDPSockaddrToString(r.answer, text, 255);
                return 0;
            }
        }
        return -1;
    }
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
        ckgui.conferenceRoom(false);
        ckgui.inCall(false);
        CkTestResolver::get().reset(false);
        CKCallSetResolver(nullptr); /* the system's; tests may set CkTestResolver::resolve */
        CKReachReset();
        CKCallWorkerStart();
    }
    void TearDown() override {
        CKCallWorkerStop();
        CKReachReset();
        CkTestResolver::get().release();
        CKCallSetResolver(nullptr);
        ClearRemoteHosts(outsock);
        confmember_t *me = confMemberMyself; /* the own slot refuses removal */
        confMemberMyself = nullptr;
        RemoveConfMember(me);
        delete outsock;
        outsock = nullptr;
        DestroyConfMembers();
        CKLocatorDestroy(&gLocatorCtx);
        ck_crypt_ctx_destroy(&crypt_ctx);
        gMakeCallSleep = CKMakeCallWait;
    }
    static bool logHas(const std::string &line) {
        for (auto &l : ckLogLines())
            if (l == line) return true;
        return false;
    }
    /* A completed click on the window model, as the event loop delivers it. */
    static void click(POINT p) {
        ckgui.mouseDown(p);
        ckgui.mouseMove(p);
        ckgui.mouseUp(p);
    }
    /* Polls cond every 5 ms; false when it has not held within ms [ms]. */
    template <class F> static bool waitFor(F cond, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

#endif
