/* sched.cpp -- timed callbacks with one-second resolution.
 *
 * Three threads use the table: the receive worker adds, the window's thread
 * adds and removes, the periodic worker fires. One lock guards the slots; it
 * is never held while a callback runs. A slot is brought up to date (count,
 * next firing time, freed) under the lock before its callback is called, so
 * a removal or an add that runs during the callback sees the table as it is
 * after the firing. */
#include "sys/sched.h"

#include <mutex>
#include <string.h>

#include "sys/clock.h"

CkSchedSlot_s gSchedCb[CK_SCHED_SLOTS];

static std::mutex gSchedLock; /* guards gSchedCb */

void initScheduledCallbacks(void) {
    std::lock_guard<std::mutex> hold(gSchedLock);
    memset(gSchedCb, 0, sizeof gSchedCb);
}

/* Takes the free slot with the lowest index. A request that finds the table
 * full, or whose count (cut to 16 bits) is 0, registers nothing. */
void addScheduledCallback(CkSchedFn fn, void *data, int32_t delay, int32_t count) {
    if (!fn || (uint16_t)count == 0) return;
    int32_t now = ckTimeSec();
    std::lock_guard<std::mutex> hold(gSchedLock);
    for (CkSchedSlot_s &s : gSchedCb) {
        if (s.fn) continue;
        s.fn = fn;
        s.data = data;
        s.interval = delay;
        s.when = (int32_t)((uint32_t)now + (uint32_t)delay);
        s.count = (uint16_t)count;
        return;
    }
}

/* Frees every slot of fn; with runNow, calls fn once per freed slot with that
 * slot's data, on the caller's thread, in slot order. */
void removeScheduledCallback(CkSchedFn fn, bool runNow) {
    if (!fn) return;
    for (int i = 0; i < CK_SCHED_SLOTS; i++) {
        void *data;
        {
            std::lock_guard<std::mutex> hold(gSchedLock);
            if (gSchedCb[i].fn != fn) continue;
            data = gSchedCb[i].data;
            gSchedCb[i].fn = nullptr;
        }
        if (runNow) fn(data);
    }
}

/* One pass of the periodic worker: every due slot fires once, in slot order;
 * the next due time is the previous one plus the interval, so a slot that
 * fell behind fires on each following pass until it has caught up. */
void handleScheduledCallbacks(void) {
    int32_t now = ckTimeSec();
    for (int i = 0; i < CK_SCHED_SLOTS; i++) {
        CkSchedFn fn;
        void *data;
        {
            std::lock_guard<std::mutex> hold(gSchedLock);
            CkSchedSlot_s &s = gSchedCb[i];
            if (!s.fn || s.when > now) continue;
            fn = s.fn;
            data = s.data;
            s.count = (uint16_t)(s.count - 1);
            if (s.count == 0) s.fn = nullptr;
            s.when = (int32_t)((uint32_t)s.when + (uint32_t)s.interval);
        }
        fn(data);
    }
}
