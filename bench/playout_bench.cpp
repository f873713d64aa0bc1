/* playout_bench.cpp -- the play-out queue over 10-minute calls on a
 * simulated clock with the sender's clock 0.5 % fast and 0.5 % slow: frames
 * dropped in speech and in silence, frames stretched, underruns and the
 * delay's range, beside the old rule on the same datagrams (a play-out step
 * on every arrival, whole 100 ms blocks refused when the three slots are
 * busy). Then the cost of one push and step against the old queue's. */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "audio/playout.h"
#include "support/playout_sim.h"
#include "sys/queue.h"

namespace {

/* The old rule: arrivals run a play-out step at once and move the deadline
 * 100 ms on; the queue holds 4096 bytes; a block the device refuses (three
 * slots busy) is lost. */
struct OldRuleResult {
    unsigned lostSpeech = 0, lostSilence = 0; /* 100 ms blocks */
    unsigned underruns = 0;                   /* playing, then starved */
    double maxLeadMs = 0;                     /* deadline ahead of the clock */
    double delayMinMs = 1e9, delayMaxMs = 0;  /* queue + device at each arrival, from 5 s */
};

OldRuleResult oldRule(const CkPlayoutSimConfig &cfg) {
    OldRuleResult res;
    std::vector<int16_t> speech = ckSimSpeech(cfg.seconds * 1.02 + 2, cfg.pauses, cfg.seed);
    std::vector<CkPlayoutSimDatagram> sent = ckPlayoutSimSend(cfg, speech.size());
    std::deque<int16_t> queue;
    std::deque<double> ends;
    double lastEnd = 0, deadline = 0.1;
    unsigned underrunLen = 0; /* [samples] */
    auto loud = [](const int16_t *s) {
        double p = 0;
        for (int i = 0; i < 800; i++)
            p += (double)s[i] * s[i];
        return p / 800 > 200.0 * 200.0;
    };
    auto step = [&](double now) {
        while (!ends.empty() && ends.front() <= now)
            ends.pop_front();
        unsigned threshold = std::max(underrunLen, 800u);
        if (queue.size() >= threshold) {
            for (int b = 0; b < 2 && queue.size() >= 800; b++) {
                int16_t block[800];
                std::copy(queue.begin(), queue.begin() + 800, block);
                queue.erase(queue.begin(), queue.begin() + 800);
                if (ends.size() >= 3) {
                    (loud(block) ? res.lostSpeech : res.lostSilence)++;
                } else {
                    lastEnd = std::max(now + cfg.deviceLagMs / 1000, lastEnd) + 0.1;
                    ends.push_back(lastEnd);
                }
                if (b == 0 && queue.size() < 800) break;
            }
            underrunLen = 0;
        } else {
            if (underrunLen == 0 && now >= 1) res.underruns++;
            underrunLen = 1600;
        }
        deadline += 0.1;
    };
    size_t next = 0;
    while (deadline <= cfg.seconds) {
        if (next < sent.size() && sent[next].at < deadline) {
            double now = sent[next].at;
            while (!ends.empty() && ends.front() <= now)
                ends.pop_front();
            double delay = queue.size() / 8.0 + std::max(0.0, lastEnd - now) * 1000;
            if (now >= 5) {
                res.delayMinMs = std::min(res.delayMinMs, delay);
                res.delayMaxMs = std::max(res.delayMaxMs, delay);
            }
            const int16_t *s = &speech[sent[next].first];
            size_t room = 2048 - std::min<size_t>(2048, queue.size());
            if (room < 800) (loud(s) ? res.lostSpeech : res.lostSilence)++;
            queue.insert(queue.end(), s, s + std::min<size_t>(800, room));
            step(now);
            res.maxLeadMs = std::max(res.maxLeadMs, (deadline - now) * 1000);
            next++;
        } else {
            step(deadline);
        }
    }
    return res;
}

void printCalls() {
    for (double skew : {+0.005, -0.005}) {
        CkPlayoutSimConfig cfg;
        cfg.seconds = 600;
        cfg.senderSkew = skew;
        CkPlayoutSimResult r = ckPlayoutSimulate(cfg);
        unsigned lo = 100000, hi = 0;
        for (auto &s : r.steps)
            if (s.at >= 5) lo = std::min(lo, s.delayMs), hi = std::max(hi, s.delayMs);
        const CkPlayoutStats &st = r.stats;
        printf("sender %+.1f %%, 10 min with pauses: %u frames dropped in speech, %u in silence, "
               "%u stretched, %u underruns; delay %u-%u ms (target 200)\n",
               skew * 100, st.framesDroppedSpeech, st.framesDroppedSilence, st.framesStretched,
               st.underruns, lo, hi);
        OldRuleResult o = oldRule(cfg);
        printf("  old rule on the same datagrams: %u blocks of 100 ms lost in speech, %u in "
               "silence, %u underruns; queue+device %.0f-%.0f ms; deadline up to %.0f ms ahead\n",
               o.lostSpeech, o.lostSilence, o.underruns, o.delayMinMs, o.delayMaxMs, o.maxLeadMs);
    }
    fflush(stdout);
}

/* One arrival and one step, the device taking every block. */
void BM_PlayoutPushAndStep(benchmark::State &state) {
    static CkPlayout p;
    p.reset();
    std::vector<int16_t> block = ckSimSpeech(0.1, false, 3);
    block.resize(800);
    auto take = [](void *, const void *, unsigned) { return 0; };
    uint32_t now = 0;
    p.push(block.data(), 800, now);
    for (auto _ : state) {
        p.push(block.data(), 800, now + 50);
        p.step(1, take, nullptr, now += 100);
        benchmark::DoNotOptimize(p.queued());
    }
}
BENCHMARK(BM_PlayoutPushAndStep);

/* Reference: the old path, a byte queue push and a 1600-byte pop. */
void BM_OldQueuePushAndPop(benchmark::State &state) {
    QueueBuffer q;
    std::vector<int16_t> block = ckSimSpeech(0.1, false, 3);
    block.resize(800);
    uint8_t out[1600];
    for (auto _ : state) {
        q.push(block.data(), 1600);
        q.pop(out, 1600, true);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_OldQueuePushAndPop);

} // namespace

int main(int argc, char **argv) {
    printCalls();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
