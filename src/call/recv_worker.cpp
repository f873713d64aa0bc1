/* recv_worker.cpp -- the receive worker: the only reader of the socket. It
 * classifies every datagram, turns a stranger's datagram into an incoming
 * call, decodes members' voice and paces playback on a 100 ms tick.
 *
 *   select (until the tick or a datagram) -> recv -> CKRecvDatagram: ParseCKPacket
 *     member     -> its client identifier must match for voice, CTRL_PING_REPLY
 *                   and CTRL_HANGUP (taken from its first datagram)
 *     control    -> HandleControlPacket (a stranger's CTRL_PING goes on)
 *     stranger   -> only a CTRL_PING or well-formed voice: incoming call
 *                   (dialog, rings, CTRL_RINGING); conference-room mode:
 *                   enrol instead, a few per second at most
 *     member     -> replayed or downgraded voice dropped
 *                   [member lock] the member's decoder -> DecodeGSMToPCM
 *                   two-party:  gPlayout.insert by sequence number
 *                   conference: MixToConfMembers -> wait for the tick
 *   tick (100 ms of the clock) -> CKRecvTick: conference: FlushConfMembersAudio
 *        (local mix -> playbackBuffer -> gPlayout, numbered here)
 *   play-out step (10 ms of the clock, while gPlayout has voice) ->
 *        CKRecvPlayoutStep: 10 ms of gPlayout into waveAudio (20 ms when the
 *        loudspeaker's queue runs low, none while it is full)
 */
#include "call/callisk.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "audio/playout.h"
#include "audio/wave_audio.h"
#include "call/reach.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "crypto/crypt.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

enum {
    kBlockBytes = 1600, /* [bytes] 100 ms of 8 kHz 16-bit mono */
    kTickMs = 100,      /* [ms] play-out period */
    kPcmBytes = 4096,   /* [bytes] decoded audio of one datagram at most */
    kCryptClear = 18,   /* [bytes] clear part of an encrypted payload: length, chaining block */
    kCryptChain = 2,    /* [bytes] where the initial chaining block starts in the payload */
    kCryptBlock = 16,   /* [bytes] cipher block */
    kRoomBurst = 4,     /* conference-room enrolments allowed at once */
    kRoomEveryMs = 500, /* [ms] one more enrolment allowed per this much time */
    kStepMs = 10,       /* [ms] play-out step */
    kStepSamples = 80,  /* [samples] 10 ms of 8 kHz */
    /* The loudspeaker's queue: the device takes 10 ms at a time from it, so
     * it must hold that much and a step's worth more whenever the device
     * comes; more is only delay. [samples] */
    kQueueLow = 160,
    kQueueHigh = 240,
};

/* An address with IP 0 or port 0 can be neither a member nor called back. */
static bool ckUsableSource(const UDPSockaddr &a) {
    return a.ip != 0 && a.port != 0;
}

/* Voice exactly as a Callisk builds it: version 4, a nonzero identifier, one
 * or more whole GSM codes, no flag but encryption, reserved zero, and as long
 * as its clear or encrypted payload makes it. Only such voice, or a
 * CTRL_PING, from a stranger is a call attempt. */
static bool ckWellFormedVoice(const UDPPacket &p) {
    const uint8_t *b = p.buf;
    if (p.len < CK_HEADER_LEN || b[CK_HDR_VERSION] != 4) return false;
    const uint32_t cid = (uint32_t)(b[CK_HDR_CLIENT_ID] << 8 | b[CK_HDR_CLIENT_ID + 1]);
    const uint32_t len = (uint32_t)(b[CK_HDR_LENGTH] << 8 | b[CK_HDR_LENGTH + 1]);
    const uint8_t flags = b[CK_HDR_FLAGS];
    if (cid == 0 || len == CK_CONTROL_LEN || len == 0 || len % CK_GSM_CODE_BYTES != 0) return false;
    if ((flags & ~CK_FLAG_ENCRYPTED) != 0 || b[CK_HDR_RESERVED] != 0 || b[CK_HDR_RESERVED + 1] != 0)
        return false;
    const uint32_t payload =
        (flags & CK_FLAG_ENCRYPTED)
            ? kCryptClear + kCryptBlock * ((len + 4 + kCryptBlock - 1) / kCryptBlock)
            : len;
    return p.len == CK_HEADER_LEN + payload;
}

/* False when a datagram from member's address carries another client
 * identifier than the member's and is voice, CTRL_PING_REPLY or CTRL_HANGUP:
 * it only shares the address and is ignored. The member's first voice or
 * control datagram gives it its identifier. */
static bool ckMemberSent(confmember_t *member, const UDPPacket &packet, int code, uint16_t cid) {
    if (code != CK_PARSE_VOICE && code != CK_PARSE_CONTROL) return true;
    const bool keyed = code == CK_PARSE_VOICE && (packet.buf[CK_HDR_FLAGS] & CK_FLAG_ENCRYPTED);
    if (ConfMemberIdentify(member, packet.from, cid, keyed) == 0) return true;
    if (code == CK_PARSE_VOICE) return false;
    const int type = CKControlType(packet);
    return type != CTRL_PING_REPLY && type != CTRL_HANGUP;
}

/* Token bucket of conference-room enrolments: kRoomBurst at once, then one
 * per kRoomEveryMs. Receive worker only. */
static bool ckRoomAdmits(void) {
    static bool started = false;
    static uint32_t lastMs = 0;
    static uint32_t tokens = kRoomBurst;
    const uint32_t now = getTimeMs();
    if (!started) {
        started = true;
        lastMs = now;
    }
    const uint32_t gained = (now - lastMs) / kRoomEveryMs;
    if (gained > 0) {
        tokens = gained >= kRoomBurst ? (uint32_t)kRoomBurst : tokens + gained;
        if (tokens > kRoomBurst) tokens = kRoomBurst;
        lastMs += gained * kRoomEveryMs;
    }
    if (tokens == 0) return false;
    tokens--;
    return true;
}

/* True while the next play-out tick lies in the future. The deadline is
 * compared by signed difference, so the 32-bit clock may wrap. */
static bool ckTickPending(void) {
    return (int32_t)(times.nextTickMs.load() - getTimeMs()) > 0;
}

CkPlayout gPlayout;
static uint32_t gPlayoutDueMs; /* next play-out step [ms]; receive worker */
static uint16_t gLocalMixSeq;  /* numbers the conference's local mix */

/* True while a play-out step lies in the future (or none is needed). */
static bool ckStepPending(uint32_t now) {
    return !gPlayout.active() || (int32_t)(gPlayoutDueMs - now) > 0;
}

/* Waits until a datagram is readable, the next tick is due or the next
 * play-out step is, whichever comes first. >0 readable, 0 something due,
 * <0 wait failed. A deadline moved more than one period ahead (MakeCall
 * adds 200 ms) is pulled back first, so no wait is longer than one period.
 * The call worker may move the deadline at any moment: it is changed only
 * from the value just read (compare and exchange), so that move is never
 * lost. */
static int ckRecvWait(UDPSocket *sock) {
    uint32_t now = getTimeMs(), deadline = times.nextTickMs.load(), clamped;
    while ((clamped = ckPlayoutClampTick(deadline, now)) != deadline &&
           !times.nextTickMs.compare_exchange_weak(deadline, clamped)) {
    }
    int32_t remain = (int32_t)(clamped - now);
    if (gPlayout.active()) {
        int32_t step = (int32_t)(gPlayoutDueMs - now);
        if (step > kStepMs) gPlayoutDueMs = now + kStepMs, step = kStepMs;
        if (step < remain) remain = step;
    }
    if (remain <= 0) return 0;
    return sock->select(remain / 1000, (remain % 1000) * 1000);
}

void CKRecvPlayoutStep(uint32_t now) {
    if (!gPlayout.active()) {
        gPlayoutDueMs = now;
        return;
    }
    /* The next step one period on, never more than one behind the clock. */
    gPlayoutDueMs += kStepMs;
    if ((int32_t)(gPlayoutDueMs - now) < -kStepMs) gPlayoutDueMs = now;
    /* A step's worth each time, one more when the queue runs low, none
     * while it is full: the play-out goes at the loudspeaker's pace in
     * even steps, and the queue takes up the device's own periods. */
    const unsigned queued = waveAudio.playQueuedBytes() / 2;
    unsigned want = kStepSamples;
    if (queued + kStepSamples < kQueueLow) want += kStepSamples;
    if (queued >= kQueueHigh) want = 0;
    if (want == 0) return;
    int16_t block[2 * kStepSamples];
    if (!gPlayout.pull(block, want, now)) return;
    /* Refused (no device): the step's voice is gone, and the play-out
     * goes on at the clock's pace until the device is back. */
    waveAudio.write(block, want * 2);
}

/* The conference's local mix joins the play-out as one numbered block per
 * mixing pass, at this moment. */
static void ckLocalMixToPlayout(void) {
    int16_t block[kBlockBytes / 2];
    while (uint32_t n = playbackBuffer.pop(block, kBlockBytes, true))
        gPlayout.insert(gLocalMixSeq++, block, n / 2, getTimeMs());
}

/* Counters start with each call and are printed when it ends. */
static void ckPlayoutPerCall(void) {
    static bool wasInCall = false;
    bool inCall = state.inCall;
    if (inCall && !wasInCall) gPlayout.reset();
    if (!inCall && wasInCall) {
        char line[256];
        gPlayout.formatStats(line, sizeof line);
        fprintf(stderr, "%s\n", line);
    }
    wasInCall = inCall;
}

/* A call attempt from someone who is not in the call: enrol it in
 * conference-room mode (a few per second at most), otherwise raise the
 * incoming-call dialog once and ring. A host whose call was rejected rings
 * no more from any port until the rejection lifts. */
static void ckIncomingCall(const UDPSockaddr &from, uint16_t cid, char *text) {
    const UDPSockaddr rejected = rejectAddr.load();
    if (rejected.ip != 0 && from.ip == rejected.ip) return;
    if (gConferenceRoomMode) {
        if (!ckRoomAdmits()) return;
        AddConfRoomGuest(from, cid);
        LogMessage("Conference mode: adding %s", text);
        return;
    }
    UDPSockaddr addr = from;
    CKLocatorFind(&gLocatorCtx, 1, &addr, text, false, nullptr);
    if (ckgui.callDialog(text) != 0) return;

    char entry[256];
    CKDialogCallerSet(from, text);
    CKCallerEntryClean(text, entry, sizeof entry);
    ckgui.addCaller(entry);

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
    alignas(int16_t) uint8_t pcm[kPcmBytes];

    if (packet.len < CK_HEADER_LEN) return CK_RECV_DONE;
    if (!ckUsableSource(packet.from)) return CK_RECV_DONE;
    const UDPSockaddr rejected = rejectAddr.load();
    if (ckUsableSource(rejected) && packet.from == rejected) return CK_RECV_DONE;
    confmember_t *member = FindConfMemberByAddr(packet.from);
    CKReachHeard(packet.from);
    int code = ParseCKPacket(packet, &clientId, &len, &seqnum, payload, member != nullptr);
    if (member && !ckMemberSent(member, packet, code, clientId)) return CK_RECV_DONE;
    if (code == CK_PARSE_CONTROL) {
        if (HandleControlPacket(packet, member) != 0) return CK_RECV_DONE;
    } else if (code == CK_PARSE_UNDECRYPTABLE) {
        LogMessage("decryption failed, check encrypt key");
        return CK_RECV_DONE;
    }
    if (!member) {
        /* The callee of a call this program is placing, answering the
         * locator's notice before it is enrolled, is not calling. */
        if (CKReachIsCallee(packet.from)) return CK_RECV_DONE;
        /* Here code is 2 only for a CTRL_PING. */
        if (code == CK_PARSE_CONTROL ||
            ((code == CK_PARSE_VOICE || code == CK_PARSE_ENCRYPTED_NON_MEMBER) &&
             ckWellFormedVoice(packet))) {
            UDPSockaddrToString(packet.from, text, 255);
            ckIncomingCall(packet.from, clientId, text);
        }
        return CK_RECV_DONE;
    }
    if (code != CK_PARSE_VOICE || !state.inCall) return CK_RECV_DONE;

    /* Removal on another thread frees the member's decoder; holding the
     * member lock keeps it alive from lookup to the end of decoding. A
     * replayed datagram (a chaining block the member sent lately) and clear
     * voice from a member whose voice has come under the key are dropped. */
    const bool encrypted = (packet.buf[CK_HDR_FLAGS] & CK_FLAG_ENCRYPTED) != 0;
    conf_members_lock();
    bool drop = encrypted ? !ConfMemberFreshChain(member, packet.buf + CK_HEADER_LEN + kCryptChain)
                          : member->keyedVoice && ck_crypt_enabled(&crypt_ctx);
    if (!drop) CKLineStatsVoice(member, seqnum); /* the member lock it takes is held already */
    gsm_state **ctx = drop ? nullptr : ConfMemberDecoder(member);
    int pcmLen = 0;
    if (ctx) {
        memset(pcm, 0, sizeof pcm);
        pcmLen = DecodeGSMToPCM(ctx, payload, len, pcm, sizeof pcm);
    }
    conf_members_unlock();
    if (drop) return CK_RECV_DONE;
    if (!ctx) {
        LogMessage("findCidContext failed");
        return CK_RECV_DONE;
    }
    if (CountConfMembers() <= 2) {
        gPlayout.insert(seqnum, reinterpret_cast<const int16_t *>(pcm), (unsigned)pcmLen / 2,
                        getTimeMs());
        return CK_RECV_PLAY;
    }
    MixToConfMembers(pcm, (unsigned)pcmLen, member);
    return CK_RECV_MIXED;
}

void CKRecvTick(UDPSocket *sock) {
    ckPlayoutPerCall();
    if (CountConfMembers() > 2) FlushConfMembersAudio(sock);
    ckLocalMixToPlayout(); /* leaves playbackBuffer empty */
    if (state.inCall && gPlayout.playing())
        CKLineStatsPlayout(gPlayout.delayMs() * 16 + waveAudio.playQueuedBytes());
    const uint32_t now = getTimeMs();
    uint32_t deadline = times.nextTickMs.load();
    while (!times.nextTickMs.compare_exchange_weak(deadline, ckPlayoutNextTick(deadline, now))) {
    }
}

/* Body of the ck-recv thread; arg is the bound UDPSocket. Returns 0 once
 * state.quit is set. */
int RecvWorker(void *arg) {
    UDPSocket *sock = static_cast<UDPSocket *>(arg);
    pthread_setname_np(pthread_self(), "ck-recv");

    UDPPacket packet;
    times.nextTickMs = getTimeMs() + kTickMs;
    gPlayoutDueMs = getTimeMs();
    while (!state.quit) {
        int r = ckRecvWait(sock);
        const uint32_t now = getTimeMs();
        const bool idle = ckTickPending() && ckStepPending(now);
        if (r > 0 && idle) {
            /* Arrivals only queue: play-out runs on the clock alone. */
            if (sock->recv(packet) >= 1) CKRecvDatagram(packet);
            continue;
        } else if (r < 0 && idle) {
            CKSleep(1); /* a failing wait must not spin */
            continue;
        }
        if (!ckStepPending(now)) CKRecvPlayoutStep(now);
        if (!ckTickPending()) CKRecvTick(sock);
    }
    return 0;
}
