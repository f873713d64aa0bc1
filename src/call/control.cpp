/* control.cpp -- acts on one control datagram, in both roles a Callisk has:
 * a calling peer (pings, ringing, hang-up, the locator's connect notice, the
 * local-network name search) and a locator (announcements, look-ups, connect
 * requests, departures). Runs on the receive worker only.
 *
 *   datagram: header(10) | the control record (net/packet.h has its layout)
 */
#include "call/callisk.h"

#include <string.h>

#include "audio/sound_effects.h"
#include "conference/members.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/clock.h"
#include "sys/text.h"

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

/* The locator's answer to a look-up, a connect request or a departure. */
static void ckLocatorRequest(int type, const char *name, const UDPSockaddr &sender) {
    UDPSockaddr callAddr = {0, 0}, realAddr = {0, 0};
    char key[256];
    strncpy(key, name, 255);
    key[255] = 0;
    if (CKLocatorFind(&gLocatorCtx, 0, &callAddr, key, false, &realAddr) != 0) return;
    if (type == CTRL_CONNECT_REQUEST)
        SendControlData(nullptr, &sender, nullptr, CTRL_CONNECT_NOTIFY, realAddr);
    if (type == CTRL_DEPART) {
        if (realAddr == sender) CKLocatorFind(&gLocatorCtx, 0, nullptr, key, true, nullptr);
        return;
    }
    SendControlData(name, &callAddr, nullptr, CTRL_LOOKUP_REPLY, sender);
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
        CKLocatorAdd(&gLocatorCtx, name, sender, 0);
        break;
    case CTRL_LOOKUP:
    case CTRL_CONNECT_REQUEST:
    case CTRL_DEPART:
        ckLocatorRequest(type, name, sender);
        break;
    case CTRL_LOOKUP_REPLY:
        /* Only our locator answers our look-ups. An answer from anyone else
         * would let a stranger point any name at any address (and, since
         * every answer may carry a new name, grow the directory without
         * bound). */
        if (sender == gLocatorSockaddr) CKLocatorAdd(&gLocatorCtx, name, CKControlAddr(payload), 0);
        break;
    case CTRL_CONNECT_NOTIFY: {
        int32_t now = ckTimeSec();
        if (hasPayload && now - times.lastNotifySec > 0 && sender == gLocatorSockaddr) {
            times.lastNotifySec = now;
            SendControlData(nullptr, nullptr, nullptr, CTRL_PING, CKControlAddr(payload));
        }
        break;
    }
    case CTRL_ANNOUNCE_ADDR: {
        UDPSockaddr newAddr = CKControlAddr(payload);
        CKLocatorFindNameAndOverrideAddr(&gLocatorCtx, name, &sender, &newAddr);
        break;
    }
    case CTRL_LAN_QUERY: {
        char friendly[256], own[CK_CTRL_NAME_LEN + 1];
        CKSharedTextCopy(friendly, gFriendlyName);
        memcpy(own, friendly, CK_CTRL_NAME_LEN);
        own[CK_CTRL_NAME_LEN] = 0;
        tolowerize(own);
        if (hasPayload && strncmp(own, name, CK_CTRL_NAME_LEN) == 0)
            SendControlData(friendly, nullptr, nullptr, CTRL_LAN_ANSWER, sender);
        break;
    }
    case CTRL_LAN_ANSWER:
        if (hasPayload) CKLocatorAdd(&gLocatorCtx, name, sender, 0);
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
