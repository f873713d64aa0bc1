/* ckgui.cpp -- the window model: buttons and text fields, the recent-caller
 * pull-down, the settings view and the incoming-call dialog, and what a
 * click or a typed character does to them.
 *
 * Locking: mu guards every field below. It is never held while calling out
 * to call control (the CkCallControl table, the button and save callbacks),
 * because placing a call sleeps for seconds and calls back into addCaller,
 * and the receive worker must be able to raise the dialog meanwhile.
 * Painting happens only on the drawing thread; elsewhere a repaint is
 * requested from the event loop. */
#include "ui/ckgui.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "net/udp.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "ui/autostart.h"
#include "ui/draw.h"
#include "ui/notify.h"
#include "ui/tray.h"

CkGui ckgui;

namespace {

typedef std::lock_guard<std::recursive_mutex> Guard;

/* Role of a button in the layout table. */
struct CkButtonLayout {
    int pic, menu, x, y, w, h, activeNormal, isText;
};

const CkButtonLayout kLayout[CK_NUM_BUTTONS] = {
    {CK_PIC_CALL, -1, 144, 128, 50, 21, 1, 0},    /* 0 call / hang up */
    {CK_PIC_SPEAKER, -1, 144, 154, 50, 21, 1, 0}, /* 1 talk mode */
    {CK_PIC_PULLDOWN, 0, 165, 96, 22, 19, 1, 0},  /* 2 recent callers */
    {-1, -1, 10, 95, 125, 21, 1, 1},              /* 3 name or address to call */
    {CK_PIC_SETTINGS, -1, 79, 283, 50, 21, 1, 0}, /* 4 settings on / off */
    {-1, -1, 16, 112, 146, 23, 0, 1},             /* 5 friendly name */
    {-1, -1, 16, 148, 146, 23, 0, 1},             /* 6 encryption key */
    {-1, -1, 16, 184, 146, 23, 0, 1},             /* 7 UDP port */
    {-1, -1, 16, 220, 146, 23, 0, 1},             /* 8 locator address */
    {CK_PIC_SETKEY, -1, 87, 249, 50, 21, 0, 0},   /* 9 set push-to-talk key */
    {CK_PIC_ACCEPT, -1, 65, 45, 50, 21, 0, 0},    /* 10 dialog: accept */
    {CK_PIC_REJECT, -1, 135, 45, 50, 21, 0, 0},   /* 11 dialog: reject */
    {-1, -1, 16, 42, 172, 14, 0, 0},              /* 12 settings: microphone */
    {-1, -1, 16, 57, 172, 14, 0, 0},              /* 13 settings: loudspeaker */
    {-1, -1, 16, 75, 110, 14, 0, 0},              /* 14 settings: start at login */
};

/* Buttons whose `active` flips with the settings view. */
const int kConfigToggled[] = {2, 0, 1, 5, 6, 7, 8, 3, 9, 12, 13, 14};

/* Third argument of a pull-down row's callbacks. */
const char kRowPlaceholder[] = "";

/* Text of the port field as a port: its leading decimal number taken
 * modulo 65536 (a leading '-' negates it); anything else gives 0. */
uint16_t portFromText(const char *text) {
    while (*text == ' ' || *text == '\t')
        text++;
    bool negative = false;
    if (*text == '-' || *text == '+') negative = (*text++ == '-');
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = (value * 10 + (uint32_t)(*text - '0')) & 0xFFFF;
    return (uint16_t)(negative ? (0x10000 - value) & 0xFFFF : value);
}

/* The window that repaints after each accepted log message. */
CkGui *sLogWindow = nullptr;

/* Registered at start-up, before any thread but main runs; read-only after. */
CkCallControl sCalls = {nullptr, nullptr, nullptr, nullptr};

int placeOrEnd(const char *text, int hangup) {
    return sCalls.placeOrEnd ? sCalls.placeOrEnd(text, hangup) : -1;
}

int talkKeyHeld() {
    return sCalls.talkKeyHeld ? sCalls.talkKeyHeld() : 0;
}

int attemptRunning() {
    return sCalls.attemptRunning ? sCalls.attemptRunning() : 0;
}

/* Removes every carriage return and line feed: a field holds one line. */
void dropLineBreaks(char *text) {
    char *w = text;
    for (const char *r = text; *r; r++)
        if (*r != '\r' && *r != '\n') *w++ = *r;
    *w = 0;
}

void logRepaint() {
    if (CkGui *gui = sLogWindow) gui->updateWindow(1);
}

} // namespace

void CkGuiSetCallControl(const CkCallControl &calls) {
    sCalls = calls;
}

const CkCallControl &CkGuiCallControl(void) {
    return sCalls;
}

CkGui::CkGui() {
    privs = new WinPrivsStruct();
    inAmp = inPeak = outAmp = outPeak = 0;
    barPainted[0] = barPainted[1] = -2;
    downPos = lastPos = POINT{0, 0};
    mouseIsDown = 0;
    memset(callers, 0, sizeof callers);
    done = 0;
    configMode = 0;
    focus = 0;
    openMenuButton = -1;
    for (CkButton &b : buttons) {
        memset(&b, 0, sizeof b);
        b.pic = -1;
        b.menu = -1;
        b.x = b.y = -1;
    }
    buttonCount = 0;
    dialogShown = 0;
    dialogSerial = 0;
    memset(dialogText, 0, sizeof dialogText);
    roomShown = 0;
    memset(offerToPlace, 0, sizeof offerToPlace);
    trayUp = 0;
    windowShown = 1;
    background = 0;
    saidClosedToTray = 0;
    startAtLogin = 0;
    memset(menus, 0, sizeof menus);
    menuCount = 0;
    memset(pictures, 0, sizeof pictures);
    pictureCount = 0;
    memset(callbacks, 0, sizeof callbacks);
    callbackCount = 0;
    configSaveCallback = nullptr;
}

CkGui::~CkGui() {
    if (sLogWindow == this) {
        gLogRepaint = nullptr;
        sLogWindow = nullptr;
    }
    if (privs->window) {
        for (int i = 0; i < pictureCount; i++)
            FreeBitmap(privs, pictures[i]);
        DestroyWinPrivs(privs);
    }
    delete privs;
}

int CkGui::init() {
    if (InitWinPrivs(privs) != 0) return -1;
    pictureCount = 0;
    for (int n = 0; n < CK_NUM_PICTURES; n++) {
        InitBitmap(privs, n, &pictures[n]);
        pictureCount = n + 1;
    }
    initModel();
    sLogWindow = this;
    gLogRepaint = logRepaint;
    return 0;
}

void CkGui::initModel() {
    Guard g(mu);
    mouseIsDown = 0;
    openMenuButton = -1;
    for (int i = 0; i < CK_NUM_BUTTONS; i++) {
        const CkButtonLayout &l = kLayout[i];
        CkButton &b = buttons[i];
        b.pic = l.pic;
        b.menu = l.menu;
        b.x = l.x;
        b.y = l.y;
        b.w = l.w;
        b.h = l.h;
        b.pressed = 0;
        b.active = l.activeNormal;
        b.isText = l.isText;
    }
    buttonCount = CK_NUM_BUTTONS;
    menus[0] = CkMenu{CK_PIC_LIST, 35, 114, 152, 72, 17};
    menuCount = 1;
}

const char *CkGui::lastError() const {
    return privs->error;
}

int CkGui::showError(const char *text) {
    return CkDrawShowError(privs, "Callisk", text);
}

int CkGui::msgLoop() {
    if (MessageLoop(this)) {
        isDone(1);
        CkNotifyFinish();
    }
    return 0;
}

int CkGui::isDone(int set) {
    Guard g(mu);
    if (set) done = 1;
    return done;
}

int CkGui::updateWindow(int full) {
    return PUpdateWindow(privs, full);
}

void CkGui::setConfigSaveCallback(CkConfigSaveFn fn) {
    uint16_t p = 0;
    {
        Guard g(mu);
        configSaveCallback = fn;
    }
    /* The settings fields are touched only by the main thread, which is
     * where this runs, so the callback may fill them in place. */
    fn(0, &p, buttons[CK_BTN_FRIENDLY].text, buttons[CK_BTN_KEY].text,
       buttons[CK_BTN_LOCATOR].text);
    Guard g(mu);
    for (int i : {CK_BTN_FRIENDLY, CK_BTN_KEY, CK_BTN_LOCATOR})
        dropLineBreaks(buttons[i].text);
    snprintf(buttons[CK_BTN_PORT].text, sizeof buttons[CK_BTN_PORT].text, "%u", (unsigned)p);
}

void CkGui::setButtonCallback(int id, CkButtonFn fn, void *data) {
    Guard g(mu);
    if (callbackCount >= 12) return;
    callbacks[callbackCount].fn = fn;
    callbacks[callbackCount].data = data;
    callbacks[callbackCount].id = id;
    callbackCount++;
}

void CkGui::setButtonText(int id, const char *text) {
    {
        Guard g(mu);
        if (id < 0 || id >= CK_NUM_BUTTONS) return;
        snprintf(buttons[id].text, sizeof buttons[id].text, "%s", text ? text : "");
    }
    updateWindow(1);
}

void CkGui::setButtonPic(int i, int pic) {
    {
        Guard g(mu);
        buttons[i].pic = pic;
    }
    redrawButton(i);
}

void CkGui::inCall(bool on) {
    int pic;
    {
        Guard g(mu);
        pic = !on ? CK_PIC_CALL : roomShown ? CK_PIC_ROOM : CK_PIC_HANGUP;
        /* The loudspeaker bar shows the last block played; once the call is
         * over nothing more is played to lower it. */
        if (!on) outAmp = 0;
    }
    setButtonPic(CK_BTN_CALL, pic);
    if (!on) drawOutAmpGraph(nullptr);
    reportState();
}

void CkGui::conferenceRoom(bool on) {
    {
        Guard g(mu);
        roomShown = on ? 1 : 0;
    }
    inCall(on);      /* and the tray */
    updateWindow(1); /* the title follows on the next repaint */
}

void CkGui::hangUp() {
    if (placeOrEnd("", 1) == 0) inCall(false);
}

int CkGui::callDialog(const char *text) {
    unsigned serial;
    {
        Guard g(mu);
        if (dialogShown) return 1;
        dialogShown = 1;
        serial = ++dialogSerial;
        snprintf(dialogText, sizeof dialogText, "%s", text ? text : "");
        buttons[CK_BTN_ACCEPT].active = 1;
        buttons[CK_BTN_REJECT].active = 1;
    }
    updateWindow(1);
    CkNotifyCallOpened(this, text, serial);
    reportState();
    return 0;
}

unsigned CkGui::shownDialog() {
    Guard g(mu);
    return dialogShown ? dialogSerial : 0;
}

void CkGui::hideDialog() {
    {
        Guard g(mu);
        dialogShown = 0;
        buttons[CK_BTN_ACCEPT].active = 0;
        buttons[CK_BTN_REJECT].active = 0;
    }
    updateWindow(1);
    CkNotifyCallClosed();
    reportState();
}

void CkGui::reportState() {
    CkTrayState s;
    char caller[sizeof dialogText];
    {
        Guard g(mu);
        int pic = buttons[CK_BTN_CALL].pic;
        s = dialogShown                                  ? CK_TRAY_RINGING
            : roomShown                                  ? CK_TRAY_ROOM
            : pic == CK_PIC_HANGUP || pic == CK_PIC_ROOM ? CK_TRAY_IN_CALL
                                                         : CK_TRAY_IDLE;
        memcpy(caller, dialogText, sizeof caller);
    }
    CkTraySetState(s, caller);
}

void CkGui::trayChanged(int available) {
    bool show = false, minimised = false;
    int shown;
    {
        Guard g(mu);
        trayUp = available ? 1 : 0;
        if (background) {
            /* The first answer decides where a background start goes. */
            background = 0;
            minimised = !trayUp;
            if (minimised) windowShown = 1;
        } else if (!trayUp && !windowShown) {
            show = true; /* never left running where nobody can see it */
        }
        shown = windowShown;
    }
    if (minimised) CkDrawRequestShow(privs, CK_SHOW_MINIMISED);
    if (show)
        showWindow(true);
    else
        CkTraySetWindowShown(shown);
}

void CkGui::showWindow(bool show) {
    {
        Guard g(mu);
        windowShown = show ? 1 : 0;
    }
    CkDrawRequestShow(privs, show ? CK_SHOW_RAISED : CK_SHOW_HIDDEN);
    CkTraySetWindowShown(show ? 1 : 0);
}

void CkGui::toggleWindow() {
    bool show;
    {
        Guard g(mu);
        show = !windowShown;
    }
    showWindow(show);
}

void CkGui::quitFromTray() {
    CkDrawRequestQuit(privs);
}

int CkGui::closeBox() {
    bool say;
    {
        Guard g(mu);
        if (!trayUp) return 1;
        say = !saidClosedToTray;
        saidClosedToTray = 1;
    }
    if (say) {
        /* The hint first: it sits under the line it explains. */
        LogMessage("  (Quit in its menu ends Callisk)");
        LogMessage("Closed to the tray");
    }
    showWindow(false);
    return 0;
}

void CkGui::startInBackground() {
    Guard g(mu);
    background = 1;
    windowShown = 0;
    privs->startHidden = 1;
}

void CkGui::toggleStartAtLogin() {
    int on;
    {
        Guard g(mu);
        on = !startAtLogin;
    }
    if (CkAutostartSet(on) != 0) {
        LogMessage("Start at login not changed: %s", strerror(errno));
        on = CkAutostartEnabled();
    } else {
        LogMessage(on ? "Callisk will start at login" : "Callisk will not start at login");
    }
    {
        Guard g(mu);
        startAtLogin = on;
    }
    updateWindow(1);
}

void CkGui::bringForward() {
    {
        /* A window hidden in the tray, or a start in the background still
         * waiting to hear about the tray, comes out as well. */
        Guard g(mu);
        windowShown = 1;
        background = 0;
    }
    CkTraySetWindowShown(1);
    CkDrawRequestForward(privs);
}

int CkGui::offerCall(const char *text, bool place) {
    bool placing = place && !attemptRunning();
    {
        Guard g(mu);
        CkButton &field = buttons[CK_BTN_NAME];
        snprintf(field.text, sizeof field.text, "%.254s", text ? text : "");
        dropLineBreaks(field.text);
        if (configMode)
            placing = false;
        else
            focus = CK_BTN_NAME;
        memcpy(offerToPlace, placing ? field.text : "", placing ? sizeof offerToPlace : 1);
    }
    updateWindow(1);
    bringForward();
    if (placing) CkDrawRequestPlace(privs);
    return place && !placing ? 1 : 0;
}

void CkGui::placeOffered() {
    {
        Guard g(mu);
        bool same = offerToPlace[0] && strcmp(offerToPlace, buttons[CK_BTN_NAME].text) == 0;
        offerToPlace[0] = 0;
        if (!same || !buttons[CK_BTN_NAME].active) return;
    }
    callButton(4); /* the field's text, as Enter in it does */
}

int CkGui::addCaller(const char *name) {
    char entry[sizeof callers[0]];
    snprintf(entry, sizeof entry, "%s", name ? name : "");
    Guard g(mu);
    if (strcmp(entry, callers[0]) == 0) return 0;
    for (int i = 0; i < 4; i++) {
        if (callers[i][0] == 0) {
            memcpy(callers[i], entry, sizeof entry);
            return 1;
        }
    }
    memmove(callers[1], callers[0], 3 * sizeof callers[0]);
    memcpy(callers[0], entry, sizeof entry);
    return 1;
}

void CkGui::getCallerList(char *dst) {
    Guard g(mu);
    dst[0] = 0;
    for (int i = 0; i < 4; i++) {
        if (callers[i][0] == 0) continue;
        strcat(dst, callers[i]);
        strcat(dst, ",");
    }
    strcat(dst, ";");
}

void CkGui::spkrButton() {
    if (state.pttMode) {
        LogMessage("Speakerphone mode");
        setButtonPic(CK_BTN_TALKMODE, CK_PIC_SPEAKER);
    } else {
        /* Logged first so that the hint sits under the mode line. */
        LogMessage("  (control key by default)");
        LogMessage("Push-to-talk mode");
        setButtonPic(CK_BTN_TALKMODE, CK_PIC_PTT);
    }
    state.pttMode = !state.pttMode;
}

int CkGui::callButton(int index) {
    bool busy = state.inCall == 1 || attemptRunning();
    if (busy && index < 0) {
        if (index == -2) hangUp();
        return 0;
    }
    if (index == -1) return 0;
    /* The conference room is for a click on Call while idle, with the key
     * held at the click: a key held while talking when a call ends, or
     * while hanging up, opens nothing. */
    bool room = index == -2 && !busy && talkKeyHeld();
    char text[sizeof buttons[0].text];
    {
        Guard g(mu);
        CkButton &field = buttons[CK_BTN_NAME];
        if (index >= 0 && index <= 3) {
            memcpy(field.text, callers[index], sizeof callers[0]);
            dropLineBreaks(field.text);
        }
        memcpy(text, field.text, sizeof text);
    }
    char address[sizeof text];
    snip_addr(text, address);
    /* Hang up from the start: call control reports the attempt's end on
     * the button, which may come before placeOrEnd has returned. */
    int before;
    {
        Guard g(mu);
        before = buttons[CK_BTN_CALL].pic;
    }
    inCall(true);
    if (placeOrEnd(address, 0) != 0) setButtonPic(CK_BTN_CALL, before);
    if (room) {
        if (sCalls.enterConferenceRoom) sCalls.enterConferenceRoom();
        if (!state.pttMode) spkrButton();
        LogMessage("Conference mode (accepting all calls)");
        conferenceRoom(true);
    }
    return 0;
}

void CkGui::toggleConfigMode() {
    bool save = false;
    char name[256], key[256], locator[256];
    uint16_t p = 0;
    CkConfigSaveFn fn;
    bool entering;
    {
        Guard g(mu);
        entering = !configMode;
    }
    /* The desktop's own settings may have changed the entry meanwhile. */
    int atLogin = entering ? CkAutostartEnabled() : 0;
    {
        Guard g(mu);
        for (int i : kConfigToggled)
            buttons[i].active = !buttons[i].active;
        fn = configSaveCallback;
        if (configMode && fn) {
            save = true;
            p = portFromText(buttons[CK_BTN_PORT].text);
            memcpy(name, buttons[CK_BTN_FRIENDLY].text, sizeof name);
            memcpy(key, buttons[CK_BTN_KEY].text, sizeof key);
            memcpy(locator, buttons[CK_BTN_LOCATOR].text, sizeof locator);
        }
    }
    if (save) fn(2, &p, name, key, locator);
    {
        Guard g(mu);
        configMode = !configMode;
        buttons[CK_BTN_CONFIG].pic = configMode ? CK_PIC_DONE : CK_PIC_SETTINGS;
        if (entering) startAtLogin = atLogin;
    }
    updateWindow(1);
}

/* Hit test: an open list first, then the first active button whose
 * rectangle holds p, both edges included. -1 for none. */
int CkGui::findButton(POINT p) {
    Guard g(mu);
    for (int i = 0; i < CK_NUM_BUTTONS; i++) {
        const CkButton &b = buttons[i];
        if (b.menu >= 0 && b.pressed && findMenu(p, b.menu) != -1) return i;
    }
    for (int i = 0; i < CK_NUM_BUTTONS; i++) {
        const CkButton &b = buttons[i];
        if (b.w && b.h && b.active && b.x <= p.x && p.x <= b.x + b.w && b.y <= p.y &&
            p.y <= b.y + b.h)
            return i;
    }
    return -1;
}

/* Row of list `list` under p, right and bottom edges excluded; -1 outside.
 * A row past the last entry (the list's lowest pixels) is still a row. */
int CkGui::findMenu(POINT p, int list) {
    Guard g(mu);
    if (list < 0 || list >= menuCount) return -1;
    const CkMenu &m = menus[list];
    if (m.rowHeight <= 0) return -1;
    if (p.x >= m.x && p.x < m.x + m.w && p.y >= m.y && p.y < m.y + m.h)
        return (p.y - m.y) / m.rowHeight;
    return -1;
}

void CkGui::redrawButton(int i) {
    if (!CkDrawCanPaint(privs)) {
        updateWindow(1);
        return;
    }
    Guard g(mu);
    drawButton(i);
    PUpdateWindow(privs, 0);
}

void CkGui::mouseDown(POINT p) {
    int b;
    {
        Guard g(mu);
        mouseIsDown = 1;
        downPos = p;
        b = findButton(p);
        if (b >= 0) buttons[b].pressed = 1;
    }
    if (b >= 0) redrawButton(b);
}

void CkGui::mouseMove(POINT p) {
    Guard g(mu);
    if (!mouseIsDown && openMenuButton < 0) return;
    lastPos = p;
    int a = findButton(downPos);
    if (a < 0) return;
    int b = findButton(p);
    CkButton &btn = buttons[a];
    if (a != b && btn.pressed) {
        if (openMenuButton < 0) btn.pressed = 0;
        redrawButton(a);
        if (btn.menu >= 0) updateWindow(1);
    } else if (a == b && btn.pressed && btn.menu >= 0) {
        if (CkDrawCanPaint(privs)) {
            drawPulldown(a, &p);
            PUpdateWindow(privs, 0);
        }
    }
}

void CkGui::closeOpenList() {
    Guard g(mu);
    if (openMenuButton >= 0) buttons[openMenuButton].pressed = 0;
    openMenuButton = -1;
}

/* Runs the callbacks registered for button b, in registration order. */
void CkGui::runCallbacks(int b, const char *text) {
    int n;
    auto *cbs = callbacks; /* appended at start-up only */
    {
        Guard g(mu);
        n = callbackCount;
    }
    for (int i = 0; i < n; i++) {
        if (cbs[i].id == b) cbs[i].fn(b, cbs[i].data, text);
    }
}

void CkGui::mouseUp(POINT p) {
    int b, row = -1, menu = -1;
    bool listWasOpen;
    {
        Guard g(mu);
        listWasOpen = openMenuButton >= 0;
        mouseIsDown = 0;
        b = findButton(p);
        if (b < 0 || !buttons[b].pressed || !buttons[b].active) {
            b = -1;
        } else {
            focus = b;
            menu = buttons[b].menu;
            if (menu >= 0) {
                row = findMenu(p, menu);
                closeOpenList();
                if (row < 0 && !listWasOpen) {
                    buttons[b].pressed = 1;
                    openMenuButton = b;
                } else {
                    buttons[b].pressed = 0;
                }
                listWasOpen = false;
            } else {
                buttons[b].pressed = 0;
            }
        }
    }
    /* A pull-down acts only on a row; anything else acts on every release. */
    if (b >= 0 && (menu < 0 || row >= 0)) {
        runCallbacks(b, menu >= 0 ? kRowPlaceholder : nullptr);
        switch (b) {
        case CK_BTN_CALL:
            callButton(-2);
            break;
        case CK_BTN_TALKMODE:
            spkrButton();
            break;
        case CK_BTN_PULLDOWN:
            callButton(row);
            break;
        case CK_BTN_CONFIG:
        case CK_BTN_SETPTT:
            toggleConfigMode();
            break;
        case CK_BTN_AUTOSTART:
            toggleStartAtLogin();
            break;
        case CK_BTN_ACCEPT: {
            /* Accepted from the notification while hidden in the tray: the
             * call is on, so the window comes back. */
            bool hidden;
            {
                Guard g(mu);
                hidden = !windowShown;
            }
            if (hidden) showWindow(true);
            break;
        }
        default: /* text fields take the focus; the dialog buttons have callbacks */
            break;
        }
        redrawButton(b);
    }
    {
        Guard g(mu);
        if (listWasOpen && openMenuButton >= 0) closeOpenList();
    }
    updateWindow(1);
}

void CkGui::keyPress(char ch) {
    if (ch == '\r' || ch == '\n' || ch == 27) {
        bool call, reject;
        {
            Guard g(mu);
            call = ch != 27 && focus == CK_BTN_NAME && buttons[CK_BTN_NAME].active;
            reject = ch == 27 && dialogShown && buttons[CK_BTN_REJECT].active;
        }
        if (call) callButton(4); /* the field's text, as typed */
        if (reject) runCallbacks(CK_BTN_REJECT, nullptr);
        return;
    }
    Guard g(mu);
    if (focus < 0 || focus >= buttonCount) return;
    CkButton &b = buttons[focus];
    if (!b.isText || !b.active) return;
    size_t len = strlen(b.text);
    if (ch == 8) {
        if (len > 0) b.text[len - 1] = 0;
    } else if (len <= 253) {
        b.text[len] = ch;
        b.text[len + 1] = 0;
    }
    /* The event loop repaints the whole window after every key. */
}
