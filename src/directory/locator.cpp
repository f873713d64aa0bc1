/* locator.cpp -- the alias directory: permanent aliases from the settings and
 * names learnt from the network, each on one chain of 1024 name buckets and
 * one chain of 1024 address buckets. Learnt names expire 120 s after they
 * were last confirmed.
 *
 * Threads: the receive worker (adds, look-ups, removals, overrides), the
 * periodic worker (prune) and the window's thread (look-ups) share it. One
 * lock is held through each public operation and no entry pointer leaves
 * this file: results are copied into the caller's buffers. */
#include "directory/locator.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "sys/clock.h"
#include "sys/text.h"

enum {
    CK_ALIAS_NAME_MAX = 254, /* [characters] kept of a name */
};

static const char *const kAliasLogPath = "ck_aliases.txt";

LocatorCtx gLocatorCtx;

/* Guards every LocatorCtx; lives outside the context so that CKLocatorInit
 * never touches a lock another thread may hold. */
static pthread_mutex_t gLocatorLock = PTHREAD_MUTEX_INITIALIZER;

/* Seed of the name hash, drawn once per process so that nobody who can send
 * us names can choose names that share a bucket. */
static uint32_t nameHashSeed(void) {
    static const uint32_t seed = [] {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) r = (uint32_t)time(nullptr);
        return r;
    }();
    return seed;
}

/* 10-bit bucket of a name. Names that ci_strcmp calls equal share a bucket:
 * every character is folded first. A seeded FNV-1a over the folded
 * characters, then a final mix so that the low 10 bits depend on all of
 * them. (A plain product of the characters, the obvious cheap hash, sends
 * every name with ten even characters to bucket 0: a directory of ordinary
 * names became a few long chains, and a flood of names a linear search.) */
unsigned HashName(const char *name) {
    uint32_t h = 2166136261u ^ nameHashSeed();
    for (const char *p = name; *p; p++) {
        h ^= (uint8_t)CKFoldCase(*p);
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h & (CK_LOCATOR_BUCKETS - 1);
}

/* 10-bit bucket of an endpoint: (low 16 bits of the address + port), low 10 bits. */
unsigned HashAddr(const UDPSockaddr &addr) {
    uint32_t h = ((addr.ip & 0xFFFFu) + addr.port) & 0xFFFFu;
    return h & (CK_LOCATOR_BUCKETS - 1);
}

/* 0 when a and b have the same length and match ignoring the case of A to Z;
 * -1 otherwise (no ordering). */
int ci_strcmp(const char *a, const char *b) {
    for (;; a++, b++) {
        if (CKFoldCase(*a) != CKFoldCase(*b)) return -1;
        if (*a == '\0') return 0;
    }
}

/* The entry with this name (by 0) or this address (by 1); null otherwise.
 * Caller holds the lock. */
static CKAlias_s *findAlias(LocatorCtx *ctx, int by, const char *name, const UDPSockaddr *addr) {
    if (by == 0) {
        for (CKAlias_s *e = ctx->nameBuckets[HashName(name)].nextByName; e; e = e->nextByName)
            if (ci_strcmp(e->name, name) == 0) return e;
    } else if (by == 1) {
        for (CKAlias_s *e = ctx->addrBuckets[HashAddr(*addr)].nextByAddr; e; e = e->nextByAddr)
            if (e->addr == *addr) return e;
    }
    return nullptr;
}

/* A new unlinked entry, or null when memory is exhausted. */
static CKAlias_s *CKAliasCreate(const char *name, UDPSockaddr addr, int permanent) {
    CKAlias_s *e = static_cast<CKAlias_s *>(calloc(1, sizeof(CKAlias_s)));
    if (!e) return nullptr;
    strncpy(e->name, name, CK_ALIAS_NAME_MAX);
    e->addr = addr;
    e->callAddr = addr;
    e->lastSeen = ckTimeSec();
    e->permanent = (int16_t)permanent;
    return e;
}

/* Unlinks entry from its two chains; the caller frees it. Caller holds the lock. */
static void removeAlias(LocatorCtx *ctx, CKAlias_s *entry) {
    for (CKAlias_s *p = &ctx->nameBuckets[HashName(entry->name)]; p->nextByName;
         p = p->nextByName) {
        if (p->nextByName == entry) {
            p->nextByName = entry->nextByName;
            break;
        }
    }
    for (CKAlias_s *p = &ctx->addrBuckets[HashAddr(entry->addr)]; p->nextByAddr;
         p = p->nextByAddr) {
        if (p->nextByAddr == entry) {
            p->nextByAddr = entry->nextByAddr;
            break;
        }
    }
    entry->nextByName = entry->nextByAddr = nullptr;
}

/* Appends one line with the name to the alias log. Control characters are
 * written as '?' so that a name from the network adds exactly one line. */
static void logAlias(const char *name) {
    FILE *f = fopen(kAliasLogPath, "a");
    if (!f) return;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        fputc((*p < 0x20 || *p == 0x7F) ? '?' : *p, f);
    fputc('\n', f);
    fclose(f);
}

/* Start-up, before the settings are read: every chain empty, no alias log. */
int CKLocatorInit(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    memset(ctx, 0, sizeof *ctx);
    pthread_mutex_unlock(&gLocatorLock);
    return 0;
}

/* Shut-down: frees every entry; the directory is left empty. */
void CKLocatorDestroy(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    for (int b = 0; b < CK_LOCATOR_BUCKETS; b++) {
        CKAlias_s *e = ctx->nameBuckets[b].nextByName;
        while (e) {
            CKAlias_s *next = e->nextByName;
            free(e);
            e = next;
        }
        ctx->nameBuckets[b].nextByName = nullptr;
        ctx->addrBuckets[b].nextByAddr = nullptr;
    }
    pthread_mutex_unlock(&gLocatorLock);
}

/* CKLocatorAdd with the lock held. */
static int addAliasLocked(LocatorCtx *ctx, const char *name, UDPSockaddr addr, int permanent) {
    CKAlias_s *e = findAlias(ctx, 0, name, nullptr);
    if (e) {
        if (!e->permanent && e->addr == addr) e->lastSeen = ckTimeSec();
        return -1;
    }
    e = findAlias(ctx, 1, nullptr, &addr);
    if (e) {
        if (e->permanent) return -1;
        removeAlias(ctx, e);
        free(e);
    }
    e = CKAliasCreate(name, addr, permanent);
    if (!e) return -1;
    /* Chained by the name it keeps, so that removal finds it on the same chain
     * even when a longer name was cut. New entries go to the tails. */
    CKAlias_s *p = &ctx->nameBuckets[HashName(e->name)];
    while (p->nextByName)
        p = p->nextByName;
    p->nextByName = e;
    CKAlias_s *q = &ctx->addrBuckets[HashAddr(e->addr)];
    while (q->nextByAddr)
        q = q->nextByAddr;
    q->nextByAddr = e;
    if (ctx->log_aliases) logAlias(name);
    return 0;
}

/* 0 when a new entry was made; -1 when the name exists (a learnt one from the
 * same address is refreshed), the address is a permanent alias's, or memory
 * ran out. A learnt entry at the same address gives way to the new name. */
int CKLocatorAdd(LocatorCtx *ctx, const char *name, UDPSockaddr addr, int permanent) {
    pthread_mutex_lock(&gLocatorLock);
    int result = addAliasLocked(ctx, name, addr, permanent);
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
            free(e);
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
    CKAlias_s *e = findAlias(ctx, 0, name, nullptr);
    if (e && e->addr == *addr) {
        e->callAddr = *newAddr;
        result = 0;
    }
    pthread_mutex_unlock(&gLocatorLock);
    return result;
}

/* Removes every learnt entry older than 120 s (exactly 120 s stays).
 * Periodic worker, every 3 s. */
int CKLocatorPrune(LocatorCtx *ctx) {
    pthread_mutex_lock(&gLocatorLock);
    int32_t now = ckTimeSec();
    for (int b = 0; b < CK_LOCATOR_BUCKETS; b++) {
        CKAlias_s *e = ctx->nameBuckets[b].nextByName;
        while (e) {
            CKAlias_s *next = e->nextByName;
            if (!e->permanent && now - e->lastSeen > CK_ALIAS_EXPIRY_SEC) {
                removeAlias(ctx, e);
                free(e);
            }
            e = next;
        }
    }
    pthread_mutex_unlock(&gLocatorLock);
    return 0;
}
