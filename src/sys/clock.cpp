/* clock.cpp -- the monotonic clock for every timer and the wall clock for
 * dates, with a test clock that a test can set and step from any thread. */
#include "sys/clock.h"

#include <atomic>
#include <time.h>

static std::atomic<bool> gClockFixed{false};
static std::atomic<int64_t> gClockMs{0};  /* [ms] the test clock, while gClockFixed */
static std::atomic<int64_t> gWallStep{0}; /* [s] the test clock's wall reading minus its own */

static int64_t monotonicMs(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int32_t ckTimeSec(void) {
    if (gClockFixed.load(std::memory_order_acquire))
        return (int32_t)(gClockMs.load(std::memory_order_relaxed) / 1000);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int32_t)ts.tv_sec;
}

uint32_t ckTimeMs(void) {
    if (gClockFixed.load(std::memory_order_acquire))
        return (uint32_t)gClockMs.load(std::memory_order_relaxed);
    return (uint32_t)monotonicMs();
}

int64_t ckWallSec(void) {
    if (gClockFixed.load(std::memory_order_acquire))
        return gClockMs.load(std::memory_order_relaxed) / 1000 +
               gWallStep.load(std::memory_order_relaxed);
    return (int64_t)time(nullptr);
}

void ckClockSet(int32_t sec) {
    gClockMs.store((int64_t)sec * 1000, std::memory_order_relaxed);
    gWallStep.store(0, std::memory_order_relaxed);
    gClockFixed.store(true, std::memory_order_release);
}

/* Steps the test clock; with no test clock set it starts from the real
 * monotonic reading. */
void ckClockAdvanceMs(int32_t ms) {
    if (!gClockFixed.load(std::memory_order_acquire)) ckClockSet(ckTimeSec());
    gClockMs.fetch_add(ms, std::memory_order_relaxed);
}

void ckClockAdvance(int32_t sec) {
    if (!gClockFixed.load(std::memory_order_acquire)) ckClockSet(ckTimeSec());
    gClockMs.fetch_add((int64_t)sec * 1000, std::memory_order_relaxed);
}

void ckClockStepWall(int32_t sec) {
    if (!gClockFixed.load(std::memory_order_acquire)) ckClockSet(ckTimeSec());
    gWallStep.fetch_add(sec, std::memory_order_relaxed);
}

void ckClockClear(void) {
    gClockFixed.store(false, std::memory_order_release);
}
