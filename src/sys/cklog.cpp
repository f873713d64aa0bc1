/* cklog.cpp -- the event log: a ring of the last six messages, with a
 * message equal to the previous one dropped. Painting the ring belongs to the
 * window's drawing code (CkLogDraw in ui/cklog_draw.cpp). */
#include "sys/cklog.h"

#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

CkLog cklog;
char gLastLogMessage[1024];
void (*gLogRepaint)(void) = nullptr;
void (*gLogListener)(const char *line) = nullptr;

/* Guards cklog and gLastLogMessage: the compare with the last message, the
 * ring update and the copy are one step for every logging thread. */
static std::mutex gLogLock;

CkLog::CkLog() : lines(), next(0) {}

/* Caller holds gLogLock (LogMessage) or is alone with the ring (tests). */
void CkLog::log(const char *text) {
    if (!text) return;
    snprintf(lines[next], kLineLen, "%s", text);
    next = (int16_t)((next + 1) % kLines);
}

void CkLog::line(int i, char *out) const {
    std::lock_guard<std::mutex> hold(gLogLock);
    if (i < 0 || i >= kLines) {
        out[0] = 0;
        return;
    }
    memcpy(out, lines[i], kLineLen);
}

void CkLog::copyRing(char out[kLines][kLineLen], int16_t *nextOut) const {
    std::lock_guard<std::mutex> hold(gLogLock);
    memcpy(out, lines, sizeof lines);
    *nextOut = next;
}

/* Any thread. The message is cut to 254 characters before it is compared, so
 * a long message repeated is still recognised as a repeat. */
int LogMessage(const char *fmt, ...) {
    char msg[CkLog::kLineLen];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    {
        std::lock_guard<std::mutex> hold(gLogLock);
        if (strcmp(msg, gLastLogMessage) == 0) return 0;
        cklog.log(msg);
        memcpy(gLastLogMessage, msg, sizeof msg);
    }
    /* Outside the lock: the window's repaint request and the test launcher's
     * echo may take their own locks. */
    if (void (*repaint)(void) = gLogRepaint) repaint();
    if (void (*listener)(const char *) = gLogListener) listener(msg);
    return 1;
}
