/* talk_portal.h -- the talk key on Wayland, through the desktop portal's
 * global shortcuts.
 *
 * An X11 program under Wayland (Xwayland) sees the keyboard only while one of
 * its own windows has the focus, so the key map (keymap.h) loses the talk key
 * as soon as the user works in another window. Where the session is Wayland
 * (WAYLAND_DISPLAY set) and the portal offers org.freedesktop.portal.
 * GlobalShortcuts, Callisk binds one shortcut, "Push to talk", with the
 * user's key as the preferred trigger; the desktop then reports its press and
 * release whatever window has the focus. Where the portal is missing or the
 * user refuses the shortcut, the log says once that the talk key works only
 * while Callisk's window has the focus (the key map still serves there).
 * Keys are never read any other way. On X11 nothing here runs.
 *
 * The D-Bus traffic runs on the ck-desktop thread (desktop_bus.h). */
#ifndef CALLISK_UI_TALK_PORTAL_H
#define CALLISK_UI_TALK_PORTAL_H

#include <string>

class CkGui;

/* Binds the talk key when the session is Wayland. keyNumber: the talk key by
 * Callisk's key numbers, offered as the preferred trigger; gui: the window the
 * portal's dialog belongs to. Main thread, once, after the window opened. */
void CkTalkPortalStart(int keyNumber, CkGui *gui);

/* 1 while the desktop reports the shortcut held, else 0. Any thread. */
int CkTalkPortalHeld(void);

/* What the portal binding has come to: 0 not asked (X11, or not started), 1
 * being set up, 2 bound, 3 not available (no portal, refused, no bus). Any
 * thread; for tests and the log. */
int CkTalkPortalStatus(void);

/* The log line said once when the portal cannot serve the talk key (the
 * key map then sees the key only while Callisk's window has the focus), and
 * the hint logged just before it. */
extern const char kTalkKeyFocusOnly[];
extern const char kTalkKeyFocusWhy[];

/* The object path of a portal request made by the connection uniqueName
 * (":1.42") with handle_token token: .../request/1_42/TOKEN. */
std::string CkPortalRequestPath(const char *uniqueName, const char *token);

#endif
