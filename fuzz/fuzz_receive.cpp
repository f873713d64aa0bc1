/* fuzz_receive.cpp -- datagrams through the whole receive path as the
 * receive worker handles them (CKRecvDatagram: ParseCKPacket, the control
 * handler, the incoming call, decoding, play-out queue or conference mix),
 * each optionally followed by a play-out tick (the mixing pass included).
 *
 * Input: 7 bytes that set the scene, then the datagram.
 *   byte 0  bit 0 key "fuzz key" set      bit 1 in a call
 *           bit 2 sender is a member      bit 3 conference-room mode
 *           bit 4 a dialog is already up  bit 5 unencrypted-peer warning armed
 *           bit 6 a tick follows          bit 7 queues hold audio beforehand
 *   byte 1  bits 0-1 other members (0-3; 2 or more with the sender make a conference)
 *           bit 2 sender is the locator   bit 3 sender is the rejected caller
 *           bit 4 directory knows sender  bit 5 ... as a permanent alias
 *           bit 6 the sender (a member) already heard as identifier 0x0200,
 *                 with a key: its voice under the key seen
 *           bit 7 a sequence follows instead of one datagram: up to 16 of
 *                 [who][length, 2 bytes][datagram], who bits 0-1: 0 the
 *                 sender, 1-3 the address of other member 1-3; bit 2: a tick
 *                 follows (so one input can enrol, talk, hang up, talk again)
 *   bytes 2-4  sender 127.x.y.z;  bytes 5-6  sender port (127.0.0.1 port 1:
 *              this Callisk's own address)
 * Every input starts from the same state (member table, directory, window
 * model, timers, queues are rebuilt), so a finding replays on its own and
 * nothing accumulates across inputs. Replies go out through a socket on
 * 127.0.0.1; the target refuses to run outside a loopback-only namespace
 * (scripts/in-netns.sh), because a datagram may name any address. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "call/callisk.h"
#include "call/reach.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "crypto/crypt.h"
#include "directory/locator.h"
#include "directory/relay.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/clock.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

enum { kSceneBytes = 7, kClockSec = 1000000, kMaxSequence = 16 };

static const char kFuzzKey[] = "fuzz key";

static bool onlyLoopback() {
    DIR *d = opendir("/sys/class/net");
    if (!d) return false;
    bool only = true;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && strcmp(e->d_name, "lo") != 0) only = false;
    closedir(d);
    return only;
}

static UDPSockaddr ownAddr;

static void setUp() {
    if (!onlyLoopback()) {
        fprintf(stderr, "fuzz_receive: run it through scripts/in-netns.sh\n");
        abort();
    }
    ckClockSet(kClockSec);
    CKLocatorInit(&gLocatorCtx);
    ckgui.initModel();
    InitConfMembers();
    outsock = new UDPSocket(UDPSockaddrCreate("127.0.0.1:0"));
    if (!outsock->good()) abort();
    ownAddr = UDPSockaddrCreate("127.0.0.1:0");
    ownAddr.port = outsock->localPort();
    my_client_id = 4242;
    snprintf(gFriendlyName, sizeof gFriendlyName, "Fuzzer");
}

static UDPSockaddr otherMember(int i) {
    return UDPSockaddr{0x7F000002u + (uint32_t)i, (uint16_t)(40000 + i)};
}

static void fillQueues() {
    int16_t tone[1600];
    for (int i = 0; i < 1600; i++)
        tone[i] = (int16_t)((i % 20) * 1500 - 15000);
    playbackBuffer.push(tone, 3200);
    conf_members_lock();
    for (confmember_t &m : confMembers)
        if (m.inUse) MixToConfMembers(tone, 3200, &m);
    conf_members_unlock();
}

/* The state the scene bytes ask for, built from scratch. */
static void setScene(uint8_t a, uint8_t b, UDPSockaddr sender) {
    static int keyed = -1;
    if ((a & 1) != keyed) {
        keyed = a & 1;
        ck_crypt_ctx_replace(&crypt_ctx, keyed ? kFuzzKey : "", 4096);
    }
    state.inCall = (a >> 1) & 1;
    gConferenceRoomMode = (a >> 3) & 1;
    state.warnUnencrypted = (a >> 5) & 1;

    DestroyConfMembers();
    InitConfMembers();
    confMemberMyself = AddNewConfMember(ownAddr);
    confMemberMyself->connected = 1;
    for (int i = 0; i < (b & 3); i++) {
        confmember_t *m = AddNewConfMember(otherMember(i));
        /* a member who has spoken before */
        ConfMemberIdentify(m, m->addr, (uint16_t)(0x100 + i), false);
        conf_members_lock();
        ConfMemberDecoder(m);
        conf_members_unlock();
    }
    confmember_t *senderSlot = (a & 4) ? AddNewConfMember(sender) : nullptr;
    /* The sender already heard under identifier 0x0200 (its datagrams carry
     * another one unless the input says so) and, with a key, proven by its
     * voice under the key. */
    if (senderSlot && (b & 0x40)) ConfMemberIdentify(senderSlot, sender, 0x200, (a & 1) != 0);

    CKLocatorDestroy(&gLocatorCtx);
    gLocatorCtx.log_aliases = 0;
    /* alice registered as a client does, and can be called through a relay */
    CKLocatorAddFrom(&gLocatorCtx, "alice", UDPSockaddr{0x7F000002u, 40000}, 0x100);
    CKLocatorSetCaps(&gLocatorCtx, "alice", UDPSockaddr{0x7F000002u, 40000}, 0x100, CK_CAP_RELAY);
    CKLocatorAdd(&gLocatorCtx, "Bob", UDPSockaddr{0x7F000003u, 40001}, 1);
    if (b & 0x10) CKLocatorAdd(&gLocatorCtx, "carol", sender, (b >> 5) & 1);
    /* Every input starts with full rate-limit buckets and, now and then, a
     * local-network search for carol just sent. */
    CKControlLimitsInit();
    CKLanQueryForget();
    /* No relay allocation, watched call or relay in use from before. */
    CKRelayStop();
    CKReachReset();
    if (b & 0x80) CKLanQueryAsked("carol");

    gLocatorSockaddr = (b & 4) ? sender : UDPSockaddr{0x7F000009u, 51981};
    times.lastNotifySec = 0;
    rejectAddr = (b & 8) ? sender : UDPSockaddr{0, 0};
    rejectAddrTmp = UDPSockaddr{0, 0};
    callDialogStrLast[0] = 0;

    ckgui.hideDialog();
    memset(ckgui.callers, 0, sizeof ckgui.callers);
    if (a & 0x10) ckgui.callDialog("127.0.0.7:51981");
    initScheduledCallbacks();

    playbackBuffer.resize(playbackBuffer.getCapacity());
    if (a & 0x80) fillQueues();
}

static int scheduledCount() {
    int n = 0;
    for (const CkSchedSlot_s &s : gSchedCb)
        if (s.fn) n++;
    return n;
}

/* One datagram from sender, a tick after it when asked, and the rules that
 * hold whatever the datagram says. */
static void receive(const uint8_t *data, size_t size, UDPSockaddr sender, bool tick) {
    static UDPPacket packet;
    if (size > CK_MAX_DATAGRAM) size = CK_MAX_DATAGRAM;
    memcpy(packet.buf, data, size);
    packet.len = (uint32_t)size;
    packet.from = sender;
    packet.local = ownAddr; /* as if sent to 127.0.0.1 */

    const int membersBefore = CountConfMembers();
    const bool dialogBefore = ckgui.dialogShown != 0;
    const bool rejected = sender == rejectAddr;
    const bool memberBefore = FindConfMemberByAddr(sender) != nullptr;
    const bool controlOtherThanPing = size >= CK_HEADER_LEN && data[3] == 0xFF && data[4] == 0xFF &&
                                      (data[5] << 8 | data[6]) != CTRL_PING;
    const int scheduledBefore = scheduledCount();
    confmember_t *slotBefore = FindConfMemberByAddr(sender);
    const uint16_t idBefore = slotBefore ? slotBefore->clientId : 0;
    const uint16_t cid = size >= 3 ? (uint16_t)(data[1] << 8 | data[2]) : 0;
    const uint32_t lenField = size >= 5 ? (uint32_t)(data[3] << 8 | data[4]) : 0;
    char callersBefore[sizeof ckgui.callers];
    memcpy(callersBefore, ckgui.callers, sizeof callersBefore);

    int what = CKRecvDatagram(packet);
    if (what == CK_RECV_PLAY || tick) {
        CKRecvTick(outsock);
        CKRecvPlayoutStep(getTimeMs());
    }

    /* Voice is played or mixed only from a member, and only in a call. */
    if (what != CK_RECV_DONE && (!memberBefore || !state.inCall)) __builtin_trap();
    /* Of a stranger's control datagrams only a ping can raise the dialog. */
    if (!memberBefore && controlOtherThanPing && !dialogBefore && ckgui.dialogShown)
        __builtin_trap();
    /* The own entry can never be removed, whatever a datagram says. */
    if (!confMemberMyself || !confMemberMyself->inUse || confMemberMyself->addr != ownAddr)
        __builtin_trap();
    /* Only conference-room enrolment adds a member, and one datagram removes
     * at most its sender (a hang-up). */
    const int membersAfter = CountConfMembers();
    if (membersAfter > membersBefore + (gConferenceRoomMode ? 1 : 0) ||
        membersAfter < membersBefore - 1)
        __builtin_trap();
    /* A rejected caller is ignored entirely; while a dialog is up a stranger
     * raises no second one: no ring, no dialog timer, no new recent caller. */
    if ((rejected || dialogBefore) &&
        (scheduledCount() != scheduledBefore ||
         memcmp(callersBefore, ckgui.callers, sizeof callersBefore) != 0))
        __builtin_trap();
    if (rejected && (ckgui.dialogShown != 0) != dialogBefore) __builtin_trap();
    /* Only a ping (a control datagram) or whole GSM codes ring. */
    if (!dialogBefore && ckgui.dialogShown && lenField != 0xFFFF &&
        (lenField == 0 || lenField % 33 != 0))
        __builtin_trap();
    /* A member is removed only by a hang-up under its own identifier. */
    if (slotBefore && !slotBefore->inUse && idBefore != 0 && cid != idBefore) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < kSceneBytes) return 0;
    const uint8_t a = data[0], b = data[1];
    UDPSockaddr sender = {0x7F000000u | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 8 | data[4],
                          (uint16_t)(data[5] << 8 | data[6])};
    if (sender.ip == 0x7F000001u && sender.port == 1) sender = ownAddr;
    data += kSceneBytes;
    size -= kSceneBytes;

    setScene(a, b, sender);
    if (!(b & 0x80)) {
        receive(data, size, sender, (a & 0x40) != 0);
        return 0;
    }
    for (int n = 0; n < kMaxSequence && size >= 3; n++) {
        const uint8_t who = data[0];
        size_t len = (size_t)(data[1] << 8 | data[2]);
        data += 3;
        size -= 3;
        if (len > size) len = size;
        UDPSockaddr from = (who & 3) ? otherMember((who & 3) - 1) : sender;
        receive(data, len, from, (who & 4) != 0);
        data += len;
        size -= len;
    }
    return 0;
}
