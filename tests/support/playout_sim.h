/* playout_sim.h -- a call on a simulated clock, for the play-out tests and
 * benchmark: a sender whose capture clock runs off by a settable skew and
 * sends 800-sample blocks as the capture path does (100 ms requests
 * delivered in device periods), a network with
 * jitter and an optional outage, and a receiver running CkPlayout on the
 * 100 ms tick against a fake device with three slots that plays 8000
 * samples per second of the receiver's clock. Minutes of call run in well
 * under a second.
 *
 *   speech with pauses -> sender (skewed clock) -> network (jitter, outage)
 *       -> CkPlayout.push ... tick: CkPlayout.step -> fake device -> played
 */
#ifndef CALLISK_TESTS_PLAYOUT_SIM_H
#define CALLISK_TESTS_PLAYOUT_SIM_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "audio/playout.h"

struct CkPlayoutSimConfig {
    double seconds = 60;      /* length of the call [s] */
    double senderSkew = 0;    /* sender's clock against the receiver's: +0.005 is 0.5 % fast */
    double jitterMs = 5;      /* each datagram is late by up to this much [ms] */
    double outageAt = -1;     /* datagrams sent from then on [s] ... */
    double outageSeconds = 0; /* ... for this long arrive together at its end */
    bool pauses = true;       /* speech with pauses; false: speech without a pause */
    double quietSeconds = 0;  /* the talk starts after this long pause [s] */
    unsigned capturePeriodFrames = 1470; /* the sender's device period at 44.1 kHz */
    double deviceLagMs = 13;  /* a written block starts this much later at the earliest [ms] */
    double deviceLateMs = 0;  /* a played block is reported up to this much late [ms] */
    double sendOffsetMs = 0;  /* the sender's blocks leave this much later [ms] */
    double effectAt = -1;     /* a sound effect queued on the device then [s] ... */
    double effectSeconds = 0; /* ... this long, in a slot of its own */
    unsigned seed = 1;
};

struct CkPlayoutSimStep {
    double at;        /* [s] receiver time */
    unsigned delayMs; /* CkPlayout's delay after the step */
    bool playing;
    unsigned framesMoved; /* frames dropped or stretched so far */
};

struct CkPlayoutSimResult {
    CkPlayoutStats stats;
    std::vector<CkPlayoutSimStep> steps;
    unsigned blocksSent = 0;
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

/* One voice datagram on its way: when it arrives (receiver's clock) and
 * which speech samples it carries. */
struct CkPlayoutSimDatagram {
    double at;    /* [s] */
    size_t first; /* speech sample index; 800 samples */
};

/* The sender and the network of one call: capture requests of exactly
 * 100 ms (4410 frames at 44.1 kHz of the sender's clock) make 800 samples
 * each; the device delivers in periods, so a block leaves at the end of the
 * period that completes it. */
inline std::vector<CkPlayoutSimDatagram> ckPlayoutSimSend(const CkPlayoutSimConfig &cfg,
                                                          size_t speechSamples) {
    std::mt19937 rng(cfg.seed * 7919 + 1);
    std::uniform_real_distribution<double> jitter(0, cfg.jitterMs / 1000.0);
    std::vector<CkPlayoutSimDatagram> out;
    double frameSec = 1.0 / (44100.0 * (1 + cfg.senderSkew)), lastArrival = 0;
    size_t sent = 0;
    for (uint64_t k = 1; sent + 800 <= speechSamples; k++) {
        uint64_t period = cfg.capturePeriodFrames;
        double t = (double)((k * 4410 + period - 1) / period * period) * frameSec;
        if (t > cfg.seconds) break;
        t += cfg.sendOffsetMs / 1000.0;
        double at = t + jitter(rng);
        if (cfg.outageAt >= 0 && t >= cfg.outageAt && t < cfg.outageAt + cfg.outageSeconds)
            at = cfg.outageAt + cfg.outageSeconds;
        at = std::max(at, lastArrival); /* in order */
        lastArrival = at;
        out.push_back({at, sent});
        sent += 800;
    }
    return out;
}

/* Runs one call; played (if not null) gets every sample the device played
 * in order, underrun gaps left out. */
inline CkPlayoutSimResult ckPlayoutSimulate(const CkPlayoutSimConfig &cfg,
                                            std::vector<int16_t> *played = nullptr) {
    CkPlayoutSimResult res;
    std::vector<int16_t> speech =
        ckSimSpeech(cfg.seconds * 1.02 + 2, cfg.pauses, cfg.seed, cfg.quietSeconds);
    std::vector<CkPlayoutSimDatagram> sent = ckPlayoutSimSend(cfg, speech.size());
    std::deque<CkPlayoutSimDatagram> net(sent.begin(), sent.end());
    res.blocksSent = (unsigned)sent.size();

    /* Receiver: ticks every 100 ms; the device plays its blocks one after
     * another and reports each at its end. */
    static CkPlayout playout; /* large: not on the stack */
    playout.reset();
    struct Device {
        std::deque<double> ends; /* report time of each block not yet reported */
        double lastEnd = 0, now = 0, lag = 0, lateMs = 0;
        std::mt19937 rng;
        std::vector<int16_t> *played;
    } dev;
    dev.played = played;
    dev.lag = cfg.deviceLagMs / 1000.0;
    dev.lateMs = cfg.deviceLateMs;
    dev.rng.seed(cfg.seed * 104729 + 3);
    auto write = [](void *ctx, const void *samples, unsigned len) -> int {
        Device *d = static_cast<Device *>(ctx);
        if (d->ends.size() >= 3) return 1;
        double start = std::max(d->now + d->lag, d->lastEnd);
        d->lastEnd = start + len / 2 / 8000.0;
        std::uniform_real_distribution<double> late(0, d->lateMs / 1000.0);
        d->ends.push_back(d->lastEnd + late(d->rng));
        if (d->played) {
            const int16_t *s = static_cast<const int16_t *>(samples);
            d->played->insert(d->played->end(), s, s + len / 2);
        }
        return 0;
    };
    uint32_t deadlineMs = 100;
    while (deadlineMs / 1000.0 <= cfg.seconds) {
        double tick = deadlineMs / 1000.0;
        while (!net.empty() && net.front().at <= tick) {
            playout.push(&speech[net.front().first], 800, (uint32_t)lrint(net.front().at * 1000));
            net.pop_front();
        }
        dev.now = tick;
        while (!dev.ends.empty() && dev.ends.front() <= tick)
            dev.ends.pop_front();
        if (cfg.effectAt >= 0 && tick >= cfg.effectAt && tick < cfg.effectAt + 0.1) {
            dev.lastEnd = std::max(dev.now + dev.lag, dev.lastEnd) + cfg.effectSeconds;
            dev.ends.push_back(dev.lastEnd);
        }
        playout.step((unsigned)dev.ends.size(), write, &dev, deadlineMs);
        const CkPlayoutStats &st = playout.stats();
        res.steps.push_back(
            {tick, st.delayMs, playout.playing(),
             st.framesDroppedSilence + st.framesDroppedSpeech + st.framesStretched});
        deadlineMs = ckPlayoutNextTick(deadlineMs, deadlineMs);
    }
    res.stats = playout.stats();
    return res;
}

#endif
