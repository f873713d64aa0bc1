/* scale.cpp -- choosing the window's whole-number scale factor. */
#include "ui/scale.h"

#include <X11/Xlib.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

std::atomic<int> gUiScaleSetting{0};

namespace {

/* A whole number 1..CK_SCALE_MAX from text, 0 when it is none. */
int wholeFactor(const char *text) {
    if (!text || !*text) return 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n'))
        end++;
    if (!end || *end || v < 1) return 0;
    return v > CK_SCALE_MAX ? CK_SCALE_MAX : (int)v;
}

/* Xft.dpi from the resource text: 96 dpi is 1, rounded to the nearest whole
 * factor, half up. 0 when the resource is absent or not a number. */
int factorFromResources(const char *resources) {
    if (!resources) return 0;
    static const char kKey[] = "Xft.dpi:";
    for (const char *p = resources; (p = strstr(p, kKey)) != nullptr; p++) {
        if (p != resources && p[-1] != '\n') continue;
        double dpi = strtod(p + sizeof kKey - 1, nullptr);
        if (dpi <= 0) return 0;
        int f = (int)(dpi / 96.0 + 0.5);
        if (f < 1) f = 1;
        return f > CK_SCALE_MAX ? CK_SCALE_MAX : f;
    }
    return 0;
}

} // namespace

int CkChooseScale(int setting, const char *gdkScale, const char *resources) {
    if (setting >= 1) return setting > CK_SCALE_MAX ? CK_SCALE_MAX : setting;
    if (int f = wholeFactor(gdkScale)) return f;
    if (int f = factorFromResources(resources)) return f;
    return 1;
}

int CkDesktopScale(void) {
    int setting = gUiScaleSetting;
    /* A window nobody sees (SDL's dummy or offscreen driver) follows only
     * the setting: the desktop's factor is for screens. */
    const char *driver = getenv("SDL_VIDEODRIVER");
    if (driver && (strcasecmp(driver, "dummy") == 0 || strcasecmp(driver, "offscreen") == 0))
        return CkChooseScale(setting, nullptr, nullptr);
    const char *gdk = getenv("GDK_SCALE");
    if (setting >= 1 || wholeFactor(gdk)) return CkChooseScale(setting, gdk, nullptr);
    /* Only X has the resource; SDL's other drivers run without one. */
    if (driver && *driver && strcmp(driver, "x11") != 0) return 1;
    if (!getenv("DISPLAY")) return 1;
    Display *d = XOpenDisplay(nullptr);
    if (!d) return 1;
    int f = CkChooseScale(0, nullptr, XResourceManagerString(d));
    XCloseDisplay(d);
    return f;
}
