/* ckgui.h -- the model of Callisk's one window: twelve buttons (some are
 * text fields), the recent-caller pull-down, the configuration view and the
 * incoming-call dialog. Free of SDL: drawing goes through draw.h.
 *
 * Threads: the main thread runs the event loop, every input handler and all
 * drawing. The receive worker (callDialog, addCaller), the periodic worker
 * (hangUp, updateWindow, hideDialog) and the audio threads (the bars)
 * call in from outside; model state is guarded by one lock and they never
 * draw: they post a repaint request to the event loop. */
#ifndef CALLISK_UI_CKGUI_H
#define CALLISK_UI_CKGUI_H

#include <mutex>
#include <stdint.h>

struct WinPrivsStruct;

struct POINT {
    int x, y;
};

/* A block of 16-bit host-order samples handed to the amplitude bars. */
struct WAVEHDR {
    void *lpData;
    unsigned dwBufferLength; /* [bytes] */
};

struct CkButton {
    int pic, menu, x, y, w, h, pressed, active, isText;
    char text[256];
};

struct CkMenu {
    int pic, x, y, w, h, rowHeight;
};

/* mode 0 fill from settings, 2 apply and save; port, then name, key, locator. */
typedef void (*CkConfigSaveFn)(int mode, uint16_t *port, char *name, char *key, char *locator);
typedef void (*CkButtonFn)(int id, void *data, const char *text);

enum {
    CK_BTN_CALL = 0,
    CK_BTN_TALKMODE = 1,
    CK_BTN_PULLDOWN = 2,
    CK_BTN_NAME = 3,
    CK_BTN_CONFIG = 4,
    CK_BTN_FRIENDLY = 5,
    CK_BTN_KEY = 6,
    CK_BTN_PORT = 7,
    CK_BTN_LOCATOR = 8,
    CK_BTN_SETPTT = 9,
    CK_BTN_ACCEPT = 10,
    CK_BTN_REJECT = 11,
    CK_BTN_MICDEV = 12,    /* settings: the microphone in use; a click picks the next */
    CK_BTN_SPKDEV = 13,    /* settings: the loudspeaker in use; a click picks the next */
    CK_BTN_AUTOSTART = 14, /* settings: the "Start at login" box */
    CK_NUM_BUTTONS = 15,
};

/* Picture numbers: files "picNN.png" (see draw.h). */
enum {
    CK_PIC_BACKGROUND = 0,
    CK_PIC_PRESSED = 1,
    CK_PIC_CALL = 2,
    CK_PIC_HANGUP = 3,
    CK_PIC_PTT = 4,
    CK_PIC_SPEAKER = 5,
    CK_PIC_SETTINGS = 6,
    CK_PIC_SETKEY = 7,
    CK_PIC_PULLDOWN = 8,
    CK_PIC_PULLDOWN_OPEN = 9,
    CK_PIC_LIST = 10,
    CK_PIC_CONFIG_BACKGROUND = 11,
    CK_PIC_DIALOG = 12,
    CK_PIC_ACCEPT = 13,
    CK_PIC_REJECT = 14,
    CK_PIC_DONE = 15, /* the settings button while the settings are shown */
    CK_PIC_ROOM = 16, /* the call button while the conference room is open */
    CK_NUM_PICTURES = 17,
};

/* How the window reaches call control: the one table of callbacks the
 * program registers at start-up (before the workers start); tests and the
 * window demo register fakes. A null entry does nothing (a call is then
 * neither placed nor ended, and no key is held). */
struct CkCallControl {
    /* Starts placing a call to text (hangup 0) or ends the call and any call
     * attempt (hangup 1); 0 when started or ended. Returns at once: the
     * attempt runs elsewhere and reports its end through CkGui::inCall. */
    int (*placeOrEnd)(const char *text, int hangup);
    /* Nonzero while the push-to-talk key is held. */
    int (*talkKeyHeld)(void);
    /* Enters conference-room mode: the call is up and every caller is let in. */
    void (*enterConferenceRoom)(void);
    /* Nonzero while a call attempt is on (a search, a look-up, the
     * announcements); the call button then ends it. */
    int (*attemptRunning)(void);
};
void CkGuiSetCallControl(const CkCallControl &calls);
const CkCallControl &CkGuiCallControl(void);

class CkGui {
  public:
    CkGui();
    ~CkGui();
    CkGui(const CkGui &) = delete;
    CkGui &operator=(const CkGui &) = delete;

    /* Opens the window and loads the pictures; -1 without a window (lastError
     * says why). initModel() sets up the buttons alone, for tests. */
    int init();
    void initModel();
    int msgLoop();
    int isDone(int set);
    int updateWindow(int full);
    void setConfigSaveCallback(CkConfigSaveFn fn);
    void setButtonCallback(int id, CkButtonFn fn, void *data);
    /* Sets the text a button shows (the device choosers); any thread. */
    void setButtonText(int id, const char *text);
    /* The call button's picture: Hang up (or the conference room's) when
     * on, Call when off. Any thread. */
    void inCall(bool on);
    /* Shows that conference-room mode is on (the call button's picture and
     * the window title) or has ended. Any thread. */
    void conferenceRoom(bool on);
    /* Ends the call (or the call attempt) through call control and shows
     * Call; never opens the conference room. Any thread: the periodic
     * worker calls it when the last peer has gone. */
    void hangUp();
    /* Window and tray. The tray (tray.h) reports whether its icon is up;
     * only then does the close box hide the window instead of quitting.
     * trayChanged, toggleWindow, showWindow and quitFromTray: any thread
     * (the tray calls them from ck-desktop); they ask the event loop to act.
     * available: 1 icon up, 0 none. */
    void trayChanged(int available);
    void toggleWindow();
    void showWindow(bool show);
    void quitFromTray();
    /* The window's close box: 1 to quit, 0 when the window went to the
     * tray (the log says so the first time). Main thread. */
    int closeBox();
    /* Start hidden: the window opens unseen and stays so once the tray's
     * icon is up, else it comes up minimised. Before init(). */
    void startInBackground();
    /* The "Start at login" box (autostart.h): writes or removes the entry.
     * Main thread. */
    void toggleStartAtLogin();
    int callDialog(const char *text);
    void hideDialog();
    /* Brings the window forward: shown, restored when minimised, raised,
     * and flashed until it has the focus (a window manager may refuse to
     * raise a window that did not ask for it). Any thread. */
    void bringForward();
    /* A call request from outside the window (the command line, a link):
     * text replaces the name field's text as if typed, the field takes the
     * focus and the window comes forward. With place the event loop then
     * runs placeOffered, which places the call as Enter in the field would.
     * 0, or 1 when it cannot be placed now (the settings view is shown, or
     * a call attempt is on): the text then waits in the field for Call. A
     * later offer replaces an earlier one not yet placed. Any thread. */
    int offerCall(const char *text, bool place);
    /* Enter in the name field for the offer to place, if the field still
     * holds its text (a later offer or the user's typing cancels it).
     * Main thread. */
    void placeOffered();
    /* The serial number of the incoming-call dialog shown (each dialog
     * raised gets the next), 0 when none is. Any thread. */
    unsigned shownDialog();
    int addCaller(const char *name);
    void getCallerList(char *dst);
    void spkrButton();
    /* index: -2 a click on Call, -1 the pull-down released outside its
     * list, 0..4 a row of the list (4: the strip below the last entry, also
     * Enter in the name field). During a call or a call attempt -2 hangs up;
     * otherwise the name field's address is called. Only -2 while idle with
     * the push-to-talk key held opens the conference room. Main thread. */
    int callButton(int index);
    void toggleConfigMode();
    int findButton(POINT p);
    int findMenu(POINT p, int list);
    void mouseDown(POINT p);
    void mouseMove(POINT p);
    void mouseUp(POINT p);
    /* A typed character for the focused field; backspace (8) removes one.
     * Return or line feed places the call from the name field and never
     * enters a field; Escape (27) rejects a shown incoming call. */
    void keyPress(char ch);

    void draw();
    int drawButton(int i);
    void drawPulldown(int i, POINT *p);
    void drawDialog();
    void drawLog();
    void fillRect(const struct CkRect *r, int mode);
    void drawAmpGraph(WAVEHDR *block, int which);
    /* Length [pixels] of bar which from its stored values, -1 without a peak. */
    int barLength(int which) const;
    void drawInAmpGraph(WAVEHDR *block);
    void drawOutAmpGraph(WAVEHDR *block);
    /* Event loop: repaint both bars with their stored values. */
    void repaintBars();
    const char *lastError() const;
    /* Shows text in a message box and waits until the user closes it; 0,
     * or -1 without a window on a real display. Main thread. */
    int showError(const char *text);

    /* Model state; read under lock() from other threads. */
    std::recursive_mutex &lock() { return mu; }

    WinPrivsStruct *privs;
    float inAmp, inPeak, outAmp, outPeak;
    /* Length [pixels] each bar was last painted with, -1 erased only, -2
     * never painted; the audio threads ask for a repaint only when the
     * length they store differs. Drawing thread, under lock(). */
    int barPainted[2];
    POINT downPos, lastPos;
    int mouseIsDown;
    char callers[4][25];
    int done;
    int configMode;
    int focus;
    int openMenuButton;
    CkButton buttons[CK_NUM_BUTTONS];
    int buttonCount;
    int dialogShown;
    unsigned dialogSerial; /* of the last dialog raised */
    char dialogText[256];
    int roomShown;   /* conference-room mode shown */
    int trayUp;      /* the tray's icon is up */
    int windowShown; /* the window is on screen (not hidden in the tray) */
    int background;  /* started hidden, waiting to hear whether there is a tray */
    int saidClosedToTray;
    int startAtLogin; /* the box's state as last read or written */
    /* The offered text placeOffered is to call; empty for none. */
    char offerToPlace[256];
    CkMenu menus[12];
    int menuCount;
    void *pictures[20];
    int pictureCount;
    struct {
        CkButtonFn fn;
        void *data;
        int id;
    } callbacks[12];
    int callbackCount;
    CkConfigSaveFn configSaveCallback;

  private:
    /* Tells the tray what the window shows: ringing, in a call, the room. */
    void reportState();
    void redrawButton(int i);
    void setButtonPic(int i, int pic);
    void closeOpenList();
    void runCallbacks(int b, const char *text);
    std::recursive_mutex mu;
};

extern CkGui ckgui;

/* Amplitude of a block: max - min over every eleventh sample; always 0. */
int GetAmplitudeAsFloat(const void *data, unsigned len, float *out);
/* Length [pixels] of a level bar width pixels long for an amplitude from
 * GetAmplitudeAsFloat: -60 dBFS (and silence) empty, 0 dBFS full, linear in
 * dB between, rounded. */
int CkBarLength(float amp, int width);

#endif
