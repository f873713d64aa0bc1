/* ui_demo.cpp -- the window alone, for tests and screenshots: the real
 * window, drawing and event loop, with call control replaced by a stand-in
 * that reports on stdout what it was asked and sends nothing anywhere.
 *
 * Reports: "READY", "CALL <hangup> <text>", "SAVE <port> <name> <key>
 * <locator>", "ACCEPT", "REJECT", "SETKEY", "LOG <line>" for each line
 * logged, and at the end the fields and "EXIT". With a session bus the tray icon is offered as in
 * the program;
 * "--background" starts hidden as "callisk --background" does.
 * Commands on stdin, one a line, run on a thread of their own (as the
 * workers and audio threads would call in):
 *   dialog TEXT | hide | caller NAME | log TEXT | bars IN OUT | incall 0/1
 *   room 0/1 (the conference room shown or ended) | text ID TEXT (a button's)
 *   fields      -> "FIELD <i> <text>" for 3, 5..8, "STATE ...", "END"
 *   held        -> "HELD <numbers of every held key in -1..255>"
 *   quit */
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "call/callisk.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "ui/ckgui.h"
#include "ui/desktop_bus.h"
#include "ui/draw.h"
#include "ui/keymap.h"
#include "ui/tray.h"

static std::mutex gOut;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    std::lock_guard<std::mutex> g(gOut);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

static int demoMakeCall(const char *text, int hangup) {
    say("CALL %d %s", hangup, text);
    if (!hangup) LogMessage("Calling %s", text);
    state.inCall = hangup ? 0 : 1;
    return 0;
}

static int demoPTTKey() {
    return GetAsyncKeyState(60);
}

static uint16_t gPort = 51981;
static char gName[256] = "demo", gKey[256] = "", gLocator[256] = "127.0.0.1:51981";

static void demoSave(int mode, uint16_t *port, char *name, char *key, char *locator) {
    if (mode == 0) {
        *port = gPort;
        strcpy(name, gName);
        strcpy(key, gKey);
        strcpy(locator, gLocator);
        return;
    }
    gPort = *port;
    snprintf(gName, sizeof gName, "%s", name);
    snprintf(gKey, sizeof gKey, "%s", key);
    snprintf(gLocator, sizeof gLocator, "%s", locator);
    say("SAVE %u %s %s %s", (unsigned)*port, name, key, locator);
}

static void demoButton(int id, void *, const char *) {
    if (id == CK_BTN_ACCEPT || id == CK_BTN_REJECT) {
        say(id == CK_BTN_ACCEPT ? "ACCEPT" : "REJECT");
        if (id == CK_BTN_ACCEPT) ckgui.inCall(true);
        ckgui.hideDialog();
    } else {
        say("SETKEY");
    }
}

static void printFields() {
    std::lock_guard<std::recursive_mutex> g(ckgui.lock());
    for (int i : {3, 5, 6, 7, 8})
        say("FIELD %d %s", i, ckgui.buttons[i].text);
    say("STATE ptt=%d incall=%d conference=%d config=%d list=%d dialog=%d pressed0=%d "
        "pressed1=%d tray=%d shown=%d login=%d",
        (int)state.pttMode, (int)state.inCall, (int)gConferenceRoomMode, ckgui.configMode,
        ckgui.openMenuButton, ckgui.dialogShown, ckgui.buttons[0].pressed, ckgui.buttons[1].pressed,
        ckgui.trayUp, ckgui.windowShown, ckgui.startAtLogin);
    say("END");
}

/* A block whose amplitude is `amp`: the visited samples swing +-amp/2. */
static std::vector<int16_t> blockOf(int amp) {
    std::vector<int16_t> b(800, 0);
    for (size_t i = 0; i < b.size(); i += 11)
        b[i] = (int16_t)((i / 11) % 2 ? amp / 2 : -(amp / 2));
    return b;
}

static void commands() {
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        std::string cmd(line), arg;
        size_t sp = cmd.find(' ');
        if (sp != std::string::npos) {
            arg = cmd.substr(sp + 1);
            cmd.resize(sp);
        }
        if (cmd == "dialog") {
            say("DIALOG %d", ckgui.callDialog(arg.c_str()));
        } else if (cmd == "hide") {
            ckgui.hideDialog();
        } else if (cmd == "caller") {
            ckgui.addCaller(arg.c_str());
        } else if (cmd == "log") {
            LogMessage("%s", arg.c_str());
        } else if (cmd == "text") {
            size_t sp2 = arg.find(' ');
            if (sp2 != std::string::npos)
                ckgui.setButtonText(atoi(arg.c_str()), arg.substr(sp2 + 1).c_str());
        } else if (cmd == "room") {
            ckgui.conferenceRoom(atoi(arg.c_str()) != 0);
        } else if (cmd == "incall") {
            state.inCall = atoi(arg.c_str());
            ckgui.inCall(state.inCall != 0);
        } else if (cmd == "bars") {
            int in = 0, out = 0;
            sscanf(arg.c_str(), "%d %d", &in, &out);
            std::vector<int16_t> loud = blockOf(32000), a = blockOf(in), b = blockOf(out);
            WAVEHDR peak = {loud.data(), 1600}, h1 = {a.data(), 1600}, h2 = {b.data(), 1600};
            ckgui.drawInAmpGraph(&peak);
            ckgui.drawOutAmpGraph(&peak);
            ckgui.drawInAmpGraph(&h1);
            ckgui.drawOutAmpGraph(&h2);
        } else if (cmd == "fields") {
            printFields();
        } else if (cmd == "held") {
            std::string held;
            for (int k = -1; k < 256; k++)
                if (GetAsyncKeyState(k)) held += " " + std::to_string(k);
            say("HELD%s", held.c_str());
        } else if (cmd == "quit") {
            ckgui.isDone(1);
            ckgui.updateWindow(1);
        }
    }
}

static void echoLog(const char *line) {
    say("LOG %s", line);
}

int main(int argc, char **argv) {
    gLogListener = echoLog;
    /* Entering the conference room only sets two words: the real one. */
    CkGuiSetCallControl(CkCallControl{demoMakeCall, demoPTTKey, CKEnterConferenceRoom, nullptr});
    if (argc > 1 && strcmp(argv[1], "--background") == 0) ckgui.startInBackground();
    if (ckgui.init() != 0) {
        fprintf(stderr, "ck-ui-demo: %s\n", ckgui.lastError());
        return 1;
    }
    ckgui.setConfigSaveCallback(demoSave);
    ckgui.setButtonCallback(CK_BTN_ACCEPT, demoButton, nullptr);
    ckgui.setButtonCallback(CK_BTN_REJECT, demoButton, nullptr);
    ckgui.setButtonCallback(CK_BTN_SETPTT, demoButton, nullptr);
    if (CkDrawOnScreen(ckgui.privs)) CkTrayStart(&ckgui);
    std::thread(commands).detach();
    say("READY");
    while (!ckgui.isDone(0))
        ckgui.msgLoop();
    CkTrayFinish();
    CkDesktopBusFinish();
    printFields();
    say("EXIT");
    return 0;
}
