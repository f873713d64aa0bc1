/* locator.h -- the alias directory: names to addresses and back, permanent
 * aliases from the settings and learnt entries that expire after 120 s.
 * One lock is held through each public operation; no entry leaves it. */
#ifndef CALLISK_DIRECTORY_LOCATOR_H
#define CALLISK_DIRECTORY_LOCATOR_H

#include <pthread.h>
#include <stdint.h>

#include "net/udp.h"

enum {
    CK_LOCATOR_BUCKETS = 1024,
    CK_ALIAS_EXPIRY_SEC = 120,
    CK_ALIAS_LOG_MAX_BYTES = 1 << 20, /* [bytes] the alias log grows no further */
};

struct CKAlias_s {
    CKAlias_s *nextByName;
    CKAlias_s *nextByAddr;
    char name[256];       /* at most 254 characters, case as given */
    UDPSockaddr addr;     /* address it was learnt from; key of the address buckets */
    UDPSockaddr callAddr; /* address to call */
    int32_t lastSeen;     /* [s] */
    int16_t permanent;
};

struct LocatorCtx {
    CKAlias_s nameBuckets[CK_LOCATOR_BUCKETS];
    CKAlias_s addrBuckets[CK_LOCATOR_BUCKETS];
    int32_t log_aliases;
};

extern LocatorCtx gLocatorCtx;

int CKLocatorInit(LocatorCtx *ctx);
void CKLocatorDestroy(LocatorCtx *ctx);
int CKLocatorAdd(LocatorCtx *ctx, const char *name, UDPSockaddr addr, int permanent);
int CKLocatorFind(LocatorCtx *ctx, int by, UDPSockaddr *addr, char *name, bool remove,
                  UDPSockaddr *realAddr);
int CKLocatorFindNameAndOverrideAddr(LocatorCtx *ctx, const char *name, const UDPSockaddr *addr,
                                     const UDPSockaddr *newAddr);
int CKLocatorPrune(LocatorCtx *ctx);

unsigned HashName(const char *name);
unsigned HashAddr(const UDPSockaddr &addr);
int ci_strcmp(const char *a, const char *b);

#endif
