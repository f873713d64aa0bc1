/* notify.h -- making an incoming call noticed when the window is hidden or
 * on another desktop: the window is raised and flashed, and the desktop's
 * notification service (freedesktop.org Notifications, over D-Bus) shows
 * the caller, with Accept and Reject where the service offers actions. An
 * action presses the dialog's button, as a click would. The notification
 * closes when the dialog closes.
 *
 * Without a session bus or a notification service only the raise and the
 * flash happen; a window nobody sees (SDL's dummy driver) gets neither.
 * The D-Bus traffic runs on a thread of its own ("ck-notify"), so a slow or
 * missing service never holds up the caller. Any thread. */
#ifndef CALLISK_UI_NOTIFY_H
#define CALLISK_UI_NOTIFY_H

class CkGui;

/* The incoming-call dialog of gui numbered serial (CkGui::shownDialog) has
 * opened, showing caller. */
void CkNotifyCallOpened(CkGui *gui, const char *caller, unsigned serial);
/* action ("accept" or "reject") was chosen in the notification of dialog
 * serial: its button is pressed if that dialog is still shown when the
 * event loop comes to it, and never once CkNotifyFinish has begun. The
 * notification's callback; tests. Any thread. */
void CkNotifyAction(CkGui *gui, unsigned serial, const char *action);
/* The dialog has closed (accepted, rejected or timed out). */
void CkNotifyCallClosed(void);
/* The program is ending: a notification still shown is closed, waiting at
 * most a second for the service, so none is left behind with actions that
 * nobody answers. Main thread. */
void CkNotifyFinish(void);

#endif
