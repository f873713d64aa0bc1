/* autostart.h -- "Start at login": the desktop's autostart entry for Callisk,
 * $XDG_CONFIG_HOME/autostart/callisk.desktop (~/.config/autostart/ when
 * XDG_CONFIG_HOME is not set), which starts "callisk --background" when the
 * user logs in: hidden in the tray when there is one, else minimised.
 *
 * Whether Callisk starts at login is the entry itself, not a setting of
 * Callisk's: a desktop's own autostart settings may remove or disable it
 * (Hidden=true, X-GNOME-Autostart-enabled=false), and Callisk then shows it
 * off. Main thread. */
#ifndef CALLISK_UI_AUTOSTART_H
#define CALLISK_UI_AUTOSTART_H

#include <string>

/* The entry's path; empty when there is no home directory. */
std::string CkAutostartPath(void);

/* 1 when an entry is there and not disabled, else 0. */
int CkAutostartEnabled(void);

/* Writes (on 1) or removes (on 0) the entry. Writing replaces whatever was
 * there, through a new file renamed into place (never through a symbolic
 * link), readable by everyone and writable by the user; a missing folder is
 * made for the user alone. 0, or -1 with errno set. */
int CkAutostartSet(int on);

/* The text of the entry CkAutostartSet(1) writes. */
const char *CkAutostartEntry(void);

#endif
