/* tray.h -- Callisk's icon in the desktop's tray: a StatusNotifierItem with a
 * com.canonical.dbusmenu menu (Show / Hide, what Callisk is doing, Quit),
 * spoken directly over D-Bus.
 *
 * The icon exists only while a tray host is registered with the desktop's
 * StatusNotifierWatcher (IsStatusNotifierHostRegistered): stock GNOME has
 * none, and a program that hid its window there would be running where
 * nobody can see it. The window is told each time that changes
 * (CkGui::trayChanged), and only while the icon is up does its close box hide
 * it instead of quitting. A click on the icon shows or hides the window; the
 * icon asks for attention while a call rings.
 *
 * The D-Bus traffic runs on the ck-desktop thread (desktop_bus.h). */
#ifndef CALLISK_UI_TRAY_H
#define CALLISK_UI_TRAY_H

class CkGui;

/* What the icon's menu and tooltip say Callisk is doing. */
enum CkTrayState {
    CK_TRAY_IDLE = 0,
    CK_TRAY_RINGING = 1, /* an incoming call waits for an answer */
    CK_TRAY_IN_CALL = 2, /* a call is up, or being placed */
    CK_TRAY_ROOM = 3,    /* the conference room is open */
};

/* Starts watching for a tray host on behalf of gui's window. Without a
 * session bus gui->trayChanged(0) comes at once. Main thread, once, after the
 * window opened. */
void CkTrayStart(CkGui *gui);

/* The state shown; caller is the ringing caller's text (from the network:
 * any bytes), ignored otherwise. Any thread. */
void CkTraySetState(CkTrayState state, const char *caller);

/* Whether the window is on screen: the menu offers Hide or Show. Any thread. */
void CkTraySetWindowShown(int shown);

/* The program is ending: the icon goes now, and the window hears nothing
 * more from the tray (the connection's close would otherwise report the
 * watcher gone while the window is being torn down). Main thread, before
 * CkDesktopBusFinish. */
void CkTrayFinish(void);

/* The menu's first entry for a window shown or hidden, and the line of the
 * state; for tests. */
const char *CkTrayShowLabel(int shown);
/* Fills out (size bytes) with the state's line ("Idle", "Ringing: bob",
 * ...): the caller made valid UTF-8 and cut to 40 characters. The menu shows
 * it with every "_" doubled (one alone marks a keyboard accelerator), the
 * tooltip with markup escaped. */
void CkTrayStateLine(CkTrayState state, const char *caller, char *out, unsigned size);

#endif
