/* members.h -- the 64-slot member table of the current call, with liveness
 * pings and hang-up, and the per-client-identifier GSM decoder contexts that
 * live in the same slots. Guarded by one recursive lock. */
#ifndef CALLISK_CONFERENCE_MEMBERS_H
#define CALLISK_CONFERENCE_MEMBERS_H

#include <stdint.h>

#include "net/udp.h"
#include "sys/queue.h"

struct gsm_state;

enum {
    CK_MAX_MEMBERS = 64,
    CK_MEMBER_QUEUE_BYTES = 6400,
    CK_CHAIN_BYTES = 16,   /* [bytes] initial chaining block of an encrypted payload */
    CK_RECENT_CHAINS = 64, /* chaining blocks remembered per member against replays */
};

struct confmember_t {
    UDPSockaddr addr;        /* zero in a free slot */
    gsm_state *decoder;      /* decoder of this member's voice; reset with member or clientId */
    gsm_state *encoder;      /* encoder of the personal mix sent to this member */
    uint16_t clientId;       /* the member's identifier, from its first datagram; 0: not heard */
    int32_t lastPingSent;    /* [s] */
    int32_t lastHeard;       /* [s] creation or last ping reply */
    int32_t connected;       /* 1 after the first ping reply */
    int32_t inUse;           /* nonzero while the slot holds a member */
    char addrString[256];    /* "a.b.c.d:port" */
    QueueBuffer audioQueue;  /* PCM heard from the member, waiting to be mixed */
    uint32_t audioQueueSize; /* [bytes] 6400 while in use */
    uint32_t needBytes;      /* [bytes] fill needed before mixing again (0: one frame) */
    uint32_t consumedBytes;  /* [bytes] used by the current mixing pass */
    int32_t keyedVoice;      /* its voice has decrypted under the key (clientId proven) */
    int32_t roomGuest;       /* enrolled unasked by the conference room: mixed to once connected */
    uint8_t recentChains[CK_RECENT_CHAINS][CK_CHAIN_BYTES]; /* of its encrypted voice */
    uint32_t recentCount; /* chaining blocks recorded, ever (ring position) */
};

extern confmember_t confMembers[CK_MAX_MEMBERS];
extern confmember_t *confMemberMyself; /* the local user's slot; set once at start-up */

class UDPSocket;

void conf_members_lock(void);
void conf_members_unlock(void);
int InitConfMembers(void);
int DestroyConfMembers(void);
confmember_t *AddNewConfMember(UDPSockaddr addr);
/* A caller enrolled unasked by the conference room, under the identifier of
 * the datagram that enrolled it; it gets no mix until it answers a ping. */
confmember_t *AddConfRoomGuest(UDPSockaddr addr, uint16_t cid);
int RemoveConfMember(confmember_t *member);
int RemoveConfMemberHelper(confmember_t *member, int takeLock);
confmember_t *FindConfMemberByAddr(UDPSockaddr addr);
/* Calls fn for every slot in use, in index order. Caller holds the lock. */
void forEachRemoteHost(void (*fn)(confmember_t *, void *), void *data);
int CountConfMembers(void);
int PingRemoteHosts(UDPSocket *socket);
int ClearRemoteHosts(UDPSocket *socket);
/* The member's identity: 0 when cid is the member's client identifier, or
 * becomes it because the member has not been heard yet; -1 otherwise (and
 * for identifier 0, which no sender uses, and when the slot no longer holds
 * from: it changed hands after the datagram's sender was looked up).
 * keyed: the datagram is voice that decrypted under the key; it may replace
 * an identifier that no such voice has proven yet. A new identifier resets
 * the decoder and the replay window. Receive worker; takes the lock. */
int ConfMemberIdentify(confmember_t *member, const UDPSockaddr &from, uint16_t cid, bool keyed);
/* 1 when chain (an encrypted payload's 16-byte initial chaining block) is
 * not among the member's 64 most recent ones, and records it; 0 for a
 * repeat, a replayed datagram. Receive worker; takes the lock. */
int ConfMemberFreshChain(confmember_t *member, const uint8_t *chain);
/* Address of the member's decoder pointer, the decoder created when there is
 * none; null for a free slot. Receive worker; call and decode under the
 * member lock. */
gsm_state **ConfMemberDecoder(confmember_t *member);

#endif
