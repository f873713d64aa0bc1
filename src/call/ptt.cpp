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

#include <mutex>
#include <string.h>

#include "audio/sound_effects.h"
#include "audio/wave_audio.h"
#include "conference/members.h"
#include "conference/mixer.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"
#include "ui/keymap.h"
#include "ui/talk_portal.h"

enum { kLearnPollMs = 100 /* [ms] between two scans of the key map while learning */ };

/* Key numbers 0..127 can be learnt; 1 never is. Returns the lowest held one,
 * or -1. */
static int ckHeldKey(void) {
    for (int k = 0; k < 256; k++)
        if (k != 1 && k < 128 && GetAsyncKeyState(k)) return k;
    return -1;
}

/* learn false: 1 while the push-to-talk key is held: in the key map, or, on
 * Wayland, as the desktop's shortcut (talk_portal.h), which stands for the
 * key whatever window has the focus; never while a key is being learnt or
 * for a number that names no key. learn true: waits for a key to be held,
 * makes it the push-to-talk key and returns 0; periodic worker. Learning
 * gives up when shut-down begins, leaving gPTTKey at -1 so the next start
 * learns again. */
int PTTKeyInit(bool learn) {
    if (!learn) {
        int k = gPTTKey;
        if (k < 0 || k > 127) return 0;
        return GetAsyncKeyState(k) || CkTalkPortalHeld() ? 1 : 0;
    }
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
    /* Takes effect from the next block: in a call, speakerphone, not off. */
    waveAudio.setEchoCancel(count >= 2 && state.pttMode == 0 && gEchoCancel);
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

/* Both under gCallTextLock, so that they are always one caller's. */
void CKDialogCallerSet(const UDPSockaddr &addr, const char *name) {
    std::lock_guard<std::mutex> g(gCallTextLock);
    rejectAddrTmp = addr;
    snprintf(callDialogStrLast, sizeof callDialogStrLast, "%s", name ? name : "");
}

void CKDialogCallerGet(UDPSockaddr *addr, char *name, size_t nameSize) {
    std::lock_guard<std::mutex> g(gCallTextLock);
    if (addr) *addr = rejectAddrTmp.load();
    if (name && nameSize) snprintf(name, nameSize, "%s", callDialogStrLast);
}

/* Accept (button 10), main thread. Calls back the address the ringing came
 * from, never the name the dialog shows: any sender can announce any name,
 * one that looks like a third host's address or one that resolves to an
 * unrelated host, and looking it up would hold the window for as long as a
 * name server takes. The call runs on the call worker. */
void buttonCallbackAccept(int, void *, const char *) {
    UDPSockaddr addr;
    char name[256];
    CKDialogCallerGet(&addr, name, sizeof name);
    ckgui.inCall(true); /* before the worker can report the attempt's end */
    if (CKCallAccept(addr, name) != 0) LogMessage("Not accepted: a call is still being placed");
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
