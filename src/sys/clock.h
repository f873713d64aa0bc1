/* clock.h -- the wall-clock seconds every timer of Callisk reads, replaceable
 * by tests so that 30 s, 120 s and 4 s timers can be stepped instead of waited. */
#ifndef CALLISK_SYS_CLOCK_H
#define CALLISK_SYS_CLOCK_H

#include <stdint.h>

/* Current wall-clock seconds (the value of time()), or the test clock's value
 * while one is set. Any thread. */
int32_t ckTimeSec(void);

/* Test clock: from now on ckTimeSec() returns sec until cleared. */
void ckClockSet(int32_t sec);
void ckClockAdvance(int32_t sec);
void ckClockClear(void);

#endif
