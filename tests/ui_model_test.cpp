/* ui_model_test.cpp -- the window model without a window: hit tests, clicks,
 * the recent-caller pull-down, typing, the settings view, the dialog and the
 * call and talk-mode buttons. Call control is replaced by a recording fake. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "call/callisk.h"
#include "support/test_support.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "ui/ckgui.h"
#include "ui/draw.h"

namespace {

// One request to call control: `hangup` is 1 to end a call and 0 to place one to `text`.
struct FakeCall {
    std::string text;
    int hangup;
};

std::vector<FakeCall> gCalls;
// What fakeMakeCall() answers: 0 for success, -1 for failure. The call button changes its picture
// on success only.
int gCallResult = 0;
// Nonzero while the talk key counts as held.
int gKeyHeld = 0;

// Writes a log line as well, so that a test can check whether the call was tried before or after
// other logged steps.
int fakeMakeCall(const char *text, int hangup) {
    gCalls.push_back({text, hangup});
    LogMessage("Calling %s", text);
    return gCallResult;
}

int fakePTTKey() {
    return gKeyHeld;
}

int gAttempt = 0; /* a call attempt is on */
int fakeAttemptRunning() {
    return gAttempt;
}

// Sets up the model with initModel() and opens no window, so no display is needed. Tests with a
// table call SetUp() again for each case: it builds a new CkGui and resets the fakes and the
// global call state.
class UiModel : public ::testing::Test {
  protected:
    void SetUp() override {
        gui.reset(new CkGui());
        gui->initModel();
        gCalls.clear();
        gCallResult = 0;
        gKeyHeld = 0;
        gAttempt = 0;
        saved = CkGuiCallControl();
        /* Entering the conference room is call control's own (the words it sets
         * are checked below). */
        CkGuiSetCallControl(
            CkCallControl{fakeMakeCall, fakePTTKey, CKEnterConferenceRoom, fakeAttemptRunning});
        // `state` and gConferenceRoomMode are global and outlive the CkGui, so a mode left by an
        // earlier test would change what a click does.
        state.inCall = 0;
        state.pttMode = 0;
        gConferenceRoomMode = 0;
        // Static, so the number goes on rising over tests and over repeated SetUp() calls, and no
        // two marker lines are equal.
        static int marker = 0;
        LogMessage("-- test %d --", ++marker); /* no repeat of an earlier test's line */
    }
    void TearDown() override { CkGuiSetCallControl(saved); }
    CkCallControl saved;
    /* A completed click as the event loop delivers it. */
    void click(int x, int y) {
        gui->mouseDown(POINT{x, y});
        gui->mouseMove(POINT{x, y});
        gui->mouseUp(POINT{x, y});
    }
    // Feeds the characters one at a time to keyPress(), which sends them to the focused field.
    void type(const char *s) {
        for (; *s; s++)
            gui->keyPress(*s);
    }
    std::string field(int i) { return gui->buttons[i].text; }
    /* Log lines written since the test's marker, oldest first. */
    std::vector<std::string> logSinceMarker() {
        std::vector<std::string> all = ckLogLines(), out;
        for (const std::string &l : all) {
            // Each marker empties the result, so what remains was written after the last one, also
            // when SetUp() ran more than once.
            if (l.rfind("-- test", 0) == 0)
                out.clear();
            else
                out.push_back(l);
        }
        return out;
    }
    std::unique_ptr<CkGui> gui;
};

/* Centres of the buttons and the list rows in the normal view. */
const POINT kCall = {169, 138}, kTalk = {169, 164}, kPull = {176, 105}, kName = {50, 105},
            kEmpty = {20, 290}, kConfig = {104, 293};
// The list starts at y 114 with rows 17 pixels high; 8 more is about the middle. Row 1 gives y
// 139.
POINT row(int r) {
    return POINT{100, 114 + 17 * r + 8};
}

TEST_F(UiModel, ButtonHitTestIncludesBothEdges) {
    struct {
        POINT p;
        int normal, config;
    } cases[] = {
        {{144, 128}, 0, 5},   {{194, 149}, 0, -1}, {{143, 128}, -1, 5}, {{195, 149}, -1, -1},
        {{144, 150}, -1, 6},  {{144, 154}, 1, 6},  {{10, 95}, 3, -1},   {{135, 116}, 3, 5},
        {{136, 100}, -1, -1}, {{187, 115}, 2, -1}, {{20, 130}, -1, 5},  {{16, 220}, -1, 8},
        {{162, 243}, -1, 8},  {{79, 283}, 4, 4},   {{129, 304}, 4, 4},  {{137, 270}, -1, 9},
        {{70, 50}, -1, 12}, /* the dialog's accept button, hidden; the microphone's row */
        {{16, 75}, -1, 14},   {{126, 89}, -1, 14}, {{127, 89}, -1, -1}, /* start at login */
    };
    for (auto &c : cases)
        EXPECT_EQ(gui->findButton(c.p), c.normal) << c.p.x << "," << c.p.y;
    gui->toggleConfigMode();
    for (auto &c : cases)
        EXPECT_EQ(gui->findButton(c.p), c.config) << "settings " << c.p.x << "," << c.p.y;
}

// The list covers x 35 to 186 and y 114 to 185. A row is (y - 114) / 17: 130 gives 0 and 131 gives
// 1. Row 4 starts at 182 and is cut off after four pixels, yet it counts as a row.
TEST_F(UiModel, ListHitTestExcludesRightAndBottomEdges) {
    struct {
        POINT p;
        int row;
    } cases[] = {
        {{35, 114}, 0},  {{186, 114}, 0}, {{187, 114}, -1}, {{34, 120}, -1},
        {{35, 113}, -1}, {{100, 130}, 0}, {{100, 131}, 1},  {{35, 181}, 3},
        {{35, 182}, 4},  {{35, 185}, 4},  {{35, 186}, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(gui->findMenu(c.p, 0), c.row) << c.p.x << "," << c.p.y;
    EXPECT_EQ(gui->findMenu(POINT{100, 130}, 1), -1); /* no such list */
}

TEST_F(UiModel, OpenListWinsOverButtonsBeneathIt) {
    // The point lies both on the call button and in the area of the list, so the answer depends on
    // whether the list is open.
    EXPECT_EQ(gui->findButton(POINT{150, 140}), 0);
    click(kPull.x, kPull.y);
    EXPECT_EQ(gui->findButton(POINT{150, 140}), 2);
}

TEST_F(UiModel, ClickActsOnlyWhenPressAndReleaseFallOnOneButton) {
    strcpy(gui->buttons[3].text, "127.0.0.2:6000");
    // Pressed on one button and released on another: neither may act, and the release still lifts
    // the first one.
    gui->mouseDown(kCall);
    gui->mouseMove(kTalk);
    gui->mouseUp(kTalk);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(state.pttMode, 0);
    EXPECT_EQ(gui->buttons[0].pressed, 0);

    click(kCall.x, kCall.y);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].text, "127.0.0.2:6000");
    EXPECT_EQ(gCalls[0].hangup, 0);
    // The fake reports success, so the picture changes.
    EXPECT_EQ(gui->buttons[0].pic, 3);
}

TEST_F(UiModel, PressWithoutReleaseStaysPressedUntilACompletedClick) {
    gui->mouseDown(kTalk); /* released outside the window: never delivered */
    EXPECT_EQ(gui->buttons[1].pressed, 1);
    EXPECT_EQ(state.pttMode, 0);
    // A completed click clears the press left behind and acts once: the mode goes from 0 to 1 and
    // not back again.
    click(kTalk.x, kTalk.y);
    EXPECT_EQ(gui->buttons[1].pressed, 0);
    EXPECT_EQ(state.pttMode, 1);
}

TEST_F(UiModel, PullDownOpensAndAClickClosesIt) {
    gui->addCaller("alice");
    gui->addCaller("Bob <127.0.0.3:7000>");
    strcpy(gui->buttons[3].text, "typed");
    // A picked row is copied whole into the name field, but the call goes to the address in angle
    // brackets if there is one. An empty row clears the field and calls with "". Row 4 holds no
    // entry, so the typed text is called.
    struct {
        const char *what;
        POINT p;
        const char *called; /* null: no call */
        const char *fieldAfter;
        int pttAfter;
    } cases[] = {
        {"row 1", row(1), "127.0.0.3:7000", "Bob <127.0.0.3:7000>", 0},
        {"row 0", row(0), "alice", "alice", 0},
        {"row 4 (lowest pixels)", POINT{100, 183}, "typed", "typed", 0},
        {"empty row 2", row(2), "", "", 0},
        {"empty space", kEmpty, nullptr, "typed", 0},
        {"talk-mode button", POINT{190, 160}, nullptr, "typed", 1},
        {"pull-down button", kPull, nullptr, "typed", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from a new model, since the case before has changed the field, the calls
        // and perhaps the talk mode.
        SetUp();
        gui->addCaller("alice");
        gui->addCaller("Bob <127.0.0.3:7000>");
        strcpy(gui->buttons[3].text, "typed");

        click(kPull.x, kPull.y);
        // First click: the list opens and its button stays pressed, but nothing is called yet.
        EXPECT_EQ(gui->openMenuButton, 2);
        EXPECT_EQ(gui->buttons[2].pressed, 1);
        EXPECT_TRUE(gCalls.empty());

        click(c.p.x, c.p.y);
        // Whatever the second click hits, the list is closed and its button released.
        EXPECT_EQ(gui->openMenuButton, -1);
        EXPECT_EQ(gui->buttons[2].pressed, 0);
        EXPECT_EQ(field(3), c.fieldAfter);
        if (c.called) {
            ASSERT_EQ(gCalls.size(), 1u);
            EXPECT_EQ(gCalls[0].text, c.called);
        } else {
            EXPECT_TRUE(gCalls.empty());
        }
        EXPECT_EQ(state.pttMode, c.pttAfter);
    }
}

TEST_F(UiModel, RecentCallersKeepArrivalOrderThenTheNewestGoesFirst) {
    const char *names[] = {"A", "B", "C", "D"};
    for (const char *n : names)
        EXPECT_EQ(gui->addCaller(n), 1);
    // While there is room, a new name goes behind the others.
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(gui->callers[i], names[i]);
    // The four places are taken, so E goes to the front, the others move down and D drops out.
    EXPECT_EQ(gui->addCaller("E"), 1);
    const char *after[] = {"E", "A", "B", "C"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(gui->callers[i], after[i]);
    // A name already listed is refused with 0 and the order stays as it is.
    EXPECT_EQ(gui->addCaller("E"), 0);
    EXPECT_STREQ(gui->callers[1], "A");

    SetUp();
    EXPECT_EQ(gui->addCaller("a-name-of-thirty-characters..."), 1);
    // A name is cut to 24 characters.
    EXPECT_STREQ(gui->callers[0], "a-name-of-thirty-charact");
    // The long name must also be recognised after the cut: compared in full it would never equal
    // its own entry and would be added again.
    EXPECT_EQ(gui->addCaller("a-name-of-thirty-characters..."), 0);
}

TEST_F(UiModel, CallerListText) {
    // Each name is followed by a comma and the list ends with a semicolon. Four names of 24
    // characters need 4 * 25 + 2 = 102 bytes with the terminator, so 128 are enough.
    char list[128];
    gui->getCallerList(list);
    EXPECT_STREQ(list, ";");
    gui->addCaller("A");
    gui->addCaller("B");
    gui->getCallerList(list);
    EXPECT_STREQ(list, "A,B,;");
}

TEST_F(UiModel, TypingGoesToTheFocusedActiveField) {
    click(kName.x, kName.y);
    EXPECT_EQ(gui->focus, 3);
    // On an empty field there is nothing to remove, and the text must not be touched in front of
    // its start.
    gui->keyPress(8); /* backspace on an empty field */
    EXPECT_EQ(field(3), "");
    // A tab is taken as an ordinary character, so three characters are left after the backspace.
    type("ab\tc");
    gui->keyPress(8);
    EXPECT_EQ(field(3), "ab\t");

    std::string full(251, 'x'); /* 254 characters now */
    type(full.c_str());
    EXPECT_EQ(field(3).size(), 254u);
    // A full field ignores further characters and does not overwrite its last one; a backspace
    // still works.
    gui->keyPress('y'); /* the 255th */
    EXPECT_EQ(field(3).size(), 254u);
    EXPECT_EQ(field(3).back(), 'x');
    gui->keyPress(8);
    EXPECT_EQ(field(3).size(), 253u);

    click(kTalk.x, kTalk.y); /* focus on a button: typing goes nowhere */
    type("zz");
    EXPECT_EQ(field(3).size(), 253u);

    click(kConfig.x, kConfig.y);
    click(20, 130); /* the name field of the settings */
    type("me");
    // The focus stays on field 5 when the view changes, so focus alone does not decide: a field
    // also has to be active to take a character.
    gui->toggleConfigMode(); /* hidden now, the focus still on it */
    type("zz");
    EXPECT_EQ(gui->focus, 5);
    EXPECT_EQ(field(5), "me");
}

// Filled by fakeSave(). It is global because the callback is a plain function without a context
// pointer; mode -1 stands for "not called yet".
struct SavedSettings {
    int calls = 0, mode = -1;
    uint16_t port = 0;
    std::string name, key, locator;
} gSaved;

// Works both ways. With mode 0 it fills the caller's buffers with settings, with any other mode it
// records what the caller hands over.
void fakeSave(int mode, uint16_t *port, char *name, char *key, char *locator) {
    if (mode == 0) {
        *port = 51981;
        strcpy(name, "me");
        strcpy(key, "secret");
        strcpy(locator, "127.0.0.9:51981");
        return;
    }
    gSaved.calls++;
    gSaved.mode = mode;
    gSaved.port = *port;
    // Assigning to std::string copies the text, so the record does not depend on the caller's
    // buffers.
    gSaved.name = name;
    gSaved.key = key;
    gSaved.locator = locator;
}

TEST_F(UiModel, SettingsViewFillsFromAndSavesThroughTheCallback) {
    // Setting the callback asks it for the settings at once; the fields are filled before the view
    // is ever opened.
    gui->setConfigSaveCallback(fakeSave);
    EXPECT_EQ(field(5), "me");
    EXPECT_EQ(field(6), "secret");
    EXPECT_EQ(field(7), "51981");
    EXPECT_EQ(field(8), "127.0.0.9:51981");

    // The port keeps the low 16 bits of the number: 70000 - 65536 = 4464, and 65536 becomes 0.
    // Text without a number and an empty field give 0 too.
    struct {
        const char *text;
        uint16_t port;
    } ports[] = {{"70000", 4464}, {"51982", 51982}, {"65536", 0}, {"abc", 0}, {"", 0}};
    for (auto &c : ports) {
        gSaved = SavedSettings();
        click(kConfig.x, kConfig.y);
        EXPECT_EQ(gui->configMode, 1);
        EXPECT_EQ(gui->buttons[4].pic, CK_PIC_DONE);
        // Opening the view saves nothing; the second click, which closes it, saves exactly once.
        EXPECT_EQ(gSaved.calls, 0);
        strcpy(gui->buttons[7].text, c.text);
        click(kConfig.x, kConfig.y);
        EXPECT_EQ(gui->configMode, 0);
        EXPECT_EQ(gui->buttons[4].pic, CK_PIC_SETTINGS);
        EXPECT_EQ(gSaved.calls, 1);
        EXPECT_EQ(gSaved.mode, 2);
        EXPECT_EQ(gSaved.port, c.port) << c.text;
        EXPECT_EQ(gSaved.name, "me");
        EXPECT_EQ(gSaved.key, "secret");
        EXPECT_EQ(gSaved.locator, "127.0.0.9:51981");
    }
}

std::vector<std::string> gButtonCalls;
// Notes the id, the caller's own data and whether a text came along, as in "9 setkey null". `data`
// must point to a C string.
void recordButton(int id, void *data, const char *text) {
    gButtonCalls.push_back(std::to_string(id) + " " + static_cast<const char *>(data) +
                           (text ? " text" : " null"));
}

TEST_F(UiModel, SetKeyButtonRunsItsCallbackAndLeavesTheSettingsView) {
    gSaved = SavedSettings();
    gButtonCalls.clear();
    gui->setConfigSaveCallback(fakeSave);
    gui->setButtonCallback(9, recordButton, (void *)"setkey");
    click(kConfig.x, kConfig.y);
    // (112, 259) is the button with id 9, which exists in the settings view only.
    click(112, 259);
    EXPECT_EQ(gButtonCalls, std::vector<std::string>{"9 setkey null"});
    EXPECT_EQ(gui->configMode, 0);
    // Leaving the view this way saves the settings too, just as the config button does.
    EXPECT_EQ(gSaved.calls, 1);
}

/* The two device choosers live in the settings view only; a click runs
 * their callbacks and leaves the view open. */
TEST_F(UiModel, DeviceChoosersAreClickedInTheSettingsViewOnly) {
    gButtonCalls.clear();
    gui->setButtonCallback(CK_BTN_MICDEV, recordButton, (void *)"mic");
    gui->setButtonCallback(CK_BTN_SPKDEV, recordButton, (void *)"speaker");
    click(100, 49);
    click(100, 64);
    EXPECT_TRUE(gButtonCalls.empty()) << "normal view";
    click(kConfig.x, kConfig.y);
    click(100, 49);
    click(100, 64);
    click(20, 41); /* just above the first */
    EXPECT_EQ(gButtonCalls, (std::vector<std::string>{"12 mic null", "13 speaker null"}));
    EXPECT_EQ(gui->configMode, 1);
    gui->setButtonText(CK_BTN_MICDEV, "Mic: USB Headset");
    EXPECT_EQ(field(CK_BTN_MICDEV), "Mic: USB Headset");
    type("x"); /* no field of its own to type into */
    EXPECT_EQ(field(CK_BTN_MICDEV), "Mic: USB Headset");
}

/* The close box and the tray: without the tray's icon the close box quits;
 * with it the window hides (said once), and it never stays hidden once the
 * icon is gone. A start in the background waits for the tray's first word. */
TEST_F(UiModel, CloseBoxHidesOnlyWhileTheTrayIsUp) {
    EXPECT_EQ(gui->closeBox(), 1) << "no tray: quit";
    EXPECT_EQ(gui->windowShown, 1);
    gui->trayChanged(1);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(gui->closeBox(), 0) << i;
        EXPECT_EQ(gui->windowShown, 0) << i;
        gui->toggleWindow();
        EXPECT_EQ(gui->windowShown, 1) << i;
    }
    EXPECT_EQ(logSinceMarker(), (std::vector<std::string>{"  (Quit in its menu ends Callisk)",
                                                          "Closed to the tray"}));
    EXPECT_EQ(gui->closeBox(), 0);
    gui->trayChanged(0);
    EXPECT_EQ(gui->windowShown, 1) << "the tray went: the window comes back";
    EXPECT_EQ(gui->closeBox(), 1);
}

TEST_F(UiModel, BackgroundStartWaitsForTheTraysFirstWord) {
    struct {
        const char *what;
        int firstWord, shownAfter;
    } cases[] = {
        {"a tray: stays hidden", 1, 0},
        {"no tray: minimised on the task bar", 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        gui->startInBackground();
        EXPECT_EQ(gui->windowShown, 0);
        EXPECT_EQ(gui->privs->startHidden, 1);
        gui->trayChanged(c.firstWord);
        EXPECT_EQ(gui->windowShown, c.shownAfter);
        EXPECT_EQ(gui->background, 0);
        gui->trayChanged(c.firstWord); /* a later word changes nothing */
        EXPECT_EQ(gui->windowShown, c.shownAfter);
    }
}

/* Accepting (from the notification) while hidden brings the window back;
 * rejecting leaves it in the tray. */
TEST_F(UiModel, AcceptBringsTheHiddenWindowBack) {
    gui->trayChanged(1);
    for (int accept : {0, 1}) {
        SCOPED_TRACE(accept ? "accept" : "reject");
        EXPECT_EQ(gui->closeBox(), 0);
        ASSERT_EQ(gui->callDialog("bob"), 0);
        EXPECT_EQ(gui->windowShown, 0) << "ringing alone leaves it hidden";
        click(accept ? 90 : 160, 55); /* as the notification's action presses it */
        EXPECT_EQ(gui->windowShown, accept);
        gui->hideDialog();
        gui->showWindow(true);
    }
}

TEST_F(UiModel, SecondDialogIsRefusedAndTheButtonsFollowTheDialog) {
    gButtonCalls.clear();
    gui->setButtonCallback(10, recordButton, (void *)"accept");
    gui->setButtonCallback(11, recordButton, (void *)"reject");
    // The accept button is hidden until a dialog is shown, so this click must miss.
    click(90, 55);
    EXPECT_TRUE(gButtonCalls.empty());

    EXPECT_EQ(gui->callDialog("alice"), 0);
    EXPECT_EQ(gui->dialogShown, 1);
    // 1 means refused: the dialog already shown keeps its name and is not replaced.
    EXPECT_EQ(gui->callDialog("bob"), 1);
    EXPECT_STREQ(gui->dialogText, "alice");
    click(90, 55);
    // The second click still works because a click just runs the callback. Taking the dialog down
    // is left to hideDialog().
    click(160, 55);
    EXPECT_EQ(gButtonCalls, (std::vector<std::string>{"10 accept null", "11 reject null"}));

    gui->hideDialog();
    EXPECT_EQ(gui->dialogShown, 0);
    EXPECT_EQ(gui->buttons[10].active, 0);
    EXPECT_EQ(gui->buttons[11].active, 0);
    EXPECT_EQ(gui->callDialog("bob"), 0);
    EXPECT_STREQ(gui->dialogText, "bob");
}

TEST_F(UiModel, CallButtonHangsUpDuringACall) {
    state.inCall = 1;
    gui->inCall(true);
    gCallResult = -1;
    // -2 does what a click on the button does. The hang-up fails here, so the call goes on and the
    // picture has to stay.
    gui->callButton(-2);
    EXPECT_EQ(gui->buttons[0].pic, 3); /* a failed hang-up changes nothing */
    gCallResult = 0;
    gui->callButton(-1);
    // One request so far: the press with -2 reached call control, the one with -1 did nothing.
    EXPECT_EQ(gCalls.size(), 1u);
    click(kCall.x, kCall.y);
    ASSERT_EQ(gCalls.size(), 2u);
    // A hang-up passes an empty text, whatever the name field holds.
    EXPECT_EQ(gCalls[1].text, "");
    EXPECT_EQ(gCalls[1].hangup, 1);
    EXPECT_EQ(gui->buttons[0].pic, 2);

    state.inCall = 0;
    gCallResult = -1;
    strcpy(gui->buttons[3].text, "nobody");
    gui->callButton(-2);
    EXPECT_EQ(gui->buttons[0].pic, 2); /* a failed call changes nothing */
}

TEST_F(UiModel, HeldKeyOnCallStartsTheConferenceRoom) {
    strcpy(gui->buttons[3].text, "127.0.0.4:5000");
    gKeyHeld = 1;
    // The call itself fails, which must not keep the room from opening.
    gCallResult = -1;
    click(kCall.x, kCall.y);
    // The order matters: the typed address is called first, then push-to-talk is switched on, and
    // the room opens last.
    EXPECT_EQ(logSinceMarker(), (std::vector<std::string>{
                                    "Calling 127.0.0.4:5000", "  (control key by default)",
                                    "Push-to-talk mode", "Conference mode (accepting all calls)"}));
    EXPECT_EQ(gConferenceRoomMode, 1);
    EXPECT_EQ(state.inCall, 1);
    EXPECT_EQ(state.pttMode, 1);
    EXPECT_EQ(gui->buttons[0].pic, CK_PIC_ROOM) << "the open room shows on the call button";
    EXPECT_EQ(gui->roomShown, 1);
    EXPECT_EQ(gui->buttons[1].pic, 4);

    /* Already in push-to-talk mode the mode stays. */
    click(kCall.x, kCall.y); /* in a call: hangs up */
    EXPECT_EQ(state.pttMode, 1);
}

/* While a search or a look-up runs, the call button is Hang up: a click
 * ends the attempt, and a held key opens no conference room. */
TEST_F(UiModel, CallButtonEndsACallAttempt) {
    strcpy(gui->buttons[3].text, "bob");
    // state.inCall is still 0, so only the query for a running attempt can tell that the button
    // means hang up.
    gAttempt = 1;
    gui->inCall(true);
    gKeyHeld = 1;
    click(kCall.x, kCall.y);
    ASSERT_EQ(gCalls.size(), 1u);
    // Hanging up comes before the held key: the request ends the attempt and the room stays
    // closed.
    EXPECT_EQ(gCalls[0].hangup, 1);
    EXPECT_EQ(gui->buttons[0].pic, CK_PIC_CALL);
    EXPECT_EQ(gConferenceRoomMode, 0);
    EXPECT_EQ(gui->roomShown, 0);
    /* a row picked meanwhile is still offered to call control, which decides */
    gui->addCaller("carol");
    click(kPull.x, kPull.y);
    click(row(0).x, row(0).y);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].text, "carol");
    EXPECT_EQ(gCalls[1].hangup, 0);
}

/* Enter places the call from the name field; a carriage return or line feed
 * never enters a field, whichever has the focus and wherever the text came
 * from. */
TEST_F(UiModel, EnterPlacesTheCallAndNeverEntersAField) {
    // Return calls only with the focus on the name field. On the talk button "bob" is typed
    // nowhere, and in a settings field Return does nothing.
    struct {
        const char *what;
        char key;
        POINT focus;
        bool settings;
        const char *called; /* null: no call */
    } cases[] = {
        {"Return in the name field", '\r', kName, false, "bob"},
        {"line feed in the name field", '\n', kName, false, "bob"},
        {"Return on the talk button", '\r', kTalk, false, nullptr},
        {"Return in a settings field", '\r', POINT{20, 130}, true, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.settings) click(kConfig.x, kConfig.y);
        // Gives the focus by a click. On the talk button this also switches the talk mode, which
        // the checks below do not look at.
        click(c.focus.x, c.focus.y);
        type("bob");
        gui->keyPress(c.key);
        if (c.called) {
            ASSERT_EQ(gCalls.size(), 1u);
            EXPECT_EQ(gCalls[0].text, c.called);
            EXPECT_EQ(gCalls[0].hangup, 0);
            EXPECT_EQ(gui->buttons[0].pic, CK_PIC_HANGUP);
        } else {
            EXPECT_TRUE(gCalls.empty());
        }
        // Goes through the texts of all buttons and not just the focused one, in case a line break
        // lands elsewhere.
        for (int i = 0; i < CK_NUM_BUTTONS; i++) {
            EXPECT_EQ(strchr(gui->buttons[i].text, '\r'), nullptr) << i;
            EXPECT_EQ(strchr(gui->buttons[i].text, '\n'), nullptr) << i;
        }
        EXPECT_EQ(gConferenceRoomMode, 0);
    }
    /* Return during a call places (adds) a call; it never hangs up. */
    SetUp();
    state.inCall = 1;
    click(kName.x, kName.y);
    type("127.0.0.6:5000");
    gui->keyPress('\r');
    ASSERT_EQ(gCalls.size(), 1u);
    // In the same state a click on the call button would ask for a hang-up, with 1.
    EXPECT_EQ(gCalls[0].hangup, 0);
    /* a recent caller holding line breaks is copied without them */
    SetUp();
    gui->addCaller("eve\r\nx");
    click(kPull.x, kPull.y);
    click(row(0).x, row(0).y);
    // Both line breaks are dropped while the entry is copied to the field; the characters around
    // them close up.
    EXPECT_EQ(field(3), "evex");
}

/* A call from outside the window (the command line, a link) is what typing
 * its text into the name field and pressing Enter does, or nothing at all:
 * a link, the settings view, an attempt already on, or anything that
 * changed the field before the event loop got to it places nothing. */
TEST_F(UiModel, OfferedCallIsTheTypedOneOrNone) {
    struct {
        const char *what;
        const char *text;
        bool place;
        bool settings, attempt, inCall, keyHeld;
        const char *after; /* typed into the field after the offer; null none */
        int result;
        bool placed;
    } cases[] = {
        {"--call while idle", "bob", true, false, false, false, false, nullptr, 0, true},
        {"--call with an address in angle brackets", "Bob <127.0.0.7:5000>", true, false, false,
         false, false, nullptr, 0, true},
        {"--call during a call adds, never hangs up", "carol", true, false, false, true, false,
         nullptr, 0, true},
        {"--call with the talk key held opens no room", "bob", true, false, false, false, true,
         nullptr, 0, true},
        {"a link waits for Call", "mallory", false, false, false, false, false, nullptr, 0, false},
        {"--call in the settings view waits", "bob", true, true, false, false, false, nullptr, 1,
         false},
        {"--call while an attempt is on waits", "bob", true, false, true, false, false, nullptr, 1,
         false},
        {"typing before the loop gets to it", "bob", true, false, false, false, false, "x", 0,
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* What typing and Enter do, on a window of its own. */
        std::vector<FakeCall> typed;
        if (c.placed) {
            SetUp();
            state.inCall = c.inCall;
            click(kName.x, kName.y);
            type(c.text);
            gui->keyPress('\r');
            typed = gCalls;
            ASSERT_EQ(typed.size(), 1u);
        }
        SetUp();
        click(kTalk.x, kTalk.y); /* the focus elsewhere, the field holding old text */
        gui->setButtonText(CK_BTN_NAME, "old text");
        if (c.settings) click(kConfig.x, kConfig.y);
        gAttempt = c.attempt;
        state.inCall = c.inCall;
        gKeyHeld = c.keyHeld;
        EXPECT_EQ(gui->offerCall(c.text, c.place), c.result);
        EXPECT_EQ(field(CK_BTN_NAME), c.text);
        if (c.after) type(c.after);
        gui->placeOffered(); /* the event loop's turn */
        gui->placeOffered(); /* twice places once */
        if (!c.placed) {
            EXPECT_TRUE(gCalls.empty());
            continue;
        }
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0].text, typed[0].text);
        EXPECT_EQ(gCalls[0].hangup, 0);
        EXPECT_EQ(gConferenceRoomMode, 0);
    }
    /* A link that arrives before the loop has placed an earlier --call
     * leaves both in the user's hands. */
    SetUp();
    gui->offerCall("bob", true);
    gui->offerCall("mallory", false);
    gui->placeOffered();
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(field(CK_BTN_NAME), "mallory");
}

TEST_F(UiModel, EscapeRejectsTheShownCall) {
    gButtonCalls.clear();
    gui->setButtonCallback(10, recordButton, (void *)"accept");
    gui->setButtonCallback(11, recordButton, (void *)"reject");
    click(kName.x, kName.y);
    type("ab");
    // 27 is Escape. With no dialog it calls nothing and is not typed into the field either.
    gui->keyPress(27); /* no dialog: nothing */
    EXPECT_TRUE(gButtonCalls.empty());
    EXPECT_EQ(field(3), "ab");
    gui->callDialog("alice");
    gui->keyPress(27);
    // The key runs the callback of button 11, the same one a click on reject runs, and places no
    // call.
    EXPECT_EQ(gButtonCalls, std::vector<std::string>{"11 reject null"});
    EXPECT_EQ(field(3), "ab");
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(UiModel, TalkModeButtonLogsAndToggles) {
    click(kTalk.x, kTalk.y);
    EXPECT_EQ(state.pttMode, 1);
    EXPECT_EQ(gui->buttons[1].pic, 4);
    click(kTalk.x, kTalk.y);
    EXPECT_EQ(state.pttMode, 0);
    EXPECT_EQ(gui->buttons[1].pic, 5);
    // Switching push-to-talk on writes two lines, the hint about the key first; switching back
    // writes one.
    EXPECT_EQ(logSinceMarker(),
              (std::vector<std::string>{"  (control key by default)", "Push-to-talk mode",
                                        "Speakerphone mode"}));
}

TEST(UiAmplitude, MaxMinusMinOverEveryEleventhSample) {
    // Visited are the samples 0, 11, 22 and so on up to 792 = 72 * 11; the next, 803, is past the
    // 800 in the block. The length is in bytes: sample 11 takes bytes 22 and 23, so 24 bytes
    // include it and 23 do not. The extremes give 32767 + 32768 = 65535, more than 16 signed bits
    // can hold.
    struct {
        const char *what;
        std::vector<std::pair<int, int16_t>> samples; /* index, value; others 0 */
        unsigned len;                                 /* [bytes] */
        float amplitude;
    } cases[] = {
        {"silence", {}, 1600, 0},
        {"all visited at 100", {{0, 100}, {11, 100}, {792, 100}}, 1600, 100},
        {"only visited sample -5", {{0, -5}}, 1600, 5},
        {"max and min", {{11, 3000}, {22, -2000}}, 1600, 5000},
        {"unvisited samples ignored", {{1, 30000}, {10, -30000}, {793, 9999}}, 1600, 0},
        {"last visited sample of 1600 bytes", {{792, 1234}}, 1600, 1234},
        {"a sample cut by the length is not read", {{11, 700}}, 23, 0},
        {"whole sample at the end", {{11, 700}}, 24, 700},
        {"extremes", {{0, 32767}, {11, -32768}}, 1600, 65535},
    };
    for (auto &c : cases) {
        std::vector<int16_t> pcm(800, 0);
        for (auto &s : c.samples)
            pcm[s.first] = s.second;
        // Starts at a value no amplitude can have, so a result that was never written fails the
        // check.
        float out = -1;
        EXPECT_EQ(GetAmplitudeAsFloat(pcm.data(), c.len, &out), 0);
        // An exact comparison is fine: whole numbers up to 65535 have exact float values.
        EXPECT_EQ(out, c.amplitude) << c.what;
    }
}

/* MakeCall may sleep for seconds while the receive worker raises the
 * dialog: the model must not be locked meanwhile. */
std::mutex gGate;
std::condition_variable gGateCv;
// Guarded by gGate; set by the worker once its dialog is shown.
bool gDialogRaised = false;
// Stays inside the call until the worker has raised its dialog. If the model were locked during a
// call, the worker could not get that far: the wait would end after two seconds with -1, and the
// test would fail instead of hanging.
int blockingMakeCall(const char *, int) {
    std::unique_lock<std::mutex> l(gGate);
    // The condition is checked before waiting, so a notification that came early is not missed.
    gGateCv.wait_for(l, std::chrono::seconds(2), [] { return gDialogRaised; });
    return gDialogRaised ? 0 : -1;
}

TEST_F(UiModel, OtherThreadsReachTheModelWhileACallIsPlaced) {
    CkGuiSetCallControl(
        CkCallControl{blockingMakeCall, fakePTTKey, CKEnterConferenceRoom, nullptr});
    gDialogRaised = false;
    std::thread worker([this] {
        // Gives the click time to get into blockingMakeCall(). Should the worker be first, the
        // test still passes but shows less.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int shown = gui->callDialog("carol");
        gui->addCaller("carol");
        // Taken after the calls into the model, so the worker never holds the gate while it needs
        // the model.
        std::lock_guard<std::mutex> l(gGate);
        gDialogRaised = shown == 0;
        gGateCv.notify_all();
    });
    strcpy(gui->buttons[3].text, "127.0.0.5:5000");
    click(kCall.x, kCall.y);
    // Waits for the worker, so the flag and the caller list can be read without a lock.
    worker.join();
    EXPECT_TRUE(gDialogRaised);
    // The picture changes only if the call returned 0, that is, if the dialog came up while the
    // call was being placed.
    EXPECT_EQ(gui->buttons[0].pic, 3);
    EXPECT_STREQ(gui->callers[0], "carol");
}

} // namespace
