/* directory_bench.cpp -- alias directory look-ups and additions by name with
 * 1,000, 100,000 and 1,000,000 entries of realistic names (letters with some
 * digits, 4 to 13 characters), beside a std::unordered_map look-up of the
 * same names in the same run. The ratio is printed at the end.
 *
 *   build/directory_bench */
#include <benchmark/benchmark.h>

#include <ctype.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/locator.h"

namespace {

const int kSizes[] = {1000, 100000, 1000000};

std::string Lower(std::string s) {
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

/* Names like "marta", "Kofi88", "jbrown2024": 4 to 13 characters, mostly
 * lower-case letters, a capital now and then, trailing digits in about
 * four names out of ten. Unique ignoring case. */
class NameSource {
  public:
    explicit NameSource(uint32_t seed) : rng(seed) {}
    std::string next() {
        for (;;) {
            int len = std::uniform_int_distribution<int>(4, 13)(rng);
            int digits = std::uniform_int_distribution<int>(0, 9)(rng) < 4
                             ? std::uniform_int_distribution<int>(1, std::min(4, len - 3))(rng)
                             : 0;
            std::string s;
            for (int i = 0; i < len - digits; i++) {
                char c = (char)('a' + std::uniform_int_distribution<int>(0, 25)(rng));
                if ((i == 0 && rng() % 3 == 0) || rng() % 17 == 0) c = (char)toupper(c);
                s += c;
            }
            for (int i = 0; i < digits; i++)
                s += (char)('0' + std::uniform_int_distribution<int>(0, 9)(rng));
            if (seen.insert(Lower(s)).second) return s;
        }
    }

  private:
    std::mt19937 rng;
    std::unordered_set<std::string> seen;
};

UDPSockaddr AddrOf(uint32_t i) {
    return UDPSockaddr{0x0A000000u + i, 51981};
}

/* One directory of n learnt entries, built once per size and kept for every
 * benchmark of that size; spare holds names that are not in it. */
struct Filled {
    std::unique_ptr<LocatorCtx> ctx{new LocatorCtx};
    std::vector<std::string> names;
    std::vector<std::string> spare;
    std::unordered_map<std::string, UDPSockaddr> reference; // lower-cased keys
};

Filled &DirectoryOf(int n) {
    static std::map<int, std::unique_ptr<Filled>> cache;
    std::unique_ptr<Filled> &f = cache[n];
    if (f) return *f;
    f.reset(new Filled);
    CKLocatorInit(f->ctx.get());
    NameSource source(1234 + n);
    for (int i = 0; i < n; i++) {
        std::string name = source.next();
        if (CKLocatorAdd(f->ctx.get(), name.c_str(), AddrOf(i), 0) != 0) abort();
        f->reference[Lower(name)] = AddrOf(i);
        f->names.push_back(name);
    }
    for (int i = 0; i < 65536; i++)
        f->spare.push_back(source.next());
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
    return 0;
}
