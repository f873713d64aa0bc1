/* shared_dir.cpp -- the Redis client of the shared directory, on a thread of
 * its own (ck-shared-dir).
 *
 *   receive worker: CKSharedDirPut/Delete/Ask -> fixed queue (lock held for a
 *     copy; a newer write of a name replaces the queued one; full: the
 *     oldest goes) -> eventfd wakes the thread
 *   thread: poll(eventfd, redis socket) -> queue -> hiredis commands, only
 *     while hiredis holds less than CK_SHARED_OUT_BYTES unsent and fewer than
 *     CK_SHARED_IN_FLIGHT commands await an answer -> written out together
 *     (pipelined) -> replies, in order -> look-up answers through the
 *     CKSharedDirAnswer callback; errors logged once per kind
 *
 * Keys are "ck:dir:" and the name (lower case, as the locator keeps it);
 * values "a.b.c.d:port a.b.c.d:port clientid": the address the name was
 * registered from, the address to call, the client identifier of the
 * registration. Each write sets a time to live of 120 s, as a learnt entry
 * lives. A departure deletes the key only while it still holds the
 * departing client's address and identifier, so that a departure cannot
 * remove a newer registration made at another locator.
 *
 * The connection: the host name is looked up on a helper thread (a name
 * server that never answers holds up neither this thread nor shut-down);
 * TCP keep-alive and a user timeout on the socket; AUTH when a password is
 * given, then PING: Redis counts as reachable only once it has answered.
 * Every command must be answered within CK_SHARED_REPLY_DEADLINE_MS, and a
 * PING goes out after a second without any: a connection that stops
 * answering (a stopped or partitioned server, a power loss) is given up
 * within about three seconds and dialled again. The back-off before each
 * new dial starts at 250 ms and doubles up to 8 s; only a command carried
 * out (not an error reply) resets it, so a server that accepts and closes,
 * with or without an error, is not redialled four times a second.
 * "Shared directory unreachable: %s (why)" is logged once per outage and
 * "Shared directory reachable: %s" when it answers again.
 *
 * While Redis is unreachable writes wait in the queue (the oldest dropped
 * when it is full) and look-ups are dropped (their askers gave up long
 * before an answer could come). Every entry is written again after a new
 * connection (CKSharedDirEpoch), at its registration's next refresh. */
#include "directory/shared_dir.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

#include "sys/cklog.h"

enum {
    kCoalesceSlots = 1 << 16, /* direct-mapped index: name -> its queued write */
    kNameMax = 32,            /* [bytes] a name with its terminator */
    kBatch = 64,              /* requests taken from the queue at a time */
    kConnectTimeoutMs = 1000, /* a connect that takes longer is given up */
    kResolveSlowMs = 5000,    /* [ms] a host-name look-up this slow counts as an outage */
    kAskMaxAgeMs = 2000,      /* [ms] a look-up older than this is not asked any more */
    kDegradedClearMs = 30000, /* [ms] writes accepted this long after the last refusal: healthy */
    kErrorKinds = 8,          /* error kinds remembered for "logged once" */
    kTtlSec = 120,
    kKeepIdleSec = 5, /* TCP keep-alive: first probe after [s], then every [s], this many */
    kKeepIntervalSec = 2,
    kKeepCount = 3,
    kUserTimeoutMs = 5000, /* [ms] unacknowledged data this old breaks the connection */
};

enum OpKind : uint8_t { kPut, kDelete, kAsk, kPing, kAuth };

struct Op {
    OpKind kind;
    int16_t type;
    uint16_t clientId;
    uint64_t atMs; /* [ms, monotonic] when queued */
    char name[kNameMax];
    UDPSockaddr addr, callAddr; /* kAsk: addr is the asker */
};

static_assert(sizeof(Op) <= CK_SHARED_OP_BYTES, "a queued request outgrew its share of the bound");

/* One command sent and not yet answered; Redis answers in order. */
struct Pending {
    uint64_t sentMs; /* [ms, monotonic] */
    Op op;
};

enum Link { kDown, kResolving, kConnecting, kHandshake, kReady };

/* A host-name look-up on a helper thread. The helper holds a reference; it
 * writes the wake-up eventfd only while the client has not let go (under
 * mu), so it never touches a descriptor closed by a stop. */
struct Resolve {
    std::mutex mu;
    bool abandoned = false;
    int wake = -1;
    std::atomic<bool> done{false};
    bool ok = false;
    char ip[64] = "";
};

/* Departure: delete the key only while its value still starts with the
 * departing registration's address and identifier. */
static const char kDepartScript[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 1, #ARGV[1]) == ARGV[1] and "
    "string.sub(v, -#ARGV[2]) == ARGV[2] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

static struct {
    /* The queue: any thread in (under lock), the client thread out. */
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    Op *ring = nullptr;
    uint32_t *index = nullptr;   /* kCoalesceSlots positions + 1 of queued writes; 0 none */
    uint32_t head = 0, tail = 0; /* ops in [tail, head) */
    int wake = -1;               /* eventfd */
    pthread_t thread;
    std::atomic<bool> active{false}, stop{false}, ready{false};
    std::atomic<int> status{CK_SHARED_OFF};
    std::atomic<uint16_t> epoch{0};
    std::atomic<uint64_t> queued{0}, coalesced{0}, dropped{0}, written{0}, refused{0}, answered{0};
    std::atomic<uint64_t> waitingBytes{0}, maxWaitingBytes{0};
    CKSharedDirAnswer answer = nullptr;
    CKSharedDirUrl url;
    char shownUrl[600]; /* the url as logged: no password */

    /* Client thread only from here on. */
    redisAsyncContext *ac = nullptr;
    Link link = kDown;
    bool reading = false, writing = false, dropping = false;
    uint64_t connectStartMs = 0, nextTryMs = 0, resolveStartMs = 0, lastSendMs = 0;
    uint32_t backoffMs = CK_SHARED_BACKOFF_FIRST_MS;
    bool outageLogged = false, everReady = false, loginRefused = false;
    uint64_t droppedAtOutage = 0;
    std::shared_ptr<Resolve> resolve;
    Pending *pending = nullptr; /* ring of CK_SHARED_IN_FLIGHT */
    uint32_t pendHead = 0, pendTail = 0;
    bool degraded = false, refusedSinceWrite = false;
    uint64_t lastRefusalMs = 0;
    char kinds[kErrorKinds][16]; /* error kinds logged since the last healthy spell */
    int kindCount = 0;
} gShared;

static uint64_t monoMs(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* ---- the url ---- */

/* Copies [s, s + n) into out (size bytes), decoding %XX; false when it
 * does not fit or holds a bad escape or a control character. */
static bool urlPart(const char *s, size_t n, char *out, size_t size) {
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '%') {
            if (i + 2 >= n) return false;
            if (!isxdigit((unsigned char)s[i + 1]) || !isxdigit((unsigned char)s[i + 2]))
                return false;
            char hex[3] = {s[i + 1], s[i + 2], 0};
            c = (unsigned char)strtol(hex, nullptr, 16);
            i += 2;
        }
        if (c < 0x20 || c == 0x7F || o + 1 >= size) return false;
        out[o++] = (char)c;
    }
    out[o] = 0;
    return true;
}

int CKSharedDirParseUrl(const char *url, CKSharedDirUrl *out) {
    if (!url || !out) return -1;
    memset(out, 0, sizeof *out);
    if (strncmp(url, "redis://", 8) == 0) url += 8;
    const char *at = strrchr(url, '@');
    const char *hostStart = url;
    if (at) {
        /* Credentials: "user:password" or ":password"; a bare "user@" is
         * refused rather than guessed at. */
        const char *colon = (const char *)memchr(url, ':', (size_t)(at - url));
        if (!colon) return -1;
        if (!urlPart(url, (size_t)(colon - url), out->user, sizeof out->user) ||
            !urlPart(colon + 1, (size_t)(at - colon - 1), out->password, sizeof out->password) ||
            !out->password[0])
            return -1;
        hostStart = at + 1;
    }
    const char *colon = strrchr(hostStart, ':');
    size_t hostLen = colon ? (size_t)(colon - hostStart) : strlen(hostStart);
    if (!colon && hostLen > 0 && hostStart[hostLen - 1] == '/') hostLen--;
    if (hostLen == 0 || hostLen >= sizeof out->host) return -1;
    for (size_t i = 0; i < hostLen; i++) {
        unsigned char c = (unsigned char)hostStart[i];
        if (c == '/' || c == '@' || c <= ' ' || c == 0x7F) return -1;
    }
    long p = 6379;
    if (colon) {
        char *end = nullptr;
        p = strtol(colon + 1, &end, 10);
        if (end == colon + 1 || (*end && strcmp(end, "/") != 0) || p < 1 || p > 65535) return -1;
    }
    memcpy(out->host, hostStart, hostLen);
    out->host[hostLen] = 0;
    out->port = (uint16_t)p;
    return 0;
}

void CKSharedDirDisplayUrl(const char *url, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!url) return;
    const char *rest = strncmp(url, "redis://", 8) == 0 ? url + 8 : url;
    const char *at = strrchr(rest, '@');
    const char *colon = at ? (const char *)memchr(rest, ':', (size_t)(at - rest)) : nullptr;
    if (!at || !colon) {
        /* No credentials; whatever it is, a bare "secret@host" hides its
         * first part too. */
        if (at)
            snprintf(out, size, "%.*s***%s", (int)(rest - url), url, at);
        else
            snprintf(out, size, "%s", url);
        return;
    }
    snprintf(out, size, "%.*s:***%s", (int)(colon - url), url, at);
}

bool CKSharedDirUrlHasPassword(const char *url) {
    CKSharedDirUrl u;
    return CKSharedDirParseUrl(url, &u) == 0 && u.password[0];
}

/* ---- the queue (any thread in, the client thread out) ---- */

static uint32_t nameSlot(const char *name) {
    uint32_t h = 2166136261u;
    for (const char *p = name; *p; p++) {
        h ^= (uint8_t)*p;
        h *= 16777619u;
    }
    return (h ^ (h >> 16)) & (kCoalesceSlots - 1);
}

/* May write op replace the queued write q of the same name? The newest
 * registration of a name replaces any write queued for it; a departure
 * replaces only what its own registration (address and identifier) queued. */
static bool replaces(const Op &op, const Op &q) {
    if (op.kind == kPut) return true;
    return q.addr == op.addr && q.clientId == op.clientId;
}

static void noteWaiting(void) {
    uint64_t bytes = (uint64_t)(gShared.head - gShared.tail) * sizeof(Op);
    if (gShared.ac) bytes += sdslen(gShared.ac->c.obuf);
    gShared.waitingBytes = bytes;
    if (bytes > gShared.maxWaitingBytes) gShared.maxWaitingBytes = bytes;
}

static void enqueue(const Op &op) {
    if (!gShared.active) return;
    gShared.queued++;
    if (op.kind == kAsk && !gShared.ready) {
        gShared.dropped++; /* nobody would wait for the answer */
        return;
    }
    bool wasEmpty;
    pthread_mutex_lock(&gShared.lock);
    const uint32_t slot = op.kind == kAsk ? 0 : nameSlot(op.name);
    if (op.kind != kAsk && gShared.index[slot]) {
        uint32_t pos = gShared.index[slot] - 1;
        Op &q = gShared.ring[pos % CK_SHARED_QUEUE_OPS];
        if (pos - gShared.tail < gShared.head - gShared.tail && q.kind != kAsk &&
            strcmp(q.name, op.name) == 0 && replaces(op, q)) {
            q = op;
            pthread_mutex_unlock(&gShared.lock);
            gShared.coalesced++;
            return;
        }
    }
    if (gShared.head - gShared.tail >= (uint32_t)CK_SHARED_QUEUE_OPS) {
        gShared.tail++; /* the oldest goes */
        gShared.dropped++;
    }
    wasEmpty = gShared.head == gShared.tail;
    const uint32_t pos = gShared.head++;
    gShared.ring[pos % CK_SHARED_QUEUE_OPS] = op;
    if (op.kind != kAsk) gShared.index[slot] = pos + 1;
    pthread_mutex_unlock(&gShared.lock);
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
    op.atMs = monoMs();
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
    return gShared.ready;
}

uint16_t CKSharedDirEpoch(void) {
    return gShared.epoch;
}

CKSharedDirState CKSharedDirStatus(void) {
    return (CKSharedDirState)gShared.status.load();
}

CKSharedDirStats CKSharedDirGetStats(void) {
    return CKSharedDirStats{gShared.queued,       gShared.coalesced,      gShared.dropped,
                            gShared.written,      gShared.refused,        gShared.answered,
                            gShared.waitingBytes, gShared.maxWaitingBytes};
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

/* ---- the link's health (client thread) ---- */

static void scheduleRetry(const char *why) {
    gShared.nextTryMs = monoMs() + gShared.backoffMs;
    gShared.backoffMs = gShared.backoffMs * 2 > (uint32_t)CK_SHARED_BACKOFF_MAX_MS
                            ? (uint32_t)CK_SHARED_BACKOFF_MAX_MS
                            : gShared.backoffMs * 2;
    if (!gShared.outageLogged) {
        gShared.outageLogged = true;
        gShared.droppedAtOutage = gShared.dropped;
        LogMessage("Shared directory unreachable: %s (%s)", gShared.shownUrl, why);
    }
}

/* The connection is gone (or never came): wait, then dial again. */
static void linkDown(const char *why) {
    gShared.link = kDown;
    gShared.ready = false;
    gShared.status = CK_SHARED_UNREACHABLE;
    gShared.reading = gShared.writing = false;
    gShared.pendHead = gShared.pendTail = 0;
    if (!gShared.stop) scheduleRetry(why);
}

/* Redis carried out a command: the link is healthy. An error reply does
 * not count: a server that refuses the login or the client (protected
 * mode, maxclients) and closes answers every dial with one, and must not be
 * dialled four times a second. */
static void linkAnswered(void) {
    gShared.backoffMs = CK_SHARED_BACKOFF_FIRST_MS;
}

/* The first word of an error reply, its kind ("READONLY", "OOM", ...). */
static void errorKind(const char *text, char *kind, size_t size) {
    size_t n = 0;
    while (text[n] && n + 1 < size && (isalnum((unsigned char)text[n]) || text[n] == '_')) {
        kind[n] = text[n];
        n++;
    }
    kind[n] = 0;
}

/* An error reply to a command of kind what ("writes", "look-ups", "the
 * login"): counted, and logged the first time its kind is seen since Redis
 * last took writes for a while. */
static void refused(const char *what, const redisReply *reply) {
    gShared.refused++;
    char text[128];
    size_t n = 0;
    for (size_t i = 0; i < reply->len && n + 1 < sizeof text; i++) {
        unsigned char c = (unsigned char)reply->str[i];
        text[n++] = (char)(c < 0x20 || c >= 0x7F ? '?' : c);
    }
    text[n] = 0;
    char kind[16];
    errorKind(text, kind, sizeof kind);
    for (int i = 0; i < gShared.kindCount; i++)
        if (strcmp(gShared.kinds[i], kind) == 0) return;
    if (gShared.kindCount < kErrorKinds) {
        snprintf(gShared.kinds[gShared.kindCount++], sizeof gShared.kinds[0], "%s", kind);
        LogMessage("Shared directory refuses %s: %s", what, text);
    }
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

static void onReply(redisAsyncContext *, void *r, void *);

/* Sends one command for op; false when hiredis would not take it. */
static bool send(const Op &op) {
    redisAsyncContext *ac = gShared.ac;
    char key[8 + kNameMax];
    snprintf(key, sizeof key, "ck:dir:%s", op.name);
    char real[32], call[32], value[96], ttl[16], prefix[40], suffix[16];
    const char *argv[7];
    size_t len[7];
    int argc = 0;
    auto arg = [&](const char *s) {
        argv[argc] = s;
        len[argc++] = strlen(s);
    };
    addrText(op.addr, real, sizeof real);
    switch (op.kind) {
    case kPut:
        addrText(op.callAddr, call, sizeof call);
        snprintf(value, sizeof value, "%s %s %u", real, call, (unsigned)op.clientId);
        snprintf(ttl, sizeof ttl, "%d", (int)kTtlSec);
        arg("SET");
        arg(key);
        arg(value);
        arg("EX");
        arg(ttl);
        break;
    case kDelete:
        snprintf(prefix, sizeof prefix, "%s ", real);
        snprintf(suffix, sizeof suffix, " %u", (unsigned)op.clientId);
        arg("EVAL");
        arg(kDepartScript);
        arg("1");
        arg(key);
        arg(prefix);
        arg(suffix);
        break;
    case kAsk:
        arg("GET");
        arg(key);
        break;
    case kPing:
        arg("PING");
        break;
    case kAuth:
        arg("AUTH");
        if (gShared.url.user[0]) arg(gShared.url.user);
        arg(gShared.url.password);
        break;
    }
    if (redisAsyncCommandArgv(ac, onReply, nullptr, argc, argv, len) != REDIS_OK) return false;
    Pending &p = gShared.pending[gShared.pendHead++ % CK_SHARED_IN_FLIGHT];
    p.sentMs = gShared.lastSendMs = monoMs();
    p.op = op;
    return true;
}

static uint32_t inFlight(void) {
    return gShared.pendHead - gShared.pendTail;
}

static void becameReady(void) {
    gShared.link = kReady;
    gShared.ready = true;
    gShared.status = gShared.degraded ? CK_SHARED_DEGRADED : CK_SHARED_REACHABLE;
    gShared.epoch++;
    if (gShared.outageLogged || !gShared.everReady) {
        LogMessage("Shared directory reachable: %s", gShared.shownUrl);
        uint64_t lost = gShared.dropped - gShared.droppedAtOutage;
        if (gShared.outageLogged && lost)
            LogMessage("Shared directory: %llu requests dropped while it was unreachable; "
                       "registrations write them again",
                       (unsigned long long)lost);
    }
    gShared.outageLogged = false;
    gShared.everReady = true;
    if (!gShared.degraded) gShared.kindCount = 0; /* a refusal later is news again */
}

/* Every command's answer, in the order they were sent; a null reply when
 * the connection went away first. */
static void onReply(redisAsyncContext *, void *r, void *) {
    if (gShared.pendTail == gShared.pendHead) return;
    Pending p = gShared.pending[gShared.pendTail++ % CK_SHARED_IN_FLIGHT];
    const redisReply *reply = static_cast<const redisReply *>(r);
    const Op &op = p.op;
    if (!reply) {
        if (op.kind == kPut || op.kind == kDelete) gShared.dropped++; /* not known to be done */
        return;
    }
    const bool error = reply->type == REDIS_REPLY_ERROR;
    if (!error) linkAnswered();
    switch (op.kind) {
    case kAuth:
    case kPing:
        if (error) {
            if (gShared.link == kHandshake && !gShared.loginRefused) {
                gShared.loginRefused = true;
                refused("the login", reply);
            }
        } else if (gShared.link == kHandshake && op.kind == kPing && !gShared.loginRefused) {
            becameReady();
        }
        break;
    case kPut:
    case kDelete:
        if (error) {
            refused("writes", reply);
            gShared.degraded = gShared.refusedSinceWrite = true;
            gShared.lastRefusalMs = monoMs();
            if (gShared.link == kReady) gShared.status = CK_SHARED_DEGRADED;
            break;
        }
        gShared.written++;
        if (gShared.refusedSinceWrite) {
            /* Writes go through again: every entry is written anew at its
             * next registration, the refused ones included. */
            gShared.refusedSinceWrite = false;
            gShared.epoch++;
        }
        if (gShared.degraded && monoMs() - gShared.lastRefusalMs >= kDegradedClearMs) {
            gShared.degraded = false;
            gShared.kindCount = 0;
            if (gShared.link == kReady) gShared.status = CK_SHARED_REACHABLE;
            LogMessage("Shared directory accepts writes again: %s", gShared.shownUrl);
        }
        break;
    case kAsk: {
        if (error) {
            refused("look-ups", reply);
            break;
        }
        if (reply->type != REDIS_REPLY_STRING || gShared.stop) break;
        char real[32] = "", call[32] = "";
        UDPSockaddr addr, callAddr;
        if (sscanf(reply->str, "%31s %31s", real, call) != 2 || !parseAddr(real, &addr) ||
            !parseAddr(call, &callAddr))
            break;
        gShared.answered++;
        if (gShared.answer) gShared.answer(op.type, op.name, op.addr, addr, callAddr);
        break;
    }
    }
}

static void onConnect(const redisAsyncContext *, int status) {
    if (status != REDIS_OK) {
        gShared.ac = nullptr; /* hiredis frees it */
        linkDown("connection refused");
        return;
    }
    /* AUTH (with a password) and PING go out together; the PING's answer
     * makes the link ready. */
    gShared.link = kHandshake;
    gShared.loginRefused = false;
    Op op{};
    op.kind = kAuth;
    if (gShared.url.password[0]) send(op);
    op.kind = kPing;
    send(op);
}

static void onDisconnect(const redisAsyncContext *, int) {
    if (gShared.dropping) return; /* our own redisAsyncFree */
    gShared.ac = nullptr;         /* hiredis frees it */
    linkDown(gShared.link == kHandshake ? "closed before answering" : "connection closed");
}

/* Gives the connection up. Never from inside a hiredis callback. */
static void dropLink(const char *why) {
    redisAsyncContext *ac = gShared.ac;
    gShared.ac = nullptr;
    if (ac) {
        gShared.dropping = true;
        redisAsyncFree(ac); /* answers every pending command with a null reply */
        gShared.dropping = false;
    }
    linkDown(why);
}

/* Keep-alive probes and a user timeout: a peer that vanished (a power
 * loss, a partition) breaks the connection in seconds, not minutes. */
static void tuneSocket(int fd) {
    int on = 1, idle = kKeepIdleSec, interval = kKeepIntervalSec, count = kKeepCount;
    unsigned timeout = kUserTimeoutMs;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

static void connectTo(const char *ip) {
    redisAsyncContext *ac = redisAsyncConnect(ip, gShared.url.port);
    if (!ac || ac->err) {
        if (ac) redisAsyncFree(ac);
        linkDown("cannot connect");
        return;
    }
    tuneSocket(ac->c.fd);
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
    gShared.link = kConnecting;
    gShared.connectStartMs = monoMs();
}

/* Looks the host up on a helper thread; the answer wakes this thread. */
static void resolveStart(void) {
    auto r = std::make_shared<Resolve>();
    r->wake = gShared.wake;
    std::string host = gShared.url.host;
    std::thread([r, host] {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        char ip[64] = "";
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
            inet_ntop(AF_INET, &((sockaddr_in *)res->ai_addr)->sin_addr, ip, sizeof ip);
            freeaddrinfo(res);
        }
        std::lock_guard<std::mutex> hold(r->mu);
        if (r->abandoned) return;
        memcpy(r->ip, ip, sizeof ip);
        r->ok = ip[0] != 0;
        r->done = true;
        uint64_t one = 1;
        ssize_t n = write(r->wake, &one, sizeof one);
        (void)n;
    }).detach();
    gShared.resolve = r;
    gShared.link = kResolving;
    gShared.resolveStartMs = monoMs();
}

static void resolveAbandon(void) {
    if (!gShared.resolve) return;
    std::lock_guard<std::mutex> hold(gShared.resolve->mu);
    gShared.resolve->abandoned = true;
    gShared.resolve.reset();
}

static void dial(void) {
    in_addr a;
    if (inet_pton(AF_INET, gShared.url.host, &a) == 1)
        connectTo(gShared.url.host);
    else
        resolveStart();
}

/* One look at the link's clocks: connect and look-up timeouts, the reply
 * deadline, the heartbeat. */
static void linkTimers(uint64_t now) {
    switch (gShared.link) {
    case kDown:
        if (now >= gShared.nextTryMs) dial();
        break;
    case kResolving:
        if (gShared.resolve->done) {
            std::shared_ptr<Resolve> r = gShared.resolve;
            gShared.resolve.reset();
            if (r->ok)
                connectTo(r->ip);
            else
                linkDown("cannot resolve the host name");
        } else if (now - gShared.resolveStartMs > kResolveSlowMs && !gShared.outageLogged) {
            /* Still waiting for the name server: say so, keep waiting. */
            scheduleRetry("the host name does not resolve");
        }
        break;
    case kConnecting:
        if (now - gShared.connectStartMs > kConnectTimeoutMs) dropLink("connect timed out");
        break;
    case kHandshake:
    case kReady:
        if (inFlight() && now - gShared.pending[gShared.pendTail % CK_SHARED_IN_FLIGHT].sentMs >
                              (uint64_t)CK_SHARED_REPLY_DEADLINE_MS) {
            dropLink("no answer within 2 s");
        } else if (gShared.link == kHandshake && gShared.loginRefused && !inFlight()) {
            dropLink("login refused");
        } else if (gShared.link == kReady && !inFlight() &&
                   now - gShared.lastSendMs >= CK_SHARED_HEARTBEAT_MS) {
            Op ping{};
            ping.kind = kPing;
            send(ping);
        }
        break;
    }
}

/* Hands queued requests to hiredis while it has room; look-ups too old to
 * matter are dropped on the way. */
static void feed(void) {
    Op batch[kBatch];
    while (gShared.link == kReady && gShared.ac) {
        size_t out = sdslen(gShared.ac->c.obuf);
        uint32_t room = CK_SHARED_IN_FLIGHT - 1 - inFlight(); /* one kept for the heartbeat */
        if (out >= (size_t)CK_SHARED_OUT_BYTES || room == 0) break;
        if (room > kBatch) room = kBatch;
        pthread_mutex_lock(&gShared.lock);
        uint32_t n = 0;
        while (gShared.tail != gShared.head && n < room)
            batch[n++] = gShared.ring[gShared.tail++ % CK_SHARED_QUEUE_OPS];
        pthread_mutex_unlock(&gShared.lock);
        if (n == 0) break;
        const uint64_t now = monoMs();
        for (uint32_t i = 0; i < n; i++) {
            if (batch[i].kind == kAsk && now - batch[i].atMs > (uint64_t)kAskMaxAgeMs) {
                gShared.dropped++;
                continue;
            }
            if (!send(batch[i])) gShared.dropped++;
        }
    }
}

static void *sharedDirThread(void *) {
    pthread_setname_np(pthread_self(), "ck-shared-dir");
    while (!gShared.stop) {
        linkTimers(monoMs());

        pollfd pfd[2] = {{gShared.wake, POLLIN, 0}, {-1, 0, 0}};
        if (gShared.ac) {
            pfd[1].fd = gShared.ac->c.fd;
            /* A connect in progress completes as the socket turns writable. */
            pfd[1].events = (short)((gShared.reading ? POLLIN : 0) |
                                    (gShared.writing || gShared.link == kConnecting ? POLLOUT : 0));
        }
        uint64_t now = monoMs();
        int timeout = 100;
        if (gShared.link == kDown && gShared.nextTryMs > now)
            timeout = (int)(gShared.nextTryMs - now < 100 ? gShared.nextTryMs - now : 100);
        poll(pfd, 2, timeout);
        if (pfd[0].revents & POLLIN) {
            uint64_t n;
            ssize_t r = read(gShared.wake, &n, sizeof n);
            (void)r;
        }
        if (gShared.ac && (pfd[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (gShared.link == kConnecting)
                redisAsyncHandleWrite(gShared.ac);
            else
                redisAsyncHandleRead(gShared.ac);
        }
        if (gShared.ac && (pfd[1].revents & POLLOUT)) redisAsyncHandleWrite(gShared.ac);

        feed();
        if (gShared.ac && gShared.link >= kHandshake && gShared.writing)
            redisAsyncHandleWrite(gShared.ac);
        pthread_mutex_lock(&gShared.lock);
        noteWaiting();
        pthread_mutex_unlock(&gShared.lock);
    }
    resolveAbandon();
    if (gShared.ac) {
        redisAsyncContext *ac = gShared.ac;
        gShared.ac = nullptr;
        gShared.dropping = true;
        redisAsyncFree(ac);
        gShared.dropping = false;
    }
    return nullptr;
}

/* The first line of path, without its line end; false when it cannot be
 * read. A file others may read is said in the log. */
static bool readPasswordFile(const char *path, char *out, size_t size) {
    FILE *f = fopen(path, "re");
    if (!f) return false;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
        LogMessage("Shared directory password file %s is open to other users", path);
    char line[512];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok) return false;
    line[strcspn(line, "\r\n")] = 0;
    ok = line[0] && strlen(line) < size;
    if (ok) snprintf(out, size, "%s", line);
    explicit_bzero(line, sizeof line);
    return ok;
}

int CKSharedDirStart(const char *url, const char *passwordFile, CKSharedDirAnswer answer) {
    if (!url || !url[0]) return 0;
    if (gShared.active) return -1;
    if (CKSharedDirParseUrl(url, &gShared.url) != 0) return -1;
    CKSharedDirDisplayUrl(url, gShared.shownUrl, sizeof gShared.shownUrl);
    if (!gShared.url.password[0] && passwordFile && passwordFile[0] &&
        !readPasswordFile(passwordFile, gShared.url.password, sizeof gShared.url.password))
        LogMessage("Shared directory password file %s cannot be read", passwordFile);
    gShared.ring = static_cast<Op *>(calloc(CK_SHARED_QUEUE_OPS, sizeof(Op)));
    gShared.index = static_cast<uint32_t *>(calloc(kCoalesceSlots, sizeof(uint32_t)));
    gShared.pending = static_cast<Pending *>(calloc(CK_SHARED_IN_FLIGHT, sizeof(Pending)));
    gShared.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!gShared.ring || !gShared.index || !gShared.pending || gShared.wake < 0) {
        CKSharedDirStop();
        return -1;
    }
    gShared.head = gShared.tail = 0;
    gShared.pendHead = gShared.pendTail = 0;
    gShared.answer = answer;
    gShared.stop = false;
    gShared.ready = false;
    gShared.status = CK_SHARED_UNREACHABLE;
    gShared.link = kDown;
    gShared.nextTryMs = 0;
    gShared.backoffMs = CK_SHARED_BACKOFF_FIRST_MS;
    gShared.outageLogged = gShared.everReady = gShared.degraded = gShared.refusedSinceWrite = false;
    gShared.kindCount = 0;
    gShared.queued = gShared.coalesced = gShared.dropped = gShared.written = gShared.refused =
        gShared.answered = 0;
    gShared.waitingBytes = gShared.maxWaitingBytes = 0;
    gShared.active = true;
    if (pthread_create(&gShared.thread, nullptr, sharedDirThread, nullptr) != 0) {
        gShared.active = false;
        CKSharedDirStop();
        return -1;
    }
    return 0;
}

void CKSharedDirStop(void) {
    const bool wasActive = gShared.active;
    if (wasActive) {
        gShared.active = false;
        gShared.stop = true;
        uint64_t one = 1;
        ssize_t n = write(gShared.wake, &one, sizeof one);
        (void)n;
        pthread_join(gShared.thread, nullptr);
        LogMessage("Shared directory: %llu written, %llu dropped, %llu refused, %llu look-ups "
                   "answered; at most %llu KiB waited for Redis",
                   (unsigned long long)gShared.written, (unsigned long long)gShared.dropped,
                   (unsigned long long)gShared.refused, (unsigned long long)gShared.answered,
                   (unsigned long long)(gShared.maxWaitingBytes / 1024));
    }
    gShared.ready = false;
    gShared.status = CK_SHARED_OFF;
    if (gShared.wake >= 0) close(gShared.wake);
    gShared.wake = -1;
    free(gShared.ring);
    gShared.ring = nullptr;
    free(gShared.index);
    gShared.index = nullptr;
    free(gShared.pending);
    gShared.pending = nullptr;
    gShared.answer = nullptr;
    memset(gShared.url.password, 0, sizeof gShared.url.password);
}
