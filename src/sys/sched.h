/* sched.h -- a small table of timed callbacks with one-second resolution,
 * fired by the periodic worker on each of its 100 ms passes. */
#ifndef CALLISK_SYS_SCHED_H
#define CALLISK_SYS_SCHED_H

#include <stdint.h>

typedef void (*CkSchedFn)(void *data);

struct CkSchedSlot_s {
    int32_t when;     /* next firing [s, ckTimeSec: the monotonic clock] */
    uint16_t count;   /* firings still to come */
    int32_t interval; /* [s] between firings */
    CkSchedFn fn;     /* null: slot free */
    void *data;       /* owned by whoever registered */
};

enum { CK_SCHED_SLOTS = 64 };
extern CkSchedSlot_s gSchedCb[CK_SCHED_SLOTS];

/* All three may be called from any thread; no lock is held while a callback
 * runs. An add into a full table is dropped. */
void initScheduledCallbacks(void);
void addScheduledCallback(CkSchedFn fn, void *data, int32_t delay, int32_t count);
void removeScheduledCallback(CkSchedFn fn, bool runNow);
void handleScheduledCallbacks(void);

#endif
