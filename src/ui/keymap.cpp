/* keymap.cpp -- whether a key is held right now, by Callisk's key numbers.
 *
 * Key numbers 0..127 keep the classic desktop layout of a 128-bit key map:
 * number k is bit 0x80 >> (k % 8) of byte k / 8, which is the key whose
 * virtual key code is 8 * (k / 8) + 7 - (k % 8). So number 60 is virtual
 * key code 59, the Control key. The configuration file stores these numbers,
 * so they must not change.
 *
 * Each virtual key code maps to one or two X keysyms; XKeysymToKeycode finds
 * the keyboard's keycode and XQueryKeymap, on a display connection of our own,
 * says whether it is down, whichever window has the focus. Without X, SDL's
 * keyboard state serves (it only sees keys pressed in Callisk's window). */
#include "ui/keymap.h"

#include <SDL2/SDL.h>
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <atomic>
#include <mutex>
#include <stdio.h>

#include "ui/draw.h"
#include "ui/xwatch.h"

namespace {

struct CkKeyEntry {
    int vcode;              /* virtual key code of the classic layout */
    unsigned long sym, alt; /* X keysyms; alt 0 when there is one */
    SDL_Scancode scancode;  /* the same key for SDL's keyboard state */
};

/* Modifiers answer for both sides of the keyboard under their main code, as
 * the classic layout did; the right-hand codes see their own side only. */
const CkKeyEntry kKeys[] = {
    {0x00, XK_a, 0, SDL_SCANCODE_A},
    {0x01, XK_s, 0, SDL_SCANCODE_S},
    {0x02, XK_d, 0, SDL_SCANCODE_D},
    {0x03, XK_f, 0, SDL_SCANCODE_F},
    {0x04, XK_h, 0, SDL_SCANCODE_H},
    {0x05, XK_g, 0, SDL_SCANCODE_G},
    {0x06, XK_z, 0, SDL_SCANCODE_Z},
    {0x07, XK_x, 0, SDL_SCANCODE_X},
    {0x08, XK_c, 0, SDL_SCANCODE_C},
    {0x09, XK_v, 0, SDL_SCANCODE_V},
    {0x0A, XK_less, 0, SDL_SCANCODE_NONUSBACKSLASH}, /* the extra key of ISO keyboards */
    {0x0B, XK_b, 0, SDL_SCANCODE_B},
    {0x0C, XK_q, 0, SDL_SCANCODE_Q},
    {0x0D, XK_w, 0, SDL_SCANCODE_W},
    {0x0E, XK_e, 0, SDL_SCANCODE_E},
    {0x0F, XK_r, 0, SDL_SCANCODE_R},
    {0x10, XK_y, 0, SDL_SCANCODE_Y},
    {0x11, XK_t, 0, SDL_SCANCODE_T},
    {0x12, XK_1, 0, SDL_SCANCODE_1},
    {0x13, XK_2, 0, SDL_SCANCODE_2},
    {0x14, XK_3, 0, SDL_SCANCODE_3},
    {0x15, XK_4, 0, SDL_SCANCODE_4},
    {0x16, XK_6, 0, SDL_SCANCODE_6},
    {0x17, XK_5, 0, SDL_SCANCODE_5},
    {0x18, XK_equal, 0, SDL_SCANCODE_EQUALS},
    {0x19, XK_9, 0, SDL_SCANCODE_9},
    {0x1A, XK_7, 0, SDL_SCANCODE_7},
    {0x1B, XK_minus, 0, SDL_SCANCODE_MINUS},
    {0x1C, XK_8, 0, SDL_SCANCODE_8},
    {0x1D, XK_0, 0, SDL_SCANCODE_0},
    {0x1E, XK_bracketright, 0, SDL_SCANCODE_RIGHTBRACKET},
    {0x1F, XK_o, 0, SDL_SCANCODE_O},
    {0x20, XK_u, 0, SDL_SCANCODE_U},
    {0x21, XK_bracketleft, 0, SDL_SCANCODE_LEFTBRACKET},
    {0x22, XK_i, 0, SDL_SCANCODE_I},
    {0x23, XK_p, 0, SDL_SCANCODE_P},
    {0x24, XK_Return, 0, SDL_SCANCODE_RETURN},
    {0x25, XK_l, 0, SDL_SCANCODE_L},
    {0x26, XK_j, 0, SDL_SCANCODE_J},
    {0x27, XK_apostrophe, 0, SDL_SCANCODE_APOSTROPHE},
    {0x28, XK_k, 0, SDL_SCANCODE_K},
    {0x29, XK_semicolon, 0, SDL_SCANCODE_SEMICOLON},
    {0x2A, XK_backslash, 0, SDL_SCANCODE_BACKSLASH},
    {0x2B, XK_comma, 0, SDL_SCANCODE_COMMA},
    {0x2C, XK_slash, 0, SDL_SCANCODE_SLASH},
    {0x2D, XK_n, 0, SDL_SCANCODE_N},
    {0x2E, XK_m, 0, SDL_SCANCODE_M},
    {0x2F, XK_period, 0, SDL_SCANCODE_PERIOD},
    {0x30, XK_Tab, 0, SDL_SCANCODE_TAB},
    {0x31, XK_space, 0, SDL_SCANCODE_SPACE},
    {0x32, XK_grave, 0, SDL_SCANCODE_GRAVE},
    {0x33, XK_BackSpace, 0, SDL_SCANCODE_BACKSPACE},
    {0x35, XK_Escape, 0, SDL_SCANCODE_ESCAPE},
    {0x36, XK_Super_R, 0, SDL_SCANCODE_RGUI},
    {0x37, XK_Super_L, XK_Super_R, SDL_SCANCODE_LGUI},
    {0x38, XK_Shift_L, XK_Shift_R, SDL_SCANCODE_LSHIFT},
    {0x39, XK_Caps_Lock, 0, SDL_SCANCODE_CAPSLOCK},
    {0x3A, XK_Alt_L, XK_Alt_R, SDL_SCANCODE_LALT},
    {0x3B, XK_Control_L, XK_Control_R, SDL_SCANCODE_LCTRL},
    {0x3C, XK_Shift_R, 0, SDL_SCANCODE_RSHIFT},
    {0x3D, XK_Alt_R, XK_ISO_Level3_Shift, SDL_SCANCODE_RALT},
    {0x3E, XK_Control_R, 0, SDL_SCANCODE_RCTRL},
    {0x40, XK_F17, 0, SDL_SCANCODE_F17},
    {0x41, XK_KP_Decimal, 0, SDL_SCANCODE_KP_PERIOD},
    {0x43, XK_KP_Multiply, 0, SDL_SCANCODE_KP_MULTIPLY},
    {0x45, XK_KP_Add, 0, SDL_SCANCODE_KP_PLUS},
    {0x47, XK_Num_Lock, 0, SDL_SCANCODE_NUMLOCKCLEAR}, /* keypad Clear */
    {0x48, XF86XK_AudioRaiseVolume, 0, SDL_SCANCODE_VOLUMEUP},
    {0x49, XF86XK_AudioLowerVolume, 0, SDL_SCANCODE_VOLUMEDOWN},
    {0x4A, XF86XK_AudioMute, 0, SDL_SCANCODE_MUTE},
    {0x4B, XK_KP_Divide, 0, SDL_SCANCODE_KP_DIVIDE},
    {0x4C, XK_KP_Enter, 0, SDL_SCANCODE_KP_ENTER},
    {0x4E, XK_KP_Subtract, 0, SDL_SCANCODE_KP_MINUS},
    {0x4F, XK_F18, 0, SDL_SCANCODE_F18},
    {0x50, XK_F19, 0, SDL_SCANCODE_F19},
    {0x51, XK_KP_Equal, 0, SDL_SCANCODE_KP_EQUALS},
    {0x52, XK_KP_0, XK_KP_Insert, SDL_SCANCODE_KP_0},
    {0x53, XK_KP_1, XK_KP_End, SDL_SCANCODE_KP_1},
    {0x54, XK_KP_2, XK_KP_Down, SDL_SCANCODE_KP_2},
    {0x55, XK_KP_3, XK_KP_Next, SDL_SCANCODE_KP_3},
    {0x56, XK_KP_4, XK_KP_Left, SDL_SCANCODE_KP_4},
    {0x57, XK_KP_5, XK_KP_Begin, SDL_SCANCODE_KP_5},
    {0x58, XK_KP_6, XK_KP_Right, SDL_SCANCODE_KP_6},
    {0x59, XK_KP_7, XK_KP_Home, SDL_SCANCODE_KP_7},
    {0x5A, XK_F20, 0, SDL_SCANCODE_F20},
    {0x5B, XK_KP_8, XK_KP_Up, SDL_SCANCODE_KP_8},
    {0x5C, XK_KP_9, XK_KP_Prior, SDL_SCANCODE_KP_9},
    {0x5D, XK_yen, 0, SDL_SCANCODE_INTERNATIONAL3},
    {0x60, XK_F5, 0, SDL_SCANCODE_F5},
    {0x61, XK_F6, 0, SDL_SCANCODE_F6},
    {0x62, XK_F7, 0, SDL_SCANCODE_F7},
    {0x63, XK_F3, 0, SDL_SCANCODE_F3},
    {0x64, XK_F8, 0, SDL_SCANCODE_F8},
    {0x65, XK_F9, 0, SDL_SCANCODE_F9},
    {0x66, XK_Eisu_toggle, 0, SDL_SCANCODE_LANG2},
    {0x67, XK_F11, 0, SDL_SCANCODE_F11},
    {0x68, XK_Hiragana_Katakana, 0, SDL_SCANCODE_LANG1},
    {0x69, XK_F13, XK_Print, SDL_SCANCODE_PRINTSCREEN}, /* same place on PC keyboards */
    {0x6A, XK_F16, 0, SDL_SCANCODE_F16},
    {0x6B, XK_F14, XK_Scroll_Lock, SDL_SCANCODE_SCROLLLOCK},
    {0x6D, XK_F10, 0, SDL_SCANCODE_F10},
    {0x6F, XK_F12, 0, SDL_SCANCODE_F12},
    {0x71, XK_F15, XK_Pause, SDL_SCANCODE_PAUSE},
    {0x72, XK_Insert, XK_Help, SDL_SCANCODE_INSERT}, /* Help sat where Insert is */
    {0x73, XK_Home, 0, SDL_SCANCODE_HOME},
    {0x74, XK_Prior, 0, SDL_SCANCODE_PAGEUP},
    {0x75, XK_Delete, 0, SDL_SCANCODE_DELETE},
    {0x76, XK_F4, 0, SDL_SCANCODE_F4},
    {0x77, XK_End, 0, SDL_SCANCODE_END},
    {0x78, XK_F2, 0, SDL_SCANCODE_F2},
    {0x79, XK_Next, 0, SDL_SCANCODE_PAGEDOWN},
    {0x7A, XK_F1, 0, SDL_SCANCODE_F1},
    {0x7B, XK_Left, 0, SDL_SCANCODE_LEFT},
    {0x7C, XK_Right, 0, SDL_SCANCODE_RIGHT},
    {0x7D, XK_Down, 0, SDL_SCANCODE_DOWN},
    {0x7E, XK_Up, 0, SDL_SCANCODE_UP},
};

std::atomic<int (*)(int)> sOverride{nullptr};

/* The display connection of our own, opened on first use; guarded by sMu
 * (an Xlib connection serves one thread at a time). */
std::mutex sMu;
Display *sDisplay = nullptr;
bool sTriedDisplay = false;

const CkKeyEntry *entryFor(int k) {
    int vcode = 8 * (k / 8) + 7 - (k % 8);
    for (const CkKeyEntry &e : kKeys)
        if (e.vcode == vcode) return &e;
    return nullptr;
}

bool keycodeDown(Display *d, const char map[32], unsigned long sym) {
    if (!sym) return false;
    KeyCode kc = XKeysymToKeycode(d, sym);
    return kc && (map[kc / 8] >> (kc % 8) & 1);
}

} // namespace

int GetAsyncKeyState(int k) {
    if (int (*query)(int) = sOverride.load()) return query(k) ? 1 : 0;
    if (k < 0 || k > 127) return 0;
    const CkKeyEntry *e = entryFor(k);
    if (!e) return 0;
    {
        std::lock_guard<std::mutex> g(sMu);
        if (!sTriedDisplay) {
            sTriedDisplay = true;
            sDisplay = XOpenDisplay(nullptr);
            CkXWatch(sDisplay);
        }
        /* Once the server has gone no key is held. */
        if (sDisplay && CkDrawDisplayLost()) return 0;
        if (sDisplay) {
            char map[32] = {0};
            XQueryKeymap(sDisplay, map);
            return keycodeDown(sDisplay, map, e->sym) || keycodeDown(sDisplay, map, e->alt);
        }
    }
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
    const Uint8 *keys = SDL_GetKeyboardState(nullptr);
    return keys && keys[e->scancode] ? 1 : 0;
}

int CkKeyTriggerName(int k, char *out, unsigned size) {
    if (size) out[0] = 0;
    if (k < 0 || k > 127) return -1;
    const CkKeyEntry *e = entryFor(k);
    const char *name = e ? XKeysymToString(e->sym) : nullptr;
    if (!name || !size) return -1;
    snprintf(out, size, "%s", name);
    return 0;
}

void ckKeymapOverride(int (*query)(int k)) {
    sOverride = query;
}
