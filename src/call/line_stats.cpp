/* line_stats.cpp -- what the user needs to judge the line during a call,
 * one activity line every kLineMs:
 *
 *   "Line: rtt 12 ms, lost 0/50, delay 260 ms"
 *   "Line: relayed, rtt 40 ms, lost 0/50, delay 280 ms"   (a call through a relay)
 *
 *   rtt    round trip of the pings the periodic worker sends every 4 s
 *          (the latest answer, the slowest member in a conference)
 *   lost   voice datagrams missing from the senders' sequence numbers over
 *          the last interval, of those expected
 *   delay  mouth-to-ear estimate for the first sample of a block: the
 *          capture block, half the shortest round trip of the call (the
 *          play-out's delay counts from the earliest a block can come, so
 *          the network's jitter is in it already), the play-out's delay and
 *          the loudspeaker's queue (mean over the interval, sampled at every
 *          100 ms tick) and the playback device's buffer
 *
 *   periodic worker: CKLineStatsPingsSent, CKLineStatsPass (the line)
 *   receive worker:  CKLineStatsPingReply, CKLineStatsVoice, CKLineStatsPlayout
 *
 * Per member slot, reset when the slot holds another address. One mutex,
 * taken after the member lock whenever both are held. */
#include "call/callisk.h"

#include <stdio.h>

#include <mutex>

#include "audio/wave_audio.h"
#include "call/reach.h"
#include "conference/members.h"
#include "sys/callstate.h"
#include "sys/thread.h"
#include "sys/cklog.h"

namespace {

enum {
    kLineMs = 5000,        /* [ms] between two lines */
    kCaptureBlockMs = 100, /* [ms] a block is complete before it is sent */
    kMaxLate = 64,         /* datagrams a late one may lag; further back is a new stream */
    kMaxGap = 300,         /* datagrams missing at most (30 s of voice); further ahead is a
                              new stream, so no sender makes one datagram a huge loss */
};

struct LineMember {
    UDPSockaddr addr;    /* whose figures these are; zero: none yet */
    uint32_t pingSentMs; /* getTimeMs of the last ping sent */
    bool pingOut;        /* a ping is waiting for its answer */
    int rttMs;           /* latest round trip; -1 unknown */
    int minRttMs;        /* shortest of the call; -1 unknown */
    bool seqKnown;
    uint16_t lastSeq;  /* highest sequence number heard */
    uint32_t received; /* voice datagrams this interval */
    uint32_t lost;     /* missing sequence numbers this interval */
};

std::mutex gLineLock;
LineMember gLine[CK_MAX_MEMBERS];
uint64_t gPlayoutBytesSum; /* play-out queue samples this interval [bytes] */
uint32_t gPlayoutSamples;
uint32_t gLineStartMs; /* start of the interval; 0: no call up */

/* The figures of member's slot, started afresh for a new address. [gLineLock] */
LineMember *lineOf(const confmember_t *member) {
    long i = member - confMembers;
    if (i < 0 || i >= CK_MAX_MEMBERS) return nullptr;
    LineMember *l = &gLine[i];
    if (!(l->addr == member->addr)) {
        *l = LineMember();
        l->addr = member->addr;
        l->rttMs = -1;
        l->minRttMs = -1;
    }
    return l;
}

} // namespace

void CKLineStatsPingsSent(void) {
    uint32_t now = getTimeMs();
    conf_members_lock();
    std::lock_guard<std::mutex> g(gLineLock);
    for (int i = 0; i < CK_MAX_MEMBERS; i++) {
        confmember_t *m = &confMembers[i];
        if (!m->inUse || m == confMemberMyself) continue;
        LineMember *l = lineOf(m);
        l->pingSentMs = now;
        l->pingOut = true;
    }
    conf_members_unlock();
}

void CKLineStatsPingReply(const confmember_t *member) {
    uint32_t now = getTimeMs();
    conf_members_lock();
    {
        std::lock_guard<std::mutex> g(gLineLock);
        LineMember *l = member && member->inUse ? lineOf(member) : nullptr;
        if (l && l->pingOut) {
            l->rttMs = (int)(now - l->pingSentMs);
            if (l->minRttMs < 0 || l->rttMs < l->minRttMs) l->minRttMs = l->rttMs;
            l->pingOut = false;
        }
    }
    conf_members_unlock();
}

/* One voice datagram's sequence number. [member lock, gLineLock] */
static void ckLineVoice(LineMember *l, uint16_t seq) {
    l->received++;
    if (!l->seqKnown) {
        l->seqKnown = true;
        l->lastSeq = seq;
        return;
    }
    uint16_t ahead = (uint16_t)(seq - l->lastSeq);
    if (ahead == 0) return; /* a repeat */
    if (ahead <= kMaxGap) {
        l->lost += ahead - 1u;
        l->lastSeq = seq;
    } else if (ahead < 0x8000) {
        l->lastSeq = seq; /* far ahead: the sender started again */
    } else if ((uint16_t)(l->lastSeq - seq) > kMaxLate) {
        l->lastSeq = seq; /* far behind: the sender started again */
    } else if (l->lost > 0) {
        l->lost--; /* late, after all: counted missing before */
    }
}

void CKLineStatsVoice(const confmember_t *member, uint16_t seq) {
    conf_members_lock();
    {
        std::lock_guard<std::mutex> g(gLineLock);
        if (member && member->inUse) ckLineVoice(lineOf(member), seq);
    }
    conf_members_unlock();
}

void CKLineStatsPlayout(uint32_t queuedBytes) {
    std::lock_guard<std::mutex> g(gLineLock);
    gPlayoutBytesSum += queuedBytes;
    gPlayoutSamples++;
}

int CKLineStatsFormat(char *out, size_t outSize) {
    conf_members_lock(); /* always before gLineLock */
    bool relayed = false;
    for (int i = 0; i < CK_MAX_MEMBERS; i++)
        if (confMembers[i].inUse && &confMembers[i] != confMemberMyself &&
            CKReachIsRelay(confMembers[i].addr))
            relayed = true;
    /* First, where the window's narrow log still shows it. */
    const char *via = relayed ? "relayed, " : "";
    std::unique_lock<std::mutex> g(gLineLock);
    int rtt = -1, minRtt = -1;
    uint32_t lost = 0, expected = 0;
    for (int i = 0; i < CK_MAX_MEMBERS; i++) {
        confmember_t *m = &confMembers[i];
        if (!m->inUse || m == confMemberMyself) continue;
        LineMember *l = lineOf(m);
        if (l->rttMs > rtt) rtt = l->rttMs;
        if (l->minRttMs > minRtt) minRtt = l->minRttMs;
        lost += l->lost;
        expected += l->received + l->lost;
        l->received = l->lost = 0;
    }
    conf_members_unlock();
    /* 8000 samples of 2 bytes a second: 16 bytes a millisecond. */
    uint32_t playoutMs = gPlayoutSamples ? (uint32_t)(gPlayoutBytesSum / gPlayoutSamples / 16) : 0;
    gPlayoutBytesSum = 0;
    gPlayoutSamples = 0;
    g.unlock();
    int delay = kCaptureBlockMs + (minRtt > 0 ? minRtt / 2 : 0) + (int)playoutMs +
                (int)waveAudio.playDeviceMs();
    if (rtt < 0)
        return snprintf(out, outSize, "Line: %srtt ?, lost %u/%u, delay %d ms", via, lost, expected,
                        delay);
    return snprintf(out, outSize, "Line: %srtt %d ms, lost %u/%u, delay %d ms", via, rtt, lost,
                    expected, delay);
}

void CKLineStatsPass(uint32_t nowMs) {
    if (!state.inCall || CountConfMembers() < 2) {
        std::lock_guard<std::mutex> g(gLineLock);
        gLineStartMs = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> g(gLineLock);
        if (gLineStartMs == 0) {
            /* A new call: figures from now on. */
            gLineStartMs = nowMs ? nowMs : 1;
            gPlayoutBytesSum = 0;
            gPlayoutSamples = 0;
            for (auto &l : gLine)
                l = LineMember();
            return;
        }
        if (nowMs - gLineStartMs < kLineMs) return;
        gLineStartMs = nowMs ? nowMs : 1;
    }
    char line[128];
    CKLineStatsFormat(line, sizeof line);
    LogMessage("%s", line);
}
