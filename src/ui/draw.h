/* draw.h -- the window's drawing layer: one fixed-size window, pictures
 * scaled into rectangles, one font at size 10, filled rectangles in two
 * colours, and the event loop that feeds the window model.
 *
 * The window keeps a canvas of its own: everything is painted into it, and a
 * flush copies it to the screen. So a single button or bar can be repainted
 * without redrawing the rest, whatever the renderer does with its buffers.
 *
 * Threads: only the thread that opened the window (the main thread) paints.
 * PUpdateWindow may be called from any thread: elsewhere it posts a repaint
 * request to the event loop instead of painting. */
#ifndef CALLISK_UI_DRAW_H
#define CALLISK_UI_DRAW_H

#include <stdint.h>

#include "ui/ckgui.h"

struct SDL_Window;
struct CkDrawWindow; /* the platform's renderer, canvas, font and events */

enum { CK_WIN_WIDTH = 204, CK_WIN_HEIGHT = 307 };

/* Colour of 16-bit components. */
struct CkRGB {
    uint16_t red, green, blue;
};

/* A rectangle in window coordinates; right and bottom are outside it. */
struct CkRect {
    int left, top, right, bottom;
};

struct WinPrivsStruct {
    SDL_Window *window; /* null until opened, or when opening failed */
    CkRGB barColor;
    CkRGB highlightColor;
    CkRect bounds; /* the window's content on the screen */
    int drawing;   /* 1 between BeginDraw and EndDraw */
    CkDrawWindow *impl;
    char error[256]; /* one line: why the window could not be opened */
    int startHidden; /* set before InitWinPrivs: the window opens unseen */
};

/* Opens the window ("Callisk", 204 x 307, with a close box; unseen when
 * startHidden is set) and makes it the drawing target. 0, or -1 with privs->error set and window
 * null. Without a real display (only SDL's offscreen or dummy drivers, unless one of them was asked
 * for) this fails too. The calling thread becomes the drawing thread. */
int InitWinPrivs(WinPrivsStruct *privs);
/* Closes the window and frees what InitWinPrivs made. Drawing thread.
 * When the display has gone (CkDrawDisplayLost) the window is left to the
 * process's end: tearing it down would wait for a server that is gone. */
void DestroyWinPrivs(WinPrivsStruct *privs);

/* 1 once a connection to the display (the window's or the key map's) has
 * broken; the event loop then asks to quit. Any thread. */
int CkDrawDisplayLost(void);
/* Tests: pretends the display has gone (1) or is back (0). */
void CkDrawSetDisplayLost(int lost);

/* Sets the window's title when it differs from the last one set. Drawing
 * thread; elsewhere nothing happens. */
void CkDrawSetTitle(WinPrivsStruct *privs, const char *title);

/* Shows text in a message box over the window and waits for the user to
 * close it; 0 when shown, -1 without a window on a real display. Drawing
 * thread. */
int CkDrawShowError(WinPrivsStruct *privs, const char *title, const char *text);

/* 1 when the window is open and the caller is the drawing thread. */
int CkDrawCanPaint(const WinPrivsStruct *privs);

void BeginDraw(WinPrivsStruct *privs);
/* Shows the canvas on the screen. */
void EndDraw(WinPrivsStruct *privs);

/* Text at size 10, top at y, baseline at y + 10; flag is unused. Latin-1. */
void PaintText(WinPrivsStruct *privs, int x, int y, const char *text, int flag);

class CkLog;
/* The log ring's five most recent lines, 14 pixels apart, the newest at
 * y + 4 and the oldest shown at y + 60, text from x + 5. Drawing thread. */
void CkLogDraw(const CkLog &log, WinPrivsStruct *privs, int x, int y);

/* Loads picture n ("picNN.png" from the picture folders) into *pic:
 * 0, or -1 with *pic null when it cannot be found or read. */
int InitBitmap(WinPrivsStruct *privs, int n, void **pic);
void FreeBitmap(WinPrivsStruct *privs, void *pic);
/* Draws pic scaled into x..x+w, y..y+h; a null pic draws nothing. 0. */
int PaintBitmap(WinPrivsStruct *privs, int x, int y, int w, int h, void *pic);

/* The picture that fills the window behind everything else (null: white).
 * Erasing a rectangle shows its part of it again. */
void CkDrawSetBackground(WinPrivsStruct *privs, void *pic);

/* Mode 0 erases to the window background, 1 fills with barColor, 2 fills
 * with highlightColor, 3 outlines with highlightColor; others draw nothing.
 * 0. Drawing thread. */
int PFillRect(WinPrivsStruct *privs, const CkRect *rect, int mode);

/* full 1: the whole window is repainted by the event loop soon; full 0:
 * what was painted is shown now (from other threads: a repaint is asked
 * for). Any thread; 0. */
int PUpdateWindow(WinPrivsStruct *privs, int full);

/* Asks the event loop to repaint the two amplitude bars. Any thread. */
void CkDrawRequestBars(WinPrivsStruct *privs);

/* The mouse position now, in window coordinates. Drawing thread. */
POINT GetMousePoint(WinPrivsStruct *privs);

/* One pass of the event loop for gui: waits up to 1 s for one event and
 * hands it to the model. 1 when the program is to quit, else 0. */
int MessageLoop(CkGui *gui);

/* 1 when the window is open on a screen someone can see (not SDL's dummy
 * or offscreen driver). Any thread. */
int CkDrawOnScreen(const WinPrivsStruct *privs);

/* Asks the event loop to raise the window and flash it until it has the
 * focus. Any thread. */
void CkDrawRequestAttention(WinPrivsStruct *privs);

/* How CkDrawRequestShow leaves the window. */
enum CkShow {
    CK_SHOW_HIDDEN = 0,    /* off the screen and the task bar (in the tray) */
    CK_SHOW_RAISED = 1,    /* on screen, in front */
    CK_SHOW_MINIMISED = 2, /* on the task bar, minimised */
};
/* Asks the event loop to show or hide the window. Any thread. */
void CkDrawRequestShow(WinPrivsStruct *privs, CkShow how);

/* Asks the event loop to end the program, as Ctrl+Q does. Any thread. */
void CkDrawRequestQuit(WinPrivsStruct *privs);

/* The window as the desktop portal names a parent window ("x11:1a00003"),
 * into out; empty when it is no X11 window. Drawing thread. */
void CkDrawWindowHandle(WinPrivsStruct *privs, char *out, unsigned size);

/* Asks the event loop to press button id as a click on its centre would, if
 * it is active then. Any thread. */
void CkDrawRequestPress(WinPrivsStruct *privs, int id);
/* The same for a button of the incoming-call dialog numbered serial
 * (CkGui::shownDialog): pressed only if that dialog is still the one shown
 * when the event loop comes to it, so a press meant for one caller never
 * answers the next. Any thread. */
void CkDrawRequestDialogPress(WinPrivsStruct *privs, int id, unsigned serial);

/* Asks the event loop to show the window (restored when minimised), raise
 * it and flash it until it has the focus. Any thread. */
void CkDrawRequestForward(WinPrivsStruct *privs);

/* Asks the event loop to place the call offered from outside the window
 * (CkGui::placeOffered). Any thread. */
void CkDrawRequestPlace(WinPrivsStruct *privs);

/* Screen pixels per window unit (ui/scale.h); 1 without a window. */
int CkDrawScale(const WinPrivsStruct *privs);

/* Tests: copies the canvas (204 x 307 times the scale squared, 0xAARRGGBB,
 * row by row) into out. 0, or -1 without a window. Drawing thread. */
int CkDrawReadCanvas(WinPrivsStruct *privs, uint32_t *out);

#endif
