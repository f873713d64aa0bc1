/* stretch_compare.cpp -- Callisk's time stretch beside spandsp's time_scale
 * and SoundTouch on the same 8 kHz speech, for bench/stretch_compare.py:
 * each makes the whole utterance 5 % shorter and 5 % longer, fed 10 ms
 * (80 samples) at a time as the play-out's steps come; the outputs are
 * written for the listener-style judgement, and each run prints its CPU
 * per 100 ms of input beside the GSM decoding of 100 ms (libgsm) measured
 * in the same passes, and the samples it held back.
 *
 *   stretch_compare IN.raw OUTDIR [PASSES]
 *     IN.raw   headerless signed 16-bit host-order mono samples at 8 kHz
 *     OUTDIR   gets METHOD_SETTING_DIRECTION.raw for every run
 *     PASSES   runs of every method over the whole input (default 15),
 *              taken in turn so that a noisy machine slows all alike; the
 *              CPU figure is the median pass
 *
 * Callisk's own: the play-out's rule (ckPlayoutDecide) steering towards an
 * output 5 % shorter or longer than what has gone in so far, one decision
 * per 10 ms step with two longest periods and the step looked ahead,
 * one pitch period taken out or put in by overlap-add where the signal
 * repeats, up to 10 ms a step in pauses (the noise floor as the play-out
 * finds it). spandsp: PICOLA at a fixed rate. SoundTouch: WSOLA at a fixed
 * tempo, its default sequence and seek window (both chosen from the tempo)
 * and a low-latency setting.
 *
 * Held [samples]: after each 10 ms put in and all output taken, what the
 * method keeps back: for Callisk's the samples in its look-ahead, for the
 * libraries the input less the output divided by the run's length ratio
 * (the input not yet represented in the output).
 *
 * Output, one line per run and one for the reference, key=value:
 *   run method=M setting=S dir=faster|slower file=PATH in=N out=N
 *       cpu_us_per_100ms=U held_max=N held_mean=N first_out=N [notes]
 *   reference method=gsm_decode cpu_us_per_100ms=U */
#include <stdint.h> /* before spandsp's headers, which use its types */
#include <gsm.h>
#include <math.h>
#include <spandsp/telephony.h>
#include <spandsp/time_scale.h>
#include <SoundTouch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "raw_file.h"
#include "audio/concealer.h"
#include "audio/playout_decision.h"
#include "audio/time_stretch.h"

namespace {

const unsigned kRate = 8000;    /* [Hz] */
const unsigned kStep = 80;      /* samples put in at a time [samples], 10 ms */
const unsigned kPer100ms = 800; /* [samples] */

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* What one run holds back, sampled after every 10 ms put in. */
struct Held {
    long max = 0;
    double sum = 0;
    long count = 0;
    long firstOut = -1; /* input samples put in when the first output came [samples] */
    void note(long held) {
        if (held > max) max = held;
        sum += held;
        count++;
    }
};

/* ---- Callisk's own, driven as the play-out drives it ---- */

/* The play-out's pause test on the samples ahead (playout.cpp's
 * aheadIsPause): near digital silence, or within 6 dB of the noise floor
 * and 30 dB under the loudest speech of the last 2 s. */
const uint32_t kSilentMeanSquare = 30 * 30;
/* The speech allowance saves up no more than the play-out's. [samples] */
const float kBudgetCap = 3 * CK_PITCH_MAX_LAG;
/* Looked ahead before a step may stretch: two longest periods and the step. [samples] */
const unsigned kLookahead = 2 * CK_PITCH_MAX_LAG + kStep;

class CalliskStretch {
  public:
    explicit CalliskStretch(double lengthRatio) : want(lengthRatio - 1) {}

    /* n input samples; whatever steps they complete go to out. */
    void put(const int16_t *x, unsigned n, std::vector<int16_t> &out) {
        ahead.insert(ahead.end(), x, x + n);
        while (ahead.size() >= kLookahead)
            step(out);
    }
    /* The input is over: the rest as it is. */
    void finish(std::vector<int16_t> &out) {
        out.insert(out.end(), ahead.begin(), ahead.end());
        ahead.clear();
    }
    /* Samples in the look-ahead: played before the newest one put in. */
    long held() const { return (long)ahead.size(); }
    unsigned periodsOut = 0, periodsIn = 0;           /* stretches of speech [periods] */
    unsigned pauseOutSamples = 0, pauseInSamples = 0; /* stretched in pauses [samples] */

  private:
    bool isPause(unsigned n) const {
        const uint32_t ms = ckMeanSquare(ahead.data(), n);
        if (ms <= kSilentMeanSquare) return true;
        const uint64_t floor4 = (uint64_t)floor.meanSquare() * 4;
        return ms <= floor4 && (uint64_t)ms * 1000 <= floor.peakMeanSquare();
    }

    void step(std::vector<int16_t> &out) {
        /* Off by what the output should have lost or gained so far: the
         * delay over target, as the play-out sees it. */
        const double consumed = (double)played - shift; /* input played so far [samples] */
        const int excessMs = (int)((shift - want * consumed) / 8);
        if (!ckPlayoutOffTarget(excessMs, correcting)) {
            correcting = false;
        } else {
            const bool pause = isPause(kLookahead);
            CkPeriod p = {0, 0};
            if (!pause)
                p = ckFindPeriod(ahead.data(), CK_PITCH_MIN_LAG, CK_PITCH_MAX_LAG, CK_PITCH_WINDOW);
            CkPlayoutView v = {excessMs, true, pause, p.lag, p.corr, (unsigned)budget, correcting};
            CkPlayoutChoice c = ckPlayoutDecide(v);
            const unsigned L = c.samples;
            if (c.op == CK_PLAY_ACCELERATE && 2 * L <= ahead.size()) {
                ckAccelerate(ahead.data(), L, ahead.data() + L);
                ahead.erase(ahead.begin(), ahead.begin() + L);
                shift -= (long)L;
                if (pause)
                    pauseOutSamples += L;
                else
                    periodsOut++;
            } else if (c.op == CK_PLAY_EXPAND && 2 * L <= ahead.size()) {
                int16_t three[3 * CK_PLAY_PAUSE_STEP > 3 * CK_PITCH_MAX_LAG ? 3 * CK_PLAY_PAUSE_STEP
                                                                            : 3 * CK_PITCH_MAX_LAG];
                ckExpand(ahead.data(), L, three);
                ahead.erase(ahead.begin(), ahead.begin() + 2 * L);
                ahead.insert(ahead.begin(), three, three + 3 * L);
                shift += (long)L;
                if (pause)
                    pauseInSamples += L;
                else
                    periodsIn++;
            } else {
                c.op = CK_PLAY_NORMAL;
            }
            if (c.op != CK_PLAY_NORMAL && !pause) budget -= (float)L;
            const int off = excessMs < 0 ? -excessMs : excessMs;
            correcting = c.op != CK_PLAY_NORMAL || (correcting && off > CK_PLAY_STOP_MS);
        }
        /* Play the step. */
        const bool pause = isPause(kStep);
        out.insert(out.end(), ahead.begin(), ahead.begin() + kStep);
        floor.feed(ahead.data(), kStep);
        ahead.erase(ahead.begin(), ahead.begin() + kStep);
        played += kStep;
        if (!pause) {
            budget += kStep * kCkSpeechShare;
            if (budget > kBudgetCap) budget = kBudgetCap;
        }
    }

    const double want; /* output length less 1, per input sample */
    std::vector<int16_t> ahead;
    CkNoiseFloor floor;
    long played = 0; /* output samples played [samples] */
    long shift = 0;  /* output less input so far [samples] */
    float budget = 0;
    bool correcting = false;
};

/* ---- the runs ---- */

struct Setting {
    const char *method;
    const char *setting;
    int kind; /* 0 Callisk, 1 spandsp, 2 SoundTouch default, 3 SoundTouch low latency */
};

const Setting kSettings[] = {
    {"callisk", "one-period", 0},
    {"spandsp", "picola", 1},
    {"soundtouch", "default", 2},
    {"soundtouch", "low-latency", 3},
};
/* SoundTouch's low-latency setting: 20 ms sequences, a 10 ms seek window
 * (a period of most voices), 5 ms overlap. [ms] */
const int kStLowSequenceMs = 20, kStLowSeekMs = 10, kStLowOverlapMs = 5;
/* Output room for one call of time_scale: 10 ms at the rate and its whole
 * buffer (at most 2 * 48000 / 60 samples) twice over. [samples] */
const size_t kSpandspRoom = 2 * kStep + 4 * 1600;

struct Result {
    std::vector<int16_t> out;
    Held held;
    std::string notes;
};

/* One whole run of setting s at output length ratio `ratio`, fed kStep at a time. */
Result runOnce(const Setting &s, double ratio, const std::vector<int16_t> &in) {
    Result r;
    r.out.reserve((size_t)(in.size() * ratio) + 4096);
    const size_t n = in.size() / kStep * kStep;
    /* in - out / ratio for the libraries, once the run's ratio is known. */
    std::vector<long> outAfter;
    outAfter.reserve(n / kStep);
    if (s.kind == 0) {
        CalliskStretch cs(ratio);
        for (size_t i = 0; i < n; i += kStep) {
            cs.put(&in[i], kStep, r.out);
            if (r.held.firstOut < 0 && !r.out.empty()) r.held.firstOut = (long)(i + kStep);
            r.held.note(cs.held());
        }
        cs.finish(r.out);
        char b[160];
        snprintf(b, sizeof b, "periods_out=%u periods_in=%u pause_out_ms=%u pause_in_ms=%u",
                 cs.periodsOut, cs.periodsIn, cs.pauseOutSamples / 8, cs.pauseInSamples / 8);
        r.notes = b;
        return r;
    }
    if (s.kind == 1) {
        time_scale_state_t *ts = time_scale_init(nullptr, kRate, (float)ratio);
        /* time_scale_max_output_len() says less than one call can give (on
         * this speech up to twice as much for 10 ms in): room for more. */
        const int said = time_scale_max_output_len(ts, kStep);
        std::vector<int16_t> buf(kSpandspRoom);
        int16_t block[kStep];
        int most = 0;
        for (size_t i = 0; i < n; i += kStep) {
            memcpy(block, &in[i], sizeof block);
            int got = time_scale(ts, buf.data(), block, kStep);
            if (got > most) most = got;
            r.out.insert(r.out.end(), buf.begin(), buf.begin() + got);
            if (r.held.firstOut < 0 && !r.out.empty()) r.held.firstOut = (long)(i + kStep);
            outAfter.push_back((long)r.out.size());
        }
        time_scale_free(ts);
        char b[120];
        snprintf(b, sizeof b, "spandsp_max_output_len=%d spandsp_largest_output=%d", said, most);
        r.notes = b;
    } else {
        soundtouch::SoundTouch st;
        st.setSampleRate(kRate);
        st.setChannels(1);
        st.setTempo(1.0 / ratio);
        if (s.kind == 3) {
            st.setSetting(SETTING_SEQUENCE_MS, kStLowSequenceMs);
            st.setSetting(SETTING_SEEKWINDOW_MS, kStLowSeekMs);
            st.setSetting(SETTING_OVERLAP_MS, kStLowOverlapMs);
        }
        char b[200];
        snprintf(b, sizeof b,
                 "st_sequence_ms=%d st_seekwindow_ms=%d st_overlap_ms=%d st_input_sequence=%d "
                 "st_initial_latency=%d",
                 st.getSetting(SETTING_SEQUENCE_MS), st.getSetting(SETTING_SEEKWINDOW_MS),
                 st.getSetting(SETTING_OVERLAP_MS), st.getSetting(SETTING_NOMINAL_INPUT_SEQUENCE),
                 st.getSetting(SETTING_INITIAL_LATENCY));
        r.notes = b;
        float f[kStep], o[2048];
        auto take = [&]() {
            unsigned got;
            while ((got = st.receiveSamples(o, 2048)) > 0)
                for (unsigned k = 0; k < got; k++) {
                    float v = o[k] * 32768.f;
                    r.out.push_back(v > 32767.f    ? 32767
                                    : v < -32768.f ? -32768
                                                   : (int16_t)lrintf(v));
                }
        };
        for (size_t i = 0; i < n; i += kStep) {
            for (unsigned k = 0; k < kStep; k++)
                f[k] = in[i + k] / 32768.f;
            st.putSamples(f, kStep);
            take();
            if (r.held.firstOut < 0 && !r.out.empty()) r.held.firstOut = (long)(i + kStep);
            outAfter.push_back((long)r.out.size());
        }
        st.flush();
        take();
    }
    const double got = n ? (double)r.out.size() / n : 1;
    for (size_t j = 0; j < outAfter.size(); j++) {
        long held = (long)((j + 1) * kStep) - (long)(outAfter[j] / got);
        r.held.note(held > 0 ? held : 0);
    }
    return r;
}

/* CPU seconds of GSM-decoding the codes of the input (a fresh decoder, as
 * a call has). */
double gsmDecodeSeconds(const std::vector<gsm_byte> &codes, size_t frames,
                        std::vector<gsm_signal> &pcm) {
    gsm d = gsm_create();
    double t0 = threadCpuSeconds();
    for (size_t i = 0; i < frames; i++)
        gsm_decode(d, const_cast<gsm_byte *>(&codes[i * sizeof(gsm_frame)]), &pcm[i * 160]);
    double t = threadCpuSeconds() - t0;
    gsm_destroy(d);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s IN.raw OUTDIR [PASSES]\n", argv[0]);
        return 2;
    }
    const std::vector<int16_t> in = ckBenchReadRaw(argv[1]);
    const std::string dir = argv[2];
    int passes = argc > 3 ? atoi(argv[3]) : 15;
    if (passes < 1) passes = 1;
    if (in.size() < kRate) {
        fprintf(stderr, "%s: less than a second of input\n", argv[1]);
        return 1;
    }
    const double per100 = (double)(in.size() / kStep * kStep) / kPer100ms;

    /* The reference: the same input GSM-coded, then decoded. */
    const size_t frames = in.size() / 160;
    std::vector<gsm_byte> codes(frames * sizeof(gsm_frame));
    {
        gsm e = gsm_create();
        for (size_t i = 0; i < frames; i++)
            gsm_encode(e, const_cast<gsm_signal *>(&in[i * 160]), &codes[i * sizeof(gsm_frame)]);
        gsm_destroy(e);
    }
    std::vector<gsm_signal> pcm(frames * 160);

    const double ratios[2] = {0.95, 1.05};
    const char *names[2] = {"faster", "slower"};
    const unsigned nSet = sizeof kSettings / sizeof kSettings[0];
    std::vector<double> cpu[nSet][2], gsmCpu;
    Result first[nSet][2];
    long check = 0;
    for (int p = 0; p < passes; p++) {
        gsmCpu.push_back(gsmDecodeSeconds(codes, frames, pcm) * (in.size() / kStep * kStep) /
                         (double)(frames * 160));
        check += pcm[(size_t)p % pcm.size()];
        for (unsigned s = 0; s < nSet; s++)
            for (int d = 0; d < 2; d++) {
                double t0 = threadCpuSeconds();
                Result r = runOnce(kSettings[s], ratios[d], in);
                cpu[s][d].push_back(threadCpuSeconds() - t0);
                check += r.out.empty() ? 0 : r.out[r.out.size() / 2];
                if (p == 0) first[s][d] = std::move(r);
            }
    }

    printf("input samples=%zu seconds=%.2f passes=%d (check %ld)\n", in.size(),
           (double)in.size() / kRate, passes, check);
    printf("reference method=gsm_decode cpu_us_per_100ms=%.2f\n", median(gsmCpu) * 1e6 / per100);
    for (unsigned s = 0; s < nSet; s++)
        for (int d = 0; d < 2; d++) {
            const Result &r = first[s][d];
            std::string path = dir + "/" + kSettings[s].method + "_" + kSettings[s].setting + "_" +
                               names[d] + ".raw";
            if (!ckBenchWriteRaw(path.c_str(), r.out)) {
                perror(path.c_str());
                return 1;
            }
            printf("run method=%s setting=%s dir=%s file=%s in=%zu out=%zu cpu_us_per_100ms=%.2f "
                   "held_max=%ld held_mean=%.0f first_out=%ld %s\n",
                   kSettings[s].method, kSettings[s].setting, names[d], path.c_str(), in.size(),
                   r.out.size(), median(cpu[s][d]) * 1e6 / per100, r.held.max,
                   r.held.count ? r.held.sum / r.held.count : 0.0, r.held.firstOut,
                   r.notes.c_str());
        }
    return 0;
}
