/* members.cpp -- the member table of the current call: 64 fixed slots, one of
 * them the local user, with liveness pings, hang-up and the GSM decoder
 * contexts of the client identifiers heard on the wire.
 *
 *   MakeCall / conference room --> AddNewConfMember --> slot (addr, audioQueue)
 *   periodic worker, every 4 s --> PingRemoteHosts  --> CTRL_PING to each slot,
 *                                                       drop after 30 s silence
 *   hang-up ---------------------> ClearRemoteHosts --> CTRL_HANGUP, slots freed
 *   receive worker, each datagram > ConfMemberIdentify --> the member's identifier
 *   receive worker, voice -------> ConfMemberDecoder  --> the member's own decoder
 *
 * Locking: confMembersMutex (recursive) guards every field of every slot.
 * The ping pass counts and removes while it holds it, hence recursive.
 * Decoding and removal: the receive worker must hold conf_members_lock()
 * from ConfMemberDecoder() until DecodeGSMToPCM() has returned; a removal on
 * the window's thread or the periodic worker then waits instead of
 * destroying the decoder in the middle of a decode. */
#include "conference/members.h"

#include <gsm.h>
#include <string.h>

#include "net/packet.h"
#include "sys/cklog.h"
#include "sys/clock.h"
#include "sys/thread.h"

enum {
    CK_LIVENESS_SEC = 30, /* [s] silence after which a member is dropped */
};

/* Zero-initialised before main; each audioQueue is constructed empty. */
confmember_t confMembers[CK_MAX_MEMBERS];
confmember_t *confMemberMyself = nullptr;

static pthread_mutex_t confMembersMutex;

void conf_members_lock(void) {
    ck_mutex_take(&confMembersMutex);
}

void conf_members_unlock(void) {
    ck_mutex_release(&confMembersMutex);
}

/* What belongs to the member's identity: its identifier, its decoder and the
 * chaining blocks of its voice. Caller holds the lock. */
static void resetMemberIdentity(confmember_t *m, uint16_t cid) {
    if (m->decoder) gsm_destroy(m->decoder);
    m->decoder = nullptr;
    m->clientId = cid;
    m->keyedVoice = 0;
    m->recentCount = 0;
}

/* Returns every field of a slot to its free value and releases what it owns:
 * both codec states and the queue's heap block. Caller holds the lock. */
static void clearConfMemberSlot(confmember_t *m) {
    resetMemberIdentity(m, 0);
    if (m->encoder) gsm_destroy(m->encoder);
    m->audioQueue.resize(0);
    m->addr = UDPSockaddr{0, 0};
    m->encoder = nullptr;
    m->lastPingSent = 0;
    m->lastHeard = 0;
    m->connected = 0;
    m->inUse = 0;
    m->addrString[0] = '\0';
    m->audioQueueSize = 0;
    m->needBytes = 0;
    m->consumedBytes = 0;
    m->roomGuest = 0;
}

static bool isConfMemberSlot(const confmember_t *m) {
    for (int i = 0; i < CK_MAX_MEMBERS; i++)
        if (m == &confMembers[i]) return true;
    return false;
}

int InitConfMembers(void) {
    ck_mutex_init(&confMembersMutex);
    return 0;
}

static void destroyConfMemberHelper(confmember_t *m, void *) {
    clearConfMemberSlot(m);
}

/* Shut-down, after the workers have stopped: frees every slot (decoder
 * contexts of free slots included) and destroys the lock. */
int DestroyConfMembers(void) {
    conf_members_lock();
    forEachRemoteHost(destroyConfMemberHelper, nullptr);
    for (int i = 0; i < CK_MAX_MEMBERS; i++)
        clearConfMemberSlot(&confMembers[i]);
    confMemberMyself = nullptr;
    conf_members_unlock();
    ck_mutex_destroy(&confMembersMutex);
    return 0;
}

/* The first free slot, filled for addr; null for a zero address or port, or
 * when all 64 slots are in use. Any thread. */
confmember_t *AddNewConfMember(UDPSockaddr addr) {
    if (addr.ip == 0 || addr.port == 0) return nullptr;
    conf_members_lock();
    confmember_t *slot = nullptr;
    for (int i = 0; i < CK_MAX_MEMBERS; i++) {
        if (!confMembers[i].inUse) {
            slot = &confMembers[i];
            break;
        }
    }
    if (slot) {
        slot->addr = addr;
        slot->lastHeard = slot->lastPingSent = ckTimeSec();
        slot->inUse = 1;
        UDPSockaddrToString(addr, slot->addrString, sizeof slot->addrString);
        slot->audioQueueSize = CK_MEMBER_QUEUE_BYTES;
        slot->audioQueue.resize(slot->audioQueueSize);
    }
    conf_members_unlock();
    return slot;
}

confmember_t *AddConfRoomGuest(UDPSockaddr addr, uint16_t cid) {
    conf_members_lock();
    confmember_t *slot = AddNewConfMember(addr);
    if (slot) {
        slot->roomGuest = 1;
        if (cid != 0) slot->clientId = cid;
    }
    conf_members_unlock();
    return slot;
}

int RemoveConfMember(confmember_t *member) {
    return RemoveConfMemberHelper(member, 1);
}

/* 0 when the slot was freed; 1 for the local user's slot or a pointer that is
 * not a slot. takeLock 0: the caller already holds the lock. */
int RemoveConfMemberHelper(confmember_t *member, int takeLock) {
    if (takeLock) conf_members_lock();
    int result = 1;
    if (member && isConfMemberSlot(member) && member != confMemberMyself) {
        clearConfMemberSlot(member);
        result = 0;
    }
    if (takeLock) conf_members_unlock();
    return result;
}

/* First slot in use with this address and port; null if none. Free slots
 * hold the zero address, so only slots in use are compared, and an address
 * with IP 0 or port 0 is never a member's. */
confmember_t *FindConfMemberByAddr(UDPSockaddr addr) {
    if (addr.ip == 0 || addr.port == 0) return nullptr;
    conf_members_lock();
    confmember_t *found = nullptr;
    for (int i = 0; i < CK_MAX_MEMBERS && !found; i++)
        if (confMembers[i].inUse && confMembers[i].addr == addr) found = &confMembers[i];
    conf_members_unlock();
    return found;
}

void forEachRemoteHost(void (*fn)(confmember_t *, void *), void *data) {
    for (int i = 0; i < CK_MAX_MEMBERS; i++)
        if (confMembers[i].inUse) fn(&confMembers[i], data);
}

static void countConfMembersHelper(confmember_t *m, void *data) {
    if (m->addr.ip != 0 && m->addr.port != 0) ++*static_cast<int *>(data);
}

/* Slots in use with an address, the local user included: 1 alone, 2 a
 * two-party call, more a conference. Any thread. */
int CountConfMembers(void) {
    int count = 0;
    conf_members_lock();
    forEachRemoteHost(countConfMembersHelper, &count);
    conf_members_unlock();
    return count;
}

struct ckPingPass_s {
    UDPSocket *socket;
    UDPPacket *packet;
};

static void pingRemoteHelper(confmember_t *m, void *data) {
    ckPingPass_s *pass = static_cast<ckPingPass_s *>(data);
    pass->socket->send(*pass->packet, m->addr);
    m->lastPingSent = ckTimeSec();
    if (m->lastPingSent - m->lastHeard > CK_LIVENESS_SEC && m != confMemberMyself) {
        if (CountConfMembers() > 1) {
            LogMessage("Disconnected: %s", m->addrString);
            RemoveConfMemberHelper(m, 0);
        } else {
            LogMessage("Not responding: %s", m->addrString);
        }
    }
}

/* One ping pass: CTRL_PING to every slot in use (the local user's too), and
 * members silent for more than 30 s are dropped. Periodic worker. */
int PingRemoteHosts(UDPSocket *socket) {
    UDPPacket packet;
    BuildCKPacket(packet, CK_CONTROL_LEN, CTRL_PING, nullptr);
    ckPingPass_s pass = {socket, &packet};
    conf_members_lock();
    forEachRemoteHost(pingRemoteHelper, &pass);
    conf_members_unlock();
    return 0;
}

static void confMembersHangupHelper(confmember_t *m, void *data) {
    if (m == confMemberMyself) return;
    UDPPacket packet;
    BuildCKPacket(packet, CK_CONTROL_LEN, CTRL_HANGUP, nullptr);
    static_cast<UDPSocket *>(data)->send(packet, m->addr);
}

static void clearRemoteHelper(confmember_t *m, void *) {
    RemoveConfMemberHelper(m, 0);
}

/* Local hang-up: CTRL_HANGUP to every other member, then every slot but the
 * local user's is freed. All datagrams leave before any slot is freed. */
int ClearRemoteHosts(UDPSocket *socket) {
    conf_members_lock();
    forEachRemoteHost(confMembersHangupHelper, socket);
    forEachRemoteHost(clearRemoteHelper, nullptr);
    conf_members_unlock();
    return 0;
}

int ConfMemberIdentify(confmember_t *member, const UDPSockaddr &from, uint16_t cid, bool keyed) {
    if (cid == 0) return -1;
    conf_members_lock();
    int result = -1;
    if (member->inUse && member->addr == from) {
        if (member->clientId == cid) {
            result = 0;
        } else if (member->clientId == 0 || (keyed && !member->keyedVoice)) {
            /* Not heard yet; or voice under the key shows that the
             * identifier taken so far was not the member's own. */
            resetMemberIdentity(member, cid);
            result = 0;
        }
        if (result == 0 && keyed) member->keyedVoice = 1;
    }
    conf_members_unlock();
    return result;
}

int ConfMemberFreshChain(confmember_t *member, const uint8_t *chain) {
    conf_members_lock();
    uint32_t held =
        member->recentCount < CK_RECENT_CHAINS ? member->recentCount : (uint32_t)CK_RECENT_CHAINS;
    int fresh = 1;
    for (uint32_t i = 0; i < held && fresh; i++)
        if (memcmp(member->recentChains[i], chain, CK_CHAIN_BYTES) == 0) fresh = 0;
    if (fresh) {
        memcpy(member->recentChains[member->recentCount % CK_RECENT_CHAINS], chain, CK_CHAIN_BYTES);
        member->recentCount++;
    }
    conf_members_unlock();
    return fresh;
}

gsm_state **ConfMemberDecoder(confmember_t *member) {
    gsm_state **found = nullptr;
    conf_members_lock();
    if (member->inUse) {
        if (!member->decoder) member->decoder = gsm_create();
        if (member->decoder) found = &member->decoder;
    }
    conf_members_unlock();
    return found;
}
