/* locator.h -- the alias directory: names to addresses and back, permanent
 * aliases from the settings and learnt entries that expire after 120 s.
 * One lock is held through each public operation; no entry leaves it. */
#ifndef CALLISK_DIRECTORY_LOCATOR_H
#define CALLISK_DIRECTORY_LOCATOR_H

#include <pthread.h>
#include <stdint.h>

#include "net/udp.h"

enum {
    CK_LOCATOR_BUCKETS = 1024, /* chains of each index while it holds at most this many entries */
    CK_ALIAS_EXPIRY_SEC = 120,
    CK_ALIAS_NAME_MAX = 254,          /* [characters] kept of a name */
    CK_LOCATOR_MAX_LEARNT = 1 << 21,  /* learnt entries held at most (2,097,152) */
    CK_LOCATOR_MAX_PER_IP = 1024,     /* learnt entries at most per IPv4 address */
    CK_ALIAS_LOG_MAX_BYTES = 1 << 20, /* [bytes] the alias log grows no further */
    /* An entry its registration confirmed this recently [s] is live: another
     * client identifier neither takes it over nor renames it. */
    CK_LOCATOR_LIVE_SEC = 10,
    /* An announced call address not confirmed for this long [s] lapses: the
     * next registration points the entry back at its own address. */
    CK_LOCATOR_OVERRIDE_HOLD_SEC = 10,
    /* Wrong client identifiers an entry answers (re-pointing, departing):
     * this many at once, then one per CK_LOCATOR_GUESS_EVERY_SEC [s]. With
     * none left it answers no identifier at all. */
    CK_LOCATOR_GUESS_BURST = 4,
    CK_LOCATOR_GUESS_EVERY_SEC = 60,
    /* The same for every entry registered from one /24 network together,
     * take-overs of entries by another identifier included: this many at
     * once, then one per CK_LOCATOR_NET_GUESS_EVERY_MS [ms]. */
    CK_LOCATOR_NET_GUESS_BURST = 16,
    CK_LOCATOR_NET_GUESS_EVERY_MS = 10000,
    /* An entry's copy in the shared directory is written again at most
     * this often [s] while its value stays the same. */
    CK_LOCATOR_SHARE_REFRESH_SEC = 10,
};

struct CKRateLimit;

/* One entry. It sits on one chain of each index (by name, by address) and
 * on one of two lists: learnt entries from least to most recently seen, or
 * the permanent aliases. The name is stored at its own length. */
struct CKAlias_s {
    CKAlias_s *nextByName;
    CKAlias_s *nextByAddr;
    CKAlias_s **prevByName; /* the link that points here: unlinking walks nothing */
    CKAlias_s **prevByAddr;
    CKAlias_s *older, *newer;
    uint16_t caps;        /* what its registration said it can do (CK_CAP_*); 0 if none */
    UDPSockaddr addr;     /* address it was learnt from; key of the address index */
    UDPSockaddr callAddr; /* address to call */
    uint32_t nameHash, addrHash;
    int32_t lastSeen;    /* [s, ckTimeSec: the monotonic clock] */
    int32_t overrideSec; /* [s] when an announced call address was last set or confirmed */
    int32_t guessSec;    /* [s] when guessTokens was last brought up to date */
    int32_t sharedSec;   /* [s] when the entry was last handed to the shared directory */
    int16_t permanent;
    uint16_t clientId;      /* of the registration that made the entry; 0 if none */
    uint16_t sharedEpoch;   /* the shared directory's connection it was handed to */
    uint8_t guessTokens;    /* wrong identifiers the entry still answers */
    uint8_t overridden : 1; /* callAddr comes from an address announcement */
    uint8_t shareDirty : 1; /* changed since it was last handed to the shared directory */
    char name[1];           /* at most 254 characters, case as given */
};

/* One chained hash index that grows (and shrinks) with its contents. While
 * it changes size, both tables are in use and each operation moves a few
 * chains of the old one over, so that no single operation rehashes it all. */
struct CKAliasIndex {
    CKAlias_s **cur;
    CKAlias_s **old;  /* the table being emptied, or null */
    uint32_t curMask; /* chains - 1 */
    uint32_t oldMask;
    uint32_t oldNext; /* first chain of old not yet moved */
    uint32_t count;
};

struct LocatorCtx {
    CKAliasIndex byName, byAddr;
    CKAlias_s *oldest, *newest; /* learnt entries, by lastSeen */
    CKAlias_s *permanents;      /* configured aliases, linked by newer */
    uint32_t learnt;
    uint32_t pruneVisited;   /* learnt entries the last prune looked at */
    uint16_t *perIp;         /* learnt entries per address, two counters per address */
    uint32_t maxLearnt;      /* cap on learnt entries; 0 is CK_LOCATOR_MAX_LEARNT */
    CKRateLimit *netGuesses; /* wrong identifiers and take-overs per /24; made on first use */
    int32_t log_aliases;
};

extern LocatorCtx gLocatorCtx;

int CKLocatorInit(LocatorCtx *ctx);
void CKLocatorDestroy(LocatorCtx *ctx);
int CKLocatorAdd(LocatorCtx *ctx, const char *name, UDPSockaddr addr, int permanent);
/* CKLocatorAdd for a learnt entry that came with a client identifier (a
 * registration). The entry's own registration refreshes it; when its
 * announced call address has lapsed (CK_LOCATOR_OVERRIDE_HOLD_SEC), the call
 * address goes back to the address. Another identifier from the same
 * address, for the same name or a new one, is a peer started anew only once
 * the entry is no longer live (CK_LOCATOR_LIVE_SEC): the entry then takes the
 * new identifier (or gives way to the new name) and its call address goes
 * back to the address, within the /24 network's budget. 0 a new entry, -1
 * otherwise. */
int CKLocatorAddFrom(LocatorCtx *ctx, const char *name, UDPSockaddr addr, uint16_t clientId);
int CKLocatorFind(LocatorCtx *ctx, int by, UDPSockaddr *addr, char *name, bool remove,
                  UDPSockaddr *realAddr);
int CKLocatorFindNameAndOverrideAddr(LocatorCtx *ctx, const char *name, const UDPSockaddr *addr,
                                     const UDPSockaddr *newAddr);
/* What the network may do to an entry: only the registration that made a
 * learnt entry (same address, same client identifier) re-points it or
 * removes it; configured aliases are never touched. Each wrong identifier
 * costs the entry and its /24 network one of their guesses; while either
 * has none left no identifier is accepted (CK_LOCATOR_GUESS_*), so that
 * trying all 65,535 takes weeks instead of seconds. Confirming the call
 * address the entry already has costs nothing and needs no guess left. 0
 * done, -1 refused. */
int CKLocatorOverrideFrom(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId,
                          UDPSockaddr newAddr);
int CKLocatorDepartFrom(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId);

/* What the shared directory is to be given for an entry. */
struct CKShareWrite {
    UDPSockaddr addr, callAddr;
    uint16_t clientId;
};
/* Decides whether the entry of name made by the registration from `from`
 * with clientId goes to the shared directory now: when it changed since it
 * was last handed over, when it was handed to another connection (epoch),
 * or when that was CK_LOCATOR_SHARE_REFRESH_SEC ago, and then only if
 * allow(arg) agrees (a budget; asked only when due). 1 with *out filled
 * (the entry counts as handed over now), 0 not now, -1 no such entry. */
int CKLocatorShareDue(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId,
                      uint16_t epoch, bool (*allow)(void *), void *arg, CKShareWrite *out);
int CKLocatorPrune(LocatorCtx *ctx);
/* Appends the names new entries queued to the alias log "ck_aliases.txt"
 * (log_aliases). The periodic worker, every pass, and shut-down; never
 * under the directory lock. */
void CKLocatorAliasLogFlush(void);
/* What the registration of name from `from` with clientId says it can do
 * (the value of its CTRL_ANNOUNCE); only that registration sets it. 0 set,
 * -1 not that registration's entry. */
int CKLocatorSetCaps(LocatorCtx *ctx, const char *name, UDPSockaddr from, uint16_t clientId,
                     uint16_t caps);
/* The learnt address and the capabilities of name: 0 found, -1 not (or a
 * configured alias, which registers nothing). */
int CKLocatorFindCaps(LocatorCtx *ctx, const char *name, UDPSockaddr *realAddr, uint16_t *caps);

/* Entries held, after checking every link of both indexes and both lists
 * (and that each entry is on the chain its hash names); -1 when anything
 * does not add up. Tests and fuzzing. */
long CKLocatorCheck(LocatorCtx *ctx);
/* Chains of the name index (both tables while it changes size). */
uint32_t CKLocatorChains(LocatorCtx *ctx);

unsigned HashName(const char *name);
/* The 32-bit seeded hash HashName takes its bucket from: a name's key in a
 * rate table, which strangers cannot aim at another name's key. */
uint32_t CKLocatorNameKey(const char *name);
unsigned HashAddr(const UDPSockaddr &addr);
int ci_strcmp(const char *a, const char *b);

#endif
