/* mixer.h -- the voice send path: the two-party send (SendBuffer) and the
 * conference bridge, where every 100 ms each member gets a personal mix of
 * everybody else; plus the GSM framing used by every voice path.
 *
 *   capture -> SendBuffer: encode -> BuildCKPacket(seq+1) -> the one peer
 *
 *   capture ---> MixToConfMembers(myself) --+
 *   receive -> decode -> MixToConfMembers --+--> audioQueue per member
 *   tick -> FlushConfMembersAudio: for each member M, mix all N != M
 *           -> M remote: encode -> BuildCKPacket(seq 1) -> send
 *           -> M local:  playbackBuffer
 */
#ifndef CALLISK_CONFERENCE_MIXER_H
#define CALLISK_CONFERENCE_MIXER_H

#include <atomic>
#include <stdint.h>

#include "sys/queue.h"

struct gsm_state;
struct confmember_t;
class UDPSocket;

enum {
    CK_MIX_FRAME_BYTES = 1600, /* 100 ms of 8 kHz 16-bit mono */
    CK_PCM_FRAME_BYTES = 320,  /* 160 samples, one GSM frame */
    CK_GSM_CODE_BYTES = 33,
};

extern QueueBuffer playbackBuffer;        /* receive worker only: PCM for the loudspeaker */
extern std::atomic<uint16_t> send_seqnum; /* last two-party voice seq; capture thread */
extern struct gsm_state *out_gsm;         /* two-party encoder (SendBuffer); capture thread */

/* GSM-encodes len bytes of 8 kHz PCM and sends it through outsock to the one
 * peer (the first member that is not us); always 0. Capture thread. */
int SendBuffer(const void *pcm, unsigned len);

int MixToConfMembers(const void *pcm, unsigned len, confmember_t *member);
int FlushConfMembersAudio(UDPSocket *socket);
int FlushConfMembersAudio2(UDPSocket *socket);
void mixaudio16bitsigned(int16_t *dst, const int16_t *src, unsigned len);
void sendCMAudio(const void *pcm, unsigned len, confmember_t *member, UDPSocket *socket);
/* Bytes of code written (33 per started 320-byte frame that fits in outMax). */
int EncodePCMToGSM(gsm_state *gsm, const void *pcm, unsigned pcmLen, uint8_t *out, unsigned outMax);
/* Bytes of PCM written (320 per started 33-byte code that fits in outMax). */
int DecodeGSMToPCM(gsm_state **gsmRef, const uint8_t *code, unsigned codeLen, void *out,
                   unsigned outMax);

#endif
