/* members.h -- the 64-slot member table of the current call, with liveness
 * pings and hang-up, and the per-client-identifier GSM decoder contexts that
 * live in the same slots. Guarded by one recursive lock. */
#ifndef CALLISK_CONFERENCE_MEMBERS_H
#define CALLISK_CONFERENCE_MEMBERS_H

#include <stdint.h>

#include "net/udp.h"
#include "sys/queue.h"

struct gsm_state;

enum { CK_MAX_MEMBERS = 64, CK_MEMBER_QUEUE_BYTES = 6400 };

struct confmember_t {
    UDPSockaddr addr;        /* zero in a free slot */
    gsm_state *decoder;      /* decoder of the client identifier clientId */
    gsm_state *encoder;      /* encoder of the personal mix sent to this member */
    uint16_t clientId;       /* owner of decoder; 0: decoder context free */
    int32_t lastPingSent;    /* [s] */
    int32_t lastHeard;       /* [s] creation or last ping reply */
    int32_t connected;       /* 1 after the first ping reply */
    int32_t inUse;           /* nonzero while the slot holds a member */
    char addrString[256];    /* "a.b.c.d:port" */
    QueueBuffer audioQueue;  /* PCM heard from the member, waiting to be mixed */
    uint32_t audioQueueSize; /* [bytes] 6400 while in use */
    uint32_t needBytes;      /* [bytes] fill needed before mixing again (0: one frame) */
    uint32_t consumedBytes;  /* [bytes] used by the current mixing pass */
    uint16_t mixSeq;         /* sequence number of the last mix sent to this member */
};

extern confmember_t confMembers[CK_MAX_MEMBERS];
extern confmember_t *confMemberMyself; /* the local user's slot; set once at start-up */

class UDPSocket;

void conf_members_lock(void);
void conf_members_unlock(void);
int InitConfMembers(void);
int DestroyConfMembers(void);
confmember_t *AddNewConfMember(UDPSockaddr addr);
int RemoveConfMember(confmember_t *member);
int RemoveConfMemberHelper(confmember_t *member, int takeLock);
confmember_t *FindConfMemberByAddr(UDPSockaddr addr);
/* Calls fn for every slot in use, in index order. Caller holds the lock. */
void forEachRemoteHost(void (*fn)(confmember_t *, void *), void *data);
int CountConfMembers(void);
int PingRemoteHosts(UDPSocket *socket);
int ClearRemoteHosts(UDPSocket *socket);
/* Address of the decoder pointer of cid's context, or null. Receive worker;
 * call and use the result under the member lock. */
gsm_state **findCidContext(uint16_t cid);

#endif
