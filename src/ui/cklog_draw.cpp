/* cklog_draw.cpp -- painting the event log into the window: the five most
 * recent of the ring's six lines, newest on top, 14 pixels apart. */
#include "sys/cklog.h"
#include "ui/draw.h"

/* From the second-oldest line (at y + 60) up to the newest (at y + 4); the
 * oldest line of the ring is not shown. Drawing thread. */
void CkLogDraw(const CkLog &log, WinPrivsStruct *privs, int x, int y) {
    char ring[CkLog::kLines][CkLog::kLineLen];
    int16_t oldest;
    log.copyRing(ring, &oldest);
    for (int i = 0; i < CkLog::kLines - 1; i++)
        PaintText(privs, x + 5, y + 60 - 14 * i, ring[(oldest + 1 + i) % CkLog::kLines], 0);
}
