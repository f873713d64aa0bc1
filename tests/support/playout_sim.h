/* playout_sim.h -- a call on a simulated clock, for the play-out tests and
 * benchmarks: a sender whose capture clock may run off ours and whose
 * capture may now and then deliver two blocks together, a network with
 * jitter (uniform or heavy-tailed), loss (random or in bursts), reordering
 * and outages, and a receiver that runs CkPlayout as the receive worker
 * does: 10 ms of voice into the loudspeaker's queue every 10 ms (more or
 * less as the queue runs low or full), and a device that takes 10 ms at a
 * time from that queue at 8000 samples per second of the receiver's clock. Minutes of call run in
 * well under a second.
 *
 *   speech -> sender (skew, capture bursts) -> network (jitter, loss,
 *       outage) -> CkPlayout.insert ... every 10 ms: top-up, CkPlayout.pull
 *       -> device queue -> device (10 ms periods) -> played
 *
 * Everything is drawn from the trace's seed: a run can be repeated. The
 * played signal starts at the call's time 0, as the speech does, so the
 * lag between the two is the mouth-to-ear delay. */
#ifndef CALLISK_TESTS_PLAYOUT_SIM_H
#define CALLISK_TESTS_PLAYOUT_SIM_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "audio/playout.h"

/* How the network and the sender treat one call's voice. */
struct CkSimTrace {
    double seconds = 20;          /* length of the call [s] */
    double senderSkew = 0;        /* sender's clock against ours: +0.005 is 0.5 % fast */
    double baseDelayMs = 2;       /* every datagram takes at least this long [ms] */
    double jitterMs = 2;          /* ... and up to this much more, uniformly [ms] */
    double tailShare = 0;         /* this share of datagrams is later still, by ... */
    double tailMs = 0;            /* ... an exponential delay with this mean [ms] */
    double loss = 0;              /* independent loss, 0..1 */
    double burstLoss = 0;         /* chance a loss is followed by another (bursts) */
    double captureBurstEvery = 0; /* [s] the sender's capture holds a block back and
                                     delivers it with the next, this often (0: never) */
    double outageAt = -1;         /* datagrams sent from then on [s] ... */
    double outageSeconds = 0;     /* ... for this long are held and arrive together */
    double effectAt = -1;         /* a sound effect starts on the device then [s] ... */
    double effectSeconds = 0;     /* ... this long, mixed on top of the voice */
    bool pauses = true;           /* speech with pauses; false: without a pause */
    double quietSeconds = 0;      /* the talk starts after this long [s] */
    unsigned seed = 1;
};

/* The receiver's loudspeaker path. */
struct CkSimDevice {
    unsigned periodSamples = 80; /* the device takes this much at a time */
    unsigned tickMs = 10;        /* the top-up runs this often [ms] ... */
    unsigned tickLateMs = 2;     /* ... and up to this much late [ms] */
    unsigned lowWater = 160;     /* a second step when the queue holds less [samples] */
    unsigned highWater = 240;    /* no step while it holds this much [samples] */
    bool zeroFill = false;       /* the baseline: silence where voice is missing */
};

/* The sound effect of a trace: a 660 Hz tone at -20 dBFS. */
inline int16_t ckSimEffectSample(size_t i) {
    return (int16_t)lrint(3277 * sin(2 * M_PI * 660 * i / 8000.0));
}

struct CkSimResult {
    CkPlayoutStats stats;
    std::vector<int16_t> played; /* every sample the device played, from time 0 */
    std::vector<int16_t> speech; /* what was said, from time 0 */
    unsigned blocksSent = 0, blocksArrived = 0;
    unsigned deviceUnderruns = 0;   /* device periods short of voice while playing */
    unsigned maxPullSamples = 0;    /* the most samples one pull was asked for */
    std::vector<unsigned> delaysMs; /* CkPlayout's delay at every top-up while playing */
};

/* Speech-like sound at 8 kHz: spurts of 0.4-2.5 s of a voiced tone with a
 * syllable rhythm (RMS about 3000, -21 dBFS), pauses of 0.3-1.2 s of faint
 * noise (RMS about 30, -60 dBFS). */
inline std::vector<int16_t> ckSimSpeech(double seconds, bool pauses, unsigned seed,
                                        double quietSeconds = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    size_t n = (size_t)(seconds * 8000);
    std::vector<int16_t> s(n);
    size_t i = 0;
    bool talk = quietSeconds <= 0;
    while (i < n) {
        double len = talk ? 0.4 + 2.1 * u(rng) : 0.3 + 0.9 * u(rng);
        if (!pauses) len = seconds, talk = true;
        if (i == 0 && !talk) len = quietSeconds;
        size_t end = std::min(n, i + (size_t)(len * 8000));
        double f0 = 110 + 80 * u(rng);
        for (size_t k = i; k < end; k++) {
            double t = k / 8000.0, v = 0;
            if (talk) {
                double syl = 0.6 + 0.4 * sin(2 * M_PI * 4 * t);
                for (int h = 1; h <= 6; h++)
                    v += sin(2 * M_PI * f0 * h * t) / h;
                v *= 2600 * syl;
            }
            v += 50 * (u(rng) - 0.5) * 2;
            s[k] = (int16_t)lrint(v);
        }
        i = end;
        talk = !talk;
    }
    return s;
}

/* One voice datagram on its way. */
struct CkSimDatagram {
    double at; /* arrival, receiver's clock [s] */
    uint16_t seq;
    size_t first; /* speech sample index; 800 samples */
};

/* The sender and the network: block k holds speech samples [800k, 800k+800)
 * and leaves when the sender's clock has captured it; the network delays,
 * loses and holds it as the trace says. Sorted by arrival. */
inline std::vector<CkSimDatagram> ckSimSend(const CkSimTrace &tr, size_t speechSamples,
                                            unsigned *sent) {
    std::mt19937 rng(tr.seed * 7919 + 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::exponential_distribution<double> tail(tr.tailMs > 0 ? 1000.0 / tr.tailMs : 1);
    std::vector<CkSimDatagram> out;
    bool lostLast = false;
    double nextBurst = tr.captureBurstEvery > 0 ? tr.captureBurstEvery : 1e18;
    unsigned k = 0;
    for (; (k + 1) * 800 <= speechSamples; k++) {
        double t = (k + 1) * 0.1 / (1 + tr.senderSkew); /* block complete */
        if (t > tr.seconds) break;
        if (t >= nextBurst) {
            t += 0.1 / (1 + tr.senderSkew); /* held back, leaves with the next */
            nextBurst += tr.captureBurstEvery;
        }
        double at = t + (tr.baseDelayMs + tr.jitterMs * u(rng)) / 1000.0;
        if (tr.tailShare > 0 && u(rng) < tr.tailShare) at += tail(rng);
        if (tr.outageAt >= 0 && t >= tr.outageAt && t < tr.outageAt + tr.outageSeconds)
            at = std::max(at, tr.outageAt + tr.outageSeconds);
        bool lose = lostLast ? u(rng) < tr.burstLoss : u(rng) < tr.loss;
        lostLast = lose;
        if (!lose) out.push_back({at, (uint16_t)(k + 17), (size_t)k * 800});
    }
    *sent = k;
    std::stable_sort(out.begin(), out.end(),
                     [](const CkSimDatagram &a, const CkSimDatagram &b) { return a.at < b.at; });
    return out;
}

/* Runs one call through the play-out. speech: what is said (8 kHz), or
 * empty for ckSimSpeech. */
inline CkSimResult ckSimRun(const CkSimTrace &tr, const CkSimDevice &dev = CkSimDevice(),
                            std::vector<int16_t> speech = {}) {
    CkSimResult res;
    if (speech.empty())
        speech = ckSimSpeech(tr.seconds * (1 + fabs(tr.senderSkew)) + 1, tr.pauses, tr.seed,
                             tr.quietSeconds);
    std::vector<CkSimDatagram> net = ckSimSend(tr, speech.size(), &res.blocksSent);
    res.blocksArrived = (unsigned)net.size();

    static CkPlayout playout; /* large: not on the stack */
    playout.reset();
    playout.setZeroFill(dev.zeroFill);
    std::mt19937 rng(tr.seed * 104729 + 3);
    std::uniform_int_distribution<unsigned> late(0, dev.tickLateMs);

    std::deque<int16_t> queue; /* the device's queue */
    const size_t total = (size_t)(tr.seconds * 8000);
    res.played.reserve(total);
    size_t nextNet = 0;
    const uint32_t t0 = 1000000; /* the getTimeMs clock at the call's time 0 */
    unsigned nextTick = dev.tickMs + late(rng);
    size_t nextPeriod = dev.periodSamples; /* in samples of the device clock */
    std::vector<int16_t> chunk;
    bool wasPlaying = false;
    for (unsigned ms = 0; ms <= (unsigned)(tr.seconds * 1000); ms++) {
        while (nextNet < net.size() && net[nextNet].at * 1000 <= ms) {
            const CkSimDatagram &d = net[nextNet++];
            playout.insert(d.seq, &speech[d.first], 800, t0 + (uint32_t)lrint(d.at * 1000));
        }
        if (ms >= nextTick) {
            nextTick = ms + dev.tickMs + late(rng);
            /* A step's worth every tick, one more when the queue runs low,
             * none while it is full: the play-out runs at the device's pace
             * in even steps, and the queue takes up the device's periods. */
            unsigned want = 80;
            if (queue.size() + 80 < dev.lowWater) want += 80;
            if (queue.size() >= dev.highWater) want = 0;
            if (playout.active() && want) {
                chunk.resize(want);
                if (playout.pull(chunk.data(), want, t0 + ms)) {
                    queue.insert(queue.end(), chunk.begin(), chunk.end());
                    res.maxPullSamples = std::max(res.maxPullSamples, want);
                }
            }
            if (playout.playing()) res.delaysMs.push_back(playout.delayMs());
        }
        /* The device: a period every periodSamples of its clock. */
        while (nextPeriod <= (size_t)ms * 8 && res.played.size() < total) {
            nextPeriod += dev.periodSamples;
            bool playing = playout.playing();
            size_t take = std::min<size_t>(queue.size(), dev.periodSamples);
            for (size_t i = 0; i < take; i++) {
                res.played.push_back(queue.front());
                queue.pop_front();
            }
            if (take < dev.periodSamples && (playing || wasPlaying) && take > 0)
                res.deviceUnderruns++;
            res.played.resize(res.played.size() + dev.periodSamples - take, 0);
            wasPlaying = playing;
        }
    }
    res.played.resize(total, 0);
    if (tr.effectAt >= 0) {
        /* A sound is added at the device and takes nothing from the queue. */
        size_t from = (size_t)(tr.effectAt * 8000);
        for (size_t i = 0; i < (size_t)(tr.effectSeconds * 8000) && from + i < total; i++) {
            int v = res.played[from + i] + ckSimEffectSample(i);
            res.played[from + i] = (int16_t)std::max(-32768, std::min(32767, v));
        }
    }
    res.stats = playout.stats();
    speech.resize(std::min(speech.size(), total));
    res.speech = speech;
    return res;
}

#endif
