/* ckmain.cpp -- Callisk's entry: start-up in a fixed order, the main loop on
 * the window's event loop, shut-down in a fixed order; and the process-wide
 * call-control globals the other call files share.
 *
 *   settings -> window -> crypto -> sound -> codec -> members -> socket
 *   -> own member -> client id -> timers -> capture -> workers -> event loop
 *   -> save -> stop capture -> quit -> depart -> close -> join -> release
 */
#include "call/callisk.h"

#include <gsm.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "audio/audio_device.h"
#include "audio/wave_audio.h"
#include "call/cmdline.h"
#include "call/handover.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "crypto/crypt.h"
#include "directory/locator.h"
#include "directory/relay.h"
#include "directory/shared_dir.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/clock.h"
#include "sys/logstream.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"
#include "ui/desktop_bus.h"
#include "ui/draw.h"
#include "ui/talk_portal.h"
#include "ui/tray.h"

/* Settings: written by the main thread (load, save); read by every thread. */
uint16_t port = CK_DEFAULT_PORT;
char gFriendlyName[256];
char gLocatorAddr[256];
char gDirectoryUrl[256];
char gDirectoryPassFile[256];
char gMyAddrStr[256];
char gEncryptionKey[256];
char gAliasesStr[256] = CK_EXAMPLE_ALIASES;
char gConfigFilePath[256];
char gCaptureDevice[256];        /* microphone by SDL's name; empty: the default */
char gPlaybackDevice[256];       /* loudspeaker by SDL's name; empty: the default */
std::atomic<int> gPTTKey{60};    /* main (load, set-key button), periodic (learning), capture */
std::atomic<int> gEchoCancel{1}; /* main (load); capture reads */

/* Shared call words: single atomic words, no lock. */
std::atomic<int> gConferenceRoomMode{0};                       /* main sets; recv, periodic read */
std::atomic<int> gPlayOneCallSound{0};                         /* MakeCall sets; periodic clears */
CPThread *threadRecvPlay = nullptr, *threadPeriodic = nullptr; /* main thread */

/* Written by the periodic worker at each registration; read by recv and main. */
std::atomic<UDPSockaddr> gLocatorSockaddr{UDPSockaddr{0, 0}};
UDPSockaddr gMyAddr = {0, 0};             /* periodic only */
std::atomic<uint32_t> gLocatorAnswers{0}; /* recv counts; ck-call reads */

/* Incoming-call dialog: recv writes rejectAddrTmp and callDialogStrLast when
 * it raises the dialog; main (buttons) and periodic (timer) write rejectAddr. */
std::atomic<UDPSockaddr> rejectAddrTmp{UDPSockaddr{0, 0}};
std::atomic<UDPSockaddr> rejectAddr{UDPSockaddr{0, 0}};
char callDialogStrLast[256];

std::mutex gCallTextLock;

void CKSharedTextCopy(char *out, const char *text) {
    std::lock_guard<std::mutex> hold(gCallTextLock);
    memcpy(out, text, 256);
}

void parse_cmd_line(const char *commandLine) {
    memset(gConfigFilePath, 0, 255);
    if (!commandLine) return;
    const char *opt = strstr(commandLine, "-config ");
    if (!opt) return;
    const char *p = opt + strlen("-config ");
    size_t n = 0;
    while (p[n] && p[n] != ' ' && n < 255)
        n++;
    memcpy(gConfigFilePath, p, n);
    gConfigFilePath[n] = 0;
}

/* Binds outsock to "0.0.0.0:port", trying the port and the four after it.
 * 0 with port the bound one, -1 when all five are taken. */
static int ckBindSocket(void) {
    for (int attempt = 0; attempt < 5; attempt++) {
        char text[64];
        snprintf(text, sizeof text, "0.0.0.0:%d", port);
        outsock = new UDPSocket(UDPSockaddrCreate(text));
        if (outsock->good()) return 0;
        delete outsock;
        outsock = nullptr;
        port = (uint16_t)(port + 1);
    }
    return -1;
}

/* Seeds the standard generator with the second (the payload salt draws from
 * it) and draws my_client_id, 1..65534. Receivers keep one decoder per
 * identifier, so two members sharing one would garble each other's voice:
 * the identifier comes from the system's random source, so that copies
 * started in the same second still differ. rand() stands in only when that
 * source fails. */
void ckDrawClientId(void) {
    my_client_id = 0;
    srand((unsigned)ckWallSec());
    while (my_client_id == 0) {
        uint32_t r;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) r = (uint32_t)rand();
        my_client_id = (uint16_t)(r % 65535);
    }
}

static bool sStartInBackground = false; /* main thread */

void CKStartInBackground(void) {
    sStartInBackground = true;
}

/* What an early return leaves behind is released, so that a failed start
 * exits as cleanly as an orderly one. */
static void ckReleaseEarly(void) {
    if (out_gsm) {
        gsm_destroy(out_gsm);
        out_gsm = nullptr;
    }
    ck_crypt_ctx_destroy(&crypt_ctx);
    CKLocatorDestroy(&gLocatorCtx);
    CKLogStreamStop();
}

/* Says why start-up failed: on stderr, and, since a program started from the
 * desktop has no terminal, in a message box when there is a window. */
static void ckStartFailed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void ckStartFailed(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "callisk: %s\n", text);
    /* One clause a line: the box is as wide as its longest line. */
    char box[600];
    size_t n = 0;
    for (const char *p = text; *p && n + 2 < sizeof box; p++) {
        box[n++] = *p;
        if (p[0] == ':' && p[1] == ' ') {
            box[n++] = '\n';
            p++;
        }
    }
    box[n] = 0;
    ckgui.showError(box);
}

/* A settings file that holds the shared directory's password should be
 * the user's alone; it is written back so when Callisk ends. */
static void ckCheckSecretSettings(void) {
    const char *path = CKConfigFilePath();
    struct stat st;
    if (CKSharedDirUrlHasPassword(gDirectoryUrl) && path[0] && stat(path, &st) == 0 &&
        (st.st_mode & (S_IRWXG | S_IRWXO)))
        LogMessage("Settings file %s holds the shared directory's password and is open to other "
                   "users; it is written back for you alone when Callisk ends",
                   path);
}

/* Runs Callisk; main thread. 0 after an orderly shut-down, 1 when the window,
 * the sound device or every port fails (one line on stderr says which). */
int ck_main(const char *commandLine) {
    /* Without a window nobody sees the window's log: it goes to stderr. */
    if (CKHeadlessVideo()) CKLogStreamStart(2);
    parse_cmd_line(commandLine);
    CKLocatorInit(&gLocatorCtx);
    CKControlLimitsInit();
    state.quit = 0;
    state.pttMode = 0;
    state.inCall = 0;

    MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);

    /* A locator without a screen has no tray to hide in. */
    if (sStartInBackground && !CKHeadlessVideo()) ckgui.startInBackground();
    if (ckgui.init() != 0) {
        fprintf(stderr, "callisk: cannot open the window: %s\n", ckgui.lastError());
        ckReleaseEarly();
        return 1;
    }
    CKRegisterCallControl();
    ckgui.setConfigSaveCallback(MyConfigSaveCallback);
    ckgui.setButtonCallback(CK_BTN_ACCEPT, buttonCallbackAccept, &rejectAddrTmp);
    ckgui.setButtonCallback(CK_BTN_REJECT, buttonCallbackReject, &rejectAddrTmp);
    ckgui.setButtonCallback(CK_BTN_SETPTT, buttonCallbackSetPTT, nullptr);
    ckgui.setButtonCallback(CK_BTN_MICDEV, buttonCallbackDevice, nullptr);
    ckgui.setButtonCallback(CK_BTN_SPKDEV, buttonCallbackDevice, nullptr);
    CKShowDeviceChoice();
    if (CkDrawOnScreen(ckgui.privs)) {
        /* The desktop's side: the tray icon, and on Wayland the talk key. */
        CkTrayStart(&ckgui);
        CkTalkPortalStart(gPTTKey, &ckgui);
    }

    ck_crypt_ctx_destroy(&crypt_ctx);
    ck_crypt_ctx_init(&crypt_ctx, gEncryptionKey, 4096);

    ckSoundSetDeviceNames(gCaptureDevice, gPlaybackDevice);
    if (waveAudio.init(MyRecCallback, MyPlayCallback) != 0) {
        ckStartFailed("cannot open the sound device: %s", waveAudio.lastError());
        ckReleaseEarly();
        return 1;
    }

    out_gsm = gsm_create();
    InitConfMembers();

    uint16_t firstPort = port;
    if (ckBindSocket() != 0) {
        ckStartFailed("cannot bind a UDP port: %u to %u are all in use", (unsigned)firstPort,
                      (unsigned)(uint16_t)(firstPort + 4));
        waveAudio.done();
        DestroyConfMembers();
        ckReleaseEarly();
        return 1;
    }
    LogMessage("Listening on port %d", port);

    char self[64];
    snprintf(self, sizeof self, "127.0.0.1:%d", port);
    confMemberMyself = AddNewConfMember(UDPSockaddrCreate(self));
    if (confMemberMyself) confMemberMyself->connected = 1;

    ckCheckSecretSettings();
    if (CKSharedDirStart(gDirectoryUrl, gDirectoryPassFile, CKLocatorSharedAnswer) != 0) {
        char shown[600];
        CKSharedDirDisplayUrl(gDirectoryUrl, shown, sizeof shown);
        LogMessage("Shared directory not understood: %s", shown);
    }

    send_seqnum = 0;
    ckDrawClientId();
    initScheduledCallbacks();

    /* Thread map (docs/dev/threads.md has the full table).
     *
     *   main      ckgui event loop; every user action: the call button hands
     *             attempts to ck-call or hangs up; accept/reject/set-key
     *             buttons, settings save. Never waits for the network.
     *   ck-call   call attempts, one at a time (CKCallPlace, CKCallAccept):
     *             search, look-up, announcements; a hang-up cancels them.
     *   ck-recv   RecvWorker(outsock): sole reader of outsock; control
     *             handling, incoming calls, decoding into gPlayout, a 10 ms
     *             play-out step while it has voice, the 100 ms tick with the
     *             conference mixing pass. Owns gPlayout and playbackBuffer.
     *             Waits in select() until the next step, tick or datagram.
     *   ck-periodic PeriodicWorker: a pass every 100 ms: scheduled callbacks,
     *             pings, end of call (may hang up through MakeCall), call
     *             sound, window refresh, locator registration and directory
     *             expiry, key learning, the microphone opened only for a
     *             call. Owns gLocatorSockaddr and gMyAddr.
     *   ck-shared-dir with directory= set: the Redis client (queue from
     *             ck-recv, look-up answers through outsock); a helper
     *             thread looks its host name up.
     *   ck-relay  started by ck-recv with the first call it relays for
     *             others (directory/relay.cpp): reads the allocations'
     *             sockets, forwards between each call's two ends, closes
     *             idle ones. Stopped below, after the workers.
     *   capture   audio layer: MyRecCallback per 100 ms block (SendBuffer or
     *             MixToConfMembers, input bar).
     *   playback  audio layer: MyPlayCallback per played block (output bar).
     *   ck-desktop ui/desktop_bus: a GLib loop for Callisk's own session-bus
     *             connection: the tray icon and, on Wayland, the talk key's
     *             portal session (sets the word PTTKey reads). Started above.
     *
     * Locks: the recursive member lock guards confMembers (and the decoders
     * living in it); the directory, the timer table, the log, the window model
     * and the crypto context guard themselves; gCallTextLock guards the texts
     * a worker copies (gFriendlyName, gLocatorAddr, callDialogStrLast). state,
     * times, the g* words and the endpoints are atomics. outsock is shared by
     * all senders; only ck-recv reads it. Shut-down sets state.quit, joins
     * both workers after 100 ms and only then closes outsock; both loops look
     * at quit at least every 100 ms. */
    threadRecvPlay = new CPThread(RecvWorker, outsock);
    threadPeriodic = new CPThread(PeriodicWorker, nullptr);

    times.lastRegisterMs = 0;
    times.lastNotifySec = 0;
    times.lastPingSec = ckTimeSec();

    waveAudio.firstStartRecording();
    CKCallWorkerStart();
    threadRecvPlay->start();
    threadPeriodic->start();
    LogMessage("Callisk version %s started", CKVersion());
    /* A call or a link from the command line, then those of later starts. */
    CKHandOverStarted();

    while (ckgui.isDone(0) == 0)
        ckgui.msgLoop();

    MyConfigSaveCallback(2, &port, gFriendlyName, gEncryptionKey, gLocatorAddr);
    CkTrayFinish(); /* the icon goes with the window */
    CkDesktopBusFinish();
    waveAudio.stopRecording();
    state.quit = 1;
    /* A call still up ends as a hang-up does: every member hears CTRL_HANGUP
     * (before the locator hears of the departure) instead of waiting 30 s
     * for its pings to fail. An attempt still on is cancelled first. */
    CKCallWorkerStop();
    if (state.inCall || CountConfMembers() > 1) MakeCall("", 1);
    SendControlData(gFriendlyName, nullptr, nullptr, CTRL_DEPART, gLocatorSockaddr);
    CKSleep(100);
    delete threadRecvPlay;
    threadRecvPlay = nullptr;
    delete threadPeriodic;
    threadPeriodic = nullptr;
    CKSharedDirStop(); /* it sends answers through outsock too */
    CKLocatorAliasLogFlush();
    CKRelayStop(); /* ck-recv, which grants allocations, has ended */
    /* Closed only once both workers have ended: a descriptor closed under a
     * thread that waits on it may be handed to the next open() meanwhile. */
    outsock->close();
    delete outsock;
    outsock = nullptr;
    waveAudio.done();
    DestroyConfMembers();
    gsm_destroy(out_gsm);
    out_gsm = nullptr;
    CKLocatorDestroy(&gLocatorCtx);
    CKLogStreamStop();
    return 0;
}
