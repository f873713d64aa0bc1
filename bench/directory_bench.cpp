/* directory_bench.cpp -- alias directory look-ups and additions by name with
 * 1,000, 100,000 and 1,000,000 entries of realistic names (letters with some
 * digits, 4 to 13 characters), beside a std::unordered_map look-up of the
 * same names in the same run. The ratio is printed at the end, and the
 * memory the directory takes per learnt entry (what the allocator holds
 * after filling it, less the names' own bytes), and the longest pause of a
 * single addition while the directory grows to a million entries and of a
 * look-up while a million expire at once.
 *
 *   build/directory_bench */
#include <benchmark/benchmark.h>

#include <ctype.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/locator.h"
#include "sys/clock.h"

#include "bench_names.h"

namespace {

const int kSizes[] = {1000, 100000, 1000000};

UDPSockaddr AddrOf(uint32_t i) {
    return UDPSockaddr{0x0A000000u + i, 51981};
}

struct MemoryRow {
    int entries;
    double perEntry, besideName; /* [bytes] */
};
std::vector<MemoryRow> memoryRows;

/* One directory of n learnt entries, built once per size and kept for every
 * benchmark of that size; spare holds names that are not in it. */
struct Filled {
    std::unique_ptr<LocatorCtx> ctx{new LocatorCtx};
    std::vector<std::string> names;
    std::vector<std::string> spare;
    std::unordered_map<std::string, UDPSockaddr> reference; // lower-cased keys
};

/* Bytes the allocator has handed out (small blocks and mapped ones). */
size_t HeapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

Filled &DirectoryOf(int n) {
    static std::map<int, std::unique_ptr<Filled>> cache;
    std::unique_ptr<Filled> &f = cache[n];
    if (f) return *f;
    f.reset(new Filled);
    CKLocatorInit(f->ctx.get());
    NameSource source(1234 + n);
    for (int i = 0; i < n; i++)
        f->names.push_back(source.next());
    for (int i = 0; i < 65536; i++)
        f->spare.push_back(source.next());
    // Memory of the directory alone: what the allocator holds after the
    // additions minus before, per entry, less the name's own bytes.
    double nameBytes = 0;
    for (const std::string &name : f->names)
        nameBytes += (double)std::min<size_t>(name.size(), 254) + 1;
    size_t before = HeapInUse();
    for (int i = 0; i < n; i++)
        if (CKLocatorAdd(f->ctx.get(), f->names[i].c_str(), AddrOf(i), 0) != 0) abort();
    size_t after = HeapInUse();
    for (int i = 0; i < n; i++)
        f->reference[Lower(f->names[i])] = AddrOf(i);
    // The directory itself must agree with what was added.
    for (int i = 0; i < n; i += n / 16) {
        UDPSockaddr a{0, 0};
        char back[256];
        if (CKLocatorFind(f->ctx.get(), 0, &a, &f->names[i][0], false, nullptr) != 0 ||
            a != AddrOf(i) || CKLocatorFind(f->ctx.get(), 1, &a, back, false, nullptr) != 0 ||
            f->names[i] != back)
            abort();
    }
    if (CKLocatorAdd(f->ctx.get(), f->names[0].c_str(), AddrOf(n), 0) != -1) abort();
    if (CKLocatorCheck(f->ctx.get()) != n) abort();
    double perEntry = ((double)after - (double)before) / n;
    printf("%d entries: %u name chains; %.0f bytes per entry in all, %.0f beside the name "
           "(names %.1f bytes on average)\n",
           n, CKLocatorChains(f->ctx.get()), perEntry, perEntry - nameBytes / n, nameBytes / n);
    memoryRows.push_back({n, perEntry, perEntry - nameBytes / n});
    return *f;
}

std::vector<uint32_t> Picks(size_t count, size_t range, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> out(count);
    for (uint32_t &v : out)
        v = std::uniform_int_distribution<uint32_t>(0, range - 1)(rng);
    return out;
}

void BM_FindByName(benchmark::State &state) {
    Filled &f = DirectoryOf((int)state.range(0));
    std::vector<uint32_t> picks = Picks(4096, f.names.size(), 5);
    size_t k = 0;
    for (auto _ : state) {
        UDPSockaddr a;
        int r = CKLocatorFind(f.ctx.get(), 0, &a, &f.names[picks[k++ & 4095]][0], false, nullptr);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(a);
    }
}

void BM_FindMissingName(benchmark::State &state) {
    Filled &f = DirectoryOf((int)state.range(0));
    size_t k = 0;
    for (auto _ : state) {
        UDPSockaddr a;
        int r = CKLocatorFind(f.ctx.get(), 0, &a, &f.spare[k++ & 4095][0], false, nullptr);
        benchmark::DoNotOptimize(r);
    }
}

void BM_RefMapFind(benchmark::State &state) {
    Filled &f = DirectoryOf((int)state.range(0));
    std::vector<uint32_t> picks = Picks(4096, f.names.size(), 5);
    size_t k = 0;
    for (auto _ : state) {
        auto it = f.reference.find(Lower(f.names[picks[k++ & 4095]]));
        benchmark::DoNotOptimize(it);
    }
}

/* A new name at a new address each time; every 1024 additions the batch is
 * removed again (untimed) so that the size stays where it was. */
void BM_AddByName(benchmark::State &state) {
    const int n = (int)state.range(0);
    Filled &f = DirectoryOf(n);
    const size_t kBatch = 1024;
    size_t inBatch = 0, next = 0;
    auto removeBatch = [&] {
        for (size_t i = 0; i < inBatch; i++) {
            std::string &name = f.spare[(next - inBatch + i) % f.spare.size()];
            CKLocatorFind(f.ctx.get(), 0, nullptr, &name[0], true, nullptr);
        }
        inBatch = 0;
    };
    for (auto _ : state) {
        std::string &name = f.spare[next % f.spare.size()];
        int r = CKLocatorAdd(f.ctx.get(), name.c_str(), AddrOf(n + (uint32_t)(next % kBatch)), 0);
        benchmark::DoNotOptimize(r);
        next++;
        if (++inBatch == kBatch) {
            state.PauseTiming();
            removeBatch();
            state.ResumeTiming();
        }
    }
    removeBatch();
}

BENCHMARK(BM_FindByName)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_FindMissingName)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_AddByName)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_RefMapFind)->Arg(1000)->Arg(100000)->Arg(1000000);

double NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* CPU time of this thread [us]: unlike the wall clock, it does not count the
 * time the thread was not running (on a busy machine, often milliseconds). */
double ThreadCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* The q-quantile of v (reorders v). */
double Quantile(std::vector<double> &v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, (size_t)(q * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

/* Pauses: the longest single addition while a directory grows from empty to
 * 1,000,000 learnt entries (its indexes double about ten times on the way),
 * and the longest a look-up on another thread waits while all of them expire
 * at once, each beside the median of the same operation. */
void Stalls() {
    const int n = 1000000;
    std::unique_ptr<LocatorCtx> ctx(new LocatorCtx);
    CKLocatorInit(ctx.get());
    NameSource source(99);
    std::vector<std::string> names(n);
    for (std::string &name : names)
        name = source.next();
    std::vector<double> addUs(n), addCpuUs(n);
    for (int i = 0; i < n; i++) {
        double t0 = NowUs(), c0 = ThreadCpuUs();
        CKLocatorAdd(ctx.get(), names[i].c_str(), AddrOf(i), 0);
        addCpuUs[i] = ThreadCpuUs() - c0;
        addUs[i] = NowUs() - t0;
    }
    double addMedian = Quantile(addUs, 0.5), addP9999 = Quantile(addUs, 0.9999);
    double addMax = *std::max_element(addUs.begin(), addUs.end());
    double addCpuMax = *std::max_element(addCpuUs.begin(), addCpuUs.end());

    // Everything expires at once; a reader keeps looking names up meanwhile.
    std::atomic<bool> done{false};
    std::vector<double> lookUs;
    std::thread reader([&] {
        size_t k = 0;
        while (!done) {
            UDPSockaddr a;
            double t0 = NowUs();
            CKLocatorFind(ctx.get(), 0, &a, &names[(k++ * 7919) % n][0], false, nullptr);
            lookUs.push_back(NowUs() - t0);
        }
    });
    ckClockSet(ckTimeSec() + 121);
    double p0 = NowUs();
    CKLocatorPrune(ctx.get());
    double pruneMs = (NowUs() - p0) / 1000;
    done = true;
    reader.join();
    ckClockClear();
    if (CKLocatorCheck(ctx.get()) != 0) abort();
    double lookMax = lookUs.empty() ? 0 : *std::max_element(lookUs.begin(), lookUs.end());
    double lookMedian = Quantile(lookUs, 0.5), lookP9999 = Quantile(lookUs, 0.9999);
    CKLocatorDestroy(ctx.get());

    printf("\npauses (goal: no single operation over about 1000 us; the wall clock also counts "
           "time the thread was not running)\n");
    printf("  adding 1,000,000 names one by one: median %.2f us, 99.99th percentile %.0f us, "
           "longest %.0f us (longest in CPU time %.0f us)\n",
           addMedian, addP9999, addMax, addCpuMax);
    printf("  all 1,000,000 expiring at once: the prune took %.0f ms; %zu look-ups meanwhile: "
           "median %.2f us, 99.99th percentile %.0f us, longest %.0f us\n",
           pruneMs, lookUs.size(), lookMedian, lookP9999, lookMax);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                timeNs[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%9s %12s %12s %12s %12s %10s\n", "entries", "find [ns]", "miss [ns]", "add [ns]",
               "map [ns]", "find/map");
        for (int n : kSizes) {
            std::string arg = "/" + std::to_string(n);
            double find = timeNs["BM_FindByName" + arg], miss = timeNs["BM_FindMissingName" + arg];
            double add = timeNs["BM_AddByName" + arg], map = timeNs["BM_RefMapFind" + arg];
            if (find > 0 && map > 0)
                printf("%9d %12.0f %12.0f %12.0f %12.0f %10.1f\n", n, find, miss, add, map,
                       find / map);
        }
        printf("\n%9s %16s %22s\n", "entries", "bytes/entry", "beside the name (<200)");
        for (const MemoryRow &m : memoryRows)
            printf("%9d %16.0f %22.0f\n", m.entries, m.perEntry, m.besideName);
    }

  private:
    std::map<std::string, double> timeNs;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Stalls();
    return 0;
}
