/* ratelimit.cpp -- token buckets in a fixed, seeded, set-associative table. */
#include "directory/ratelimit.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>

// Decides per key whether one more event may pass. CKRateAllow hashes the key with a per-process
// seed to one set, refills the buckets it scans there and takes a token from the key's own. No
// lock is taken, so callers sharing a table must serialise.
static uint32_t rateSeed(void) {
    static const uint32_t seed = [] {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r)
            r = (uint32_t)time(nullptr) * 2246822519u;
        return r;
    }();
    return seed;
}

static uint32_t rateSet(uint32_t key) {
    uint32_t h = key ^ rateSeed();
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h & (CK_RATE_SETS - 1);
}

void CKRateLimitInit(CKRateLimit *lim, float perSec, float burst) {
    memset(lim->buckets, 0, sizeof lim->buckets);
    lim->perSec = perSec;
    lim->burst = burst;
}

/* Brings b's tokens up to nowMs. */
static void refill(const CKRateLimit *lim, CKRateBucket *b, uint32_t nowMs) {
    // Unsigned subtraction survives a wrap of the millisecond counter: 5 - 4294967290 gives 11.
    uint32_t elapsed = nowMs - b->lastMs;
    if (elapsed > 3600000u) elapsed = 3600000u; /* also a clock that went back */
    b->tokens += lim->perSec * (float)elapsed / 1000.0f;
    if (b->tokens > lim->burst) b->tokens = lim->burst;
    b->lastMs = nowMs;
}

bool CKRateAllow(CKRateLimit *lim, uint32_t key, uint32_t nowMs) {
    CKRateBucket *set = &lim->buckets[rateSet(key) * CK_RATE_WAYS];
    CKRateBucket *b = nullptr, *idlest = nullptr;
    for (int w = 0; w < CK_RATE_WAYS && !b; w++) {
        CKRateBucket *c = &set[w];
        if (!c->used) {
            // A free bucket wins over a used one, but the scan goes on because the key may sit
            // further along.
            if (!idlest || idlest->used) idlest = c;
            continue;
        }
        refill(lim, c, nowMs);
        if (c->key == key)
            b = c;
        else if (!idlest || (idlest->used && c->tokens > idlest->tokens))
            idlest = c;
    }
    if (!b) {
        b = idlest;
        b->used = 1;
        b->key = key;
        b->tokens = lim->burst;
        b->lastMs = nowMs;
    }
    if (b->tokens < 1.0f) return false;
    b->tokens -= 1.0f;
    return true;
}

bool CKRatePeek(CKRateLimit *lim, uint32_t key, uint32_t nowMs) {
    CKRateBucket *set = &lim->buckets[rateSet(key) * CK_RATE_WAYS];
    for (int w = 0; w < CK_RATE_WAYS; w++) {
        CKRateBucket *c = &set[w];
        if (c->used && c->key == key) {
            refill(lim, c, nowMs);
            return c->tokens >= 1.0f;
        }
    }
    return true; /* a key not in the table starts with a full bucket */
}
