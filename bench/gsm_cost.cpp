/* gsm_cost.cpp -- the reference for the call benchmark: bare libgsm encoding
 * and decoding of a file of 8 kHz audio, nothing else (no conversion, no
 * sockets, no threads). Prints the CPU time one pass over the file takes.
 *
 *   build/gsm_cost FILE.raw [PASSES]
 *     FILE.raw  headerless signed 16-bit host-order mono samples at 8 kHz
 *     PASSES    how often to run over the whole file (default 10); the
 *               figure is the mean
 *
 * Output, one line:
 *   gsm_cost audio_s=<seconds of audio> encode_cpu_s=<s> decode_cpu_s=<s> passes=<n>
 */
#include <gsm.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

namespace {

const int kFrameSamples = 160;
const int kRate = 8000;

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE.raw [PASSES]\n", argv[0]);
        return 2;
    }
    int passes = argc > 2 ? atoi(argv[2]) : 10;
    if (passes < 1) passes = 1;
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<int16_t> pcm;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof buf[0], 4096, f)) > 0)
        pcm.insert(pcm.end(), buf, buf + n);
    fclose(f);
    const size_t frames = pcm.size() / kFrameSamples;
    if (frames == 0) {
        fprintf(stderr, "%s: less than one frame\n", argv[1]);
        return 1;
    }

    std::vector<gsm_byte> codes(frames * sizeof(gsm_frame));
    std::vector<gsm_signal> out(frames * kFrameSamples);
    double enc = 0, dec = 0;
    long checksum = 0;
    for (int p = 0; p < passes; p++) {
        /* A fresh state per pass, as a new call would have. */
        gsm e = gsm_create(), d = gsm_create();
        double t0 = threadCpuSeconds();
        for (size_t i = 0; i < frames; i++)
            gsm_encode(e, &pcm[i * kFrameSamples], &codes[i * sizeof(gsm_frame)]);
        double t1 = threadCpuSeconds();
        for (size_t i = 0; i < frames; i++)
            gsm_decode(d, &codes[i * sizeof(gsm_frame)], &out[i * kFrameSamples]);
        double t2 = threadCpuSeconds();
        enc += t1 - t0;
        dec += t2 - t1;
        checksum += out[(size_t)p % out.size()];
        gsm_destroy(e);
        gsm_destroy(d);
    }
    printf("gsm_cost audio_s=%.3f encode_cpu_s=%.6f decode_cpu_s=%.6f passes=%d (check %ld)\n",
           (double)(frames * kFrameSamples) / kRate, enc / passes, dec / passes, passes, checksum);
    return 0;
}
