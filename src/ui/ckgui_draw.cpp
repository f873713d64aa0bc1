/* ckgui_draw.cpp -- painting the window model: background, dialog, the two
 * amplitude bars, the buttons and fields, the pull-down and the log.
 *
 * Everything here paints, so it runs on the drawing thread with the model
 * lock held; the bars are the exception on entry: the audio threads store
 * the new amplitude and leave the painting to the event loop. */
#include "ui/ckgui.h"

#include <math.h>
#include <string.h>

#include "sys/cklog.h"
#include "ui/draw.h"

namespace {

typedef std::lock_guard<std::recursive_mutex> Guard;

/* The two amplitude bars: input (microphone) and output (loudspeaker). */
const CkRect kBarRect[2] = {{33, 138, 128, 141}, {33, 158, 128, 161}};

const int kVisibleChars = 15;    /* a text field shows its last 15 characters */
const size_t kChooserChars = 30; /* a device chooser shows its first 30 */
const char kFocusMarker[] = "<   ";
const char kEmptyRow[] = "                    ";
const char kStartAtLogin[] = "Start at login";
const char kTitle[] = "Callisk";
const char kRoomTitle[] = "Callisk - conference room (all callers let in)";
const float kBarFloorDb = -60.0f; /* [dBFS] an empty bar */

} // namespace

/* max - min over samples 0, 11, 22, ... of a block of 16-bit host-order
 * samples; only whole samples inside len [bytes] are read. Always 0. */
int GetAmplitudeAsFloat(const void *data, unsigned len, float *out) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    int max = 0, min = 0;
    for (unsigned i = 0; 2 * i + 1 < len; i += 11) {
        int16_t s;
        memcpy(&s, bytes + 2 * i, sizeof s);
        if (s > max) max = s;
        if (s < min) min = s;
    }
    *out = (float)(max - min);
    return 0;
}

void CkGui::draw() {
    if (!CkDrawCanPaint(privs)) return;
    Guard g(mu);
    CkDrawSetTitle(privs, roomShown ? kRoomTitle : kTitle);
    BeginDraw(privs);
    int bg = configMode ? CK_PIC_CONFIG_BACKGROUND : CK_PIC_BACKGROUND;
    void *bgPic = bg < pictureCount ? pictures[bg] : nullptr;
    CkDrawSetBackground(privs, bgPic);
    if (bgPic) {
        PaintBitmap(privs, 0, 0, CK_WIN_WIDTH, CK_WIN_HEIGHT, bgPic);
    } else {
        CkRect all = {0, 0, CK_WIN_WIDTH, CK_WIN_HEIGHT};
        PFillRect(privs, &all, 0);
    }
    drawDialog();
    if (!configMode) {
        drawAmpGraph(nullptr, 0);
        drawAmpGraph(nullptr, 1);
    }
    for (int i = 0; i < CK_NUM_BUTTONS; i++)
        drawButton(i);
    drawLog();
    EndDraw(privs);
}

/* 0 when drawn, 1 when skipped (unknown, hidden, or its picture missing). */
int CkGui::drawButton(int i) {
    if (!CkDrawCanPaint(privs)) return 1;
    Guard g(mu);
    if (i < 0 || i >= buttonCount) return 1;
    const CkButton &b = buttons[i];
    if (b.pic >= pictureCount || !b.active) return 1;
    if (i == CK_BTN_MICDEV || i == CK_BTN_SPKDEV) {
        /* A framed line of text: grey while pressed, cut to fit. */
        CkRect r = {b.x, b.y, b.x + b.w, b.y + b.h};
        if (b.pressed) PFillRect(privs, &r, 2);
        PFillRect(privs, &r, 3);
        char shown[kChooserChars + 4];
        snprintf(shown, sizeof shown, "%s", b.text);
        if (strlen(b.text) > kChooserChars) strcpy(shown + kChooserChars - 3, "...");
        PaintText(privs, b.x + 4, b.y + 1, shown, 0);
        return 0;
    }
    if (i == CK_BTN_AUTOSTART) {
        /* A box, filled while on (grey while pressed), and its label. */
        CkRect box = {b.x + 2, b.y + 2, b.x + 12, b.y + 12};
        CkRect mark = {box.left + 2, box.top + 2, box.right - 2, box.bottom - 2};
        PFillRect(privs, &box, 0);
        if (b.pressed) PFillRect(privs, &box, 2);
        PFillRect(privs, &box, 3);
        if (startAtLogin) PFillRect(privs, &mark, 1);
        PaintText(privs, b.x + 17, b.y + 1, kStartAtLogin, 0);
        return 0;
    }
    if (b.isText) {
        char shown[kVisibleChars + sizeof kFocusMarker];
        size_t len = strlen(b.text);
        const char *tail = b.text + (len > kVisibleChars ? len - kVisibleChars : 0);
        if (i == CK_BTN_KEY) {
            size_t n = strlen(tail);
            memset(shown, '*', n);
            shown[n] = 0;
        } else {
            strcpy(shown, tail);
        }
        if (focus == i) strcat(shown, kFocusMarker);
        PaintText(privs, b.x + 5, b.y + 2, shown, 0);
        return 0;
    }
    if (b.pressed && b.menu >= 0) {
        if (CK_PIC_PULLDOWN_OPEN < pictureCount)
            PaintBitmap(privs, b.x, b.y, b.w, b.h, pictures[CK_PIC_PULLDOWN_OPEN]);
        drawPulldown(i, nullptr);
        return 0;
    }
    int pic = b.pressed ? CK_PIC_PRESSED : b.pic;
    if (pic >= 0 && pic < pictureCount) PaintBitmap(privs, b.x, b.y, b.w, b.h, pictures[pic]);
    return 0;
}

/* The list of button i with the row under the mouse highlighted. The row is
 * found from where the mouse is now; the point passed in is not used. */
void CkGui::drawPulldown(int i, POINT *) {
    if (!CkDrawCanPaint(privs)) return;
    Guard g(mu);
    if (i < 0 || i >= buttonCount) return;
    int list = buttons[i].menu;
    if (list < 0 || list >= menuCount) return;
    const CkMenu &m = menus[list];
    int row = findMenu(GetMousePoint(privs), list);
    if (m.pic >= 0 && m.pic < pictureCount) PaintBitmap(privs, m.x, m.y, m.w, m.h, pictures[m.pic]);
    for (int r = 0; r < 4; r++) {
        const char *text = callers[r][0] ? callers[r] : kEmptyRow;
        int top = m.y + 5 + m.rowHeight * r;
        if (r == row) {
            CkRect hl = {m.x + 2, top, m.x + 148, top + 12};
            PFillRect(privs, &hl, 2);
        }
        PaintText(privs, m.x + 5, top, text, 0);
    }
}

void CkGui::drawDialog() {
    if (!CkDrawCanPaint(privs)) return;
    Guard g(mu);
    if (!dialogShown) return;
    if (CK_PIC_DIALOG < pictureCount) PaintBitmap(privs, 5, 8, 194, 63, pictures[CK_PIC_DIALOG]);
    PaintText(privs, 74, 25, dialogText, 0);
}

void CkGui::drawLog() {
    if (!CkDrawCanPaint(privs)) return;
    Guard g(mu);
    if (!configMode) CkLogDraw(cklog, privs, 10, 200);
}

void CkGui::fillRect(const CkRect *r, int mode) {
    if (CkDrawCanPaint(privs)) PFillRect(privs, r, mode);
}

/* The bar's length for an amplitude (max - min, 0..65535) on a fixed scale
 * of kBarFloorDb..0 dBFS, 0 dBFS being the whole range, so that the same
 * level always draws the same bar, however loud anything was before. */
int CkBarLength(float amp, int width) {
    if (amp <= 0) return 0;
    float db = 20.0f * log10f(amp / 65535.0f);
    float len = (float)width * (db - kBarFloorDb) / -kBarFloorDb;
    if (len <= 0) return 0;
    if (len >= (float)width) return width;
    return (int)lroundf(len);
}

int CkGui::barLength(int which) const {
    const CkRect &r = kBarRect[which];
    return CkBarLength(which == 0 ? inAmp : outAmp, r.right - r.left);
}

/* Bar `which` (0 input, 1 output). With a block, its amplitude is stored
 * first (and the loudest so far kept in the peak). The bar shows the level
 * in dBFS, see CkBarLength. Off the drawing thread only the values are stored
 * and the event loop is asked to paint, and only when the bar's length
 * changes: capture delivers ten blocks a second, mostly of the same level
 * while nobody speaks. Nothing at all in the settings view. */
void CkGui::drawAmpGraph(WAVEHDR *block, int which) {
    if (which < 0 || which > 1) return;
    Guard g(mu);
    if (configMode) return;
    float &amp = which == 0 ? inAmp : outAmp;
    float &peak = which == 0 ? inPeak : outPeak;
    if (block) {
        GetAmplitudeAsFloat(block->lpData, block->dwBufferLength, &amp);
        if (amp > peak) peak = amp;
    }
    const int length = barLength(which);
    if (!CkDrawCanPaint(privs)) {
        if (length != barPainted[which]) CkDrawRequestBars(privs);
        return;
    }
    const CkRect &r = kBarRect[which];
    PFillRect(privs, &r, 0);
    barPainted[which] = length;
    if (length > 0) {
        CkRect bar = {r.left, r.top, r.left + length, r.bottom};
        PFillRect(privs, &bar, 1);
    }
    if (!privs->drawing) PUpdateWindow(privs, 0);
}

/* The bars lie under the open pull-down list: leave them alone meanwhile. */
void CkGui::drawInAmpGraph(WAVEHDR *block) {
    {
        Guard g(mu);
        if (buttons[CK_BTN_PULLDOWN].pressed) return;
    }
    drawAmpGraph(block, 0);
}

void CkGui::drawOutAmpGraph(WAVEHDR *block) {
    {
        Guard g(mu);
        if (buttons[CK_BTN_PULLDOWN].pressed) return;
    }
    drawAmpGraph(block, 1);
}

void CkGui::repaintBars() {
    if (!CkDrawCanPaint(privs)) return;
    Guard g(mu);
    if (configMode || buttons[CK_BTN_PULLDOWN].pressed) return;
    /* Both bars on the canvas, then one copy of it to the screen. */
    BeginDraw(privs);
    drawAmpGraph(nullptr, 0);
    drawAmpGraph(nullptr, 1);
    EndDraw(privs);
}
