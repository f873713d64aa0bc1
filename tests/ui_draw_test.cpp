/* ui_draw_test.cpp -- the window drawn through the real renderer (SDL's
 * dummy video driver and its software renderer), checked by reading the
 * canvas back; and the event loop fed with the events a desktop sends. */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "call/callisk.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "ui/ckgui.h"
#include "ui/draw.h"
#include "ui/notify.h"

namespace {

// Texts handed to call control, oldest first. One vector serves the whole file, so SetUp() empties
// it.
std::vector<std::string> gCalls;
// Records the text and reports failure, so no test here ends up in a call by clicking.
int fakeMakeCall(const char *text, int) {
    gCalls.push_back(text);
    return -1;
}
// Reports the talk key as not held; a held key would make a click on the call button open the
// conference room.
int noKey() {
    return 0;
}

// The window read back row by row, one 32-bit value per pixel.
typedef std::vector<uint32_t> Canvas;

// Gives each test a new window. Call control and `state` are shared by the whole process, so the
// first is saved and put back and the second is reset before the window exists.
class UiDraw : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both variables must be set before init() opens the window. Overwrite 0 keeps a video
        // driver chosen in the environment; the renderer is forced, because the tests compare
        // exact pixels.
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        gCalls.clear();
        saved = CkGuiCallControl();
        // The two null members are the entry to the conference room and the query for a running
        // call attempt.
        CkGuiSetCallControl(CkCallControl{fakeMakeCall, noKey, nullptr, nullptr});
        state.inCall = 0;
        state.pttMode = 0;
        gui.reset(new CkGui());
        // A fatal failure here makes gtest skip the test body, so no test runs on a window that
        // did not open.
        ASSERT_EQ(gui->init(), 0) << gui->lastError();
        privs = gui->privs;
        // Handles what opening the window has queued, so that a test starts with its own events.
        pump();
    }
    void TearDown() override {
        // The window goes while the fakes are still in place, so closing it cannot reach the real
        // call control.
        gui.reset();
        CkGuiSetCallControl(saved);
    }
    /* Runs the event loop until nothing is queued. */
    void pump() {
        // With a null array SDL_PeepEvents just counts what is queued and removes nothing. The
        // limit of 100 rounds ends the loop even if handling an event queues another. `quit`
        // collects the results and is not cleared here: a test that pumps several times must reset
        // it.
        SDL_PumpEvents();
        for (int i = 0; i < 100 && SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT,
                                                  SDL_LASTEVENT) > 0;
             i++)
            quit |= MessageLoop(gui.get());
    }
    Canvas canvas() {
        Canvas c(CK_WIN_WIDTH * CK_WIN_HEIGHT);
        // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
        EXPECT_EQ(CkDrawReadCanvas(privs, c.data()), 0);
        return c;
    }
    // The top byte is masked off, so two pixels compare by colour alone.
    uint32_t px(const Canvas &c, int x, int y) { return c[y * CK_WIN_WIDTH + x] & 0xFFFFFF; }
    // Takes the high byte of each 16-bit channel: red, green and blue of 0xC000 give 0xC0C0C0, the
    // form px() returns.
    uint32_t rgb(const CkRGB &k) {
        return (uint32_t)(k.red >> 8) << 16 | (uint32_t)(k.green >> 8) << 8 | (k.blue >> 8);
    }
    /* Pixels of bar colour in row y from the bar's left edge on. */
    int barWidth(int y) {
        Canvas c = canvas();
        int n = 0;
        // Looks at 107 columns although a full bar has 95, so a bar drawn too long is counted too.
        // Pixels count wherever they lie in the row; gaps are not noticed.
        for (int x = 33; x < 140; x++)
            n += px(c, x, y) == rgb(privs->barColor);
        return n;
    }
    // Leaves a white canvas, which hasInk() takes for empty. Comparisons start from it twice: once
    // for the window's own drawing and once for the expected drawing.
    void clearCanvas() {
        CkDrawSetBackground(privs, nullptr);
        CkRect all = {0, 0, CK_WIN_WIDTH, CK_WIN_HEIGHT};
        PFillRect(privs, &all, 0);
    }
    bool hasInk(const Canvas &c) {
        for (uint32_t p : c)
            if ((p & 0xFFFFFF) != 0xFFFFFF) return true;
        return false;
    }
    // SDL copies the event into its queue, so the local may go. Any result but 1 means it was
    // dropped or failed, and the test would wait for an effect that cannot come.
    void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }
    // Sends the key alone. The character a key produces travels in an event of its own, see
    // pushText().
    void pushKey(SDL_Keycode sym, Uint16 mod, int repeat) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.repeat = (Uint8)repeat;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        push(e);
    }
    void pushText(const char *text) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_TEXTINPUT;
        // SDL's text array holds 32 bytes with the terminator, so `text` may have at most 31.
        strcpy(e.text.text, text);
        push(e);
    }
    void pushMouse(Uint32 type, int x, int y) {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        push(e);
    }

    std::unique_ptr<CkGui> gui;
    CkCallControl saved;
    // Borrowed from `gui`; not valid after gui.reset().
    WinPrivsStruct *privs = nullptr;
    int quit = 0;
};

/* A block of 800 samples, every one `value`: its amplitude is |value|. */
std::vector<int16_t> block(int16_t value) {
    // Equal samples still have an amplitude because the extremes start at 0: 3000 gives 3000 - 0.
    return std::vector<int16_t>(800, value);
}

/* Full swing, +-32767 in turn: amplitude 65534, 0 dBFS. */
std::vector<int16_t> fullSwing() {
    std::vector<int16_t> b(800);
    // The amplitude looks at every eleventh sample. As 11 is odd, the visited samples 0, 11, 22
    // change sign in turn and both extremes are met; an even step would see one sign only.
    for (size_t i = 0; i < b.size(); i++)
        b[i] = i % 2 ? 32767 : -32767;
    return b;
}

TEST_F(UiDraw, BarsShowTheLevelOnAFixedDbScale) {
    // Worked for 1000: 20 * log10(1000 / 65535) = -36.33, and 95 * (60 - 36.33) / 60 = 37.48, so
    // 37 pixels.
    struct {
        int16_t value; /* every sample; 0 for full swing */
        bool full;
        int width; /* of 95: 95 * (dBFS + 60) / 60, rounded; 0 dBFS = amplitude 65535 */
    } steps[] = {
        {0, false, 0},      /* silence */
        {1000, false, 37},  /* -36.3 dBFS */
        {0, true, 95},      /* full swing */
        {1000, false, 37},  /* the same level as before, whatever came between */
        {32767, false, 85}, /* half the range: -6 dBFS */
        {66, false, 0},     /* below -60 dBFS */
        {70, false, 1},     /* -59.4 dBFS */
        {0, false, 0},
    };
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which == 0 ? "input bar" : "output bar");
        // Each bar is three rows high: 138 to 140 for input, 158 to 160 for output. Other tests
        // sample the middle rows, 139 and 159.
        int top = which == 0 ? 138 : 158;
        for (auto &s : steps) {
            std::vector<int16_t> b = s.full ? fullSwing() : block(s.value);
            // The length is in bytes, 1600 for 800 samples. The header only points at the samples,
            // so `b` must outlive it.
            WAVEHDR h = {b.data(), (unsigned)(b.size() * 2)};
            if (which == 0)
                gui->drawInAmpGraph(&h);
            else
                gui->drawOutAmpGraph(&h);
            for (int y = top; y < top + 3; y++)
                EXPECT_EQ(barWidth(y), s.width) << "value " << s.value << " row " << y;
            // The rows just above and below must be free of the bar colour, which pins the height
            // to three.
            EXPECT_EQ(barWidth(top - 1), 0);
            EXPECT_EQ(barWidth(top + 3), 0);
        }
    }
}

TEST_F(UiDraw, BarsFromAnAudioThreadArePaintedByTheLoop) {
    std::vector<int16_t> b = block(3000);
    WAVEHDR h = {b.data(), (unsigned)(b.size() * 2)};
    std::thread audio([&] { gui->drawInAmpGraph(&h); });
    audio.join();
    // The calling thread stores the level at once; just the painting is left to the loop.
    EXPECT_EQ(gui->inPeak, 3000.0f);
    EXPECT_EQ(barWidth(139), 0); /* not painted off the drawing thread */
    pump();
    EXPECT_EQ(barWidth(139), 53); /* -26.8 dBFS */

    /* The same length again asks the loop for nothing; a new one does. */
    std::thread(&CkGui::drawInAmpGraph, gui.get(), &h).join();
    SDL_PumpEvents();
    // Events an application defines start at SDL_USEREVENT, so a request to repaint would show up
    // in this range, while desktop events do not disturb the check.
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 0);
    std::vector<int16_t> half = block(1500);
    WAVEHDR h2 = {half.data(), (unsigned)(half.size() * 2)};
    std::thread(&CkGui::drawInAmpGraph, gui.get(), &h2).join();
    pump();
    // Half the amplitude is 6.02 dB less, or 9.5 pixels: 52.6 becomes 43.1.
    EXPECT_EQ(barWidth(139), 43); /* -32.8 dBFS */
}

/* Nothing is played once a call is over: the loudspeaker bar drops then,
 * whichever thread reports the end, and the microphone bar stays. */
TEST_F(UiDraw, LoudspeakerBarDropsWhenTheCallEnds) {
    std::vector<int16_t> b = block(3000);
    WAVEHDR h = {b.data(), (unsigned)(b.size() * 2)};
    gui->inCall(true);
    gui->drawInAmpGraph(&h);
    gui->drawOutAmpGraph(&h);
    pump();
    // Without a bar on screen first, the width of 0 below would prove nothing.
    ASSERT_EQ(barWidth(159), 53);
    std::thread(&CkGui::inCall, gui.get(), false).join();
    pump();
    EXPECT_EQ(barWidth(159), 0);
    EXPECT_EQ(barWidth(139), 53);
}

TEST_F(UiDraw, BarsAreLeftAloneUnderTheOpenListAndInTheSettings) {
    std::vector<int16_t> b = block(3000);
    WAVEHDR h = {b.data(), (unsigned)(b.size() * 2)};
    // A click on the pull-down button, made of the three calls the event loop would make.
    gui->mouseDown(POINT{176, 105});
    gui->mouseMove(POINT{176, 105});
    gui->mouseUp(POINT{176, 105});
    ASSERT_EQ(gui->openMenuButton, 2);
    pump();
    Canvas before = canvas();
    gui->drawInAmpGraph(&h);
    gui->drawOutAmpGraph(&h);
    // The level is not even stored, so nothing is left over to be painted once the list closes.
    EXPECT_EQ(gui->inPeak, 0.0f);
    EXPECT_EQ(gui->outPeak, 0.0f);
    EXPECT_TRUE(canvas() == before);

    gui->mouseDown(POINT{20, 290}); /* closes the list */
    gui->mouseMove(POINT{20, 290});
    gui->mouseUp(POINT{20, 290});
    gui->toggleConfigMode();
    pump();
    before = canvas();
    gui->drawInAmpGraph(&h);
    EXPECT_EQ(gui->inPeak, 0.0f);
    EXPECT_TRUE(canvas() == before);
}

// Draws a field through the window, then the expected text by hand at the same place, and compares
// the two canvases. From twenty letters a to t the last fifteen start at f; the focused field adds
// its marker, and field 6 shows asterisks.
TEST_F(UiDraw, TextFieldsShowTheirLastFifteenCharacters) {
    struct {
        int button;
        const char *text;
        bool focused;
        const char *shown;
    } cases[] = {
        {3, "abcdefghijklmnopqrst", true, "fghijklmnopqrst<   "},
        {3, "abcdefghijklmnopqrst", false, "fghijklmnopqrst"},
        {3, "short", true, "short<   "},
        {6, "secret", true, "******<   "},
        {6, "abcdefghijklmnopqrst", false, "***************"},
        {7, "51981", false, "51981"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Buttons 5 and up in this table belong to the settings view, so the view is switched only
        // when it does not match the case.
        if (gui->configMode != (c.button >= 5)) gui->toggleConfigMode();
        strcpy(gui->buttons[c.button].text, c.text);
        gui->focus = c.focused ? c.button : CK_BTN_CONFIG;
        const CkButton &b = gui->buttons[c.button];

        clearCanvas();
        EXPECT_EQ(gui->drawButton(c.button), 0);
        Canvas drawn = canvas();
        // Two empty canvases would compare equal below, so something must have been drawn.
        ASSERT_TRUE(hasInk(drawn));

        clearCanvas();
        PaintText(privs, b.x + 5, b.y + 2, c.shown, 0);
        EXPECT_TRUE(drawn == canvas());

        // Skipped where the text is shown unchanged, such as "51981", since the canvases are equal
        // there.
        if (strcmp(c.text, c.shown) != 0) {
            clearCanvas();
            PaintText(privs, b.x + 5, b.y + 2, c.text, 0);
            EXPECT_FALSE(drawn == canvas()) << "the whole text is not what is shown";
        }
    }
}

TEST_F(UiDraw, LogShowsFiveLinesNewestOnTop) {
    for (int i = 1; i <= 7; i++)
        LogMessage("log line %d", i);
    clearCanvas();
    gui->drawLog();
    Canvas drawn = canvas();

    clearCanvas();
    for (int i = 0; i < 5; i++) {
        std::string line = "log line " + std::to_string(7 - i);
        PaintText(privs, 15, 204 + 14 * i, line.c_str(), 0);
    }
    EXPECT_TRUE(drawn == canvas());

    gui->toggleConfigMode();
    clearCanvas();
    gui->drawLog();
    EXPECT_FALSE(hasInk(canvas()));
}

TEST_F(UiDraw, OpenListHighlightsTheRowUnderTheMouse) {
    gui->addCaller("alice");
    gui->addCaller("bob");
    gui->mouseDown(POINT{176, 105});
    gui->mouseMove(POINT{176, 105});
    gui->mouseUp(POINT{176, 105});
    // List rows are 17 pixels high from y 114, so this is the middle of row 1, "bob".
    SDL_WarpMouseInWindow(privs->window, 100, 114 + 17 + 8);
    pump();
    POINT m = GetMousePoint(privs);
    // Makes sure the pointer has arrived in row 1; otherwise the colours below would be checked
    // for the wrong row.
    ASSERT_EQ(gui->findMenu(m, 0), 1) << m.x << "," << m.y;
    clearCanvas();
    gui->drawButton(CK_BTN_PULLDOWN);
    Canvas c = canvas();
    uint32_t grey = rgb(privs->highlightColor);
    // x 181 is far right of so short a name, so the background is sampled and not a letter. Rows 0
    // and 2 are sampled at the same place and must differ.
    EXPECT_EQ(px(c, 181, 114 + 5 + 17 + 6), grey);
    EXPECT_EQ(px(c, 38, 114 + 5 + 17), grey);
    EXPECT_NE(px(c, 181, 114 + 5 + 6), grey);
    EXPECT_NE(px(c, 181, 114 + 5 + 34 + 6), grey);
}

TEST_F(UiDraw, CtrlQAndCtrlWQuitAndStillTypeTheCharacter) {
    struct {
        SDL_Keycode sym;
        Uint16 mod;
        int quits;
        const char *field;
    } cases[] = {
        {SDLK_q, KMOD_LCTRL, 1, "q"},
        {SDLK_w, KMOD_RCTRL, 1, "w"},
        {SDLK_a, KMOD_LCTRL, 0, "a"},
        {SDLK_q, KMOD_NONE, 0, ""}, /* plain q arrives as text, not as a key */
    };
    for (auto &c : cases) {
        gui->buttons[3].text[0] = 0;
        gui->focus = 3;
        quit = 0;
        // No text event follows, so a character in the field can only come from the key event: it
        // does with Ctrl held and does not without.
        pushKey(c.sym, c.mod, 0);
        pump();
        EXPECT_EQ(quit, c.quits) << c.field;
        EXPECT_STREQ(gui->buttons[3].text, c.field);
    }
}

TEST_F(UiDraw, TypingIgnoresKeyRepeats) {
    gui->focus = 3;
    pushKey(SDLK_a, KMOD_NONE, 0);
    pushText("a");
    // A text event carries no repeat flag, so the loop has to judge it by the key event before it.
    // Key first, then text, is therefore part of what is tested.
    pushKey(SDLK_a, KMOD_NONE, 1);
    pushText("a");
    pushKey(SDLK_a, KMOD_NONE, 1);
    pushText("a");
    pushKey(SDLK_b, KMOD_SHIFT, 0);
    pushText("B");
    pump();
    EXPECT_STREQ(gui->buttons[3].text, "aB");
    pushKey(SDLK_BACKSPACE, KMOD_NONE, 0);
    // The repeated Backspace removes nothing: "aB" loses just the B.
    pushKey(SDLK_BACKSPACE, KMOD_NONE, 1);
    pump();
    EXPECT_STREQ(gui->buttons[3].text, "a");
    pushKey(SDLK_e, KMOD_NONE, 0);
    // Two bytes of UTF-8 arrive and one byte, 0xE9, ends up in the field.
    pushText("\xC3\xA9"); /* U+00E9, one Latin-1 character */
    pump();
    EXPECT_STREQ(gui->buttons[3].text, "a\xE9");
}

TEST_F(UiDraw, ReleaseOutsideTheWindowIsNoClick) {
    strcpy(gui->buttons[3].text, "127.0.0.2:5000");
    pushMouse(SDL_MOUSEBUTTONDOWN, 169, 138);
    // The release is at x 373, level with the button but right of the window. The button stays
    // pressed until the completed click further down.
    pushMouse(SDL_MOUSEBUTTONUP, 169 + 204, 138);
    pump();
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(gui->buttons[0].pressed, 1);
    pushMouse(SDL_MOUSEBUTTONDOWN, 169, 138);
    pushMouse(SDL_MOUSEBUTTONUP, 169, 138);
    pump();
    EXPECT_EQ(gCalls, std::vector<std::string>{"127.0.0.2:5000"});
    EXPECT_EQ(gui->buttons[0].pressed, 0);
}

TEST_F(UiDraw, CloseBoxQuits) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    // The event is pushed straight into the queue, so SDL adds no SDL_QUIT of its own: the loop
    // must act on the close event itself.
    e.window.windowID = SDL_GetWindowID(privs->window);
    push(e);
    pump();
    EXPECT_EQ(quit, 1);
}

TEST_F(UiDraw, DialogRaisedByAnotherThreadIsPaintedByTheLoop) {
    // Paints the window in full first, so that the differences counted below come from the dialog.
    gui->draw();
    Canvas before = canvas();
    std::thread worker([&] { EXPECT_EQ(gui->callDialog("carol"), 0); });
    worker.join();
    EXPECT_TRUE(canvas() == before);
    pump();
    Canvas after = canvas();
    int changed = 0;
    for (int y = 8; y < 71; y++)
        for (int x = 5; x < 199; x++)
            changed += px(after, x, y) != px(before, x, y);
    // Asks for a clear change in the dialog's area and not for an exact look.
    EXPECT_GT(changed, 100);
}

/* The notification's Accept and Reject answer the caller it was shown for.
 * Alice rings; the user chooses Accept in her notification; before the
 * event loop comes to it her dialog closes (she gave up, or the 30 s ran
 * out) and Bob rings: the press must not accept Bob. Once the program has
 * begun to end, no action reaches the window at all. */
TEST_F(UiDraw, NotificationActionsAnswerTheCallerTheyWereShownFor) {
    static std::vector<std::string> answered;
    answered.clear();
    CkButtonFn record = [](int id, void *data, const char *) {
        CkGui *g = static_cast<CkGui *>(data);
        answered.push_back(std::string(id == CK_BTN_ACCEPT ? "accept " : "reject ") +
                           g->dialogText);
    };
    gui->setButtonCallback(CK_BTN_ACCEPT, record, gui.get());
    gui->setButtonCallback(CK_BTN_REJECT, record, gui.get());

    struct Case {
        const char *action;
        bool redialled; /* her dialog closed and Bob's opened before the loop ran */
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"accept", false, {"accept alice"}},
        {"reject", false, {"reject alice"}},
        {"accept", true, {}},
        {"reject", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.redialled ? ", Bob rang meanwhile" : ""));
        answered.clear();
        gui->hideDialog();
        ASSERT_EQ(gui->callDialog("alice"), 0);
        pump();
        const unsigned alice = gui->shownDialog();
        ASSERT_NE(alice, 0u);
        std::thread notifier([&] { CkNotifyAction(gui.get(), alice, c.action); });
        notifier.join();
        if (c.redialled) {
            gui->hideDialog();
            ASSERT_EQ(gui->callDialog("bob"), 0);
            ASSERT_NE(gui->shownDialog(), alice);
        }
        pump();
        EXPECT_EQ(answered, c.expected);
        if (c.redialled) {
            EXPECT_EQ(std::string(gui->dialogText), "bob") << "Bob's dialog stays";
        }
    }

    // Bob's own notification still answers him.
    answered.clear();
    CkNotifyAction(gui.get(), gui->shownDialog(), "accept");
    pump();
    EXPECT_EQ(answered, std::vector<std::string>{"accept bob"});

    // The program ends: an action that comes late presses nothing.
    gui->hideDialog();
    ASSERT_EQ(gui->callDialog("carol"), 0);
    answered.clear();
    CkNotifyFinish();
    CkNotifyAction(gui.get(), gui->shownDialog(), "accept");
    pump();
    EXPECT_TRUE(answered.empty());
}

/* SDL would fall back to a driver without a screen; that is no window. */
TEST(UiWindow, WithoutADisplayInitFailsWithAOneLineReason) {
    const char *vars[] = {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"};
    std::vector<std::string> saved;
    for (const char *v : vars) {
        // The value is copied before unsetenv() can make getenv()'s pointer stale. Unset and empty
        // are both kept as "", and both end up unset.
        saved.push_back(getenv(v) ? getenv(v) : "");
        unsetenv(v);
    }
    {
        CkGui gui;
        EXPECT_EQ(gui.init(), -1);
        EXPECT_EQ(gui.privs->window, nullptr);
        std::string why = gui.lastError();
        // rfind() with position 0 can match only at the start, so 0 means that the reason begins
        // with these words.
        EXPECT_EQ(why.rfind("cannot open the window: ", 0), 0u) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
    for (size_t i = 0; i < saved.size(); i++)
        if (!saved[i].empty()) setenv(vars[i], saved[i].c_str(), 1);
}

} // namespace
