/* legacy_playout_sim.h -- the earlier play-out (legacy_playout.h) on the same
 * arrivals as the simulator of the adaptive one (tests/support/playout_sim.h):
 * a 100 ms tick, blocks of 800 samples to a device with three slots that
 * plays each block after the one before, 13 ms after it is written at the
 * earliest; a sound effect takes a slot and plays in line, as it did. The played signal starts at
 * the call's time 0 as the adaptive simulator's does, with silence wherever the device had nothing.
 */
#ifndef CALLISK_BENCH_LEGACY_PLAYOUT_SIM_H
#define CALLISK_BENCH_LEGACY_PLAYOUT_SIM_H

#include <deque>
#include <vector>

#include "legacy_playout.h"
#include "support/playout_sim.h"

struct CkLegacySimResult {
    CkLegacyPlayoutStats stats;
    std::vector<int16_t> played;
};

inline CkLegacySimResult ckLegacySimRun(const CkSimTrace &tr, const std::vector<int16_t> &speech) {
    CkLegacySimResult res;
    unsigned sent = 0;
    std::vector<CkSimDatagram> net = ckSimSend(tr, speech.size(), &sent);
    static CkLegacyPlayout playout; /* large: not on the stack */
    playout.reset();
    const size_t total = (size_t)(tr.seconds * 8000);
    res.played.assign(total, 0);
    struct Device {
        std::deque<double> ends; /* when each block not yet reported ends [s] */
        double lastEnd = 0, now = 0;
        std::vector<int16_t> *played;
    } dev;
    dev.played = &res.played;
    auto write = [](void *ctx, const void *samples, unsigned len) -> int {
        Device *d = static_cast<Device *>(ctx);
        if (d->ends.size() >= 3) return 1;
        double start = std::max(d->now + 0.013, d->lastEnd);
        d->lastEnd = start + len / 2 / 8000.0;
        d->ends.push_back(d->lastEnd);
        const int16_t *s = static_cast<const int16_t *>(samples);
        size_t at = (size_t)llround(start * 8000);
        for (unsigned i = 0; i < len / 2 && at + i < d->played->size(); i++)
            (*d->played)[at + i] = s[i];
        return 0;
    };
    const uint32_t t0 = 1000000;
    size_t next = 0;
    uint32_t deadlineMs = 100;
    while (deadlineMs / 1000.0 <= tr.seconds) {
        double tick = deadlineMs / 1000.0;
        while (next < net.size() && net[next].at <= tick) {
            playout.push(&speech[net[next].first], 800, t0 + (uint32_t)lrint(net[next].at * 1000));
            next++;
        }
        dev.now = tick;
        while (!dev.ends.empty() && dev.ends.front() <= tick)
            dev.ends.pop_front();
        if (tr.effectAt >= 0 && tick >= tr.effectAt && tick < tr.effectAt + 0.1) {
            /* The sound took a slot of its own and played in line. */
            std::vector<int16_t> fx((size_t)(tr.effectSeconds * 8000));
            for (size_t i = 0; i < fx.size(); i++)
                fx[i] = ckSimEffectSample(i);
            write(&dev, fx.data(), (unsigned)fx.size() * 2);
        }
        playout.step((unsigned)dev.ends.size(), write, &dev, t0 + deadlineMs);
        deadlineMs = ckPlayoutNextTick(deadlineMs, deadlineMs);
    }
    res.stats = playout.stats();
    return res;
}

#endif
