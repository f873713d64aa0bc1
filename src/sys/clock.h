/* clock.h -- the clock every timer of Callisk reads, replaceable by tests so
 * that 30 s, 120 s and 4 s timers can be stepped instead of waited.
 *
 * Timers, expiry and rate limits run on the monotonic clock: setting the
 * date (by hand, or a time service stepping it after a suspend or a bad
 * start) neither stalls nor fires them. The wall clock is read only where a
 * date is wanted. */
#ifndef CALLISK_SYS_CLOCK_H
#define CALLISK_SYS_CLOCK_H

#include <stdint.h>

/* [s] The monotonic clock (CLOCK_MONOTONIC), or the test clock while one is
 * set. Only differences mean anything. Any thread. */
int32_t ckTimeSec(void);
/* [ms] The same clock in milliseconds, low 32 bits: compare by unsigned
 * difference. Any thread. */
uint32_t ckTimeMs(void);
/* [s] Wall-clock seconds (time()), or the test clock's own wall clock. */
int64_t ckWallSec(void);

/* Test clock: from now on ckTimeSec() returns sec (and ckTimeMs() sec *
 * 1000, ckWallSec() sec) until cleared. */
void ckClockSet(int32_t sec);
/* Moves the test clock on (both its monotonic and its wall reading). */
void ckClockAdvance(int32_t sec);
void ckClockAdvanceMs(int32_t ms);
/* Steps only the test clock's wall reading by sec, as setting the date does;
 * the monotonic reading stays where it is. */
void ckClockStepWall(int32_t sec);
void ckClockClear(void);

#endif
