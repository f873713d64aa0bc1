/* logstream.h -- the event log as a stream: without a window (a locator on a
 * server), every accepted log line also goes to stderr with a time stamp,
 * where the service manager's journal keeps all of them, whereas the window
 * shows only the last five. */
#ifndef CALLISK_SYS_LOGSTREAM_H
#define CALLISK_SYS_LOGSTREAM_H

#include <stddef.h>
#include <time.h>

/* 1 when the environment asks SDL for a video driver without a screen
 * (SDL_VIDEODRIVER "dummy" or "offscreen", as --headless sets it). */
int CKHeadlessVideo(void);

/* From now on every accepted log line is also written to fd, one write per
 * line; the observer already set on the log keeps being called after it.
 * Before the workers start (the first time, it takes the observer's place). */
void CKLogStreamStart(int fd);
/* Lines no longer go to the descriptor; the observer before keeps getting
 * them. Any thread. */
void CKLogStreamStop(void);

/* "2026-12-16T17:05:03.123Z <line>\n" (UTC) into out, cut to size; the
 * length written. */
size_t CKLogStreamFormat(char *out, size_t size, const struct timespec *when, const char *line);

#endif
