/* audio_bench.cpp -- cost of converting one 100 ms capture block to 8 kHz
 * mono on the capture thread, beside a bare speexdsp resampler at quality 3
 * on the same block as the in-run reference. */
#include <benchmark/benchmark.h>
#include <math.h>
#include <speex/speex_resampler.h>

#include <vector>

#include "audio/wave_audio.h"

namespace {

/* 4400 frames of a 440 Hz tone at 44100 Hz in a capture descriptor. */
void fillTone(AudioInfo2 &src) {
    int16_t *s = (int16_t *)src.buffer;
    unsigned frames = src.bufferSize / 2 / src.numChannels;
    for (unsigned i = 0; i < frames; i++)
        for (unsigned c = 0; c < src.numChannels; c++)
            s[i * src.numChannels + c] = (int16_t)(10000 * sin(2 * 3.14159265 * 440 * i / 44100.0));
    src.dataSize = src.bufferSize;
}

/* One block through DownsampleAudio: downmix, resample, fill up. */
void BM_DownsampleAudio(benchmark::State &state) {
    AudioInfo2 src(0xAC440000, 16, (unsigned)state.range(0), 100), dst(0x1F400000, 16, 1, 100);
    fillTone(src);
    CkResampler *conv = nullptr;
    for (auto _ : state) {
        DownsampleAudio(&conv, &src, &dst);
        benchmark::DoNotOptimize(dst.buffer[0]);
    }
    ckResamplerFree(conv);
}
BENCHMARK(BM_DownsampleAudio)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

/* Reference: the bare library at quality 3 on the same mono block. */
void BM_SpeexQuality3Bare(benchmark::State &state) {
    AudioInfo2 src(0xAC440000, 16, 1, 100);
    fillTone(src);
    std::vector<int16_t> out(1000);
    int err = 0;
    SpeexResamplerState *st = speex_resampler_init(1, 44100, 8000, 3, &err);
    for (auto _ : state) {
        spx_uint32_t inLen = 4400, outLen = (spx_uint32_t)out.size();
        speex_resampler_process_int(st, 0, (const int16_t *)src.buffer, &inLen, out.data(),
                                    &outLen);
        benchmark::DoNotOptimize(out[0]);
    }
    speex_resampler_destroy(st);
}
BENCHMARK(BM_SpeexQuality3Bare)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
