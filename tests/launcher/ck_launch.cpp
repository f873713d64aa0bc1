/* ck_launch.cpp -- test launcher: runs Callisk with "-config PATH" handed to
 * ck_main and echoes every accepted log line to stdout as "LOG <line>", so a
 * test can follow what the window shows.
 *   callisk-launch CONFIG_PATH     (or "-": no -config, the home directory's file)
 *   callisk-launch CONFIG_PATH -- [ARGS...]
 *       the program's own start as well: ARGS (--call TEXT, a callisk: link,
 *       --background, ...) with "-config CONFIG_PATH", and the hand-over to
 *       a Callisk already running on it ("EXIT <rc>" at once when handed)
 *
 * Stand-ins for window clicks, read from stdin one per line once "Callisk
 * version ... started" has been logged; each answers "DONE <command> <rc>":
 *   CALL <text>  the call button with <text> in the name field (MakeCall)
 *   HANGUP       the call button during a call
 *   ACCEPT       the dialog's accept button
 *   REJECT       the dialog's reject button
 *   CONFROOM     the call button with the push-to-talk key held: conference room
 *   SETPTT       the set-key button
 *   TALKMODE     the talk-mode button (speakerphone / push-to-talk)
 *   KEY <n> <0|1>  key number n held (1) or let go (0), as the key map sees
 *                it; once used, the key map answers from these alone
 *   QUIT         the window's close box
 *   WATCHTALK    from now on, "TALK <0|1> <seconds>" each time the talk state
 *                (PTTKey) changes, looked at every 0.5 ms; seconds on the
 *                system's monotonic clock (Python's time.monotonic())
 * They run on a thread of the launcher, as the periodic worker's hang-up does.
 */
#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "call/callisk.h"
#include "call/cmdline.h"
#include "call/handover.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "ui/ckgui.h"
#include "ui/keymap.h"

static pthread_mutex_t gOutLock = PTHREAD_MUTEX_INITIALIZER;

static void emit(const char *kind, const char *text, int rc, bool withRc) {
    pthread_mutex_lock(&gOutLock);
    if (withRc)
        fprintf(stdout, "%s %s %d\n", kind, text, rc);
    else
        fprintf(stdout, "%s %s\n", kind, text);
    fflush(stdout);
    pthread_mutex_unlock(&gOutLock);
}

static void echoLine(const char *line) {
    emit("LOG", line, 0, false);
}

/* The talk state's watcher (WATCHTALK): what a capture block would see. */
static void *watchTalk(void *) {
    pthread_setname_np(pthread_self(), "launch-talk");
    int last = 0;
    for (;;) {
        int now = PTTKey();
        if (now != last) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            char text[64];
            snprintf(text, sizeof text, "%d %ld.%09ld", now, (long)ts.tv_sec, ts.tv_nsec);
            emit("TALK", text, 0, false);
            last = now;
        }
        usleep(500);
    }
    return nullptr;
}

/* Keys held through the KEY command; read by any thread through the key map. */
static std::atomic<bool> gHeldKeys[128];

static int heldKey(int k) {
    return k >= 0 && k < 128 && gHeldKeys[k].load() ? 1 : 0;
}

static int runCommand(const char *cmd, const char *arg) {
    if (strcmp(cmd, "CALL") == 0) return MakeCall(arg, 0);
    if (strcmp(cmd, "HANGUP") == 0) return MakeCall("", 1);
    if (strcmp(cmd, "ACCEPT") == 0) {
        buttonCallbackAccept(CK_BTN_ACCEPT, &rejectAddrTmp, nullptr);
        return 0;
    }
    if (strcmp(cmd, "REJECT") == 0) {
        buttonCallbackReject(CK_BTN_REJECT, &rejectAddrTmp, nullptr);
        return 0;
    }
    if (strcmp(cmd, "CONFROOM") == 0) {
        CKEnterConferenceRoom();
        return 0;
    }
    if (strcmp(cmd, "SETPTT") == 0) {
        buttonCallbackSetPTT(CK_BTN_SETPTT, nullptr, nullptr);
        return 0;
    }
    if (strcmp(cmd, "TALKMODE") == 0) {
        ckgui.spkrButton();
        return 0;
    }
    if (strcmp(cmd, "KEY") == 0) {
        int k = -1, down = 0;
        if (sscanf(arg, "%d %d", &k, &down) != 2 || k < 0 || k >= 128) return 1;
        ckKeymapOverride(heldKey);
        gHeldKeys[k] = down != 0;
        return 0;
    }
    if (strcmp(cmd, "QUIT") == 0) return ckgui.isDone(1) ? 0 : 1;
    if (strcmp(cmd, "WATCHTALK") == 0) {
        pthread_t t;
        if (pthread_create(&t, nullptr, watchTalk, nullptr) != 0) return -1;
        pthread_detach(t);
        return 0;
    }
    return -1;
}

static void *commandReader(void *) {
    pthread_setname_np(pthread_self(), "launch-cmd");
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        char *arg = strchr(line, ' ');
        if (arg) *arg++ = 0;
        int rc = runCommand(line, arg ? arg : "");
        emit("DONE", line, rc, true);
    }
    return nullptr;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CONFIG_PATH | -\n", argv[0]);
        return 2;
    }
    gLogListener = echoLine;
    pthread_t reader;
    if (pthread_create(&reader, nullptr, commandReader, nullptr) == 0) pthread_detach(reader);
    /* "-" runs without "-config ": the settings file is then looked for in
     * the user's home directory. */
    std::string cmd = strcmp(argv[1], "-") == 0 ? std::string() : std::string("-config ") + argv[1];
    bool handOver = argc > 2 && strcmp(argv[2], "--") == 0;
    if (handOver) {
        std::vector<char *> args = {argv[0]};
        std::string config = "-config";
        if (strcmp(argv[1], "-") != 0) {
            args.push_back(&config[0]);
            args.push_back(argv[1]);
        }
        for (int i = 3; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        CkCmdLine line;
        if (CKParseCmdLine((int)args.size() - 1, args.data(), &line, stderr) != CK_CMD_RUN) {
            emit("EXIT", "2", 0, false);
            return 2;
        }
        int handed = CKHandOverBegin(&line, stderr);
        if (handed >= 0) {
            char text[16];
            snprintf(text, sizeof text, "%d", handed);
            emit("EXIT", text, 0, false);
            return handed;
        }
    }
    int rc = ck_main(cmd.c_str());
    if (handOver) CKHandOverEnd();
    char text[16];
    snprintf(text, sizeof text, "%d", rc);
    emit("EXIT", text, 0, false);
    return rc;
}
