/* control.cpp -- acts on one control datagram, in both roles a Callisk has:
 * a calling peer (pings, ringing, hang-up, the locator's connect notice, the
 * local-network name search) and a locator (announcements, look-ups, connect
 * requests, departures). Runs on the receive worker only.
 *
 * What strangers can make the locator do is kept to what they pay for:
 * requests act only on a full record with a name (no 10-byte request draws
 * a 78-byte answer), answers to a /24 network and notices to one address
 * are rate-limited, a broadcast answer counts only for a name just asked
 * for, and only the registration that made an entry re-points or removes it.
 *
 *   datagram: header(10) | the control record (net/packet.h has its layout)
 */
#include "call/callisk.h"

#include <pthread.h>
#include <string.h>

#include "audio/sound_effects.h"
#include "call/reach.h"
#include "conference/members.h"
#include "directory/locator.h"
#include "directory/ratelimit.h"
#include "directory/relay.h"
#include "directory/shared_dir.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/clock.h"
#include "sys/text.h"
#include "sys/thread.h"

enum {
    kLanAskedMs = 3000, /* [ms] a broadcast answer counts this long after the query */
    kLanAskedSlots = 8, /* names asked for that are remembered */
};

/* Rates per second and bursts. A client registers every 3 s and sends one
 * look-up and one connect request per call it places; a busy network behind
 * one /24 stays far below these. */
static const float kLookupRate = 20, kLookupBurst = 40;
static const float kConnectRate = 10, kConnectBurst = 20;
static const float kLanRate = 10, kLanBurst = 20;
static const float kNotifyRate = 2, kNotifyBurst = 5;
static const float kDepartRate = 10, kDepartBurst = 20;
/* Departures passed on for one name this locator does not hold from their
 * sender: each may be a client identifier guessed at the shared copy (Redis
 * deletes only for the right one, and a look-up then shows whether it
 * went), so a name gets the budget a held entry gives wrong identifiers. */
static const float kDepartNameRate = 1.0f / CK_LOCATOR_GUESS_EVERY_SEC,
                   kDepartNameBurst = CK_LOCATOR_GUESS_BURST;
/* Registrations written through to the shared directory per /24: each
 * entry is written at most every CK_LOCATOR_SHARE_REFRESH_SEC, so this
 * carries about a thousand clients behind one /24; beyond it writes wait
 * for a later registration (the copy lives 120 s). */
static const float kShareRate = 100, kShareBurst = 300;

static CKRateLimit gLookupLimit, gConnectLimit, gLanLimit, gNotifyLimit, gDepartLimit, gShareLimit;
static CKRateLimit gDepartNameLimit; /* keyed by CKLocatorNameKey */
/* Notices sent from the shared directory's thread have buckets of their own. */
static CKRateLimit gSharedNotifyLimit;
static bool gLimitsReady;

void CKControlLimitsInit(void) {
    CKRateLimitInit(&gLookupLimit, kLookupRate, kLookupBurst);
    CKRateLimitInit(&gConnectLimit, kConnectRate, kConnectBurst);
    CKRateLimitInit(&gLanLimit, kLanRate, kLanBurst);
    CKRateLimitInit(&gNotifyLimit, kNotifyRate, kNotifyBurst);
    CKRateLimitInit(&gDepartLimit, kDepartRate, kDepartBurst);
    CKRateLimitInit(&gDepartNameLimit, kDepartNameRate, kDepartNameBurst);
    CKRateLimitInit(&gShareLimit, kShareRate, kShareBurst);
    CKRateLimitInit(&gSharedNotifyLimit, kNotifyRate, kNotifyBurst);
    gLimitsReady = true;
}

/* The names this program broadcast a CTRL_LAN_QUERY for, as a receiver reads
 * them back (first 31 characters, lower case), with the time asked. Written
 * by whoever places a call, read by the receive worker. */
static struct {
    pthread_mutex_t lock;
    char name[kLanAskedSlots][CK_CTRL_NAME_LEN];
    uint32_t atMs[kLanAskedSlots];
    bool used[kLanAskedSlots];
    int next;
} gLanAsked = {PTHREAD_MUTEX_INITIALIZER, {}, {}, {}, 0};

static void ckReceivedName(const char *in, char *out) {
    strncpy(out, in, CK_CTRL_NAME_LEN - 1);
    out[CK_CTRL_NAME_LEN - 1] = 0;
    tolowerize(out);
}

void CKLanQueryAsked(const char *name) {
    char key[CK_CTRL_NAME_LEN];
    ckReceivedName(name, key);
    pthread_mutex_lock(&gLanAsked.lock);
    int i = gLanAsked.next;
    gLanAsked.next = (i + 1) % kLanAskedSlots;
    memcpy(gLanAsked.name[i], key, CK_CTRL_NAME_LEN);
    gLanAsked.atMs[i] = ckTimeMs();
    gLanAsked.used[i] = true;
    pthread_mutex_unlock(&gLanAsked.lock);
}

void CKLanQueryForget(void) {
    pthread_mutex_lock(&gLanAsked.lock);
    memset(gLanAsked.used, 0, sizeof gLanAsked.used);
    pthread_mutex_unlock(&gLanAsked.lock);
}

/* True when name (as received) was asked for within the last 3 s. */
static bool ckLanWasAsked(const char *name) {
    bool asked = false;
    uint32_t now = ckTimeMs();
    pthread_mutex_lock(&gLanAsked.lock);
    for (int i = 0; i < kLanAskedSlots && !asked; i++)
        asked = gLanAsked.used[i] && now - gLanAsked.atMs[i] <= (uint32_t)kLanAskedMs &&
                strcmp(gLanAsked.name[i], name) == 0;
    pthread_mutex_unlock(&gLanAsked.lock);
    return asked;
}

/* A member answered a ping: refresh it and, the first time, report it. The
 * slot is updated under the member lock so a concurrent removal cannot leave
 * a stale "connected" in a freed slot. */
static void ckPingReply(confmember_t *member) {
    char addrText[256];
    bool first = false;
    conf_members_lock();
    if (member->inUse) {
        member->lastHeard = ckTimeSec();
        if (member->connected != 1) {
            member->connected = 1;
            first = true;
            strncpy(addrText, member->addrString, 255);
            addrText[255] = 0;
        }
    }
    conf_members_unlock();
    if (first) {
        LogMessage("Connected: %s", addrText);
        CKPlaySound(CK_SOUND_CONNECTED);
    }
}

/* The call address and the learnt address of name (as received); false
 * when the directory does not hold it. */
static bool ckFindName(const char *name, UDPSockaddr *callAddr, UDPSockaddr *realAddr) {
    char key[CK_CTRL_NAME_LEN];
    strncpy(key, name, CK_CTRL_NAME_LEN - 1);
    key[CK_CTRL_NAME_LEN - 1] = 0;
    return CKLocatorFind(&gLocatorCtx, 0, callAddr, key, false, realAddr) == 0;
}

/* The locator's answer to a look-up, a connect request or a departure. */
static void ckLocatorRequest(int type, const char *name, const UDPSockaddr &sender,
                             uint16_t clientId) {
    const uint32_t now = ckTimeMs();
    if (type == CTRL_DEPART) {
        /* Also when registered at another locator: the shared directory
         * deletes it only while it holds this address and identifier. A
         * departure this locator did not act on costs a Redis command, so
         * those are rate-limited like look-ups: a flood of them must not
         * crowd registrations out of the shared directory's queue. One this
         * locator refused for the registration it holds from the same
         * address goes no further: that registration is what Redis has.
         * The others are budgeted per name too, as wrong identifiers are:
         * else a farm would let a forger of a client's address try ten of
         * its identifiers a second at Redis through a locator that does not
         * hold it, and see by a look-up when one was right. */
        bool departed = CKLocatorDepartFrom(&gLocatorCtx, name, sender, clientId) == 0;
        if (!CKSharedDirActive()) return;
        UDPSockaddr realAddr = {0, 0};
        bool heldFromSender =
            !departed && ckFindName(name, nullptr, &realAddr) && realAddr == sender;
        if (departed ||
            (!heldFromSender && CKRateAllow(&gDepartLimit, CKRateNet24(sender.ip), now) &&
             CKRateAllow(&gDepartNameLimit, CKLocatorNameKey(name), now)))
            CKSharedDirDelete(name, sender, clientId);
        return;
    }
    CKRateLimit *limit = type == CTRL_LOOKUP ? &gLookupLimit : &gConnectLimit;
    if (!CKRateAllow(limit, CKRateNet24(sender.ip), now)) return;
    UDPSockaddr callAddr = {0, 0}, realAddr = {0, 0};
    if (!ckFindName(name, &callAddr, &realAddr)) {
        /* Not known here: the shared directory answers when Redis does. */
        if (CKSharedDirActive()) CKSharedDirAsk(name, type, sender);
        return;
    }
    if (type == CTRL_CONNECT_REQUEST && CKRateAllow(&gNotifyLimit, realAddr.ip, now))
        SendControlData(nullptr, &sender, nullptr, CTRL_CONNECT_NOTIFY, realAddr);
    SendControlData(name, &callAddr, nullptr, CTRL_LOOKUP_REPLY, sender);
}

void CKLocatorSharedAnswer(int type, const char *name, UDPSockaddr asker, UDPSockaddr addr,
                           UDPSockaddr callAddr) {
    if (type == CTRL_CONNECT_REQUEST && CKRateAllow(&gSharedNotifyLimit, addr.ip, ckTimeMs()))
        SendControlData(nullptr, &asker, nullptr, CTRL_CONNECT_NOTIFY, addr);
    SendControlData(name, &callAddr, nullptr, CTRL_LOOKUP_REPLY, asker);
}

struct CkShareBudget {
    uint32_t net, nowMs;
};

static bool ckShareAllowed(void *arg) {
    const CkShareBudget *b = static_cast<const CkShareBudget *>(arg);
    return CKRateAllow(&gShareLimit, b->net, b->nowMs);
}

/* Writes name's entry through to the shared directory when it is the one
 * the registration from `from` with clientId made, and it is due: changed,
 * or last written CK_LOCATOR_SHARE_REFRESH_SEC ago, within the /24's budget.
 * A registration that changed nothing here writes nothing. */
static void ckWriteThrough(const char *name, const UDPSockaddr &from, uint16_t clientId) {
    if (!CKSharedDirActive()) return;
    CkShareBudget budget = {CKRateNet24(from.ip), ckTimeMs()};
    CKShareWrite w;
    if (CKLocatorShareDue(&gLocatorCtx, name, from, clientId, CKSharedDirEpoch(), ckShareAllowed,
                          &budget, &w) == 1)
        CKSharedDirPut(name, w.addr, w.callAddr, w.clientId);
}

static bool ckNonMemberMay(int type) {
    switch (type) {
    case CTRL_PING:
    case CTRL_ANNOUNCE:
    case CTRL_LOOKUP:
    case CTRL_LOOKUP_REPLY:
    case CTRL_CONNECT_REQUEST:
    case CTRL_CONNECT_NOTIFY:
    case CTRL_DEPART:
    case CTRL_ANNOUNCE_ADDR:
    case CTRL_LAN_QUERY:
    case CTRL_LAN_ANSWER:
    case CTRL_RELAY_REQUEST:
    case CTRL_RELAY_OFFER:
    case CTRL_RELAY_NOTIFY:
        return true;
    default:
        return false;
    }
}

/* Receive worker. 0 for CTRL_PING (the worker then treats a stranger's ping
 * as a call attempt), -1 for every other datagram, ignored ones included. */
int HandleControlPacket(const UDPPacket &packet, confmember_t *member) {
    if (packet.len < CK_HEADER_LEN) return -1;
    const int type = CKControlType(packet);
    const UDPSockaddr sender = packet.from;
    const uint16_t clientId = (uint16_t)(packet.buf[1] << 8 | packet.buf[2]);
    if (!gLimitsReady) CKControlLimitsInit();

    uint8_t payload[CK_CONTROL_PAYLOAD_LEN] = {0};
    bool hasPayload = false;
    if (packet.len - CK_HEADER_LEN >= CK_CONTROL_PAYLOAD_LEN) {
        memcpy(payload, packet.buf + CK_HEADER_LEN, CK_CONTROL_PAYLOAD_LEN);
        payload[CK_CTRL_NAME + CK_CTRL_NAME_LEN - 1] = 0;
        hasPayload = true;
    }
    char name[CK_CTRL_NAME_LEN];
    memcpy(name, payload + CK_CTRL_NAME, CK_CTRL_NAME_LEN);
    tolowerize(name);

    if (!member && !ckNonMemberMay(type)) return -1;
    /* Registrations and requests name someone: without a name there is
     * nothing to act on, and a short request must not draw a full answer. */
    const bool named = hasPayload && name[0] != 0;

    switch (type) {
    case CTRL_PING:
        if (state.inCall == 1 && member)
            SendControlData(nullptr, nullptr, nullptr, CTRL_PING_REPLY, sender);
        return 0;
    case CTRL_PING_REPLY:
        CKLineStatsPingReply(member);
        ckPingReply(member);
        break;
    case CTRL_ANNOUNCE:
        if (named) {
            CKLocatorAddFrom(&gLocatorCtx, name, sender, clientId);
            CKLocatorSetCaps(&gLocatorCtx, name, sender, clientId, CKControlValue(payload));
            ckWriteThrough(name, sender, clientId);
        }
        break;
    case CTRL_LOOKUP:
    case CTRL_CONNECT_REQUEST:
    case CTRL_DEPART:
        if (named) ckLocatorRequest(type, name, sender, clientId);
        break;
    case CTRL_LOOKUP_REPLY:
        /* Only our locator answers our look-ups. An answer from anyone else
         * would let a stranger point any name at any address (and, since
         * every answer may carry a new name, grow the directory without
         * bound). */
        if (sender == gLocatorSockaddr) {
            CKLocatorAdd(&gLocatorCtx, name, CKControlAddr(payload), 0);
            gLocatorAnswers++;
        }
        break;
    case CTRL_CONNECT_NOTIFY: {
        int32_t now = ckTimeSec();
        if (hasPayload && now - times.lastNotifySec > 0 && sender == gLocatorSockaddr) {
            times.lastNotifySec = now;
            SendControlData(nullptr, nullptr, nullptr, CTRL_PING, CKControlAddr(payload));
        }
        break;
    }
    case CTRL_ANNOUNCE_ADDR:
        if (named && CKLocatorOverrideFrom(&gLocatorCtx, name, sender, clientId,
                                           CKControlAddr(payload)) == 0)
            ckWriteThrough(name, sender, clientId);
        break;
    case CTRL_LAN_QUERY: {
        char friendly[256], own[CK_CTRL_NAME_LEN + 1];
        CKSharedTextCopy(friendly, gFriendlyName);
        memcpy(own, friendly, CK_CTRL_NAME_LEN);
        own[CK_CTRL_NAME_LEN] = 0;
        tolowerize(own);
        if (hasPayload && strncmp(own, name, CK_CTRL_NAME_LEN) == 0 &&
            CKRateAllow(&gLanLimit, CKRateNet24(sender.ip), ckTimeMs()))
            SendControlData(friendly, nullptr, nullptr, CTRL_LAN_ANSWER, sender);
        break;
    }
    case CTRL_LAN_ANSWER:
        if (named && ckLanWasAsked(name)) CKLocatorAddFrom(&gLocatorCtx, name, sender, clientId);
        break;
    case CTRL_RELAY_REQUEST:
        if (named) CKRelayRequest(packet, name);
        break;
    case CTRL_RELAY_OFFER:
    case CTRL_RELAY_NOTIFY:
        /* Like the connect notice: only from our locator. */
        if (named && sender == gLocatorSockaddr)
            CKReachRelayMessage(type, name, payload, getTimeMs());
        break;
    case CTRL_RINGING:
        LogMessage("Peer is ringing...");
        break;
    case CTRL_HANGUP:
        LogMessage("Peer hung up");
        RemoveConfMember(member);
        break;
    default:
        break;
    }
    return -1;
}
