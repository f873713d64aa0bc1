/* playout_bench.cpp -- what the play-out costs per 100 ms block of voice,
 * beside the GSM decoding of the same block (five frames), which the
 * receive path does for every block anyway:
 *   - a block taken in and played out in ten 10 ms steps, on target;
 *   - the same while the delay is corrected (a stretch at every chance);
 *   - a block concealed (lost) and the merge into the next;
 *   - the earlier play-out's push and step, for comparison.
 * The figures that matter to a listener (intelligibility, holes, delay) are
 * bench/playout_quality.py's; the sim's counters over the traces are printed
 * first here, so that one run shows both. */
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <stdio.h>

#include <vector>

#include "audio/playout.h"
#include "legacy_playout.h"
#include "support/playout_sim.h"
#include "support/playout_traces.h"

namespace {

std::vector<int16_t> gSpeech = ckSimSpeech(4, false, 3);

/* The sim over every trace: what the play-out did. */
void printTraces() {
    unsigned n;
    const CkSimNamedTrace *t = ckSimTraces(&n);
    printf("%-14s %6s %6s %6s %6s %8s %9s %9s %7s %7s\n", "trace", "lost", "late", "resum", "flush",
           "conceal", "stretch%", "pause ms", "target", "underr");
    for (unsigned i = 0; i < n; i++) {
        CkSimResult r = ckSimRun(t[i].trace);
        const CkPlayoutStats &s = r.stats;
        double speech = s.speechSamples ? s.speechSamples : 1;
        printf("%-14s %6u %6u %6u %6u %6u ms %8.2f%% %9u %4u ms %7u\n", t[i].name, s.blocksLost,
               s.blocksLate, s.blocksResumed, s.blocksFlushed, s.concealedSamples / 8,
               100.0 * (s.acceleratedSpeech + s.expandedSpeech) / speech,
               (s.acceleratedPause + s.expandedPause) / 8, s.targetMs, r.deviceUnderruns);
    }
    fflush(stdout);
}

/* Feeds block k (looping over the speech) into p at its time. */
void feed(CkPlayout &p, uint16_t k, uint32_t now) {
    size_t first = (size_t)k * 800 % (gSpeech.size() - 800);
    p.insert(k, &gSpeech[first], 800, now);
}

/* One block in, 100 ms out in ten steps. state.range(0): 1 to keep the
 * delay off target (a correction at every chance). */
void BM_PlayoutBlock(benchmark::State &state) {
    static CkPlayout p;
    p.reset();
    int16_t out[80];
    uint32_t now = 1000;
    uint16_t k = 0;
    const bool off = state.range(0) != 0;
    for (int i = 0; i < 30; i++, now += 100) { /* settle */
        feed(p, k++, now);
        for (int s = 0; s < 10; s++)
            p.pull(out, 80, now + 10 * s);
    }
    for (auto _ : state) {
        /* Off target: every other block comes twice as early as it should,
         * so the delay keeps moving. */
        feed(p, k++, off && (k & 1) ? now - 60 : now);
        for (int s = 0; s < 10; s++)
            p.pull(out, 80, now + 10 * s);
        now += 100;
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_PlayoutBlock)->Arg(0)->Arg(1);

/* Every other block lost: 100 ms concealed, then the merge. Reported per
 * block of 100 ms played. */
void BM_PlayoutConcealEveryOther(benchmark::State &state) {
    static CkPlayout p;
    p.reset();
    int16_t out[80];
    uint32_t now = 1000;
    uint16_t k = 0;
    for (auto _ : state) {
        if (k % 2 == 0) feed(p, k, now);
        k++;
        for (int s = 0; s < 10; s++)
            p.pull(out, 80, now + 10 * s);
        now += 100;
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_PlayoutConcealEveryOther);

/* The earlier play-out: one push and one step per block. */
void BM_LegacyPlayoutBlock(benchmark::State &state) {
    static CkLegacyPlayout p;
    p.reset();
    auto take = [](void *, const void *, unsigned) { return 0; };
    uint32_t now = 0;
    p.push(gSpeech.data(), 800, now);
    for (auto _ : state) {
        p.push(gSpeech.data(), 800, now + 50);
        p.step(1, take, nullptr, now += 100);
        benchmark::DoNotOptimize(p.queued());
    }
}
BENCHMARK(BM_LegacyPlayoutBlock);

/* Reference: GSM decoding of one block, five frames. */
void BM_GsmDecodeBlock(benchmark::State &state) {
    gsm enc = gsm_create(), dec = gsm_create();
    gsm_frame frames[5];
    for (int f = 0; f < 5; f++)
        gsm_encode(enc, const_cast<gsm_signal *>(&gSpeech[f * 160]), frames[f]);
    gsm_signal pcm[160];
    for (auto _ : state) {
        for (int f = 0; f < 5; f++)
            gsm_decode(dec, frames[f], pcm);
        benchmark::DoNotOptimize(pcm[0]);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
}
BENCHMARK(BM_GsmDecodeBlock);

/* Prints each play-out figure as a ratio to the GSM decode of the same run. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            double ns = r.GetAdjustedCPUTime();
            if (r.benchmark_name().find("BM_GsmDecodeBlock") == 0) gsmNs = ns;
            all.push_back({r.benchmark_name(), ns});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nper 100 ms block, against the GSM decode of that block (%.1f us):\n",
               gsmNs / 1000);
        for (auto &e : all)
            printf("  %-36s %8.1f us  %5.2f x decode\n", e.first.c_str(), e.second / 1000,
                   gsmNs > 0 ? e.second / gsmNs : 0);
    }

  private:
    double gsmNs = 0;
    std::vector<std::pair<std::string, double>> all;
};

} // namespace

int main(int argc, char **argv) {
    printTraces();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
