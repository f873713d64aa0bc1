/* ptt.cpp -- what ties the user to the call: the push-to-talk key (held or
 * not, learning a new one), the capture and playback callbacks, the
 * incoming-call dialog's accept and reject buttons, the set-key button, and
 * the three timed callbacks (ring, close the dialog, lift a rejection).
 *
 *   capture block -> talking? (key held, or speakerphone)
 *        2 members: SendBuffer -> the peer
 *        3 or more: MixToConfMembers(myself) -> the bridge's next pass
 *        always:    input bar
 */
#include "call/callisk.h"

#include <string.h>

#include "audio/sound_effects.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"
#include "ui/keymap.h"

enum { kLearnPollMs = 100 /* [ms] between two scans of the key map while learning */ };

/* Key numbers 0..127 can be learnt; 1 never is. Returns the lowest held one,
 * or -1. */
static int ckHeldKey(void) {
    for (int k = 0; k < 256; k++)
        if (k != 1 && k < 128 && GetAsyncKeyState(k)) return k;
    return -1;
}

/* learn false: 1 while the push-to-talk key is held. learn true: waits for a
 * key to be held, makes it the push-to-talk key and returns 0; periodic
 * worker. Learning gives up when shut-down begins, leaving gPTTKey at -1 so
 * the next start learns again. */
int PTTKeyInit(bool learn) {
    if (!learn) return GetAsyncKeyState(gPTTKey);
    int key = -1;
    while (key < 0) {
        if (state.quit) return 0;
        CKSleep(kLearnPollMs);
        LogMessage("Hold new PTT key...");
        key = ckHeldKey();
    }
    gPTTKey = key;
    LogMessage("New PTT key set: keycode %d", key);
    return 0;
}

int PTTKey(void) {
    return PTTKeyInit(false);
}

/* Capture thread, once per captured 100 ms block. */
void MyRecCallback(void *pcm, unsigned pcmLen) {
    int count = CountConfMembers();
    bool talking = PTTKey() || state.pttMode == 0;
    if (talking && count == 2)
        SendBuffer(pcm, pcmLen);
    else if (talking && count >= 3)
        MixToConfMembers(pcm, pcmLen, confMemberMyself);
    WAVEHDR block = {pcm, pcmLen};
    ckgui.drawInAmpGraph(&block);
}

/* Playback thread, once per played block. */
void MyPlayCallback(void *pcm, unsigned pcmLen) {
    WAVEHDR block = {pcm, pcmLen};
    ckgui.drawOutAmpGraph(&block);
}

/* Accept (button 10), main thread; data is &rejectAddrTmp. Calls the caller
 * back by the dialog's text; when that fails (a name that only a locator
 * could resolve, and none is set) it calls the caller's address instead. */
void buttonCallbackAccept(int, void *data, const char *) {
    char caller[256];
    CKSharedTextCopy(caller, callDialogStrLast);
    if (MakeCall(caller, 0) != 0 && data) {
        char addrText[256];
        UDPSockaddrToString(static_cast<std::atomic<UDPSockaddr> *>(data)->load(), addrText, 255);
        if (strcmp(addrText, caller) != 0) MakeCall(addrText, 0);
    }
    ckgui.inCall(true);
    removeScheduledCallback(ScheduledCallbackRing, false);
    removeScheduledCallback(ScheduledCallbackClearCallDialog, true);
}

/* Reject (button 11), main thread; data is &rejectAddrTmp. The caller's
 * datagrams are dropped for 30 s; nothing is sent to it. */
void buttonCallbackReject(int, void *data, const char *) {
    if (data) rejectAddr = static_cast<std::atomic<UDPSockaddr> *>(data)->load();
    removeScheduledCallback(ScheduledCallbackClearCallDialog, true);
    removeScheduledCallback(ScheduledCallbackRing, false);
    addScheduledCallback(ScheduledCallbackClearSockaddr, &rejectAddr, 30, 1);
}

/* Set push-to-talk key (button 9), main thread: the periodic worker learns. */
void buttonCallbackSetPTT(int, void *, const char *) {
    gPTTKey = -1;
}

/* Periodic worker (or main, when accept/reject close the dialog at once). */
void ScheduledCallbackClearCallDialog(void *) {
    ckgui.hideDialog();
}

/* Periodic worker. */
void ScheduledCallbackRing(void *) {
    Ring();
}

/* Periodic worker: data is an atomic endpoint to clear (&rejectAddr). */
void ScheduledCallbackClearSockaddr(void *data) {
    if (data) static_cast<std::atomic<UDPSockaddr> *>(data)->store(UDPSockaddrCreate("0.0.0.0:0"));
}
