/* echo_room.h -- a loudspeaker and a microphone in a simulated room, for the
 * echo canceller's tests and benchmark: far speech goes to the canceller's
 * reference as the device would play it and, through the room (a bulk delay,
 * a decaying reverberant tail, -6 dB) with noise and an optional near voice,
 * into the microphone, whose clock may run off by some ppm.
 *
 *   far speech -> played() ................................ reference ring
 *        \-> room (delay, tail, -6 dB) + noise + near voice -> mic clock
 *            -> process() in 800-sample blocks -> what would be sent */
#ifndef CALLISK_TESTS_ECHO_ROOM_H
#define CALLISK_TESTS_ECHO_ROOM_H

#include <math.h>
#include <speex/speex_resampler.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"

/* espeak-ng speech at 8 kHz, made once into dir; empty when the tools are
 * missing. */
inline std::vector<int16_t> ckRoomSpeech(const std::string &dir, const std::string &name,
                                         const std::string &voice, const std::string &text) {
    std::string wav = dir + "/" + name + ".wav", raw = dir + "/" + name + ".raw";
    std::string cmd = "test -s " + raw + " || (espeak-ng -v " + voice + " -w " + wav + " '" + text +
                      "' && sox " + wav + " -r 8000 -c 1 -b 16 -e signed -t raw " + raw + ")";
    if (system(cmd.c_str()) != 0) return {};
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)((uint8_t)b[2 * i] | (uint8_t)b[2 * i + 1] << 8);
    return s;
}

struct CkRoomConfig {
    double delayMs = 120;   /* bulk delay of the echo path [ms] */
    double rt60 = 0.3;      /* reverberant tail: -60 dB after this [s] */
    double gainDb = -6;     /* echo against the far speech [dB] */
    double noiseDbfs = -50; /* microphone noise [dBFS] */
    double micPpm = 0;      /* microphone clock against the loudspeaker's */
    double nearFrom = -1;   /* near voice from [s] (at the echo's level) ... */
    double nearTo = -1;     /* ... to [s] */
};

struct CkRoomRun {
    std::vector<int16_t> echo; /* echo alone as the microphone hears it */
    std::vector<int16_t> near; /* near voice alone, as heard */
    std::vector<int16_t> mic;  /* everything the microphone hears */
    std::vector<int16_t> sent; /* mic after the canceller */
};

/* The room's impulse response at 8 kHz. */
inline std::vector<float> ckRoomResponse(const CkRoomConfig &c, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 1);
    size_t d = (size_t)(c.delayMs * 8), tail = (size_t)(c.rt60 * 8000);
    std::vector<float> h(d + tail, 0.0f);
    double energy = 0;
    h[d] = 1.0f; /* the direct sound */
    for (size_t i = 1; i < tail; i++)
        h[d + i] = 0.5f * g(rng) * (float)pow(10.0, -3.0 * i / tail); /* -60 dB at rt60 */
    for (float v : h)
        energy += (double)v * v;
    float scale = (float)(pow(10.0, c.gainDb / 20) / sqrt(energy));
    for (float &v : h)
        v *= scale;
    return h;
}

inline std::vector<int16_t> ckRoomConvolve(const std::vector<int16_t> &x,
                                           const std::vector<float> &h) {
    std::vector<int16_t> y(x.size());
    size_t first = 0;
    while (first < h.size() && h[first] == 0)
        first++;
    for (size_t n = 0; n < x.size(); n++) {
        double acc = 0;
        size_t kMax = std::min(h.size(), n + 1);
        for (size_t k = first; k < kMax; k++)
            acc += h[k] * x[n - k];
        y[n] = (int16_t)std::max(-32768.0, std::min(32767.0, acc));
    }
    return y;
}

/* Resamples x as a microphone whose clock runs ppm fast would take it. */
inline std::vector<int16_t> ckRoomMicClock(const std::vector<int16_t> &x, double ppm) {
    if (ppm == 0) return x;
    int err = 0;
    SpeexResamplerState *st = speex_resampler_init_frac(
        1, 1000000, (spx_uint32_t)lround(1000000 + ppm), 8000, 8000, 10, &err);
    speex_resampler_skip_zeros(st);
    std::vector<int16_t> y(x.size() + x.size() / 1000 + 100);
    spx_uint32_t inLen = (spx_uint32_t)x.size(), outLen = (spx_uint32_t)y.size();
    speex_resampler_process_int(st, 0, x.data(), &inLen, y.data(), &outLen);
    speex_resampler_destroy(st);
    y.resize(std::min((size_t)outLen, x.size()));
    return y;
}

/* Plays far through the room into the canceller, 100 ms at a time. */
inline CkRoomRun ckRoomRun(CkEchoCanceller &ec, const std::vector<int16_t> &far,
                           const std::vector<int16_t> &nearVoice, const CkRoomConfig &c) {
    CkRoomRun r;
    std::vector<float> h = ckRoomResponse(c, 7);
    r.echo = ckRoomConvolve(far, h);
    r.near.assign(far.size(), 0);
    if (c.nearFrom >= 0) {
        /* the near voice at the echo's level over its stretch */
        size_t a = (size_t)(c.nearFrom * 8000), b = std::min(far.size(), (size_t)(c.nearTo * 8000));
        double pe = 0, pn = 0;
        for (size_t i = a; i < b; i++) {
            pe += (double)r.echo[i] * r.echo[i];
            size_t k = (i - a) % nearVoice.size();
            pn += (double)nearVoice[k] * nearVoice[k];
        }
        double g = pn > 0 ? sqrt(pe / pn) : 0;
        for (size_t i = a; i < b; i++)
            r.near[i] = (int16_t)lrint(g * nearVoice[(i - a) % nearVoice.size()]);
    }
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0, 32768 * pow(10.0, c.noiseDbfs / 20));
    std::vector<int16_t> heard(far.size());
    for (size_t i = 0; i < far.size(); i++)
        heard[i] = (int16_t)std::max(-32768.0, std::min(32767.0, r.echo[i] + r.near[i] + g(rng)));
    r.mic = ckRoomMicClock(heard, c.micPpm);
    if (c.micPpm != 0) {
        r.echo = ckRoomMicClock(r.echo, c.micPpm);
        r.near = ckRoomMicClock(r.near, c.micPpm);
    }
    size_t n = std::min(r.mic.size(), far.size()) / 800 * 800;
    r.sent.assign(r.mic.begin(), r.mic.begin() + n);
    for (size_t at = 0; at < n; at += 800) {
        ec.played(&far[at], 800);
        ec.process(&r.sent[at], 800);
    }
    return r;
}

/* Echo return loss enhancement [dB] over [fromSec, toSec): microphone power
 * against sent power, over the 20 ms frames where the echo is loud (the
 * far speech's pauses left out). */
inline double ckRoomErle(const CkRoomRun &r, double fromSec, double toSec) {
    double pm = 0, ps = 0;
    size_t a = (size_t)(fromSec * 8000), b = std::min(r.sent.size(), (size_t)(toSec * 8000));
    for (size_t f = a; f + 160 <= b; f += 160) {
        double pe = 0, fm = 0, fs = 0;
        for (size_t i = f; i < f + 160; i++) {
            pe += (double)r.echo[i] * r.echo[i];
            fm += (double)r.mic[i] * r.mic[i];
            fs += (double)r.sent[i] * r.sent[i];
        }
        if (pe / 160 < 300.0 * 300.0) continue; /* below -40 dBFS: a pause */
        pm += fm;
        ps += fs;
    }
    return pm > 0 ? 10 * log10(pm / std::max(ps, 1.0)) : 0;
}

/* Best correlation of x with the near voice over [fromSec, toSec), x late
 * by up to 30 ms (both cancellers' noise suppression delays by a frame). */
inline double ckRoomNearCorrelation(const CkRoomRun &r, const std::vector<int16_t> &x,
                                    double fromSec, double toSec) {
    size_t a = (size_t)(fromSec * 8000), b = std::min(x.size(), (size_t)(toSec * 8000));
    double best = -1;
    for (int lag = 0; lag <= 240; lag++) {
        double sxy = 0, sxx = 0, syy = 0;
        for (size_t i = a; i + 240 < b; i++) {
            double u = x[i + lag], v = r.near[i];
            sxy += u * v;
            sxx += u * u;
            syy += v * v;
        }
        if (sxx > 0 && syy > 0) best = std::max(best, sxy / sqrt(sxx * syy));
    }
    return best;
}

#endif
