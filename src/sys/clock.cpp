/* clock.cpp -- wall-clock seconds for every timer, with a test clock that a
 * test can set and step from any thread. */
#include "sys/clock.h"

#include <atomic>
#include <time.h>

static std::atomic<bool> gClockFixed{false};
static std::atomic<int32_t> gClockValue{0}; /* [s] the test clock, while gClockFixed */

int32_t ckTimeSec(void) {
    if (gClockFixed.load(std::memory_order_acquire))
        return gClockValue.load(std::memory_order_relaxed);
    return (int32_t)time(nullptr);
}

void ckClockSet(int32_t sec) {
    gClockValue.store(sec, std::memory_order_relaxed);
    gClockFixed.store(true, std::memory_order_release);
}

/* Steps the test clock; with no test clock set it starts from the real time. */
void ckClockAdvance(int32_t sec) {
    if (!gClockFixed.load(std::memory_order_acquire)) ckClockSet((int32_t)time(nullptr));
    gClockValue.fetch_add(sec, std::memory_order_relaxed);
}

void ckClockClear(void) {
    gClockFixed.store(false, std::memory_order_release);
}
