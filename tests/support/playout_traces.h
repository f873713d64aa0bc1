/* playout_traces.h -- the named arrival traces the play-out is tried on, in
 * its tests and its benchmarks: what real networks and real capture
 * devices do to a stream of 100 ms voice blocks. */
#ifndef CALLISK_TESTS_PLAYOUT_TRACES_H
#define CALLISK_TESTS_PLAYOUT_TRACES_H

#include <string.h>

#include "support/playout_sim.h"

struct CkSimNamedTrace {
    const char *name;
    const char *what;
    CkSimTrace trace;
};

/* The traces, each 20 s unless said; seeds fixed. */
inline const CkSimNamedTrace *ckSimTraces(unsigned *count) {
    static CkSimNamedTrace t[] = {
        {"clean", "quiet LAN: 2-4 ms", {}},
        {"capture-pairs", "the sender's capture delivers two blocks together every 2.5 s", {}},
        {"jitter-40", "uniform jitter 0-40 ms", {}},
        {"heavy-tail", "2-4 ms, and 5 % of blocks later by a mean 60 ms", {}},
        {"loss-5", "5 % random loss", {}},
        {"wifi", "5 % loss and 0-40 ms jitter", {}},
        {"loss-bursts", "10 % loss in bursts (half of the losses followed by another)", {}},
        {"loss-20", "20 % random loss", {}},
        {"outage-2s", "2 s outage, its blocks then arrive together", {}},
        {"effect", "a 0.7 s sound effect in the middle", {}},
        {"skew+0.5", "the sender's clock 0.5 % fast, 10 min", {}},
        {"skew-0.5", "the sender's clock 0.5 % slow, 10 min", {}},
        {"continuous", "3 min of speech without a pause", {}},
    };
    static bool made = false;
    if (!made) {
        made = true;
        t[1].trace.captureBurstEvery = 2.5;
        t[2].trace.jitterMs = 40;
        t[3].trace.tailShare = 0.05, t[3].trace.tailMs = 60;
        t[4].trace.loss = 0.05;
        t[5].trace.loss = 0.05, t[5].trace.jitterMs = 40;
        t[6].trace.loss = 0.10, t[6].trace.burstLoss = 0.5;
        t[7].trace.loss = 0.20;
        t[8].trace.outageAt = 8, t[8].trace.outageSeconds = 2;
        t[9].trace.effectAt = 9.95, t[9].trace.effectSeconds = 0.7;
        t[10].trace.seconds = 600, t[10].trace.senderSkew = 0.005;
        t[11].trace.seconds = 600, t[11].trace.senderSkew = -0.005;
        t[12].trace.seconds = 180, t[12].trace.pauses = false;
    }
    *count = sizeof t / sizeof t[0];
    return t;
}

/* The trace called name, or null. */
inline const CkSimNamedTrace *ckSimTrace(const char *name) {
    unsigned n;
    const CkSimNamedTrace *t = ckSimTraces(&n);
    for (unsigned i = 0; i < n; i++)
        if (strcmp(t[i].name, name) == 0) return &t[i];
    return nullptr;
}

#endif
