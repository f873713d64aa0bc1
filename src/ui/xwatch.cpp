/* xwatch.cpp -- records a broken X connection instead of letting Xlib end
 * the process (see xwatch.h). */
#include "ui/xwatch.h"

#include <X11/Xlib.h>
#include <atomic>
#include <mutex>

#include "ui/draw.h"

namespace {

std::atomic<int> sLost{0};
std::once_flag sHandlerSet;

/* Xlib calls this first, on the thread that found the connection broken. */
int ckIoError(Display *) {
    sLost = 1;
    return 0;
}

/* ... and this next: returning, instead of exiting, leaves the connection
 * marked dead, and every later call on it returns without waiting. */
void ckIoExit(Display *, void *) {
    sLost = 1;
}

} // namespace

void CkXWatch(struct _XDisplay *d) {
    if (!d) return;
    std::call_once(sHandlerSet, [] { XSetIOErrorHandler(ckIoError); });
    XSetIOErrorExitHandler(d, ckIoExit, nullptr);
}

int CkDrawDisplayLost(void) {
    return sLost.load();
}

void CkDrawSetDisplayLost(int lost) {
    sLost = lost ? 1 : 0;
}
