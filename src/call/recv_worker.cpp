/* recv_worker.cpp -- the receive worker: the only reader of the socket. It
 * classifies every datagram, turns a stranger's datagram into an incoming
 * call, decodes members' voice and paces playback on a 100 ms tick.
 *
 *   select (until the tick or a datagram) -> recv -> CKRecvDatagram: ParseCKPacket
 *     control    -> HandleControlPacket (a stranger's CTRL_PING goes on)
 *     stranger   -> incoming call: dialog, rings, CTRL_RINGING
 *                   (conference-room mode: enrol instead)
 *     member     -> [member lock] findCidContext -> DecodeGSMToPCM
 *                   two-party:  playbackBuffer -> play-out step now
 *                   conference: MixToConfMembers -> wait for the tick
 *   tick (100 ms) -> CKRecvTick: conference: FlushConfMembersAudio -> play-out step
 *   play-out step: playbackBuffer -> up to two 1600-byte blocks -> waveAudio
 */
#include "call/callisk.h"

#include <pthread.h>
#include <string.h>

#include "audio/wave_audio.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

enum {
    kBlockBytes = 1600,   /* [bytes] 100 ms of 8 kHz 16-bit mono */
    kRestartBytes = 3200, /* [bytes] queued before play-out resumes after an underrun */
    kTickMs = 100,        /* [ms] play-out period */
    kPcmBytes = 4096,     /* [bytes] decoded audio of one datagram at most */
};

/* True while the next play-out tick lies in the future. The deadline is
 * compared by signed difference, so the 32-bit clock may wrap. */
static bool ckTickPending(void) {
    return (int32_t)(times.nextTickMs.load() - getTimeMs()) > 0;
}

/* Waits until a datagram is readable or the next tick is due, whichever
 * comes first. >0 readable, 0 tick due, <0 wait failed. */
static int ckRecvWait(UDPSocket *sock) {
    int32_t remain = (int32_t)(times.nextTickMs.load() - getTimeMs());
    if (remain <= 0) return 0;
    return sock->select(remain / 1000, (remain % 1000) * 1000);
}

/* One play-out step: plays a block when enough is queued (a second one when
 * playback is behind), records an underrun otherwise, and moves the tick. */
static void ckPlayOutStep(uint8_t *block) {
    uint32_t used = playbackBuffer.getUsedSize();
    uint32_t threshold = playback_underrun_len;
    if (threshold < kBlockBytes) threshold = kBlockBytes;
    if (used >= threshold) {
        playbackBuffer.pop(block, kBlockBytes, true);
        waveAudio.write(block, kBlockBytes);
        if (playbackBuffer.getUsedSize() >= kBlockBytes) {
            playbackBuffer.pop(block, kBlockBytes, true);
            waveAudio.write(block, kBlockBytes);
        }
        playback_underrun_len = 0;
    } else {
        playback_underrun_len = kRestartBytes;
    }
    times.nextTickMs += kTickMs;
}

/* A datagram from someone who is not in the call: enrol it in conference-room
 * mode, otherwise raise the incoming-call dialog once and ring. */
static void ckIncomingCall(const UDPSockaddr &from, char *text) {
    if (gConferenceRoomMode) {
        AddNewConfMember(from);
        LogMessage("Conference mode: adding %s", text);
        return;
    }
    UDPSockaddr addr = from;
    CKLocatorFind(&gLocatorCtx, 1, &addr, text, false, nullptr);
    if (ckgui.callDialog(text) != 0) return;

    char entry[256];
    {
        std::lock_guard<std::mutex> hold(gCallTextLock);
        strncpy(callDialogStrLast, text, 255);
        callDialogStrLast[255] = 0;
    }
    CKCallerEntryClean(text, entry, sizeof entry);
    ckgui.addCaller(entry);
    rejectAddrTmp = from;

    addScheduledCallback(ScheduledCallbackClearCallDialog, &rejectAddrTmp, 30, 1);
    addScheduledCallback(ScheduledCallbackRing, nullptr, 1, 1);
    addScheduledCallback(ScheduledCallbackRing, nullptr, 5, 5);
    SendControlData(nullptr, nullptr, nullptr, CTRL_RINGING, from);
    LogMessage("Incoming call: %s", text);
}

/* The receive path for one datagram (steps after recv): control handling,
 * the incoming call, decoding and the hand-over to play-out or the mix.
 * Every buffer lives on this stack and is reused by the next call. */
int CKRecvDatagram(const UDPPacket &packet) {
    char text[256];
    uint16_t clientId = 0, len = 0, seqnum = 0;
    static_assert(CK_MAX_DATAGRAM == 5120, "payload buffer matches the datagram");
    uint8_t payload[CK_MAX_DATAGRAM];
    uint8_t pcm[kPcmBytes];

    if (packet.len < CK_HEADER_LEN) return CK_RECV_DONE;
    if (packet.from == rejectAddr) return CK_RECV_DONE;
    UDPSockaddrToString(packet.from, text, 255);
    confmember_t *member = FindConfMemberByAddr(packet.from);
    int code = ParseCKPacket(packet, &clientId, &len, &seqnum, payload, member != nullptr);
    if (code == CK_PARSE_CONTROL) {
        if (HandleControlPacket(packet, member) != 0) return CK_RECV_DONE;
    } else if (code == CK_PARSE_UNDECRYPTABLE) {
        LogMessage("decryption failed, check encrypt key");
        return CK_RECV_DONE;
    }
    if (!member) {
        ckIncomingCall(packet.from, text);
        return CK_RECV_DONE;
    }
    if (code != CK_PARSE_VOICE || !state.inCall) return CK_RECV_DONE;
    CKLineStatsVoice(member, seqnum);

    /* Removal on another thread frees a slot's decoder; holding the
     * member lock keeps it alive from lookup to the end of decoding. */
    conf_members_lock();
    gsm_state **ctx = findCidContext(clientId);
    int pcmLen = 0;
    if (ctx) {
        memset(pcm, 0, sizeof pcm);
        pcmLen = DecodeGSMToPCM(ctx, payload, len, pcm, sizeof pcm);
    }
    conf_members_unlock();
    if (!ctx) {
        LogMessage("findCidContext failed");
        return CK_RECV_DONE;
    }
    if (CountConfMembers() <= 2) {
        playbackBuffer.push(pcm, (uint32_t)pcmLen);
        return CK_RECV_PLAY;
    }
    MixToConfMembers(pcm, (unsigned)pcmLen, member);
    return CK_RECV_MIXED;
}

void CKRecvTick(UDPSocket *sock, bool mix) {
    uint8_t block[kBlockBytes];
    if (mix && CountConfMembers() > 2) FlushConfMembersAudio(sock);
    ckPlayOutStep(block);
    if (state.inCall)
        CKLineStatsPlayout(playbackBuffer.getUsedSize() + waveAudio.playQueuedBytes());
}

/* Body of the ck-recv thread; arg is the bound UDPSocket. Returns 0 once
 * state.quit is set. */
int RecvWorker(void *arg) {
    UDPSocket *sock = static_cast<UDPSocket *>(arg);
    pthread_setname_np(pthread_self(), "ck-recv");

    UDPPacket packet;
    times.nextTickMs = getTimeMs() + kTickMs;
    while (!state.quit) {
        int r = ckRecvWait(sock);
        bool playNow = false;
        if (r > 0 && ckTickPending()) {
            if (sock->recv(packet) < 1) continue;
            int what = CKRecvDatagram(packet);
            if (what == CK_RECV_DONE) continue;
            playNow = what == CK_RECV_PLAY;
        } else if (r < 0 && ckTickPending()) {
            CKSleep(1); /* a failing wait must not spin */
            continue;
        }
        if (!playNow && ckTickPending()) continue;
        CKRecvTick(sock, !playNow);
    }
    return 0;
}
