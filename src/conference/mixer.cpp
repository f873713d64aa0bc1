/* mixer.cpp -- the voice send path: the two-party send, the conference
 * bridge and the GSM framing of every voice path.
 *
 *   capture callback --> SendBuffer: EncodePCMToGSM --> BuildCKPacket
 *       (encrypted if keyed) --> first member that is not us --> outsock
 *   capture callback --> MixToConfMembers(confMemberMyself) --+
 *   receive worker --> decode --> MixToConfMembers(sender) ---+--> audioQueue
 *   receive worker, every 100 ms --> FlushConfMembersAudio:
 *       for each member M: zeroed mix <- fold every other N (index order)
 *           M remote: EncodePCMToGSM --> BuildCKPacket(seq: per member) --> send
 *           M local:  playbackBuffer (the loudspeaker)
 *       then each queue drops the bytes the pass used
 *
 * The bridge runs under the member-table lock; the members' encoders and
 * the decoder contexts are touched by the receive worker alone. */
#include "conference/mixer.h"

#include <gsm.h>
#include <string.h>

#include "conference/members.h"
#include "net/packet.h"
#include "net/udp.h"

enum {
    CK_MIX_REFILL_BYTES = 2 * CK_MIX_FRAME_BYTES, /* [bytes] needed after running short */
    CK_MIX_ADMIT_LIMIT = 6399,                    /* [bytes] most a member queue may hold */
    CK_MIX_BUF_BYTES = 4096,                      /* [bytes] mix and code buffers */
};

static const uint32_t kFrameBytes = CK_MIX_FRAME_BYTES;
static const unsigned kPcmFrameBytes = CK_PCM_FRAME_BYTES;
static const unsigned kCodeBytes = CK_GSM_CODE_BYTES;

/* PCM waiting for the loudspeaker; receive worker only. */
QueueBuffer playbackBuffer;
std::atomic<uint16_t> send_seqnum{0};
struct gsm_state *out_gsm;

/* Queues len bytes of PCM heard from member, or drops the whole chunk when
 * the queue would then hold 6400 bytes or more. Receive worker and capture
 * callback. Always 0. */
int MixToConfMembers(const void *pcm, unsigned len, confmember_t *member) {
    conf_members_lock();
    if (member->audioQueue.getUsedSize() + (uint64_t)len <= CK_MIX_ADMIT_LIMIT)
        member->audioQueue.push(pcm, len);
    conf_members_unlock();
    return 0;
}

/* dst = src (+) dst per 16-bit sample: s = a + b wrapped to 16 bits, minus the
 * product a * b / 65536 (truncated toward zero), wrapped again. No clipping.
 * len [bytes], even. */
void mixaudio16bitsigned(int16_t *dst, const int16_t *src, unsigned len) {
    unsigned n = len / 2;
    for (unsigned i = 0; i < n; i++) {
        int32_t a = src[i];
        int32_t b = dst[i];
        int16_t s = (int16_t)(uint16_t)(a + b);
        int32_t q = (a * b) / 65536;
        dst[i] = (int16_t)(uint16_t)(s - q);
    }
}

/* Encodes one personal mix and sends it to member as a voice datagram
 * (encrypted when a key is set), numbered 1, 2, 3, ... per member so that the
 * member can count what the network lost; receivers that count nothing
 * ignore the number. Receive worker, under the member lock. */
void sendCMAudio(const void *pcm, unsigned len, confmember_t *member, UDPSocket *socket) {
    if (!member->encoder) member->encoder = gsm_create();
    uint8_t code[CK_MIX_BUF_BYTES];
    int n = EncodePCMToGSM(member->encoder, pcm, len, code, sizeof code);
    UDPPacket packet;
    member->mixSeq = (uint16_t)(member->mixSeq + 1);
    BuildCKPacket(packet, (uint16_t)n, member->mixSeq, code);
    socket->send(packet, member->addr);
}

/* Capture thread. The member lock is held only to pick the peer and copy
 * its address; the datagram is sent after it is released. */
int SendBuffer(const void *pcm, unsigned len) {
    if (len > 4096) return 0;
    uint16_t seq = (uint16_t)(send_seqnum.fetch_add(1) + 1);
    uint8_t gsm[4096];
    int gsmLen = EncodePCMToGSM(out_gsm, pcm, len, gsm, sizeof gsm);
    if (gsmLen < 0) gsmLen = 0;
    UDPPacket packet;
    BuildCKPacket(packet, (uint16_t)gsmLen, seq, gsm);

    UDPSockaddr dest = {0, 0};
    bool found = false;
    conf_members_lock();
    for (int i = 0; i < CK_MAX_MEMBERS; i++) {
        confmember_t *m = &confMembers[i];
        if (m->inUse && m != confMemberMyself) {
            dest = m->addr;
            found = true;
            break;
        }
    }
    conf_members_unlock();
    if (found && outsock) outsock->send(packet, dest);
    return 0;
}

struct ckMixPass_s {
    UDPSocket *socket;
};

/* The personal mix of member m: every other slot in use whose queue holds a
 * frame (or 3200 bytes after it ran short) is folded in, in index order. */
static void flushHelper2(confmember_t *m, void *data) {
    ckMixPass_s *pass = static_cast<ckMixPass_s *>(data);
    /* A caller the conference room let in unasked gets a mix only once it
     * has answered a ping: a forged source is not sent a stream. */
    if (m->roomGuest && m->connected != 1) return;
    int16_t mix[CK_MIX_BUF_BYTES / 2];
    int16_t frame[CK_MIX_FRAME_BYTES / 2];
    memset(mix, 0, sizeof mix);
    uint32_t contributed = 0;
    for (int i = 0; i < CK_MAX_MEMBERS; i++) {
        confmember_t *n = &confMembers[i];
        if (!n->inUse || n == m) continue;
        uint32_t threshold = n->needBytes > kFrameBytes ? n->needBytes : kFrameBytes;
        if (n->audioQueue.getUsedSize() < threshold) {
            n->needBytes = CK_MIX_REFILL_BYTES;
            continue;
        }
        uint32_t got = n->audioQueue.peek(frame, CK_MIX_FRAME_BYTES);
        mixaudio16bitsigned(mix, frame, got);
        if (n->consumedBytes < got) n->consumedBytes = got;
        n->needBytes = 0;
        contributed += got;
    }
    if (contributed == 0) return;
    if (m == confMemberMyself)
        playbackBuffer.push(mix, CK_MIX_FRAME_BYTES);
    else
        sendCMAudio(mix, CK_MIX_FRAME_BYTES, m, pass->socket);
}

/* Drops from each queue what the pass used, once however many mixes it fed. */
static void flushHelperClear(confmember_t *m, void *) {
    if (m->consumedBytes == 0) return;
    uint8_t sink[CK_MIX_FRAME_BYTES];
    uint32_t left = m->consumedBytes;
    while (left > 0) {
        uint32_t k = left < sizeof sink ? left : (uint32_t)sizeof sink;
        uint32_t got = m->audioQueue.pop(sink, k, true);
        if (got == 0) break;
        left -= got;
    }
    m->consumedBytes = 0;
}

/* One mixing pass; receive worker, once per 100 ms tick. Always 0. */
int FlushConfMembersAudio2(UDPSocket *socket) {
    ckMixPass_s pass = {socket};
    conf_members_lock();
    forEachRemoteHost(flushHelper2, &pass);
    forEachRemoteHost(flushHelperClear, nullptr);
    conf_members_unlock();
    return 0;
}

int FlushConfMembersAudio(UDPSocket *socket) {
    return FlushConfMembersAudio2(socket);
}

/* One 33-byte code per started 320-byte frame of pcm, while a whole code
 * fits in outMax. A final frame only partly inside pcmLen is completed with
 * zero samples; nothing beyond pcmLen is read. Bytes written. */
int EncodePCMToGSM(gsm_state *gsm, const void *pcm, unsigned pcmLen, uint8_t *out,
                   unsigned outMax) {
    const uint8_t *src = static_cast<const uint8_t *>(pcm);
    gsm_signal frame[CK_PCM_FRAME_BYTES / 2];
    unsigned written = 0;
    for (unsigned off = 0; off < pcmLen; off += CK_PCM_FRAME_BYTES) {
        if (written + CK_GSM_CODE_BYTES > outMax) break;
        unsigned take = pcmLen - off < kPcmFrameBytes ? pcmLen - off : kPcmFrameBytes;
        if (take < CK_PCM_FRAME_BYTES) memset(frame, 0, sizeof frame);
        memcpy(frame, src + off, take);
        gsm_encode(gsm, frame, out + written);
        written += CK_GSM_CODE_BYTES;
    }
    return (int)written;
}

/* One 320-byte frame per started 33-byte code, while a whole frame fits in
 * outMax. A final code only partly inside codeLen is completed with zero
 * bytes; a code the decoder rejects gives a silent frame. Bytes written;
 * 0 when there is no decoder. Receive worker, under the member lock (see
 * ConfMemberDecoder). */
int DecodeGSMToPCM(gsm_state **gsmRef, const uint8_t *code, unsigned codeLen, void *out,
                   unsigned outMax) {
    if (!gsmRef || !*gsmRef) return 0;
    uint8_t *dst = static_cast<uint8_t *>(out);
    gsm_byte c[CK_GSM_CODE_BYTES];
    gsm_signal frame[CK_PCM_FRAME_BYTES / 2];
    unsigned written = 0;
    for (unsigned off = 0; off < codeLen; off += CK_GSM_CODE_BYTES) {
        if (written + CK_PCM_FRAME_BYTES > outMax) break;
        unsigned take = codeLen - off < kCodeBytes ? codeLen - off : kCodeBytes;
        if (take < CK_GSM_CODE_BYTES) memset(c, 0, sizeof c);
        memcpy(c, code + off, take);
        memset(frame, 0, sizeof frame);
        gsm_decode(*gsmRef, c, frame);
        memcpy(dst + written, frame, CK_PCM_FRAME_BYTES);
        written += CK_PCM_FRAME_BYTES;
    }
    return (int)written;
}
