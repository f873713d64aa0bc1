/* reach.h -- reaching a callee across NATs: a placed call is watched until
 * the callee is heard; when it is not, the locator is asked for a relay
 * (docs/dev/relay.md), and when there is none the log says why the call
 * cannot be made. Also the relays this program talks through, as caller or
 * callee: their binds, and whether an address is one.
 *
 *   placed (ck-call) -> 2.5 s, nothing heard -> CTRL_RELAY_REQUEST with a
 *        token of ours (ck-periodic), again 1.2 s later
 *     -> CTRL_RELAY_OFFER echoing it (ck-recv): the member moves to the
 *        relay address; BIND, ANNOUNCE, PING there, again every 0.5 s until
 *        heard; the request again after 2 s and 4 s (the callee's notice)
 *     -> no offer within 3 s, or nothing heard through the relay within 6 s:
 *        "No answer from ..." in the log
 *   CTRL_RELAY_NOTIFY (ck-recv, callee): one BIND to the relay; the
 *        caller's ping through it then rings as any call does
 *
 * One lock inside reach.cpp guards its tables; it is taken after the member
 * lock when both are held, and nothing is sent or logged under it.
 */
#ifndef CALLISK_CALL_REACH_H
#define CALLISK_CALL_REACH_H

#include <stdint.h>

#include "net/udp.h"

enum {
    CK_REACH_ASK_MS = 2500,     /* [ms] nothing heard from the callee: ask for a relay */
    CK_REACH_OFFER_MS = 3000,   /* [ms] no offer after asking: give up */
    CK_REACH_RELAYED_MS = 6000, /* [ms] nothing heard through the relay: give up */
    CK_REACH_DIRECT_MS = 8000,  /* [ms] nothing heard, no relay to ask for: give up */
    CK_REACH_RETRY_MS = 500,    /* [ms] between binds (and pings) until heard */
    CK_REACH_REBIND_MS = 10000, /* [ms] between binds while a relayed call is up */
    CK_REACH_KEEP_MS = 60000,   /* [ms] a relay no member uses is forgotten */
};

/* ck-call, before asking the locator to connect us to addr: a datagram from
 * addr is then the callee answering that request, not a call of its own
 * (the callee pings us as soon as the locator tells it). */
void CKReachCallExpected(const UDPSockaddr &addr);
/* ck-call, once a call is placed to addr: watch it. name: what the locator
 * was asked for (the callee's name), or the address text; mayAsk: the
 * callee was found by name with a locator set, so a relay may be asked for. */
void CKReachCallPlaced(const UDPSockaddr &addr, const char *name, bool mayAsk);
/* True while a call to addr is expected or placed and not yet heard from
 * addr: ck-recv does not ring for it. Any thread. */
bool CKReachIsCallee(const UDPSockaddr &addr);
/* ck-recv, for every datagram from a call member (and from a relay). */
void CKReachHeard(const UDPSockaddr &from);
/* ck-recv: CTRL_RELAY_OFFER or CTRL_RELAY_NOTIFY from the configured
 * locator; name as received (the callee's for an offer, the caller's for a
 * notice), record the 68-byte control record. */
void CKReachRelayMessage(int type, const char *name, const uint8_t *record, uint32_t nowMs);
/* ck-periodic, every pass: asks, retries, binds, gives up, forgets. */
void CKReachPass(uint32_t nowMs);
/* True when addr is a relay this program talks through. Any thread. */
bool CKReachIsRelay(const UDPSockaddr &addr);
/* Forgets every watch and relay (start-up, tests). */
void CKReachReset(void);

#endif
