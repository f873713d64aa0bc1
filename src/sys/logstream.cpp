/* logstream.cpp -- log lines to a file descriptor with a time stamp.
 *
 * A line is written whole, or the writing thread waits until it can be:
 * nothing is dropped, even when the reader (journald, a pipe) is slow. The
 * log already drops a message equal to the one just before it, so a
 * condition reported on every datagram still gives one line. */
#include "sys/logstream.h"

#include <errno.h>
#include <mutex>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "sys/cklog.h"

namespace {

int sFd = -1;
void (*sNext)(const char *line) = nullptr;
std::mutex sWriteLock; /* one line at a time on the descriptor */

void writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else {
            return; /* closed or broken: nowhere left to write */
        }
    }
}

void streamLine(const char *line) {
    {
        std::lock_guard<std::mutex> hold(sWriteLock);
        if (sFd >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            char text[64 + CkLog::kLineLen];
            size_t len = CKLogStreamFormat(text, sizeof text, &now, line);
            writeAll(sFd, text, len);
        }
    }
    if (sNext) sNext(line);
}

bool isScreenless(const char *driver) {
    return driver && (strcasecmp(driver, "dummy") == 0 || strcasecmp(driver, "offscreen") == 0);
}

} // namespace

int CKHeadlessVideo(void) {
    return isScreenless(getenv("SDL_VIDEODRIVER")) ? 1 : 0;
}

size_t CKLogStreamFormat(char *out, size_t size, const struct timespec *when, const char *line) {
    if (size == 0) return 0;
    struct tm tm;
    time_t sec = when->tv_sec;
    gmtime_r(&sec, &tm);
    int n = snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (int)(when->tv_nsec / 1000000), line ? line : "");
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    size_t len = (size_t)n;
    if (len >= size) {
        /* Cut, but still one whole line. */
        out[size - 2] = '\n';
        out[size - 1] = 0;
        len = size - 1;
    }
    /* A message may carry a name a stranger chose: its control characters
     * (a newline above all) could start a record of their own. */
    for (size_t i = 0; i + 1 < len; i++)
        if ((unsigned char)out[i] < 0x20 || out[i] == 0x7F) out[i] = '?';
    return len;
}

/* The observer is put in place once and stays: stopping only closes the
 * stream, so no thread that may still log (a launcher's, a test's) ever
 * sees the observer change under it. */
void CKLogStreamStart(int fd) {
    {
        std::lock_guard<std::mutex> hold(sWriteLock);
        sFd = fd;
    }
    if (gLogListener == streamLine) return;
    sNext = gLogListener;
    gLogListener = streamLine;
}

void CKLogStreamStop(void) {
    std::lock_guard<std::mutex> hold(sWriteLock);
    sFd = -1;
}
