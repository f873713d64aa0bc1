/* scale.h -- how many screen pixels the window gives each of its 204 x 307
 * units: 1 on ordinary screens, 2 (or more) on high-resolution ones, so the
 * window keeps its size on the desk and its text and pictures stay sharp.
 *
 * The factor is a whole number, chosen in this order: the settings key
 * "scale=" when it is 1 to 4; GDK_SCALE from the environment (what GNOME and
 * KDE set for their programs at 200 %); the X resource Xft.dpi divided by 96
 * and rounded (144 dpi, a desk at 150 %, gives 2); otherwise 1. */
#ifndef CALLISK_UI_SCALE_H
#define CALLISK_UI_SCALE_H

#include <atomic>

enum { CK_SCALE_MAX = 4 };

/* The settings key "scale=": 0 (the default) chooses from the desktop.
 * Written by the settings load (main thread, before the window opens). */
extern std::atomic<int> gUiScaleSetting;

/* The factor from the three sources, each null or empty when absent:
 * settings value, GDK_SCALE text, the X resource database text (the
 * RESOURCE_MANAGER property, lines "name:\tvalue"). 1 to CK_SCALE_MAX. */
int CkChooseScale(int setting, const char *gdkScale, const char *resources);

/* The factor for this desktop: the setting, the environment and, with an X
 * display reachable, its Xft.dpi. Main thread, before the window opens. */
int CkDesktopScale(void);

#endif
