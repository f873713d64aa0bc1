/* shared_dir.cpp -- the Redis client of the shared directory, on a thread of
 * its own (ck-shared-dir).
 *
 *   receive worker: CKSharedDirPut/Delete/Ask -> fixed ring (lock held for
 *     a copy) -> eventfd wakes the thread
 *   thread: poll(eventfd, redis socket) -> ring -> hiredis async commands,
 *     written out together (pipelined) when the socket is writable
 *     -> replies -> look-up answers through the CKSharedDirAnswer callback
 *
 * Keys are "ck:dir:" and the name (lower case, as the locator keeps it);
 * values "a.b.c.d:port a.b.c.d:port clientid": the address the name was
 * registered from, the address to call, the client identifier of the
 * registration. Each write sets a time to live of 120 s, as a learnt entry
 * lives. A departure deletes the key only while it still holds the
 * departing client's address and identifier, so that a departure cannot
 * remove a newer registration made at another locator.
 *
 * Redis unreachable: requests are dropped (registrations come again every
 * 3 s, so Redis catches up once it is back), look-ups of unknown names get
 * no answer, and the thread reconnects with a back-off from 250 ms doubling
 * to 8 s. "Shared directory unreachable: %s" is logged once per outage and
 * "Shared directory reachable: %s" when it is back. */
#include "directory/shared_dir.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "sys/cklog.h"

enum {
    kRingOps = 1 << 16,       /* requests queued at most */
    kAsksInFlight = 1 << 14,  /* look-ups sent to Redis and not yet answered, at most */
    kNameMax = 32,            /* [bytes] a name with its terminator */
    kConnectTimeoutMs = 1000, /* a connect that takes longer is given up */
    kBackoffFirstMs = 250,
    kBackoffMaxMs = 8000,
    kTtlSec = 120,
};

enum OpKind : uint8_t { kPut, kDelete, kAsk };

struct Op {
    OpKind kind;
    int16_t type;
    uint16_t clientId;
    char name[kNameMax];
    UDPSockaddr addr, callAddr; /* kAsk: addr is the asker */
};

struct Ask {
    int type;
    char name[kNameMax];
    UDPSockaddr asker;
    int nextFree;
};

/* Departure: delete the key only while its value still starts with the
 * departing registration's address and identifier. */
static const char kDepartScript[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 1, #ARGV[1]) == ARGV[1] and "
    "string.sub(v, -#ARGV[2]) == ARGV[2] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    Op *ring = nullptr;
    uint32_t head = 0, tail = 0; /* ops in [tail, head) */
    int wake = -1;               /* eventfd */
    pthread_t thread;
    std::atomic<bool> active{false}, stop{false}, connected{false};
    std::atomic<uint64_t> queued{0}, dropped{0}, answered{0};
    std::atomic<uint16_t> epoch{0};
    CKSharedDirAnswer answer = nullptr;
    char url[256];
    char host[256];
    uint16_t port = 6379;
    /* Thread only from here on. */
    redisAsyncContext *ac = nullptr;
    bool reading = false, writing = false, connecting = false;
    uint64_t connectStartMs = 0, nextTryMs = 0;
    uint32_t backoffMs = kBackoffFirstMs;
    bool outageLogged = false, everConnected = false;
    Ask *asks = nullptr;
    int freeAsk = -1, asksInFlight = 0;
} gShared;

static uint64_t monoMs(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

int CKSharedDirParseUrl(const char *url, char *host, int hostSize, uint16_t *port) {
    if (!url || hostSize < 2) return -1;
    if (strncmp(url, "redis://", 8) == 0) url += 8;
    const char *colon = strrchr(url, ':');
    size_t hostLen = colon ? (size_t)(colon - url) : strlen(url);
    if (hostLen == 0 || hostLen >= (size_t)hostSize) return -1;
    for (size_t i = 0; i < hostLen; i++)
        if (url[i] == '/' || url[i] == '@' || url[i] == ' ') return -1;
    long p = 6379;
    if (colon) {
        char *end = nullptr;
        p = strtol(colon + 1, &end, 10);
        if (end == colon + 1 || (*end && *end != '/') || p < 1 || p > 65535) return -1;
    }
    memcpy(host, url, hostLen);
    host[hostLen] = 0;
    *port = (uint16_t)p;
    return 0;
}

/* ---- the queue (any thread in, the client thread out) ---- */

static void enqueue(const Op &op) {
    if (!gShared.active) return;
    bool wasEmpty;
    pthread_mutex_lock(&gShared.lock);
    if (gShared.head - gShared.tail >= (uint32_t)kRingOps) {
        pthread_mutex_unlock(&gShared.lock);
        gShared.dropped++;
        return;
    }
    wasEmpty = gShared.head == gShared.tail;
    gShared.ring[gShared.head % kRingOps] = op;
    gShared.head++;
    pthread_mutex_unlock(&gShared.lock);
    gShared.queued++;
    if (wasEmpty) {
        uint64_t one = 1;
        ssize_t n = write(gShared.wake, &one, sizeof one);
        (void)n;
    }
}

static void queueOp(OpKind kind, int type, const char *name, UDPSockaddr addr, UDPSockaddr callAddr,
                    uint16_t clientId) {
    Op op{};
    op.kind = kind;
    op.type = (int16_t)type;
    strncpy(op.name, name, kNameMax - 1); /* op{} leaves the terminator */
    op.addr = addr;
    op.callAddr = callAddr;
    op.clientId = clientId;
    enqueue(op);
}

void CKSharedDirPut(const char *name, UDPSockaddr addr, UDPSockaddr callAddr, uint16_t clientId) {
    queueOp(kPut, 0, name, addr, callAddr, clientId);
}

void CKSharedDirDelete(const char *name, UDPSockaddr addr, uint16_t clientId) {
    queueOp(kDelete, 0, name, addr, UDPSockaddr{0, 0}, clientId);
}

void CKSharedDirAsk(const char *name, int type, UDPSockaddr asker) {
    queueOp(kAsk, type, name, asker, UDPSockaddr{0, 0}, 0);
}

bool CKSharedDirActive(void) {
    return gShared.active;
}

bool CKSharedDirConnected(void) {
    return gShared.connected;
}

uint16_t CKSharedDirEpoch(void) {
    return gShared.epoch;
}

CKSharedDirStats CKSharedDirGetStats(void) {
    return CKSharedDirStats{gShared.queued, gShared.dropped, gShared.answered};
}

/* ---- values ---- */

static void addrText(UDPSockaddr a, char *out, size_t size) {
    snprintf(out, size, "%u.%u.%u.%u:%u", a.ip >> 24, (a.ip >> 16) & 255, (a.ip >> 8) & 255,
             a.ip & 255, a.port);
}

static bool parseAddr(const char *text, UDPSockaddr *out) {
    unsigned a, b, c, d, p;
    if (sscanf(text, "%u.%u.%u.%u:%u", &a, &b, &c, &d, &p) != 5 || a > 255 || b > 255 || c > 255 ||
        d > 255 || p > 65535)
        return false;
    out->ip = a << 24 | b << 16 | c << 8 | d;
    out->port = (uint16_t)p;
    return true;
}

/* ---- hiredis: event hooks and callbacks (client thread) ---- */

static void hookAddRead(void *) {
    gShared.reading = true;
}
static void hookDelRead(void *) {
    gShared.reading = false;
}
static void hookAddWrite(void *) {
    gShared.writing = true;
}
static void hookDelWrite(void *) {
    gShared.writing = false;
}
static void hookCleanup(void *) {
    gShared.reading = gShared.writing = false;
}

static void scheduleRetry(void) {
    gShared.nextTryMs = monoMs() + gShared.backoffMs;
    gShared.backoffMs = gShared.backoffMs * 2 > (uint32_t)kBackoffMaxMs ? (uint32_t)kBackoffMaxMs
                                                                        : gShared.backoffMs * 2;
    if (!gShared.outageLogged) {
        gShared.outageLogged = true;
        LogMessage("Shared directory unreachable: %s", gShared.url);
    }
}

static void onConnect(const redisAsyncContext *, int status) {
    gShared.connecting = false;
    if (status != REDIS_OK) {
        gShared.ac = nullptr; /* hiredis frees it */
        scheduleRetry();
        return;
    }
    gShared.connected = true;
    gShared.epoch++;
    gShared.backoffMs = kBackoffFirstMs;
    if (gShared.outageLogged || !gShared.everConnected)
        LogMessage("Shared directory reachable: %s", gShared.url);
    gShared.outageLogged = false;
    gShared.everConnected = true;
}

static void onDisconnect(const redisAsyncContext *, int) {
    gShared.ac = nullptr;
    gShared.connected = false;
    gShared.connecting = false;
    if (!gShared.stop) scheduleRetry();
}

static void releaseAsk(int i) {
    gShared.asks[i].nextFree = gShared.freeAsk;
    gShared.freeAsk = i;
    gShared.asksInFlight--;
}

static void onAskReply(redisAsyncContext *, void *r, void *privdata) {
    int i = (int)(intptr_t)privdata;
    Ask ask = gShared.asks[i];
    releaseAsk(i);
    redisReply *reply = static_cast<redisReply *>(r);
    if (!reply || reply->type != REDIS_REPLY_STRING || gShared.stop) return;
    char real[32] = "", call[32] = "";
    UDPSockaddr addr, callAddr;
    if (sscanf(reply->str, "%31s %31s", real, call) != 2 || !parseAddr(real, &addr) ||
        !parseAddr(call, &callAddr))
        return;
    gShared.answered++;
    if (gShared.answer) gShared.answer(ask.type, ask.name, ask.asker, addr, callAddr);
}

static void connectNow(void) {
    /* The host is resolved here, on this thread, so that a slow name
     * server delays nobody else. */
    char ip[64] = "";
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(gShared.host, nullptr, &hints, &res) == 0 && res) {
        inet_ntop(AF_INET, &((sockaddr_in *)res->ai_addr)->sin_addr, ip, sizeof ip);
        freeaddrinfo(res);
    }
    redisAsyncContext *ac = ip[0] ? redisAsyncConnect(ip, gShared.port) : nullptr;
    if (!ac || ac->err) {
        if (ac) redisAsyncFree(ac);
        scheduleRetry();
        return;
    }
    ac->ev.addRead = hookAddRead;
    ac->ev.delRead = hookDelRead;
    ac->ev.addWrite = hookAddWrite;
    ac->ev.delWrite = hookDelWrite;
    ac->ev.cleanup = hookCleanup;
    ac->ev.data = nullptr;
    redisAsyncSetConnectCallback(ac, onConnect);
    redisAsyncSetDisconnectCallback(ac, onDisconnect);
    gShared.ac = ac;
    gShared.reading = gShared.writing = false;
    gShared.connecting = true;
    gShared.connectStartMs = monoMs();
}

/* Turns one queued request into a command, or drops it. */
static void issue(const Op &op) {
    redisAsyncContext *ac = gShared.ac;
    if (!ac || !gShared.connected) {
        gShared.dropped++;
        return;
    }
    char key[8 + kNameMax];
    snprintf(key, sizeof key, "ck:dir:%s", op.name);
    char real[32], call[32], value[96];
    addrText(op.addr, real, sizeof real);
    switch (op.kind) {
    case kPut:
        addrText(op.callAddr, call, sizeof call);
        snprintf(value, sizeof value, "%s %s %u", real, call, (unsigned)op.clientId);
        redisAsyncCommand(ac, nullptr, nullptr, "SET %s %s EX %d", key, value, (int)kTtlSec);
        break;
    case kDelete: {
        char prefix[40], suffix[16];
        snprintf(prefix, sizeof prefix, "%s ", real);
        snprintf(suffix, sizeof suffix, " %u", (unsigned)op.clientId);
        redisAsyncCommand(ac, nullptr, nullptr, "EVAL %s 1 %s %s %s", kDepartScript, key, prefix,
                          suffix);
        break;
    }
    case kAsk: {
        if (gShared.freeAsk < 0) {
            gShared.dropped++;
            return;
        }
        int i = gShared.freeAsk;
        gShared.freeAsk = gShared.asks[i].nextFree;
        gShared.asksInFlight++;
        Ask &a = gShared.asks[i];
        a.type = op.type;
        memcpy(a.name, op.name, kNameMax);
        a.asker = op.addr;
        if (redisAsyncCommand(ac, onAskReply, (void *)(intptr_t)i, "GET %s", key) != REDIS_OK)
            releaseAsk(i);
        break;
    }
    }
}

static void *sharedDirThread(void *) {
    pthread_setname_np(pthread_self(), "ck-shared-dir");
    Op batch[256];
    while (!gShared.stop) {
        uint64_t now = monoMs();
        if (!gShared.ac && now >= gShared.nextTryMs) connectNow();
        if (gShared.ac && gShared.connecting && now - gShared.connectStartMs > kConnectTimeoutMs) {
            redisAsyncContext *ac = gShared.ac;
            gShared.ac = nullptr;
            gShared.connecting = false;
            redisAsyncFree(ac);
            scheduleRetry();
        }

        pollfd pfd[2] = {{gShared.wake, POLLIN, 0}, {-1, 0, 0}};
        if (gShared.ac) {
            pfd[1].fd = gShared.ac->c.fd;
            /* A connect in progress completes as the socket turns writable. */
            pfd[1].events = (short)((gShared.reading ? POLLIN : 0) |
                                    (gShared.writing || gShared.connecting ? POLLOUT : 0));
        }
        int timeout = 100;
        if (!gShared.ac && gShared.nextTryMs > now)
            timeout = (int)(gShared.nextTryMs - now < 100 ? gShared.nextTryMs - now : 100);
        poll(pfd, 2, timeout);
        if (pfd[0].revents & POLLIN) {
            uint64_t n;
            ssize_t r = read(gShared.wake, &n, sizeof n);
            (void)r;
        }
        if (gShared.ac && (pfd[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (gShared.connecting)
                redisAsyncHandleWrite(gShared.ac);
            else
                redisAsyncHandleRead(gShared.ac);
        }
        if (gShared.ac && (pfd[1].revents & POLLOUT)) redisAsyncHandleWrite(gShared.ac);

        /* Everything queued, in slices, so that the lock is held only for a
         * copy. Commands collect in hiredis's buffer and go out together. */
        for (;;) {
            pthread_mutex_lock(&gShared.lock);
            uint32_t n = 0;
            while (gShared.tail != gShared.head && n < sizeof batch / sizeof batch[0])
                batch[n++] = gShared.ring[gShared.tail++ % kRingOps];
            pthread_mutex_unlock(&gShared.lock);
            if (n == 0) break;
            for (uint32_t i = 0; i < n; i++)
                issue(batch[i]);
        }
        if (gShared.ac && gShared.connected && gShared.writing) redisAsyncHandleWrite(gShared.ac);
    }
    if (gShared.ac) {
        redisAsyncContext *ac = gShared.ac;
        gShared.ac = nullptr;
        redisAsyncFree(ac);
    }
    return nullptr;
}

int CKSharedDirStart(const char *url, CKSharedDirAnswer answer) {
    if (!url || !url[0]) return 0;
    if (gShared.active) return -1;
    if (CKSharedDirParseUrl(url, gShared.host, sizeof gShared.host, &gShared.port) != 0) return -1;
    snprintf(gShared.url, sizeof gShared.url, "%s", url);
    gShared.ring = static_cast<Op *>(calloc(kRingOps, sizeof(Op)));
    gShared.asks = static_cast<Ask *>(calloc(kAsksInFlight, sizeof(Ask)));
    gShared.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!gShared.ring || !gShared.asks || gShared.wake < 0) {
        CKSharedDirStop();
        return -1;
    }
    for (int i = 0; i < kAsksInFlight; i++)
        gShared.asks[i].nextFree = i + 1 < kAsksInFlight ? i + 1 : -1;
    gShared.freeAsk = 0;
    gShared.asksInFlight = 0;
    gShared.head = gShared.tail = 0;
    gShared.answer = answer;
    gShared.stop = false;
    gShared.connected = false;
    gShared.nextTryMs = 0;
    gShared.backoffMs = kBackoffFirstMs;
    gShared.outageLogged = gShared.everConnected = false;
    gShared.queued = gShared.dropped = gShared.answered = 0;
    gShared.active = true;
    if (pthread_create(&gShared.thread, nullptr, sharedDirThread, nullptr) != 0) {
        gShared.active = false;
        CKSharedDirStop();
        return -1;
    }
    return 0;
}

void CKSharedDirStop(void) {
    if (gShared.active) {
        gShared.active = false;
        gShared.stop = true;
        uint64_t one = 1;
        ssize_t n = write(gShared.wake, &one, sizeof one);
        (void)n;
        pthread_join(gShared.thread, nullptr);
    }
    gShared.connected = false;
    if (gShared.wake >= 0) close(gShared.wake);
    gShared.wake = -1;
    free(gShared.ring);
    gShared.ring = nullptr;
    free(gShared.asks);
    gShared.asks = nullptr;
    gShared.answer = nullptr;
}
