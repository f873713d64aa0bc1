/* echo_bench.cpp -- echo cancellation on the send path.
 *
 * First, speech through a simulated room (tests/support/echo_room.h): echo
 * taken out with microphone and loudspeaker on one clock and 100 ppm apart,
 * and what is left of a near voice in double talk, for Callisk's canceller
 * (speexdsp) and, when built with it, webrtc-audio-processing's beside it.
 * Then the cost of the send path per 100 ms block (conversion, FIFO, GSM
 * encoding) without and with the canceller, beside bare speexdsp's canceller
 * and preprocessor on the same five frames as the in-run reference. */
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <math.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"
#include "audio/wave_audio.h"
#include "conference/mixer.h"
#include "support/echo_room.h"
#include "sys/queue.h"

#ifdef CALLISK_BENCH_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif

namespace {

#ifdef CALLISK_BENCH_WEBRTC
/* webrtc-audio-processing 0.3: high-pass, echo canceller (low suppression:
 * the kindest to double talk) and noise suppression, 10 ms at a time; the
 * reference comes aligned, 20 ms ahead of the echo. */
struct WebrtcBackend : CkEchoBackend {
    enum { kTenMs = 80 };
    webrtc::AudioProcessing *apm = nullptr;
    webrtc::AudioFrame far, near;
    WebrtcBackend() { open(); }
    ~WebrtcBackend() override { delete apm; }
    void open() {
        webrtc::Config cfg;
        cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm = webrtc::AudioProcessing::Create(cfg);
        apm->high_pass_filter()->Enable(true);
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
        apm->echo_cancellation()->Enable(true);
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm->noise_suppression()->Enable(true);
        for (webrtc::AudioFrame *f : {&far, &near}) {
            f->sample_rate_hz_ = 8000;
            f->samples_per_channel_ = kTenMs;
            f->num_channels_ = 1;
        }
    }
    void run(const int16_t *mic, const int16_t *ref, int16_t *out) override {
        for (unsigned h = 0; h < CkEchoCanceller::kFrameSamples; h += kTenMs) {
            memcpy(far.data_, ref + h, kTenMs * sizeof(int16_t));
            memcpy(near.data_, mic + h, kTenMs * sizeof(int16_t));
            apm->ProcessReverseStream(&far);
            apm->set_stream_delay_ms(20);
            apm->ProcessStream(&near);
            memcpy(out + h, near.data_, kTenMs * sizeof(int16_t));
        }
    }
    void reset() override {
        delete apm;
        open();
    }
};
#endif

std::vector<int16_t> gFar, gNear;

void roomFigures(const char *name, CkEchoBackend *(*make)(void)) {
    const double kSeconds = 20;
    CkRoomConfig same, drift, talk;
    drift.micPpm = 100;
    talk.nearFrom = 10;
    talk.nearTo = 15;
    std::unique_ptr<CkEchoCanceller> a(new CkEchoCanceller(make()));
    CkRoomRun r0 = ckRoomRun(*a, gFar, gNear, same);
    std::unique_ptr<CkEchoCanceller> b(new CkEchoCanceller(make()));
    CkRoomRun r1 = ckRoomRun(*b, gFar, gNear, drift);
    std::unique_ptr<CkEchoCanceller> c(new CkEchoCanceller(make()));
    CkRoomRun r2 = ckRoomRun(*c, gFar, gNear, talk);
    printf("%-8s D=120 ms: one clock %4.1f dB less echo at 2-3 s, %4.1f dB from 5 s on; "
           "microphone 100 ppm fast %4.1f dB from 5 s on; double talk: sent correlates %.2f "
           "with the near voice (microphone %.2f)\n",
           name, ckRoomErle(r0, 2, 3), ckRoomErle(r0, 5, kSeconds), ckRoomErle(r1, 5, kSeconds),
           ckRoomNearCorrelation(r2, r2.sent, 10.5, 15),
           ckRoomNearCorrelation(r2, r2.mic, 10.5, 15));
}

CkEchoBackend *makeSpeex() {
    return ckEchoSpeexBackend();
}
#ifdef CALLISK_BENCH_WEBRTC
CkEchoBackend *makeWebrtc() {
    return new WebrtcBackend();
}
#endif

/* 100 ms of the far speech at 44.1 kHz, as the capture device gives it. */
struct SendInput {
    AudioInfo2 src{0xAC440000, 16, 1, 102}, dst{0x1F400000, 16, 1, 100};
    SendInput() {
        int16_t *s = (int16_t *)src.buffer;
        for (unsigned i = 0; i < 4410; i++)
            s[i] = gFar[(i * 8 / 44) % gFar.size()];
        src.dataSize = 4410 * 2;
    }
};

/* The send path of one block: conversion, FIFO, [canceller], GSM. */
void sendPath(benchmark::State &state, CkEchoCanceller *ec) {
    SendInput in;
    CkResampler *conv = nullptr;
    QueueBuffer fifo;
    gsm enc = gsm_create();
    int16_t block[800];
    uint8_t code[200];
    size_t at = 0;
    for (auto _ : state) {
        DownsampleAudio(&conv, &in.src, &in.dst);
        fifo.push(in.dst.buffer, in.dst.dataSize);
        while (fifo.getUsedSize() >= sizeof block) {
            fifo.pop(block, sizeof block, true);
            if (ec) {
                ec->played(&gFar[at], 800);
                at = (at + 800) % (gFar.size() - 800);
                ec->process(block, 800);
            }
            benchmark::DoNotOptimize(EncodePCMToGSM(enc, block, 1600, code, sizeof code));
        }
    }
    gsm_destroy(enc);
    ckResamplerFree(conv);
}

void BM_SendPathWithoutCanceller(benchmark::State &state) {
    sendPath(state, nullptr);
}
BENCHMARK(BM_SendPathWithoutCanceller)->Unit(benchmark::kMicrosecond);

void BM_SendPathWithCanceller(benchmark::State &state) {
    std::unique_ptr<CkEchoCanceller> ec(new CkEchoCanceller());
    sendPath(state, ec.get());
}
BENCHMARK(BM_SendPathWithCanceller)->Unit(benchmark::kMicrosecond);

#ifdef CALLISK_BENCH_WEBRTC
void BM_SendPathWithWebrtcCanceller(benchmark::State &state) {
    std::unique_ptr<CkEchoCanceller> ec(new CkEchoCanceller(new WebrtcBackend()));
    sendPath(state, ec.get());
}
BENCHMARK(BM_SendPathWithWebrtcCanceller)->Unit(benchmark::kMicrosecond);
#endif

/* Reference: bare speexdsp, canceller and preprocessor, on five frames. */
void BM_BareSpeexdspFiveFrames(benchmark::State &state) {
    SpeexEchoState *echo = speex_echo_state_init(160, 1024);
    int rate = 8000, on = 1;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState *pre = speex_preprocess_state_init(160, rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    int16_t mic[800], out[160];
    size_t at = 0;
    for (auto _ : state) {
        memcpy(mic, &gFar[(at + 800) % (gFar.size() - 800)], sizeof mic);
        for (int f = 0; f < 5; f++) {
            speex_echo_cancellation(echo, mic + 160 * f, &gFar[at + 160 * f], out);
            speex_preprocess_run(pre, out);
        }
        at = (at + 800) % (gFar.size() - 800);
        benchmark::DoNotOptimize(out[0]);
    }
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}
BENCHMARK(BM_BareSpeexdspFiveFrames)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/callisk-echo-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    gFar = ckRoomSpeech(dir, "far", "en",
                        "The quick brown fox jumps over the lazy dog near the river bank. Every "
                        "morning the baker opens his shop at six and sells warm bread to the "
                        "village. On rainy days the children play cards in the kitchen while "
                        "their parents read. A long train crossed the valley.");
    gNear = ckRoomSpeech(dir, "near", "en+f3",
                         "Hello, can you hear me? I am talking at the same time as you are.");
    std::string rm = "rm -rf " + dir;
    (void)system(rm.c_str());
    if (gFar.empty() || gNear.empty()) {
        fprintf(stderr, "needs espeak-ng and sox\n");
        return 1;
    }
    std::vector<int16_t> f = gFar;
    while (gFar.size() < 20 * 8000)
        gFar.insert(gFar.end(), f.begin(), f.end());
    gFar.resize(20 * 8000);
    roomFigures("speexdsp", makeSpeex);
#ifdef CALLISK_BENCH_WEBRTC
    roomFigures("webrtc", makeWebrtc);
#endif
    fflush(stdout);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
