/* desktop_bus.h -- Callisk's own connection to the desktop's session bus and
 * the thread that serves it, "ck-desktop": a GLib main loop on a context of
 * its own. The talk key's portal session (talk_portal.h) and the tray icon
 * (tray.h) live there; every D-Bus reply and signal they wait for arrives on
 * that thread, so nothing the desktop does (or fails to do) holds up the
 * window's event loop, the workers or the audio threads.
 *
 * The connection is private (not GLib's shared one), so the application id
 * the portal is told and the names the tray owns are Callisk's alone. Without
 * a session bus (no DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus)
 * none is started: a call program has no business launching a bus daemon. */
#ifndef CALLISK_UI_DESKTOP_BUS_H
#define CALLISK_UI_DESKTOP_BUS_H

#include <functional>

typedef struct _GDBusConnection GDBusConnection;

/* Runs fn(bus) on the ck-desktop thread, in the order asked; bus is null when
 * there is no session bus or it could not be reached (fn runs all the same,
 * so that it can say so). The thread starts, and connects, at the first call.
 * Any thread. */
void CkDesktopBusRun(std::function<void(GDBusConnection *bus)> fn);

/* The program is ending: runs every job still queued, sends what is still
 * buffered and closes the connection (the tray's host and the portal see
 * Callisk go), waiting at most a second. Nothing runs on the thread
 * afterwards. Main thread; nothing happens when the thread never started. */
void CkDesktopBusFinish(void);

#endif
