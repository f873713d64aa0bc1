/* mixer_bench.cpp -- cost of one whole conference mixing pass (queueing each
 * member's 100 ms block, the personal mixes, the GSM encodings, the datagrams
 * built and sent to loopback sinks) for 3 to 63 members, the local user
 * included, beside bare libgsm encoding of the same number of frames
 * measured in the same run. The ratio is printed at the end.
 *
 *   build/mixer_bench   (inside scripts/in-netns.sh when it is handy) */
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <math.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conference/members.h"
#include "conference/mixer.h"
#include "net/udp.h"

namespace {

const int kBlockSamples = CK_MIX_FRAME_BYTES / 2;
const int kMemberCounts[] = {3, 8, 16, 32, 63};

std::vector<int16_t> ToneBlock(double hz) {
    std::vector<int16_t> out(kBlockSamples);
    for (int i = 0; i < kBlockSamples; i++)
        out[i] = (int16_t)lrint(3000 * sin(2 * M_PI * hz * i / 8000));
    return out;
}

/* Codes a pass produces: one 5-frame mix for every remote member. */
int FramesPerPass(int members) {
    return (members - 1) * (CK_MIX_FRAME_BYTES / CK_PCM_FRAME_BYTES);
}

void BM_MixingPass(benchmark::State &state) {
    const int members = (int)state.range(0);
    InitConfMembers();
    UDPSockaddr self = UDPSockaddrCreate("127.0.0.1:0");
    UDPSocket bridge(self);
    self.port = bridge.localPort();
    confMemberMyself = AddNewConfMember(self);
    std::vector<std::unique_ptr<UDPSocket>> sinks;
    std::vector<confmember_t *> table = {confMemberMyself};
    std::vector<std::vector<int16_t>> voice = {ToneBlock(300)};
    for (int i = 1; i < members; i++) {
        std::string ip = "127.0.1." + std::to_string(i);
        sinks.push_back(std::make_unique<UDPSocket>(UDPSockaddrCreate((ip + ":0").c_str())));
        UDPSockaddr a = UDPSockaddrCreate((ip + ":0").c_str());
        a.port = sinks.back()->localPort();
        table.push_back(AddNewConfMember(a));
        voice.push_back(ToneBlock(300 + 50 * i));
    }
    int16_t played[2048];
    for (auto _ : state) {
        for (int i = 0; i < members; i++)
            MixToConfMembers(voice[i].data(), CK_MIX_FRAME_BYTES, table[i]);
        FlushConfMembersAudio(&bridge);
        playbackBuffer.pop(played, sizeof played, true);
    }
    state.counters["gsm_frames"] = FramesPerPass(members);
    DestroyConfMembers();
}

void BM_BareGsmEncode(benchmark::State &state) {
    const int frames = FramesPerPass((int)state.range(0));
    gsm_state *enc = gsm_create();
    std::vector<int16_t> pcm = ToneBlock(700);
    gsm_byte code[33];
    for (auto _ : state) {
        for (int f = 0; f < frames; f++) {
            gsm_encode(enc, &pcm[(f % 5) * 160], code);
            benchmark::DoNotOptimize(code);
        }
    }
    state.counters["gsm_frames"] = frames;
    gsm_destroy(enc);
}

BENCHMARK(BM_MixingPass)->Arg(3)->Arg(8)->Arg(16)->Arg(32)->Arg(63)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGsmEncode)
    ->Arg(3)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(63)
    ->Unit(benchmark::kMicrosecond);

/* Console output plus a closing table: pass time beside bare encoding. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                timeUs[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%8s %8s %14s %14s %7s\n", "members", "frames", "pass [us]", "bare gsm [us]",
               "ratio");
        for (int m : kMemberCounts) {
            std::string arg = "/" + std::to_string(m);
            double pass = timeUs["BM_MixingPass" + arg], bare = timeUs["BM_BareGsmEncode" + arg];
            if (pass > 0 && bare > 0)
                printf("%8d %8d %14.1f %14.1f %7.2f\n", m, FramesPerPass(m), pass, bare,
                       pass / bare);
        }
    }

  private:
    std::map<std::string, double> timeUs;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
