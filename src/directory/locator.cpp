/* locator.cpp -- the alias directory: permanent aliases from the settings and
 * names learnt from the network. Every entry is on one chain of the name
 * index and one of the address index; both indexes grow and shrink with the
 * number of entries, a few chains at a time. Learnt entries are also kept in
 * the order they were last confirmed, so that expiry (120 s after that) only
 * looks at the entries that expire.
 *
 * What the network can make the directory hold is capped: 2,097,152 learnt
 * entries in all and 1,024 per IPv4 address. Both hashes are seeded per
 * process, so nobody who can send names or pick source addresses can choose
 * ones that share a chain. What a sender that forges a registered client's
 * address can change is budgeted: a wrong client identifier costs the entry
 * and its /24 a guess, and an entry its registration keeps confirming does
 * not change hands (see "what registrations and strangers may change").
 *
 * Threads: the receive worker (adds, look-ups, removals, overrides), the
 * periodic worker (prune, the alias log) and the window's thread (look-ups)
 * share it. One
 * lock is held through each public operation (a large prune lets go of it
 * between slices) and no entry pointer leaves this file: results are copied
 * into the caller's buffers. */
#include "directory/locator.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "directory/ratelimit.h"
#include "sys/clock.h"
#include "sys/cklog.h"
#include "sys/text.h"

enum {
    kMinChains = CK_LOCATOR_BUCKETS, /* the smallest table of an index */
    kMoveChains = 32,                /* chains moved per operation while an index resizes */
    kPruneSlice = 1024,              /* [entries] removed per hold of the lock (about 0.3 ms) */
    kIpCounters = 1 << 16,           /* per-address counters in each of the two rows */
};

static const char *const kAliasLogPath = "ck_aliases.txt";

LocatorCtx gLocatorCtx;

/* Guards every LocatorCtx; lives outside the context so that CKLocatorInit
 * never touches a lock another thread may hold. */
static pthread_mutex_t gLocatorLock = PTHREAD_MUTEX_INITIALIZER;

/* Seeds of the hashes, drawn once per process so that nobody who can send us
 * names or addresses can choose ones that share a chain. */
static const uint32_t *hashSeeds(void) {
    static const struct Seeds {
        uint32_t v[4];
        Seeds() {
            if (getrandom(v, sizeof v, 0) != (ssize_t)sizeof v) {
                uint32_t t = (uint32_t)time(nullptr);
                for (int i = 0; i < 4; i++)
                    v[i] = t * (2654435761u + 2u * (uint32_t)i);
            }
        }
    } seeds;
    return seeds.v;
}

static uint32_t mix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

/* 32-bit hash of a name. Names that ci_strcmp calls equal hash alike: every
 * character is folded first. A seeded FNV-1a over the folded characters, then
 * a final mix so that the low bits depend on all of them. (A plain product of
 * the characters, the obvious cheap hash, sends every name with ten even
 * characters to bucket 0.) */
static uint32_t nameHash32(const char *name) {
    uint32_t h = 2166136261u ^ hashSeeds()[0];
    for (const char *p = name; *p; p++) {
        h ^= (uint8_t)CKFoldCase(*p);
        h *= 16777619u;
    }
    return mix32(h);
}

/* 32-bit hash of an endpoint, seeded: every bit of address and port counts. */
static uint32_t addrHash32(const UDPSockaddr &addr) {
    return mix32(mix32(addr.ip ^ hashSeeds()[1]) + addr.port * 0x9E3779B1u);
}

uint32_t CKLocatorNameKey(const char *name) {
    return nameHash32(name);
}

unsigned HashName(const char *name) {
    return nameHash32(name) & (CK_LOCATOR_BUCKETS - 1);
}

unsigned HashAddr(const UDPSockaddr &addr) {
    return addrHash32(addr) & (CK_LOCATOR_BUCKETS - 1);
}

/* 0 when a and b have the same length and match ignoring the case of A to Z;
 * -1 otherwise (no ordering). */
int ci_strcmp(const char *a, const char *b) {
    for (;; a++, b++) {
        if (CKFoldCase(*a) != CKFoldCase(*b)) return -1;
        if (*a == '\0') return 0;
    }
}

/* ---- one index: chains of entries linked through one pair of fields ---- */

template <int W> struct Link;
template <> struct Link<0> {
    static CKAlias_s *&next(CKAlias_s *e) { return e->nextByName; }
    static CKAlias_s **&prev(CKAlias_s *e) { return e->prevByName; }
    static uint32_t hash(const CKAlias_s *e) { return e->nameHash; }
};
template <> struct Link<1> {
    static CKAlias_s *&next(CKAlias_s *e) { return e->nextByAddr; }
    static CKAlias_s **&prev(CKAlias_s *e) { return e->prevByAddr; }
    static uint32_t hash(const CKAlias_s *e) { return e->addrHash; }
};

template <int W> static void chainPush(CKAlias_s **head, CKAlias_s *e) {
    Link<W>::next(e) = *head;
    if (*head) Link<W>::prev(*head) = &Link<W>::next(e);
    *head = e;
    Link<W>::prev(e) = head;
}

template <int W> static void chainUnlink(CKAlias_s *e) {
    CKAlias_s *next = Link<W>::next(e);
    *Link<W>::prev(e) = next;
    if (next) Link<W>::prev(next) = Link<W>::prev(e);
    Link<W>::next(e) = nullptr;
    Link<W>::prev(e) = nullptr;
}

/* Moves up to `chains` non-empty chains of the old table to the current one;
 * frees the old table once it is empty. */
template <int W> static void indexStep(CKAliasIndex *ix, uint32_t chains) {
    if (!ix->old) return;
    uint32_t emptyLeft = chains * 8;
    while (chains && ix->oldNext <= ix->oldMask) {
        CKAlias_s **head = &ix->old[ix->oldNext];
        if (!*head) {
            ix->oldNext++;
            if (--emptyLeft == 0) break;
            continue;
        }
        while (CKAlias_s *e = *head) {
            chainUnlink<W>(e);
            chainPush<W>(&ix->cur[Link<W>::hash(e) & ix->curMask], e);
        }
        ix->oldNext++;
        chains--;
    }
    if (ix->oldNext > ix->oldMask) {
        free(ix->old);
        ix->old = nullptr;
        ix->oldMask = ix->oldNext = 0;
    }
}

/* Starts a change of size when the index holds more entries than chains, or
 * fewer than an eighth of them (never under kMinChains). One change at a
 * time; a failed allocation leaves the chains longer. */
template <int W> static void indexResize(CKAliasIndex *ix) {
    if (ix->old || !ix->cur) return;
    uint32_t chains = ix->curMask + 1, want = chains;
    if (ix->count > chains && chains < (1u << 30))
        want = chains * 2;
    else if (chains > kMinChains && ix->count < chains / 8)
        want = chains / 2;
    if (want == chains) return;
    CKAlias_s **table = static_cast<CKAlias_s **>(calloc(want, sizeof *table));
    if (!table) return;
    ix->old = ix->cur;
    ix->oldMask = ix->curMask;
    ix->oldNext = 0;
    ix->cur = table;
    ix->curMask = want - 1;
}

template <int W> static bool indexInsert(CKAliasIndex *ix, CKAlias_s *e) {
    if (!ix->cur) {
        ix->cur = static_cast<CKAlias_s **>(calloc(kMinChains, sizeof *ix->cur));
        if (!ix->cur) return false;
        ix->curMask = kMinChains - 1;
    }
    indexStep<W>(ix, kMoveChains);
    chainPush<W>(&ix->cur[Link<W>::hash(e) & ix->curMask], e);
    ix->count++;
    indexResize<W>(ix);
    return true;
}

template <int W> static void indexRemove(CKAliasIndex *ix, CKAlias_s *e) {
    chainUnlink<W>(e);
    ix->count--;
    indexStep<W>(ix, kMoveChains);
    indexResize<W>(ix);
}

static void indexFree(CKAliasIndex *ix) {
    free(ix->cur);
    free(ix->old);
    memset(ix, 0, sizeof *ix);
}

/* ---- learnt entries per address ---- */

/* Two counters per address, each in a row of its own under another seeded
 * hash; the smaller of the two is the count (never less than the true one).
 * Addresses that share both counters with a busy one are vanishingly few. */
static void ipCounters(LocatorCtx *ctx, uint32_t ip, uint16_t **a, uint16_t **b) {
    uint32_t h = mix32(ip ^ hashSeeds()[2]), g = mix32(ip ^ hashSeeds()[3]);
    *a = &ctx->perIp[h & (kIpCounters - 1)];
    *b = &ctx->perIp[kIpCounters + (g & (kIpCounters - 1))];
}

static unsigned ipCount(LocatorCtx *ctx, uint32_t ip) {
    if (!ctx->perIp) return 0;
    uint16_t *a, *b;
    ipCounters(ctx, ip, &a, &b);
    return *a < *b ? *a : *b;
}

static bool ipCountAdd(LocatorCtx *ctx, uint32_t ip, int delta) {
    if (!ctx->perIp) {
        ctx->perIp = static_cast<uint16_t *>(calloc(2 * kIpCounters, sizeof *ctx->perIp));
        if (!ctx->perIp) return false;
    }
    uint16_t *a, *b;
    ipCounters(ctx, ip, &a, &b);
    *a = (uint16_t)(*a + delta);
    *b = (uint16_t)(*b + delta);
    return true;
}

/* ---- the lists: learnt entries by lastSeen, and the permanent ones ---- */

static void listAppend(LocatorCtx *ctx, CKAlias_s *e) {
    if (e->permanent) {
        e->older = nullptr;
        e->newer = ctx->permanents;
        if (ctx->permanents) ctx->permanents->older = e;
        ctx->permanents = e;
        return;
    }
    /* The clock is monotonic, so the newest entry is never younger; should
     * it be (a test clock set back), this one counts from the newest's time
     * and the list stays sorted. */
    if (ctx->newest && ctx->newest->lastSeen > e->lastSeen) e->lastSeen = ctx->newest->lastSeen;
    e->older = ctx->newest;
    e->newer = nullptr;
    if (ctx->newest)
        ctx->newest->newer = e;
    else
        ctx->oldest = e;
    ctx->newest = e;
}

static void listUnlink(LocatorCtx *ctx, CKAlias_s *e) {
    if (e->permanent) {
        if (e->older)
            e->older->newer = e->newer;
        else
            ctx->permanents = e->newer;
        if (e->newer) e->newer->older = e->older;
    } else {
        if (e->older)
            e->older->newer = e->newer;
        else
            ctx->oldest = e->newer;
        if (e->newer)
            e->newer->older = e->older;
        else
            ctx->newest = e->older;
    }
    e->older = e->newer = nullptr;
}

/* Confirms a learnt entry now: it becomes the most recently seen. */
static void touch(LocatorCtx *ctx, CKAlias_s *e) {
    listUnlink(ctx, e);
    e->lastSeen = ckTimeSec();
    listAppend(ctx, e);
}

/* ---- entries ---- */

/* The entry on hash h's chain that match accepts, in either table of the
 * index; null otherwise. Caller holds the lock. */
template <int W, class Match>
static CKAlias_s *indexFind(CKAliasIndex *ix, uint32_t h, const Match &match) {
    indexStep<W>(ix, kMoveChains);
    if (!ix->cur) return nullptr;
    for (CKAlias_s *e = ix->cur[h & ix->curMask]; e; e = Link<W>::next(e))
        if (Link<W>::hash(e) == h && match(e)) return e;
    if (ix->old)
        for (CKAlias_s *e = ix->old[h & ix->oldMask]; e; e = Link<W>::next(e))
            if (Link<W>::hash(e) == h && match(e)) return e;
    return nullptr;
}

static CKAlias_s *findByName(LocatorCtx *ctx, const char *name) {
    return indexFind<0>(&ctx->byName, nameHash32(name),
                        [name](const CKAlias_s *e) { return ci_strcmp(e->name, name) == 0; });
}

static CKAlias_s *findByAddr(LocatorCtx *ctx, const UDPSockaddr &addr) {
    return indexFind<1>(&ctx->byAddr, addrHash32(addr),
                        [&addr](const CKAlias_s *e) { return e->addr == addr; });
}

static CKAlias_s *findAlias(LocatorCtx *ctx, int by, const char *name, const UDPSockaddr *addr) {
    if (by == 0) return findByName(ctx, name);
    if (by == 1) return findByAddr(ctx, *addr);
    return nullptr;
}

/* A new unlinked entry holding at most 254 characters of name, or null when
 * memory is exhausted. */
static CKAlias_s *CKAliasCreate(const char *name, UDPSockaddr addr, int permanent) {
    size_t len = strnlen(name, CK_ALIAS_NAME_MAX);
    CKAlias_s *e = static_cast<CKAlias_s *>(calloc(1, offsetof(CKAlias_s, name) + len + 1));
    if (!e) return nullptr;
    memcpy(e->name, name, len);
    e->name[len] = 0;
    e->addr = addr;
    e->callAddr = addr;
    e->nameHash = nameHash32(e->name);
    e->addrHash = addrHash32(addr);
    e->lastSeen = e->guessSec = ckTimeSec();
    e->permanent = (int16_t)permanent;
    e->guessTokens = CK_LOCATOR_GUESS_BURST;
    e->shareDirty = 1;
    return e;
}

/* Unlinks entry from both indexes and its list and frees it. Caller holds
 * the lock. */
static void removeAlias(LocatorCtx *ctx, CKAlias_s *e) {
    indexRemove<0>(&ctx->byName, e);
    indexRemove<1>(&ctx->byAddr, e);
    listUnlink(ctx, e);
    if (!e->permanent) {
        ctx->learnt--;
        ipCountAdd(ctx, e->addr.ip, -1);
    }
    free(e);
}

/* ---- the alias log ----
 *
 * New names are written to the alias log off the receive worker: adding an
 * entry only copies the line into a fixed queue (its own lock, taken under
 * the directory lock and never the other way round); the periodic worker
 * appends what is queued with one open, write and close a pass
 * (CKLocatorAliasLogFlush). A queue full of names not yet written drops the
 * new ones, said once in the log. */

enum { kAliasLogSlots = 1024 }; /* names queued for the alias log at most */

static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char (*lines)[CK_ALIAS_NAME_MAX + 2] = nullptr; /* made on first use */
    uint8_t len[kAliasLogSlots];
    uint32_t head = 0, tail = 0; /* lines in [tail, head) */
    bool full = false;           /* the file has reached its size limit */
    bool lostSaid = false;       /* "names were left out" logged */
    uint64_t lost = 0;           /* names dropped because the queue was full */
} gAliasLog;

/* Queues one line with the name. Control characters are written as '?' so
 * that a name from the network adds exactly one line. Caller holds the
 * directory lock. */
static void logAlias(const char *name) {
    pthread_mutex_lock(&gAliasLog.lock);
    if (!gAliasLog.full && !gAliasLog.lines)
        gAliasLog.lines = static_cast<char(*)[CK_ALIAS_NAME_MAX + 2]>(
            malloc(kAliasLogSlots * sizeof *gAliasLog.lines));
    if (gAliasLog.full || !gAliasLog.lines) {
        /* nothing more is written */
    } else if (gAliasLog.head - gAliasLog.tail >= (uint32_t)kAliasLogSlots) {
        gAliasLog.lost++;
    } else {
        uint32_t slot = gAliasLog.head++ % kAliasLogSlots;
        char *line = gAliasLog.lines[slot];
        size_t n = 0;
        for (const unsigned char *p = (const unsigned char *)name; *p && n < CK_ALIAS_NAME_MAX; p++)
            line[n++] = (char)((*p < 0x20 || *p == 0x7F) ? '?' : *p);
        line[n++] = '\n';
        gAliasLog.len[slot] = (uint8_t)n;
    }
    pthread_mutex_unlock(&gAliasLog.lock);
}

/* Appends the queued lines to the alias log. The file is only ever
 * appended to, created private to the user, never reached through a
 * symbolic link or opened when it is not a plain file (a FIFO), and stops
 * growing at CK_ALIAS_LOG_MAX_BYTES (said once in the log); a file that
 * cannot be opened loses the lines. */
void CKLocatorAliasLogFlush(void) {
    char batch[64][CK_ALIAS_NAME_MAX + 2];
    size_t lens[64];
    for (;;) {
        pthread_mutex_lock(&gAliasLog.lock);
        int n = 0;
        while (gAliasLog.tail != gAliasLog.head && n < 64) {
            uint32_t slot = gAliasLog.tail++ % kAliasLogSlots;
            lens[n] = gAliasLog.len[slot];
            memcpy(batch[n], gAliasLog.lines[slot], lens[n]);
            n++;
        }
        const bool sayLost = gAliasLog.lost && !gAliasLog.lostSaid;
        if (sayLost) gAliasLog.lostSaid = true;
        const bool full = gAliasLog.full;
        pthread_mutex_unlock(&gAliasLog.lock);
        if (sayLost)
            LogMessage("Alias log %s: names come faster than they are written; some are left out",
                       kAliasLogPath);
        if (n == 0 || full) return;
        int fd =
            open(kAliasLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 S_IRUSR | S_IWUSR);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            uint64_t size = (uint64_t)st.st_size;
            for (int i = 0; i < n; i++) {
                if (size + lens[i] > CK_ALIAS_LOG_MAX_BYTES) {
                    pthread_mutex_lock(&gAliasLog.lock);
                    gAliasLog.full = true;
                    gAliasLog.tail = gAliasLog.head;
                    pthread_mutex_unlock(&gAliasLog.lock);
                    LogMessage("Alias log %s is full (%d bytes): names are no longer written",
                               kAliasLogPath, (int)CK_ALIAS_LOG_MAX_BYTES);
                    break;
                }
                ssize_t done =
                    write(fd, batch[i], lens[i]); /* a failed write only loses the line */
                if (done > 0) size += (uint64_t)done;
            }
        }
        close(fd);
    }
}

/* Start-up, before the settings are read: no entries, no alias log. */
int CKLocatorInit(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    memset(ctx, 0, sizeof *ctx);
    pthread_mutex_unlock(&gLocatorLock);
    pthread_mutex_lock(&gAliasLog.lock);
    gAliasLog.full = gAliasLog.lostSaid = false;
    gAliasLog.tail = gAliasLog.head;
    gAliasLog.lost = 0;
    pthread_mutex_unlock(&gAliasLog.lock);
    return 0;
}

/* Shut-down: frees every entry and both indexes; the directory is left empty
 * (the alias log switch stays as it was). */
void CKLocatorDestroy(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    for (CKAlias_s *list : {ctx->oldest, ctx->permanents}) {
        while (list) {
            CKAlias_s *next = list->newer;
            free(list);
            list = next;
        }
    }
    indexFree(&ctx->byName);
    indexFree(&ctx->byAddr);
    free(ctx->perIp);
    free(ctx->netGuesses);
    int32_t logAliases = ctx->log_aliases;
    uint32_t maxLearnt = ctx->maxLearnt;
    memset(ctx, 0, sizeof *ctx);
    ctx->log_aliases = logAliases;
    ctx->maxLearnt = maxLearnt;
    pthread_mutex_unlock(&gLocatorLock);
}

/* ---- what registrations and strangers may change ---- */

/* True when the entry still answers a wrong client identifier; its budget
 * refills by one every CK_LOCATOR_GUESS_EVERY_SEC. */
static bool nameGuessLeft(CKAlias_s *e, int32_t now) {
    int32_t gained = (now - e->guessSec) / CK_LOCATOR_GUESS_EVERY_SEC;
    if (gained > 0) {
        int32_t t = e->guessTokens + gained;
        e->guessTokens = (uint8_t)(t > CK_LOCATOR_GUESS_BURST ? CK_LOCATOR_GUESS_BURST : t);
        e->guessSec += gained * CK_LOCATOR_GUESS_EVERY_SEC;
    }
    if (e->guessTokens >= CK_LOCATOR_GUESS_BURST) e->guessSec = now; /* full: refill from now */
    return e->guessTokens > 0;
}

/* The /24 networks' budget for wrong identifiers and take-overs; null when
 * it cannot be made (then nothing is taken over). Caller holds the lock. */
static CKRateLimit *netGuesses(LocatorCtx *ctx) {
    if (!ctx->netGuesses) {
        ctx->netGuesses = static_cast<CKRateLimit *>(malloc(sizeof(CKRateLimit)));
        if (ctx->netGuesses)
            CKRateLimitInit(ctx->netGuesses, 1000.0f / CK_LOCATOR_NET_GUESS_EVERY_MS,
                            CK_LOCATOR_NET_GUESS_BURST);
    }
    return ctx->netGuesses;
}

/* May a datagram from `from` with clientId act on e, which a registration
 * with an identifier made? A wrong identifier costs e and the sender's /24
 * a guess each; while either has none left, no identifier is even looked
 * at. Caller holds the lock. */
static bool identityAccepted(LocatorCtx *ctx, CKAlias_s *e, UDPSockaddr from, uint16_t clientId) {
    CKRateLimit *net = netGuesses(ctx);
    const uint32_t key = CKRateNet24(from.ip), nowMs = ckTimeMs();
    if (!net || !nameGuessLeft(e, ckTimeSec()) || !CKRatePeek(net, key, nowMs)) return false;
    if (e->clientId == clientId) return true;
    e->guessTokens--;
    CKRateAllow(net, key, nowMs);
    return false;
}

/* Another identifier wants e (same address): a peer started anew, or a
 * stranger forging the address. Only an entry its registration has not
 * confirmed for CK_LOCATOR_LIVE_SEC gives way, and only within the /24's
 * budget. Caller holds the lock. */
static bool takeOverAllowed(LocatorCtx *ctx, CKAlias_s *e, UDPSockaddr from) {
    if (ckTimeSec() - e->lastSeen <= CK_LOCATOR_LIVE_SEC) return false;
    CKRateLimit *net = netGuesses(ctx);
    return net && CKRateAllow(net, CKRateNet24(from.ip), ckTimeMs());
}

/* The entry's call address is its own address again. */
static void callAddrReset(CKAlias_s *e) {
    if (!(e->callAddr == e->addr)) e->shareDirty = 1;
    e->callAddr = e->addr;
    e->overridden = 0;
}

/* CKLocatorAdd with the lock held; withId: clientId came with the datagram. */
static int addAliasLocked(LocatorCtx *ctx, const char *name, UDPSockaddr addr, int permanent,
                          bool withId, uint16_t clientId) {
    char key[CK_ALIAS_NAME_MAX + 1];
    size_t len = strnlen(name, CK_ALIAS_NAME_MAX);
    memcpy(key, name, len); /* a longer name is the entry its first 254 characters make */
    key[len] = 0;
    CKAlias_s *e = findByName(ctx, key);
    if (e) {
        if (e->permanent || !(e->addr == addr)) return -1;
        if (withId && e->clientId != clientId) {
            if (e->clientId != 0 && !takeOverAllowed(ctx, e, addr)) return -1;
            e->clientId = clientId;
            e->shareDirty = 1;
            callAddrReset(e);
        } else if (e->overridden && ckTimeSec() - e->overrideSec > CK_LOCATOR_OVERRIDE_HOLD_SEC) {
            callAddrReset(e);
        }
        touch(ctx, e);
        return -1;
    }
    e = findByAddr(ctx, addr);
    if (e) {
        if (e->permanent) return -1;
        if (withId && e->clientId != 0 && e->clientId != clientId && !takeOverAllowed(ctx, e, addr))
            return -1;
        removeAlias(ctx, e);
    }
    if (!permanent &&
        (ctx->learnt >= (ctx->maxLearnt ? ctx->maxLearnt : (uint32_t)CK_LOCATOR_MAX_LEARNT) ||
         ipCount(ctx, addr.ip) >= CK_LOCATOR_MAX_PER_IP))
        return -1;
    e = CKAliasCreate(key, addr, permanent);
    if (!e) return -1;
    e->clientId = withId ? clientId : 0;
    if (!permanent && !ipCountAdd(ctx, addr.ip, 1)) {
        free(e);
        return -1;
    }
    if (!indexInsert<0>(&ctx->byName, e)) {
        if (!permanent) ipCountAdd(ctx, addr.ip, -1);
        free(e);
        return -1;
    }
    if (!indexInsert<1>(&ctx->byAddr, e)) {
        indexRemove<0>(&ctx->byName, e);
        if (!permanent) ipCountAdd(ctx, addr.ip, -1);
        free(e);
        return -1;
    }
    listAppend(ctx, e);
    if (!permanent) ctx->learnt++;
    if (ctx->log_aliases) logAlias(name);
    return 0;
}

/* 0 when a new entry was made; -1 when the name exists (a learnt one from the
 * same address is refreshed), the address is a permanent alias's, a cap on
 * learnt entries is reached, or memory ran out. A learnt entry at the same
 * address gives way to the new name. */
int CKLocatorAdd(LocatorCtx *ctx, const char *name, UDPSockaddr addr, int permanent) {
    pthread_mutex_lock(&gLocatorLock);
    int result = addAliasLocked(ctx, name, addr, permanent, false, 0);
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

int CKLocatorAddFrom(LocatorCtx *ctx, const char *name, UDPSockaddr addr, uint16_t clientId) {
    pthread_mutex_lock(&gLocatorLock);
    int result = addAliasLocked(ctx, name, addr, 0, true, clientId);
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

/* Look-up by name (by 0: writes callAddr to *addr and addr to *realAddr, each
 * if not null) or by *addr (by 1: copies the name, 255 bytes at most, to
 * name). With remove, a learnt entry is removed instead and nothing is
 * written. 0 found, -1 not found. */
int CKLocatorFind(LocatorCtx *ctx, int by, UDPSockaddr *addr, char *name, bool remove,
                  UDPSockaddr *realAddr) {
    pthread_mutex_lock(&gLocatorLock);
    int result = -1;
    CKAlias_s *e = findAlias(ctx, by, name, addr);
    if (e) {
        result = 0;
        if (remove && !e->permanent) {
            removeAlias(ctx, e);
        } else if (by == 0) {
            if (addr) *addr = e->callAddr;
            if (realAddr) *realAddr = e->addr;
        } else {
            strcpy(name, e->name);
        }
    }
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

/* Points the call address of name at *newAddr when the entry was learnt from
 * *addr. 0 done, -1 no such entry or another address. */
int CKLocatorFindNameAndOverrideAddr(LocatorCtx *ctx, const char *name, const UDPSockaddr *addr,
                                     const UDPSockaddr *newAddr) {
    pthread_mutex_lock(&gLocatorLock);
    int result = -1;
    CKAlias_s *e = findByName(ctx, name);
    if (e && e->addr == *addr) {
        e->callAddr = *newAddr;
        result = 0;
    }
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

/* The learnt entry of name registered from `from` with an identifier;
 * null otherwise. Caller holds the lock. */
static CKAlias_s *registeredEntry(LocatorCtx *ctx, const char *name, UDPSockaddr from) {
    CKAlias_s *e = findByName(ctx, name);
    if (!e || e->permanent || !(e->addr == from) || e->clientId == 0) return nullptr;
    return e;
}

int CKLocatorOverrideFrom(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId,
                          UDPSockaddr newAddr) {
    pthread_mutex_lock(&gLocatorLock);
    int result = -1;
    CKAlias_s *e = registeredEntry(ctx, name, from);
    if (e && e->clientId == clientId && e->callAddr == newAddr) {
        /* Its registration confirms what it holds: no guess is spent, so a
         * stranger guessing at the entry cannot make it lapse. */
        e->overridden = 1;
        e->overrideSec = ckTimeSec();
        result = 0;
    } else if (e && identityAccepted(ctx, e, from, clientId)) {
        e->callAddr = newAddr;
        e->overridden = 1;
        e->overrideSec = ckTimeSec();
        e->shareDirty = 1;
        result = 0;
    }
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

int CKLocatorDepartFrom(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId) {
    pthread_mutex_lock(&gLocatorLock);
    CKAlias_s *e = registeredEntry(ctx, name, from);
    bool gone = e && identityAccepted(ctx, e, from, clientId);
    if (gone) removeAlias(ctx, e);
    pthread_mutex_unlock(&gLocatorLock);
    return gone ? 0 : -1;
}

int CKLocatorShareDue(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId,
                      uint16_t epoch, bool (*allow)(void *), void *arg, CKShareWrite *out) {
    pthread_mutex_lock(&gLocatorLock);
    int result = -1;
    CKAlias_s *e = findByName(ctx, name);
    if (e && !e->permanent && e->addr == from && e->clientId == clientId) {
        const int32_t now = ckTimeSec();
        result = 0;
        if ((e->shareDirty || e->sharedEpoch != epoch ||
             now - e->sharedSec >= CK_LOCATOR_SHARE_REFRESH_SEC) &&
            (!allow || allow(arg))) {
            e->shareDirty = 0;
            e->sharedEpoch = epoch;
            e->sharedSec = now;
            *out = CKShareWrite{e->addr, e->callAddr, e->clientId};
            result = 1;
        }
    }
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

static bool expired(const CKAlias_s *e, int32_t now) {
    return now - e->lastSeen > CK_ALIAS_EXPIRY_SEC;
}

/* Removes every learnt entry older than 120 s (exactly 120 s stays).
 * Periodic worker, every 3 s. The learnt list is sorted by lastSeen on the
 * monotonic clock, so only the entries that go are visited (and the one
 * after them); when many go at once the lock is given up between slices of
 * them, so that nobody waits on a mass expiry. */
int CKLocatorPrune(LocatorCtx *ctx) {
    const int32_t now = ckTimeSec();
    uint32_t visited = 0;
    for (;;) {
        pthread_mutex_lock(&gLocatorLock);
        for (int n = 0; n < kPruneSlice && ctx->oldest && expired(ctx->oldest, now); n++) {
            removeAlias(ctx, ctx->oldest);
            visited++;
        }
        bool more = ctx->oldest && expired(ctx->oldest, now);
        if (!more) ctx->pruneVisited = visited + (ctx->oldest ? 1 : 0);
        pthread_mutex_unlock(&gLocatorLock);
        if (!more) return 0;
        sched_yield();
    }
}

/* ---- checks ---- */

template <int W> static long checkTable(CKAlias_s **table, uint32_t mask) {
    long n = 0;
    for (uint32_t b = 0; table && b <= mask; b++) {
        CKAlias_s **link = &table[b];
        for (CKAlias_s *e = *link; e; link = &Link<W>::next(e), e = *link) {
            if (Link<W>::prev(e) != link || (Link<W>::hash(e) & mask) != b) return -1;
            n++;
        }
    }
    return n;
}

template <int W> static long checkIndex(const CKAliasIndex *ix) {
    long a = checkTable<W>(ix->cur, ix->curMask);
    long b = ix->old ? checkTable<W>(ix->old, ix->oldMask) : 0;
    if (a < 0 || b < 0 || a + b != (long)ix->count) return -1;
    if (ix->old)
        for (uint32_t i = 0; i < ix->oldNext; i++)
            if (ix->old[i]) return -1;
    return a + b;
}

long CKLocatorCheck(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    long result = -1;
    long byName = checkIndex<0>(&ctx->byName), byAddr = checkIndex<1>(&ctx->byAddr);
    long learnt = 0, permanent = 0;
    bool ok = byName >= 0 && byName == byAddr;
    const CKAlias_s *older = nullptr;
    for (const CKAlias_s *e = ctx->oldest; ok && e; older = e, e = e->newer, learnt++)
        ok = !e->permanent && e->older == older && e->nameHash == nameHash32(e->name) &&
             e->addrHash == addrHash32(e->addr) && (!older || older->lastSeen <= e->lastSeen);
    ok = ok && ctx->newest == older && learnt == (long)ctx->learnt;
    older = nullptr;
    for (const CKAlias_s *e = ctx->permanents; ok && e; older = e, e = e->newer, permanent++)
        ok = e->permanent && e->older == older;
    if (ok && learnt + permanent == byName) result = byName;
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

uint32_t CKLocatorChains(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    uint32_t n = ctx->byName.cur ? ctx->byName.curMask + 1 : 0;
    if (ctx->byName.old) n += ctx->byName.oldMask + 1;
    pthread_mutex_unlock(&gLocatorLock);
    return n;
}

/* ---- what a registration can do ---- */

int CKLocatorSetCaps(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId,
                     uint16_t caps) {
    pthread_mutex_lock(&gLocatorLock);
    /* Only the registration itself: a wrong identifier here spends no
     * guess, it simply changes nothing. */
    CKAlias_s *e = registeredEntry(ctx, name, from);
    if (e && e->clientId != clientId) e = nullptr;
    if (e) e->caps = caps;
    pthread_mutex_unlock(&gLocatorLock);
    return e ? 0 : -1;
}

int CKLocatorFindCaps(LocatorCtx *ctx, const char *name, UDPSockaddr *realAddr, uint16_t *caps) {
    pthread_mutex_lock(&gLocatorLock);
    CKAlias_s *e = findByName(ctx, name);
    bool found = e && !e->permanent;
    if (found) {
        if (realAddr) *realAddr = e->addr;
        if (caps) *caps = e->caps;
    }
    pthread_mutex_unlock(&gLocatorLock);
    return found ? 0 : -1;
}
