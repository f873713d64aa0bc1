/* relay.h -- the locator's relay: for a call whose two sides cannot reach
 * each other through their NATs, a UDP port of the locator's host that
 * passes each side's datagrams to the other, unread (docs/dev/relay.md).
 *
 *   caller --REQUEST(callee, token A)--> locator --OFFER(relay, token A)--> caller
 *                                                --NOTIFY(relay, token B)--> callee
 *   caller --BIND(token A)--> relay <--BIND(token B)-- callee
 *   caller <====== every other datagram, both ways ======> callee
 *
 * An allocation knows the address each side must send from (as the locator
 * saw it) and one token per side (the caller's is the one it drew for its
 * request, the callee's the relay's); a side becomes the endpoint it binds
 * from.
 * It forwards only between the two endpoints, never back to a sender and to
 * nobody else, answers nothing (binds included), and expires after 30 s
 * without traffic.
 */
#ifndef CALLISK_DIRECTORY_RELAY_H
#define CALLISK_DIRECTORY_RELAY_H

#include <atomic>
#include <stdint.h>

#include "net/udp.h"

enum {
    CK_RELAY_MAX = 256,           /* allocations at once, in all */
    CK_RELAY_PER_NET = 16,        /* allocations at once asked from one /24 network */
    CK_RELAY_IDLE_MS = 30000,     /* [ms] an allocation without traffic expires */
    CK_RELAY_TOKEN_LEN = 16,      /* [bytes] per side */
    CK_RELAY_RATE_PKTS = 50,      /* datagrams a second per direction, sustained */
    CK_RELAY_BURST_PKTS = 100,    /* ... at once */
    CK_RELAY_RATE_BYTES = 16000,  /* [bytes] a second per direction, sustained */
    CK_RELAY_BURST_BYTES = 32000, /* [bytes] at once */
};

/* Setting "relay": 1 (the default) relays for the names registered here, 0
 * refuses every request (they go unanswered). Main thread writes (load);
 * the receive worker reads. */
extern std::atomic<int> gRelayEnabled;

/* One side of an allocation. */
struct CKRelaySide {
    uint32_t ip;      /* the address this side must send from */
    UDPSockaddr addr; /* the endpoint it bound from; zero until it binds */
    uint8_t token[CK_RELAY_TOKEN_LEN];
    float pkts, bytes; /* what it may still send now (token buckets) */
    uint32_t refillMs; /* [ms] when they were last brought up to date */
};

/* One allocation: a socket of its own on the relay address. */
struct CKRelayAlloc {
    bool used;
    int fd;
    UDPSockaddr relay;   /* the address handed out */
    UDPSockaddr asker;   /* the caller's endpoint as the locator saw it */
    UDPSockaddr callee;  /* the callee's registered endpoint */
    CKRelaySide side[2]; /* 0 the caller, 1 the callee */
    uint32_t createdMs, lastMs;
    uint32_t net24; /* the asker's /24 network */
    uint64_t relayed, strangers, overRate, unbound;
};

/* What CKRelayJudge decided for one datagram. */
enum CKRelayVerdict {
    CK_RELAY_FORWARD = 0,   /* send it on, unchanged, to *to */
    CK_RELAY_BOUND = 1,     /* a side's bind: its endpoint is now the sender */
    CK_RELAY_STRANGER = 2,  /* from neither endpoint, and no valid bind: dropped */
    CK_RELAY_NO_PEER = 3,   /* the other side has not bound yet: dropped */
    CK_RELAY_OVER_RATE = 4, /* the sender is over its rate: dropped */
};

/* One datagram that reached allocation a from `from` at nowMs [ms]: a bind
 * (CTRL_RELAY_BIND with a side's token, from that side's address) moves
 * that side's endpoint; anything else from a bound endpoint goes to the
 * other one, within the rates. Updates a's endpoints, buckets, counters and
 * lastMs. Pure: no socket, no lock; the relay thread, tests and fuzzing. */
int CKRelayJudge(CKRelayAlloc *a, const uint8_t *data, uint32_t len, UDPSockaddr from,
                 uint32_t nowMs, UDPSockaddr *to);

/* Counters over the process's life (and allocations now). */
struct CKRelayStats {
    uint32_t active;
    uint64_t granted, refused, expired;
    uint64_t relayed, strangers, overRate, unbound;
};
void CKRelayStatsGet(CKRelayStats *out);

/* Locator, receive worker: the CTRL_RELAY_REQUEST in packet, naming callee
 * (as received: at most 31 characters, lower case) and carrying the
 * asker's token (not all zero), which its offer echoes. Granted only when
 * relaying is on, the asker is registered here from the address it asks
 * from, the callee is registered here and can be called through a relay,
 * and the limits allow; then the asker gets CTRL_RELAY_OFFER and the
 * callee CTRL_RELAY_NOTIFY, both through outsock. A refusal sends nothing.
 * A second request for the same pair re-sends the offer and the notice of
 * the same allocation, under the asker's new token. */
void CKRelayRequest(const UDPPacket &packet, const char *callee);

/* Tests: moves the relay's clock on by ms [ms] and has ck-relay look for
 * idle allocations at once (it alone closes them). Any thread. */
void CKRelayClockAdvance(int32_t ms);

/* Shut-down (after the workers): stops the relay's thread and closes every
 * allocation. Tests: also empties the table and the limits for a fresh start. */
void CKRelayStop(void);

#endif
