/* fuzz_playout.cpp -- the play-out under any arrival pattern a peer can
 * make: blocks with any sequence numbers, any lengths and any samples, at
 * any times, between pulls of any size. What must hold whatever comes:
 * every pull writes all its samples (or none when it says so), the
 * play-out stays within its bounds, a pull's work is bounded, and once
 * nothing comes it comes to rest.
 *
 * Input: a series of 6-byte commands.
 *   byte 0  bit 0: a block (else a pull); bits 1-7: time step [ms] before it
 *   block:  bytes 1-2 sequence number, byte 3 length in 10 ms (0-255 * 80
 *           samples, cut to the largest block), byte 4 the samples' level,
 *           byte 5 their kind (bit 0 noise, else a tone of that period)
 *   pull:   bytes 1-2 samples (0-4095), bytes 3-5 unused */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "audio/playout.h"

namespace {

CkPlayout gPlayout;
int16_t gBlock[CkPlayout::kMaxBlock + 400];
int16_t gOut[4096 + 16];

void makeBlock(unsigned n, int level, uint8_t kind) {
    uint32_t x = 0x12345u + kind;
    for (unsigned i = 0; i < n; i++) {
        int v;
        if (kind & 1) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            v = (int)(x % 65536) - 32768;
        } else {
            unsigned period = kind / 2 + 2;
            v = (int)(i % period) * 65535 / (int)period - 32768;
        }
        gBlock[i] = (int16_t)(v * level / 255);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gPlayout.reset();
    uint32_t now = 100000;
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const uint8_t *c = data + at;
        now += c[0] >> 1;
        if (c[0] & 1) {
            unsigned n = c[3] * 80u;
            if (n > sizeof gBlock / sizeof gBlock[0]) n = sizeof gBlock / sizeof gBlock[0];
            makeBlock(n, c[4], c[5]);
            gPlayout.insert((uint16_t)(c[1] << 8 | c[2]), gBlock, n, now);
        } else {
            unsigned n = (unsigned)(c[1] << 8 | c[2]) & 4095;
            for (unsigned i = 0; i < n + 16; i++)
                gOut[i] = 0x5A5A;
            bool got = gPlayout.pull(gOut, n, now);
            for (unsigned i = n; i < n + 16; i++)
                if (gOut[i] != 0x5A5A) __builtin_trap(); /* wrote past the samples asked for */
            if (!got)
                for (unsigned i = 0; i < n; i++)
                    if (gOut[i] != 0x5A5A) __builtin_trap(); /* said nothing, wrote */
        }
        if (gPlayout.aheadSamples() > CkPlayout::kAheadCap) __builtin_trap();
        const CkPlayoutStats &st = gPlayout.stats();
        if (st.blocksPlayed > st.blocksIn) __builtin_trap();
    }
    /* Nothing more comes: once what is held has played (32 blocks of 256 ms
     * at most) and a second of concealment has passed, it is at rest. */
    for (unsigned k = 0; k < 1500 && gPlayout.active(); k++) {
        now += 10;
        gPlayout.pull(gOut, 80, now);
    }
    if (gPlayout.active()) __builtin_trap();
    return 0;
}
