/* relay.cpp -- the locator's relay for calls between two sides that cannot
 * reach each other (docs/dev/relay.md has the design and its limits).
 *
 *   ck-recv:  CKRelayRequest -> checks, limits -> socket on the address the
 *             request came to, port of the system's choice -> table -> epoll
 *             -> CTRL_RELAY_OFFER to the asker, CTRL_RELAY_NOTIFY to the callee
 *   ck-relay: epoll_wait -> recvfrom(allocation) -> [relay lock] CKRelayJudge
 *             -> sendto(the other endpoint) from the same socket;
 *             every second: allocations idle for 30 s are closed
 *
 * Threads: the receive worker grants allocations (it alone uses the rate
 * limits); ck-relay, started with the first allocation, forwards and expires
 * them. The relay lock guards the table; it is held for a table look-up and
 * never while sending, logging or taking another lock. Only ck-relay closes
 * an allocation's socket (and shut-down, once ck-relay has ended), so a
 * descriptor it reads is never closed under it. Nothing is allocated per
 * datagram.
 */
#include "directory/relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "directory/locator.h"
#include "directory/ratelimit.h"
#include "net/packet.h"
#include "sys/cklog.h"
#include "sys/thread.h"

std::atomic<int> gRelayEnabled{1};

/* The relay's clock: getTimeMs, moved on by tests. */
static std::atomic<int32_t> gClockOffsetMs{0};

static uint32_t ckRelayNow(void) {
    return getTimeMs() + (uint32_t)gClockOffsetMs.load();
}

static const uint32_t kWakeSlot = 0xFFFFFFFFu; /* epoll tag of the wake-up descriptor */

enum {
    kEvents = 64,          /* events taken per wait */
    kDrainPerWake = 32,    /* datagrams read from one socket per event */
    kExpireEveryMs = 1000, /* [ms] between two looks for idle allocations */
};

/* Requests granted per /24 network (each makes a socket and two datagrams),
 * and relay notices sent to one address: a caller asks once per call. */
static const float kGrantRate = 2, kGrantBurst = 8;
static const float kNoticeRate = 2, kNoticeBurst = 5;

namespace {

struct Relay {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    CKRelayAlloc alloc[CK_RELAY_MAX] = {};
    CKRelayStats stats = {};
    int epfd = -1;
    int wakefd = -1;
    CPThread *thread = nullptr; /* started by the receive worker, stopped by shut-down */
    std::atomic<bool> stop{false};
};
Relay gRelay;

/* Receive worker only. */
CKRateLimit gGrantLimit, gNoticeLimit;
bool gLimitsReady = false;

uint16_t get16(const uint8_t *p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

/* Brings a side's buckets up to nowMs and takes one datagram of len bytes;
 * false when either bucket is short. */
bool ckRelayTake(CKRelaySide *s, uint32_t len, uint32_t nowMs) {
    float dt = (float)(int32_t)(nowMs - s->refillMs) / 1000.0f;
    if (dt > 0) {
        s->pkts += dt * CK_RELAY_RATE_PKTS;
        s->bytes += dt * CK_RELAY_RATE_BYTES;
        if (s->pkts > CK_RELAY_BURST_PKTS) s->pkts = CK_RELAY_BURST_PKTS;
        if (s->bytes > CK_RELAY_BURST_BYTES) s->bytes = CK_RELAY_BURST_BYTES;
        s->refillMs = nowMs;
    }
    if (s->pkts < 1 || s->bytes < (float)len) return false;
    s->pkts -= 1;
    s->bytes -= (float)len;
    return true;
}

/* The side whose bind this is (0 or 1), or -1: a full CTRL_RELAY_BIND
 * record with that side's token, sent from that side's address. */
int ckRelayBindSide(const CKRelayAlloc *a, const uint8_t *data, uint32_t len, UDPSockaddr from) {
    if (len < CK_HEADER_LEN + CK_CONTROL_PAYLOAD_LEN) return -1;
    if (get16(data + CK_HDR_LENGTH) != CK_CONTROL_LEN ||
        get16(data + CK_HDR_SEQ) != CTRL_RELAY_BIND)
        return -1;
    const uint8_t *token = data + CK_HEADER_LEN + CK_CTRL_TOKEN;
    for (int s = 0; s < 2; s++) {
        /* Every byte compared, whatever the first difference. */
        uint8_t diff = 0;
        for (int i = 0; i < CK_RELAY_TOKEN_LEN; i++)
            diff |= (uint8_t)(token[i] ^ a->side[s].token[i]);
        if (diff == 0 && from.ip == a->side[s].ip) return s;
    }
    return -1;
}

} // namespace

int CKRelayJudge(CKRelayAlloc *a, const uint8_t *data, uint32_t len, UDPSockaddr from,
                 uint32_t nowMs, UDPSockaddr *to) {
    const int bind = ckRelayBindSide(a, data, len, from);
    if (bind >= 0) {
        if (!ckRelayTake(&a->side[bind], len, nowMs)) {
            a->overRate++;
            return CK_RELAY_OVER_RATE;
        }
        a->side[bind].addr = from;
        a->lastMs = nowMs;
        return CK_RELAY_BOUND;
    }
    int s = -1;
    if (a->side[0].addr.port != 0 && from == a->side[0].addr)
        s = 0;
    else if (a->side[1].addr.port != 0 && from == a->side[1].addr)
        s = 1;
    if (s < 0) {
        a->strangers++;
        return CK_RELAY_STRANGER;
    }
    const UDPSockaddr peer = a->side[1 - s].addr;
    if (peer.port == 0 || peer == from) {
        a->unbound++;
        return CK_RELAY_NO_PEER;
    }
    if (!ckRelayTake(&a->side[s], len, nowMs)) {
        a->overRate++;
        return CK_RELAY_OVER_RATE;
    }
    a->lastMs = nowMs;
    a->relayed++;
    *to = peer;
    return CK_RELAY_FORWARD;
}

void CKRelayStatsGet(CKRelayStats *out) {
    pthread_mutex_lock(&gRelay.lock);
    *out = gRelay.stats;
    out->active = 0;
    for (const CKRelayAlloc &a : gRelay.alloc)
        if (a.used) {
            out->active++;
            out->relayed += a.relayed;
            out->strangers += a.strangers;
            out->overRate += a.overRate;
            out->unbound += a.unbound;
        }
    pthread_mutex_unlock(&gRelay.lock);
}

namespace {

/* The line an allocation leaves in the log when it goes. */
struct Closing {
    UDPSockaddr relay;
    uint32_t seconds; /* from the grant to the last traffic */
    uint64_t relayed, strangers, overRate;
};

/* Closes allocation a and adds its counters to the totals. [relay lock] */
void ckRelayClose(CKRelayAlloc *a, Closing *c) {
    c->relay = a->relay;
    c->seconds = (a->lastMs - a->createdMs) / 1000;
    c->relayed = a->relayed;
    c->strangers = a->strangers;
    c->overRate = a->overRate;
    CKRelayStats &t = gRelay.stats;
    t.relayed += a->relayed;
    t.strangers += a->strangers;
    t.overRate += a->overRate;
    t.unbound += a->unbound;
    t.expired++;
    if (a->fd >= 0) close(a->fd); /* leaves the epoll set with it */
    *a = CKRelayAlloc();
    a->fd = -1;
}

void ckRelayLogClosed(const Closing &c) {
    char text[32];
    UDPSockaddrToString(c.relay, text, sizeof text);
    LogMessage("Relay at %s closed: %llu datagrams relayed in %u s, %llu from other addresses "
               "dropped, %llu over the rate dropped",
               text, (unsigned long long)c.relayed, c.seconds, (unsigned long long)c.strangers,
               (unsigned long long)c.overRate);
}

/* ck-relay: closes every allocation idle for CK_RELAY_IDLE_MS at nowMs,
 * logging what each relayed. */
void ckRelayExpire(uint32_t nowMs) {
    Closing closed[16];
    for (;;) {
        int n = 0;
        pthread_mutex_lock(&gRelay.lock);
        for (CKRelayAlloc &a : gRelay.alloc)
            if (a.used && (int32_t)(nowMs - a.lastMs) > CK_RELAY_IDLE_MS && n < 16)
                ckRelayClose(&a, &closed[n++]);
        pthread_mutex_unlock(&gRelay.lock);
        for (int i = 0; i < n; i++)
            ckRelayLogClosed(closed[i]);
        if (n < 16) return;
    }
}

/* ck-relay: reads what waits on allocation slot's socket and passes each
 * datagram on as CKRelayJudge says. */
void ckRelayDrain(uint32_t slot) {
    pthread_mutex_lock(&gRelay.lock);
    const int fd = gRelay.alloc[slot].used ? gRelay.alloc[slot].fd : -1;
    pthread_mutex_unlock(&gRelay.lock);
    if (fd < 0) return;
    uint8_t buf[CK_MAX_DATAGRAM];
    for (int i = 0; i < kDrainPerWake; i++) {
        sockaddr_in sin;
        socklen_t sinLen = sizeof sin;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sin),
                             &sinLen);
        if (n < 0) return;
        const UDPSockaddr from = {ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
        UDPSockaddr to = {0, 0};
        pthread_mutex_lock(&gRelay.lock);
        CKRelayAlloc *a = &gRelay.alloc[slot];
        int verdict = a->used && a->fd == fd
                          ? CKRelayJudge(a, buf, (uint32_t)n, from, ckRelayNow(), &to)
                          : CK_RELAY_STRANGER;
        pthread_mutex_unlock(&gRelay.lock);
        if (verdict != CK_RELAY_FORWARD) continue;
        sockaddr_in dst = {};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(to.ip);
        dst.sin_port = htons(to.port);
        sendto(fd, buf, (size_t)n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
    }
}

/* Body of ck-relay. */
/* Allocations open now. */
int ckRelayActive(void) {
    int n = 0;
    pthread_mutex_lock(&gRelay.lock);
    for (const CKRelayAlloc &a : gRelay.alloc)
        n += a.used;
    pthread_mutex_unlock(&gRelay.lock);
    return n;
}

/* Body of ck-relay. With no allocation open it sleeps until the next one
 * (whose grant wakes it); otherwise it looks for idle ones every second. */
int ckRelayWorker(void *) {
    pthread_setname_np(pthread_self(), "ck-relay");
    epoll_event ev[kEvents];
    uint32_t lastExpireMs = ckRelayNow();
    bool active = true;
    while (!gRelay.stop) {
        int n = epoll_wait(gRelay.epfd, ev, kEvents, active ? kExpireEveryMs : -1);
        for (int i = 0; i < n; i++) {
            if (ev[i].data.u32 == kWakeSlot) {
                uint64_t v;
                ssize_t r = read(gRelay.wakefd, &v, sizeof v);
                (void)r;
                active = true;
                lastExpireMs = ckRelayNow() - kExpireEveryMs; /* look now */
                continue;
            }
            if (ev[i].data.u32 < CK_RELAY_MAX) ckRelayDrain(ev[i].data.u32);
        }
        uint32_t now = ckRelayNow();
        if (now - lastExpireMs >= kExpireEveryMs) {
            lastExpireMs = now;
            ckRelayExpire(now);
            active = ckRelayActive() > 0;
        }
    }
    return 0;
}

/* Wakes ck-relay (a new allocation, or the stop). */
void ckRelayWake(void) {
    uint64_t one = 1;
    ssize_t r = write(gRelay.wakefd, &one, sizeof one);
    (void)r;
}

/* Receive worker: the epoll set, the wake-up descriptor and ck-relay, once. */
bool ckRelayStarted(void) {
    if (gRelay.thread) return true;
    if (gRelay.epfd < 0) gRelay.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (gRelay.wakefd < 0) gRelay.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gRelay.epfd < 0 || gRelay.wakefd < 0) return false;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = kWakeSlot;
    epoll_ctl(gRelay.epfd, EPOLL_CTL_ADD, gRelay.wakefd, &ev);
    gRelay.stop = false;
    CPThread *t = new CPThread(ckRelayWorker, nullptr);
    if (t->start() != 0) {
        delete t;
        return false;
    }
    gRelay.thread = t;
    return true;
}

/* A socket on ip, port of the system's choice, that never blocks; its
 * address in *bound. -1 on failure. */
int ckRelaySocket(uint32_t ip, UDPSockaddr *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ip);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = UDPSockaddr{ip, ntohs(sin.sin_port)};
    return fd;
}

/* Sends the asker its offer and the callee its notice for allocation a. */
void ckRelaySendOffers(const CKRelayAlloc &a, const char *caller, const char *callee) {
    SendControlToken(callee, &a.relay, a.side[0].token, CTRL_RELAY_OFFER, a.asker);
    SendControlToken(caller, &a.relay, a.side[1].token, CTRL_RELAY_NOTIFY, a.callee);
}

} // namespace

void CKRelayRequest(const UDPPacket &packet, const char *callee) {
    if (!gRelayEnabled) return;
    if (!gLimitsReady) {
        CKRateLimitInit(&gGrantLimit, kGrantRate, kGrantBurst);
        CKRateLimitInit(&gNoticeLimit, kNoticeRate, kNoticeBurst);
        gLimitsReady = true;
    }
    const UDPSockaddr asker = packet.from;
    const uint32_t localIp = packet.local.ip;
    if (localIp == 0 || asker.ip == 0 || asker.port == 0 ||
        packet.len < CK_HEADER_LEN + CK_CONTROL_PAYLOAD_LEN)
        return;
    /* The asker's own token (a nonce it drew): the offer echoes it, so the
     * asker takes no offer that it did not ask for. All zero is no token. */
    uint8_t nonce[CK_RELAY_TOKEN_LEN];
    memcpy(nonce, packet.buf + CK_HEADER_LEN + CK_CTRL_TOKEN, sizeof nonce);
    uint8_t any = 0;
    for (uint8_t b : nonce)
        any |= b;
    if (!any) return;

    /* The asker: registered here from the very address it asks from. */
    char caller[256];
    UDPSockaddr at = asker;
    if (CKLocatorFind(&gLocatorCtx, 1, &at, caller, false, nullptr) != 0) return;
    caller[CK_CTRL_NAME_LEN - 1] = 0;
    /* The callee: registered here, and said it can be called so. */
    UDPSockaddr calleeAddr = {0, 0};
    uint16_t caps = 0;
    if (CKLocatorFindCaps(&gLocatorCtx, callee, &calleeAddr, &caps) != 0 ||
        !(caps & CK_CAP_RELAY) || calleeAddr == asker)
        return;

    const uint32_t now = ckRelayNow();
    const uint32_t net = CKRateNet24(asker.ip);
    if (!CKRateAllow(&gGrantLimit, net, now)) {
        pthread_mutex_lock(&gRelay.lock);
        gRelay.stats.refused++;
        pthread_mutex_unlock(&gRelay.lock);
        return;
    }

    pthread_mutex_lock(&gRelay.lock);
    /* Asked again (its offer or the callee's notice lost, or a new attempt
     * of the same call): the same allocation under the asker's new token. */
    for (CKRelayAlloc &a : gRelay.alloc) {
        if (a.used && a.asker == asker && a.callee == calleeAddr) {
            memcpy(a.side[0].token, nonce, sizeof nonce);
            CKRelayAlloc copy = a;
            pthread_mutex_unlock(&gRelay.lock);
            ckRelaySendOffers(copy, caller, callee);
            return;
        }
    }
    int free = -1, ofNet = 0;
    for (int i = 0; i < CK_RELAY_MAX; i++) {
        if (!gRelay.alloc[i].used) {
            if (free < 0) free = i;
        } else if (gRelay.alloc[i].net24 == net) {
            ofNet++;
        }
    }
    if (free < 0 || ofNet >= CK_RELAY_PER_NET) {
        gRelay.stats.refused++;
        pthread_mutex_unlock(&gRelay.lock);
        return;
    }
    pthread_mutex_unlock(&gRelay.lock);

    if (!CKRateAllow(&gNoticeLimit, calleeAddr.ip, now) || !ckRelayStarted()) {
        pthread_mutex_lock(&gRelay.lock);
        gRelay.stats.refused++;
        pthread_mutex_unlock(&gRelay.lock);
        return;
    }
    CKRelayAlloc a = CKRelayAlloc();
    a.used = true;
    a.asker = asker;
    a.callee = calleeAddr;
    a.side[0].ip = asker.ip;
    a.side[1].ip = calleeAddr.ip;
    for (CKRelaySide &s : a.side) {
        s.pkts = CK_RELAY_BURST_PKTS;
        s.bytes = CK_RELAY_BURST_BYTES;
        s.refillMs = now;
    }
    memcpy(a.side[0].token, nonce, sizeof nonce);
    if (getrandom(a.side[1].token, CK_RELAY_TOKEN_LEN, 0) != CK_RELAY_TOKEN_LEN) return;
    a.createdMs = a.lastMs = now;
    a.net24 = net;
    a.fd = ckRelaySocket(localIp, &a.relay);
    if (a.fd < 0) return;

    /* Only the receive worker fills free slots, so `free` is still free. */
    pthread_mutex_lock(&gRelay.lock);
    gRelay.alloc[free] = a;
    gRelay.stats.granted++;
    pthread_mutex_unlock(&gRelay.lock);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = (uint32_t)free;
    epoll_ctl(gRelay.epfd, EPOLL_CTL_ADD, a.fd, &ev);
    ckRelayWake(); /* it may be asleep with nothing to expire */

    ckRelaySendOffers(a, caller, callee);
    char text[32];
    UDPSockaddrToString(a.relay, text, sizeof text);
    LogMessage("Relaying a call from %s to %s at %s", caller, callee, text);
}

void CKRelayClockAdvance(int32_t ms) {
    gClockOffsetMs += ms;
    if (gRelay.wakefd >= 0) ckRelayWake();
}

void CKRelayStop(void) {
    if (gRelay.thread) {
        gRelay.stop = true;
        ckRelayWake();
        delete gRelay.thread; /* joins */
        gRelay.thread = nullptr;
    }
    pthread_mutex_lock(&gRelay.lock);
    for (CKRelayAlloc &a : gRelay.alloc) {
        if (a.used && a.fd >= 0) close(a.fd);
        a = CKRelayAlloc();
        a.fd = -1;
    }
    gRelay.stats = CKRelayStats();
    pthread_mutex_unlock(&gRelay.lock);
    if (gRelay.epfd >= 0) close(gRelay.epfd);
    if (gRelay.wakefd >= 0) close(gRelay.wakefd);
    gRelay.epfd = gRelay.wakefd = -1;
    gLimitsReady = false;
    gClockOffsetMs = 0;
}
