/* cklog.h -- the event log: the last six messages in a ring, five shown in
 * the window, newest on top; a message equal to the previous one is dropped.
 * The window paints the ring (ui/cklog_draw.cpp); nothing here draws. */
#ifndef CALLISK_SYS_CKLOG_H
#define CALLISK_SYS_CKLOG_H

#include <stdint.h>

class CkLog {
  public:
    enum { kLines = 6, kLineLen = 255 };
    CkLog();
    void log(const char *text);
    /* Copy of line i of the ring (for tests and the window). */
    void line(int i, char *out) const;
    /* Consistent copy of the whole ring and of next, taken under the log's
     * lock: the oldest line is out[*nextOut], the newest out[(*nextOut + 5) % 6].
     * Any thread (the window paints from it while workers log). */
    void copyRing(char out[kLines][kLineLen], int16_t *nextOut) const;

    char lines[kLines][kLineLen];
    int16_t next; /* line the next message overwrites */
};

extern CkLog cklog;
extern char gLastLogMessage[1024];

/* printf-style; 1 added, 0 dropped as a repeat. Any thread. */
int LogMessage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Asks the window for a full repaint after each accepted message; set by the
 * window when it opens, null before. Any thread. */
extern void (*gLogRepaint)(void);

/* Extra observer of accepted messages (the test launcher echoes them); null
 * in the program. Runs on the logging thread, outside the log's lock. */
extern void (*gLogListener)(const char *line);

#endif
