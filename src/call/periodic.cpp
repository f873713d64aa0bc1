/* periodic.cpp -- the periodic worker: a pass every 100 ms (plus its work)
 * that fires the timed callbacks, pings the members, ends a call whose last
 * peer has gone, plays the call sound, refreshes the window, registers with
 * the locator and expires the directory every 3 s, writes the alias log,
 * keeps watch on a call just placed (asking for a relay when its callee
 * stays silent), and learns a new push-to-talk key when asked.
 */
#include "call/callisk.h"

#include <pthread.h>

#include "audio/audio_device.h"
#include "audio/sound_effects.h"
#include "call/reach.h"
#include "conference/members.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/clock.h"
#include "sys/sched.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

enum {
    kPassSleepMs = 100, /* [ms] pause after each pass */
    kRefreshMs = 250,   /* [ms] window refresh when more than this has passed */
    kRegisterMs = 3000, /* [ms] locator registration and directory expiry */
    kPingSec = 3,       /* [s] ping when more than this has passed */
};

/* Registers this user with the locator (when one is set and resolves) and
 * expires old directory entries. */
static void ckRegister(void) {
    char locator[256], name[256];
    CKSharedTextCopy(locator, gLocatorAddr);
    if (locator[0]) {
        UDPSockaddr addr;
        char text[256];
        if (HostAddrFromName(locator, &addr, text) == 0) {
            gLocatorSockaddr = addr;
            CKSharedTextCopy(name, gFriendlyName);
            /* The value says this program can be called through a relay;
             * a locator that knows no relay reads only the name. */
            const uint16_t caps = CK_CAP_RELAY;
            SendControlData(name, nullptr, &caps, CTRL_ANNOUNCE, addr);
            if (gMyAddrStr[0]) {
                gMyAddr = UDPSockaddrCreate(gMyAddrStr);
                UDPSockaddr mine = gMyAddr;
                SendControlData(name, &mine, nullptr, CTRL_ANNOUNCE_ADDR, addr);
            }
        }
    }
    CKLocatorPrune(&gLocatorCtx);
}

void CKPeriodicPass(int *prevCount) {
    const uint32_t ms = getTimeMs();
    const int32_t sec = ckTimeSec();

    handleScheduledCallbacks();

    if (state.inCall && sec - times.lastPingSec > kPingSec) {
        CKLineStatsPingsSent(); /* before sending: an answer may come at once */
        PingRemoteHosts(outsock);
        times.lastPingSec = sec;
    }

    int count = CountConfMembers();
    if (state.inCall && gConferenceRoomMode != 1 && count != *prevCount && (unsigned)count <= 1) {
        /* Not the call button: a talk key held while the peer leaves
         * must not open the conference room. */
        ckgui.hangUp();
        ckgui.updateWindow(1);
        CKPlaySound(CK_SOUND_DISCONNECTED);
    }
    if (gPlayOneCallSound.exchange(0)) CKPlaySound(CK_SOUND_CALL);
    *prevCount = count;
    CKReachPass(ms);
    CKLineStatsPass(ms);
    /* The microphone is open only while a call (or the conference room)
     * may need it. */
    ckSoundSetCaptureWanted(count >= 2 || gConferenceRoomMode != 0);
    CKLogSoundEvents(ckSoundPoll(ms));

    if (ms - times.lastRefreshMs > kRefreshMs) {
        ckgui.updateWindow(1);
        times.lastRefreshMs = ms;
    }
    if (ms - times.lastRegisterMs > kRegisterMs) {
        times.lastRegisterMs = ms;
        ckRegister();
    }
    CKLocatorAliasLogFlush(); /* the receive worker only queues the new names */
    if (gPTTKey == -1) PTTKeyInit(true);
}

/* Body of the ck-periodic thread; arg unused. Returns 0 once state.quit is set. */
int PeriodicWorker(void *) {
    pthread_setname_np(pthread_self(), "ck-periodic");
    int prevCount = CountConfMembers();
    while (!state.quit) {
        CKPeriodicPass(&prevCount);
        CKSleep(kPassSleepMs);
    }
    return 0;
}
