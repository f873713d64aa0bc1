/* xwatch.h -- notices when a connection to the X server breaks. Xlib's own
 * answer is to end the process from whichever thread noticed, which runs the
 * static destructors under the feet of the other threads and tears the
 * window down against a server that no longer answers. Instead the loss is
 * recorded (CkDrawDisplayLost in draw.h) and the event loop asks to quit, so
 * that shut-down runs as usual. Platform layer of ui/ only. */
#ifndef CALLISK_UI_XWATCH_H
#define CALLISK_UI_XWATCH_H

struct _XDisplay;

/* Watches the connection d: once it breaks, Xlib calls on it return at once
 * and the loss is recorded. Any thread, once per connection. */
void CkXWatch(struct _XDisplay *d);

#endif
