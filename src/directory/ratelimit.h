/* ratelimit.h -- token buckets per key (a /24 network, a target address) for
 * what the locator answers strangers. A fixed table: memory does not grow
 * with the number of keys a flood can name. */
#ifndef CALLISK_DIRECTORY_RATELIMIT_H
#define CALLISK_DIRECTORY_RATELIMIT_H

#include <stdint.h>

enum {
    CK_RATE_SETS = 1024, /* sets of the table, each of CK_RATE_WAYS buckets */
    CK_RATE_WAYS = 4,
};

struct CKRateBucket {
    uint32_t key;
    uint32_t lastMs; /* [ms] when tokens was last brought up to date */
    float tokens;
    uint32_t used;
};

struct CKRateLimit {
    float perSec; /* tokens added per second */
    float burst;  /* tokens a bucket holds at most */
    CKRateBucket buckets[CK_RATE_SETS * CK_RATE_WAYS];
};

/* Empties the table and sets the rate. */
void CKRateLimitInit(CKRateLimit *lim, float perSec, float burst);
/* True when key may have one more now (and takes its token). nowMs: the
 * monotonic clock (ckTimeMs). A key not in
 * the table takes the place of the least busy key of its set, which starts
 * again with a full bucket when it comes back. Not thread-safe: one user. */
bool CKRateAllow(CKRateLimit *lim, uint32_t key, uint32_t nowMs);
/* True when CKRateAllow would say yes now; takes nothing. */
bool CKRatePeek(CKRateLimit *lim, uint32_t key, uint32_t nowMs);

/* The key of an address's /24 network. */
static inline uint32_t CKRateNet24(uint32_t ip) {
    return ip >> 8;
}

#endif
