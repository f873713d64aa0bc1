/* draw_sdl.cpp -- the drawing layer and the event loop over SDL's renderer,
 * SDL_image for the pictures and SDL_ttf for the text.
 *
 * Everything is painted into a canvas texture that lives as long as the
 * window; showing the window copies the canvas to the screen. Repaint
 * requests from other threads arrive as SDL user events (SDL_PushEvent is
 * thread-safe); at most one of each kind is queued at a time.
 *
 * Only the main thread talks to the X server. The event loop waits in
 * poll() on the window's X connection and on a pipe of its own, which the
 * other threads write to after queueing an event, rather than in SDL's own
 * wait: that would have them wake it with an X request on a connection of
 * SDL's, and if the server has gone, Xlib would end the process from that
 * thread (xwatch.h). */
#include "ui/draw.h"
#include "ui/scale.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <SDL2/SDL_syswm.h>
#include <SDL2/SDL_ttf.h>
#include <atomic>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

#include "ui/xwatch.h"

struct CkDrawWindow {
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *canvas = nullptr;     /* what the window shows, 204 x 307 units */
    SDL_Texture *background = nullptr; /* picture behind everything; not owned */
    TTF_Font *font = nullptr;
    pthread_t drawThread;
    std::atomic<int> repaintPending{0};
    std::atomic<int> barsPending{0};
    bool lastKeyRepeated = false; /* the key behind the next text event repeated */
    int hoverRow = -2;            /* row of the open list last painted highlighted */
    bool screenless = false;      /* SDL's dummy or offscreen driver, asked for */
    Display *x11 = nullptr;       /* the window's X connection; null on other systems */
    int wake[2] = {-1, -1};       /* written after each posted event while x11 is set */
    std::string title = "Callisk";
    int scale = 1; /* screen pixels per window unit */
};

namespace {

/* User events posted to the loop; the event's code says which. */
enum {
    kEventRepaint = 0,
    kEventBars = 1,
    kEventAttention = 2,
    kEventPress = 3,
    kEventForward = 4,
    kEventPlace = 5,
    kEventShow = 6,
    kEventQuit = 7,
    kEventDialogPress = 8,
};
uint32_t sEventType = (uint32_t)-1;

/* Open while the window exists; the lock keeps every push and wake-up ahead
 * of the window's destruction. */
std::mutex sPostLock;
bool sPostOpen = false;
int sWakeFd = -1; /* the loop's wake-up pipe, -1 when it waits in SDL */

const char *const kFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
};
const int kFontSize = 10;     /* [pt] 12 pixels high */
const int kTextBaseline = 10; /* [pixels] below the top given to PaintText */

void setError(WinPrivsStruct *privs, const char *what, const char *why) {
    snprintf(privs->error, sizeof privs->error, "cannot open the window: %s%s%s", what,
             why && *why ? ": " : "", why ? why : "");
}

/* Folders holding "picNN.png", in the order they are tried: the installed
 * data folder, the one beside an installed executable, the source tree. */
std::string pictureDir(int which) {
    switch (which) {
    case 0:
        return CALLISK_DATA_DIR "/pictures";
    case 1: {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return "";
        exe[n] = 0;
        char *slash = strrchr(exe, '/');
        if (!slash) return "";
        *slash = 0;
        return std::string(exe) + "/../share/callisk/pictures";
    }
    case 2:
        return CALLISK_SOURCE_ASSETS "/pictures";
    }
    return "";
}

SDL_Color toSdl(const CkRGB &c) {
    return SDL_Color{(uint8_t)(c.red >> 8), (uint8_t)(c.green >> 8), (uint8_t)(c.blue >> 8), 255};
}

void postEvent(int code, intptr_t data = 0, intptr_t data2 = 0) {
    SDL_Event e;
    SDL_zero(e);
    e.type = sEventType;
    e.user.code = code;
    e.user.data1 = reinterpret_cast<void *>(data);
    e.user.data2 = reinterpret_cast<void *>(data2);
    std::lock_guard<std::mutex> hold(sPostLock);
    if (!sPostOpen) return;
    SDL_PushEvent(&e);
    if (sWakeFd >= 0) {
        ssize_t n = write(sWakeFd, "", 1); /* a full pipe already wakes it */
        (void)n;
    }
}

/* Waits up to ms [ms] for X input or a wake-up. Drawing thread. */
void waitForInput(CkDrawWindow *w, int ms) {
    /* Requests still in Xlib's buffer go out first, and events it has
     * already read need no wait (as SDL's own wait does). */
    if (XPending(w->x11) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(w->x11), POLLIN, 0}, {w->wake[0], POLLIN, 0}};
    poll(fds, 2, ms);
    char drain[64];
    while (read(w->wake[0], drain, sizeof drain) > 0) {
    }
}

/* Copies the canvas to the screen. Drawing thread. */
void showCanvas(CkDrawWindow *w) {
    SDL_SetRenderTarget(w->renderer, nullptr);
    SDL_RenderCopy(w->renderer, w->canvas, nullptr, nullptr);
    SDL_RenderPresent(w->renderer);
    SDL_SetRenderTarget(w->renderer, w->canvas);
}

bool isDriver(const char *name, const char *want) {
    return name && strcmp(name, want) == 0;
}

/* UTF-8 text to Latin-1 characters for the model; others are dropped. */
void typeText(CkGui *gui, const char *text) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        unsigned cp;
        int extra;
        if (*s < 0x80) {
            cp = *s, extra = 0;
        } else if ((*s & 0xE0) == 0xC0) {
            cp = *s & 0x1F, extra = 1;
        } else if ((*s & 0xF0) == 0xE0) {
            cp = *s & 0x0F, extra = 2;
        } else {
            cp = *s & 0x07, extra = 3;
        }
        s++;
        for (; extra > 0 && (*s & 0xC0) == 0x80; extra--)
            cp = (cp << 6) | (*s++ & 0x3F);
        if (extra == 0 && cp >= 0x20 && cp <= 0xFF && cp != 0x7F) gui->keyPress((char)cp);
    }
}

/* The character a key press gives when no text event carries it: with Ctrl
 * held the key's own character, and the editing keys. 0 for none. */
int keyChar(const SDL_Keysym &k) {
    if ((k.mod & KMOD_CTRL) && k.sym >= 0x20 && k.sym < 0x7F) return k.sym;
    switch (k.sym) {
    case SDLK_BACKSPACE:
        return 8;
    case SDLK_TAB:
        return 9;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return 13;
    case SDLK_ESCAPE:
        return 27;
    }
    return 0;
}

/* A click on the centre of button id, through the model's own press and
 * release, when the button is active. */
void pressButton(CkGui *gui, int id) {
    POINT p;
    {
        std::lock_guard<std::recursive_mutex> g(gui->lock());
        if (id < 0 || id >= gui->buttonCount || !gui->buttons[id].active) return;
        const CkButton &b = gui->buttons[id];
        p = POINT{b.x + b.w / 2, b.y + b.h / 2};
    }
    gui->mouseDown(p);
    gui->mouseMove(p);
    gui->mouseUp(p);
}

/* Hidden (in the tray), raised, or minimised (CkShow). */
void showWindow(SDL_Window *win, int how) {
    if (how == CK_SHOW_HIDDEN) {
        SDL_HideWindow(win);
        return;
    }
    SDL_ShowWindow(win);
    if (how == CK_SHOW_MINIMISED)
        SDL_MinimizeWindow(win);
    else
        SDL_RaiseWindow(win);
}

/* While a list is open, follow the mouse with its highlight. */
void followMouse(WinPrivsStruct *privs, CkGui *gui) {
    std::lock_guard<std::recursive_mutex> g(gui->lock());
    int b = gui->openMenuButton;
    if (b < 0 && gui->mouseIsDown && gui->buttons[CK_BTN_PULLDOWN].pressed) b = CK_BTN_PULLDOWN;
    if (b < 0) {
        privs->impl->hoverRow = -2;
        return;
    }
    int row = gui->findMenu(GetMousePoint(privs), gui->buttons[b].menu);
    if (row == privs->impl->hoverRow) return;
    privs->impl->hoverRow = row;
    gui->drawButton(b);
    PUpdateWindow(privs, 0);
}

} // namespace

int InitWinPrivs(WinPrivsStruct *privs) {
    privs->window = nullptr;
    privs->impl = nullptr;
    privs->drawing = 0;
    privs->error[0] = 0;
    privs->bounds = CkRect{100, 100, 100 + CK_WIN_WIDTH, 100 + CK_WIN_HEIGHT};
    privs->barColor = CkRGB{0x2F2F, 0x6F6F, 0xFFFF};
    privs->highlightColor = CkRGB{0xCCCC, 0xCCCC, 0xCCCC};

    const char *asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    /* Probing the display systems that are absent makes some client
     * libraries print to stderr; the one line that matters is ours. Start-up
     * opens the window before any other thread runs, so stderr is briefly
     * pointed at /dev/null. */
    fflush(stderr);
    int savedErr = dup(2), null = open("/dev/null", O_WRONLY);
    if (savedErr >= 0 && null >= 0) dup2(null, 2);
    int videoUp = SDL_InitSubSystem(SDL_INIT_VIDEO);
    if (savedErr >= 0 && null >= 0) dup2(savedErr, 2);
    if (savedErr >= 0) close(savedErr);
    if (null >= 0) close(null);
    if (videoUp != 0) {
        setError(privs, "no display", SDL_GetError());
        return -1;
    }
    /* SDL falls back to drivers without a screen; a window nobody can see
     * is no window, unless the caller asked for exactly that. */
    const char *driver = SDL_GetCurrentVideoDriver();
    if ((!asked || !*asked) && (isDriver(driver, "offscreen") || isDriver(driver, "dummy"))) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        setError(privs, "no display", "DISPLAY is not set or cannot be reached");
        return -1;
    }
    if (sEventType == (uint32_t)-1) sEventType = SDL_RegisterEvents(1);

    CkDrawWindow *w = new CkDrawWindow();
    w->drawThread = pthread_self();
    /* The model keeps its 204 x 307 units; the window, the canvas, the text
     * and the pictures are scale times larger, and clicks are divided back. */
    const int s = w->scale = CkDesktopScale();
    w->screenless = isDriver(driver, "offscreen") || isDriver(driver, "dummy");
    /* A window of a few pictures and rectangles needs no GL: drawn in
     * software, its pixels go to the screen as they are. GL would cost a
     * context, and without a graphics card a software rasteriser with
     * threads of its own that wake even while Callisk is idle. The
     * SDL_RENDER_DRIVER and SDL_FRAMEBUFFER_ACCELERATION variables still
     * override both choices. */
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_DEFAULT);
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    /* A click that gives the window the focus acts as well: SDL would drop a
     * press that comes within 10 ms of the focus, which depends on how fast
     * the loop happens to run. */
    SDL_SetHintWithPriority(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1", SDL_HINT_DEFAULT);
    /* The close box is the model's to answer (it may only hide the window in
     * the tray): SDL would otherwise turn it into a quit of its own. Signals
     * still arrive as SDL_QUIT. */
    SDL_SetHintWithPriority(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0", SDL_HINT_OVERRIDE);
    SDL_Window *win = SDL_CreateWindow("Callisk", privs->bounds.left, privs->bounds.top,
                                       CK_WIN_WIDTH * s, CK_WIN_HEIGHT * s,
                                       privs->startHidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
    if (win) w->renderer = SDL_CreateRenderer(win, -1, SDL_RENDERER_TARGETTEXTURE);
    if (w->renderer)
        w->canvas =
            SDL_CreateTexture(w->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                              CK_WIN_WIDTH * s, CK_WIN_HEIGHT * s);
    if (!w->canvas) {
        setError(privs, "no window", SDL_GetError());
        if (w->renderer) SDL_DestroyRenderer(w->renderer);
        if (win) SDL_DestroyWindow(win);
        delete w;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return -1;
    }
    SDL_SetRenderTarget(w->renderer, w->canvas);
    SDL_SetRenderDrawColor(w->renderer, 255, 255, 255, 255);
    SDL_RenderClear(w->renderer);

    if (TTF_Init() == 0) {
        for (const char *path : kFontPaths)
            if ((w->font = TTF_OpenFont(path, kFontSize * s))) break;
        if (!w->font) fprintf(stderr, "Callisk: DejaVu Sans not found; the window shows no text\n");
    }
    IMG_Init(IMG_INIT_PNG);
    SDL_StartTextInput();
    if (!privs->startHidden) SDL_RaiseWindow(win);

    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(win, &wm) && wm.subsystem == SDL_SYSWM_X11 &&
        pipe2(w->wake, O_NONBLOCK | O_CLOEXEC) == 0) {
        w->x11 = wm.info.x11.display;
        CkXWatch(w->x11);
    }

    privs->window = win;
    privs->impl = w;
    showCanvas(w);
    std::lock_guard<std::mutex> hold(sPostLock);
    sPostOpen = true;
    sWakeFd = w->x11 ? w->wake[1] : -1;
    return 0;
}

void DestroyWinPrivs(WinPrivsStruct *privs) {
    CkDrawWindow *w = privs->impl;
    if (!w) return;
    {
        std::lock_guard<std::mutex> hold(sPostLock);
        sPostOpen = false;
        sWakeFd = -1;
    }
    for (int fd : w->wake)
        if (fd >= 0) close(fd);
    privs->window = nullptr;
    privs->impl = nullptr;
    if (w->font) TTF_CloseFont(w->font);
    TTF_Quit();
    /* Closing the window waits for the server to confirm; a server that has
     * gone never does. One round trip first finds out whether it is still
     * there (a broken connection is recorded, not fatal: xwatch.h). */
    if (w->x11 && !CkDrawDisplayLost()) XSync(w->x11, False);
    if (CkDrawDisplayLost()) {
        delete w;
        return;
    }
    /* SDL may already have been shut down as a whole at exit, which took the
     * window and its renderer with it. */
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        SDL_Window *win = SDL_RenderGetWindow(w->renderer);
        SDL_DestroyTexture(w->canvas);
        SDL_DestroyRenderer(w->renderer);
        SDL_DestroyWindow(win);
        IMG_Quit();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    delete w;
}

void CkDrawSetTitle(WinPrivsStruct *privs, const char *title) {
    if (!CkDrawCanPaint(privs) || !title || privs->impl->title == title) return;
    privs->impl->title = title;
    SDL_SetWindowTitle(privs->window, title);
}

int CkDrawShowError(WinPrivsStruct *privs, const char *title, const char *text) {
    if (!CkDrawCanPaint(privs) || privs->impl->screenless || CkDrawDisplayLost()) return -1;
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, privs->window) == 0 ? 0 : -1;
}

int CkDrawCanPaint(const WinPrivsStruct *privs) {
    return privs && privs->impl && pthread_equal(pthread_self(), privs->impl->drawThread);
}

void BeginDraw(WinPrivsStruct *privs) {
    if (!CkDrawCanPaint(privs)) return;
    SDL_SetRenderTarget(privs->impl->renderer, privs->impl->canvas);
    privs->drawing = 1;
}

void EndDraw(WinPrivsStruct *privs) {
    if (!CkDrawCanPaint(privs)) return;
    showCanvas(privs->impl);
    privs->drawing = 0;
}

void PaintText(WinPrivsStruct *privs, int x, int y, const char *text, int) {
    if (!CkDrawCanPaint(privs) || !privs->impl->font || !text || !*text) return;
    CkDrawWindow *w = privs->impl;
    SDL_Surface *s = TTF_RenderText_Blended(w->font, text, SDL_Color{0, 0, 0, 255});
    if (!s) return;
    SDL_Texture *t = SDL_CreateTextureFromSurface(w->renderer, s);
    if (t) {
        SDL_Rect dst = {x * w->scale, (y + kTextBaseline) * w->scale - TTF_FontAscent(w->font),
                        s->w, s->h};
        SDL_RenderCopy(w->renderer, t, nullptr, &dst);
        SDL_DestroyTexture(t);
    }
    SDL_FreeSurface(s);
}

int InitBitmap(WinPrivsStruct *privs, int n, void **pic) {
    *pic = nullptr;
    if (!CkDrawCanPaint(privs)) return -1;
    char name[32], name2x[32];
    snprintf(name, sizeof name, "/pic%02d.png", n);
    snprintf(name2x, sizeof name2x, "/pic%02d@2x.png", n);
    /* Scaled windows take the pictures drawn at twice the density where
     * they exist; 1x pictures are enlarged otherwise. */
    for (int pass = privs->impl->scale >= 2 ? 0 : 1; pass < 2 && !*pic; pass++) {
        for (int d = 0; d < 3 && !*pic; d++) {
            std::string path = pictureDir(d);
            if (path.empty()) continue;
            path += pass == 0 ? name2x : name;
            if (access(path.c_str(), R_OK) == 0)
                *pic = IMG_LoadTexture(privs->impl->renderer, path.c_str());
        }
    }
    if (!*pic) {
        static std::atomic<int> warned{0};
        if (!warned.exchange(1))
            fprintf(stderr, "Callisk: picture%s not found in %s, %s or %s\n", name,
                    pictureDir(0).c_str(), pictureDir(1).c_str(), pictureDir(2).c_str());
        return -1;
    }
    return 0;
}

void FreeBitmap(WinPrivsStruct *privs, void *pic) {
    if (pic && privs->impl && SDL_WasInit(SDL_INIT_VIDEO))
        SDL_DestroyTexture(static_cast<SDL_Texture *>(pic));
}

int PaintBitmap(WinPrivsStruct *privs, int x, int y, int w, int h, void *pic) {
    if (!pic || !CkDrawCanPaint(privs)) return 0;
    const int s = privs->impl->scale;
    SDL_Rect dst = {x * s, y * s, w * s, h * s};
    SDL_RenderCopy(privs->impl->renderer, static_cast<SDL_Texture *>(pic), nullptr, &dst);
    return 0;
}

int PFillRect(WinPrivsStruct *privs, const CkRect *rect, int mode) {
    if (!CkDrawCanPaint(privs) || mode < 0 || mode > 3) return 0;
    SDL_Renderer *r = privs->impl->renderer;
    const int s = privs->impl->scale;
    SDL_Rect box = {rect->left * s, rect->top * s, (rect->right - rect->left) * s,
                    (rect->bottom - rect->top) * s};
    if (box.w <= 0 || box.h <= 0) return 0;
    if (mode == 0 && privs->impl->background) {
        /* The background is drawn scaled to the window: take the matching
         * part of the picture. */
        SDL_Texture *bg = privs->impl->background;
        int pw, ph;
        SDL_QueryTexture(bg, nullptr, nullptr, &pw, &ph);
        const int cw = CK_WIN_WIDTH * s, ch = CK_WIN_HEIGHT * s;
        SDL_Rect src = {box.x * pw / cw, box.y * ph / ch, box.w * pw / cw, box.h * ph / ch};
        SDL_RenderCopy(r, bg, &src, &box);
        return 0;
    }
    SDL_Color c = mode == 0   ? SDL_Color{255, 255, 255, 255}
                  : mode == 1 ? toSdl(privs->barColor)
                              : toSdl(privs->highlightColor);
    Uint8 r0, g0, b0, a0;
    SDL_GetRenderDrawColor(r, &r0, &g0, &b0, &a0);
    SDL_SetRenderDrawColor(r, c.r, c.g, c.b, c.a);
    if (mode == 3) {
        /* An outline one unit wide: scale pixels. */
        for (int i = 0; i < s && 2 * i < box.w && 2 * i < box.h; i++) {
            SDL_Rect ring = {box.x + i, box.y + i, box.w - 2 * i, box.h - 2 * i};
            SDL_RenderDrawRect(r, &ring);
        }
    } else
        SDL_RenderFillRect(r, &box);
    SDL_SetRenderDrawColor(r, r0, g0, b0, a0);
    return 0;
}

void CkDrawSetBackground(WinPrivsStruct *privs, void *pic) {
    if (privs && privs->impl) privs->impl->background = static_cast<SDL_Texture *>(pic);
}

int PUpdateWindow(WinPrivsStruct *privs, int full) {
    CkDrawWindow *w = privs ? privs->impl : nullptr;
    if (!w) return 0;
    if (!full && CkDrawCanPaint(privs)) {
        showCanvas(w);
        return 0;
    }
    if (!w->repaintPending.exchange(1)) postEvent(kEventRepaint);
    return 0;
}

void CkDrawRequestBars(WinPrivsStruct *privs) {
    CkDrawWindow *w = privs ? privs->impl : nullptr;
    if (w && !w->barsPending.exchange(1)) postEvent(kEventBars);
}

int CkDrawOnScreen(const WinPrivsStruct *privs) {
    return privs && privs->impl && !privs->impl->screenless;
}

void CkDrawRequestAttention(WinPrivsStruct *privs) {
    if (privs && privs->impl) postEvent(kEventAttention);
}

void CkDrawRequestPress(WinPrivsStruct *privs, int id) {
    if (privs && privs->impl) postEvent(kEventPress, id);
}

void CkDrawRequestForward(WinPrivsStruct *privs) {
    if (privs && privs->impl) postEvent(kEventForward);
}

void CkDrawRequestPlace(WinPrivsStruct *privs) {
    if (privs && privs->impl) postEvent(kEventPlace);
}

void CkDrawRequestShow(WinPrivsStruct *privs, CkShow how) {
    if (privs && privs->impl) postEvent(kEventShow, how);
}

void CkDrawRequestQuit(WinPrivsStruct *privs) {
    if (privs && privs->impl) postEvent(kEventQuit);
}

void CkDrawWindowHandle(WinPrivsStruct *privs, char *out, unsigned size) {
    if (!size) return;
    out[0] = 0;
    if (!CkDrawCanPaint(privs)) return;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(privs->window, &wm) && wm.subsystem == SDL_SYSWM_X11)
        snprintf(out, size, "x11:%lx", (unsigned long)wm.info.x11.window);
}

void CkDrawRequestDialogPress(WinPrivsStruct *privs, int id, unsigned serial) {
    if (privs && privs->impl) postEvent(kEventDialogPress, id, (intptr_t)serial);
}

/* SDL follows the pointer through the window's motion events; once it has
 * left the window the last position inside is kept. */
POINT GetMousePoint(WinPrivsStruct *privs) {
    POINT p = {-1, -1};
    if (privs && privs->window) {
        SDL_GetMouseState(&p.x, &p.y);
        p.x /= privs->impl->scale;
        p.y /= privs->impl->scale;
    }
    return p;
}

int MessageLoop(CkGui *gui) {
    WinPrivsStruct *privs = gui->privs;
    CkDrawWindow *w = privs->impl;
    SDL_Event e;
    if (!w) return 0;
    if (CkDrawDisplayLost()) return 1;
    if (w->screenless) {
        /* Drivers without a screen cannot wait for an event: SDL would poll
         * every millisecond, a thousand wake-ups a second on a server that
         * runs Callisk as a locator. Nobody sees this window, so look ten
         * times a second. */
        if (!SDL_PollEvent(&e)) {
            SDL_Delay(100);
            if (!SDL_PollEvent(&e)) return 0;
        }
    } else if (w->x11) {
        if (!SDL_PollEvent(&e)) {
            waitForInput(w, 1000);
            if (CkDrawDisplayLost() || !SDL_PollEvent(&e)) return CkDrawDisplayLost();
        }
    } else if (!SDL_WaitEventTimeout(&e, 1000)) {
        return 0;
    }
    switch (e.type) {
    case SDL_QUIT:
        return 1;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) return gui->closeBox();
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN)
            gui->draw();
        return 0;
    case SDL_RENDER_TARGETS_RESET:
        gui->draw();
        return 0;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT)
            gui->mouseDown(POINT{e.button.x / w->scale, e.button.y / w->scale});
        return 0;
    case SDL_MOUSEBUTTONUP:
        /* A release outside the window's content is not a click. */
        if (e.button.button == SDL_BUTTON_LEFT && e.button.x >= 0 && e.button.y >= 0 &&
            e.button.x < CK_WIN_WIDTH * w->scale && e.button.y < CK_WIN_HEIGHT * w->scale) {
            POINT p = {e.button.x / w->scale, e.button.y / w->scale};
            gui->mouseMove(p);
            gui->mouseUp(p);
            w->hoverRow = -2;
        }
        return 0;
    case SDL_MOUSEMOTION:
        followMouse(privs, gui);
        return 0;
    case SDL_KEYDOWN: {
        w->lastKeyRepeated = e.key.repeat != 0;
        if (e.key.repeat) return 0;
        int ch = keyChar(e.key.keysym);
        if (!ch) return 0;
        int quit = (e.key.keysym.mod & KMOD_CTRL) && (ch == 'q' || ch == 'w');
        gui->keyPress((char)ch);
        gui->draw();
        return quit;
    }
    case SDL_TEXTINPUT:
        if (w->lastKeyRepeated || (SDL_GetModState() & KMOD_CTRL)) return 0;
        typeText(gui, e.text.text);
        gui->draw();
        return 0;
    default:
        if (e.type == sEventType && e.user.code == kEventRepaint) {
            w->repaintPending = 0;
            gui->draw();
        } else if (e.type == sEventType && e.user.code == kEventBars) {
            w->barsPending = 0;
            gui->repaintBars();
        } else if (e.type == sEventType && e.user.code == kEventAttention) {
            SDL_RaiseWindow(privs->window);
            SDL_FlashWindow(privs->window, SDL_FLASH_UNTIL_FOCUSED);
        } else if (e.type == sEventType && e.user.code == kEventPress) {
            pressButton(gui, (int)reinterpret_cast<intptr_t>(e.user.data1));
        } else if (e.type == sEventType && e.user.code == kEventForward && !w->screenless) {
            SDL_ShowWindow(privs->window);
            if (SDL_GetWindowFlags(privs->window) & SDL_WINDOW_MINIMIZED)
                SDL_RestoreWindow(privs->window);
            SDL_RaiseWindow(privs->window);
            SDL_FlashWindow(privs->window, SDL_FLASH_UNTIL_FOCUSED);
        } else if (e.type == sEventType && e.user.code == kEventPlace) {
            gui->placeOffered();
            gui->draw();
        } else if (e.type == sEventType && e.user.code == kEventShow) {
            showWindow(privs->window, (int)reinterpret_cast<intptr_t>(e.user.data1));
        } else if (e.type == sEventType && e.user.code == kEventQuit) {
            return 1;
        } else if (e.type == sEventType && e.user.code == kEventDialogPress) {
            unsigned serial = (unsigned)reinterpret_cast<intptr_t>(e.user.data2);
            if (serial && gui->shownDialog() == serial)
                pressButton(gui, (int)reinterpret_cast<intptr_t>(e.user.data1));
        }
        return 0;
    }
}

int CkDrawScale(const WinPrivsStruct *privs) {
    return privs && privs->impl ? privs->impl->scale : 1;
}

int CkDrawReadCanvas(WinPrivsStruct *privs, uint32_t *out) {
    if (!CkDrawCanPaint(privs)) return -1;
    CkDrawWindow *w = privs->impl;
    SDL_SetRenderTarget(w->renderer, w->canvas);
    return SDL_RenderReadPixels(w->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, out,
                                CK_WIN_WIDTH * w->scale * 4) == 0
               ? 0
               : -1;
}
