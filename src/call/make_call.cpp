/* make_call.cpp -- placing and ending calls. A typed name or address is
 * found (local-network broadcast, the directory, the locator, or host-name
 * resolution), enrolled as a member, announced to, and the call marked up.
 *
 *   text -> "user:" stripped -> [locator set, no ':'] LAN_QUERY, 1 s, directory;
 *        LOOKUP to locator, 2 s, directory -> else HostAddrFromName
 *        -> AddNewConfMember -> ANNOUNCE, CONNECT_REQUEST, 2 s, ANNOUNCE -> inCall
 */
#include "call/callisk.h"

#include <string.h>

#include "conference/members.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/clock.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

static const char kBroadcast[] = "255.255.255.255:51981";

void (*gMakeCallSleep)(unsigned ms) = CKSleep;

void CKCallerEntryClean(const char *in, char *out, size_t outSize) {
    if (outSize == 0) return;
    size_t i = 0;
    for (; in && in[i] && i + 1 < outSize; i++)
        out[i] = (in[i] == ',' || in[i] == ';') ? '_' : in[i];
    out[i] = 0;
}

/* Looks name up in the directory; 0 with its call address and text. */
static int ckDirectoryLookup(const char *name, UDPSockaddr *addr, char *addrText) {
    char key[256];
    strncpy(key, name, 255);
    key[255] = 0;
    if (CKLocatorFind(&gLocatorCtx, 0, addr, key, false, nullptr) != 0) return -1;
    UDPSockaddrToString(*addr, addrText, 255);
    return 0;
}

/* The broadcast search and the locator's look-up, in that order. */
static int ckSearch(const char *name, UDPSockaddr *addr, char *addrText) {
    SendControlData(name, nullptr, nullptr, CTRL_LAN_QUERY, UDPSockaddrCreate(kBroadcast));
    gMakeCallSleep(1000);
    if (ckDirectoryLookup(name, addr, addrText) == 0) return 0;
    SendControlData(name, nullptr, nullptr, CTRL_LOOKUP, gLocatorSockaddr);
    LogMessage("Searching for %s...", name);
    gMakeCallSleep(2000);
    return ckDirectoryLookup(name, addr, addrText);
}

/* Places a call to text (name, host, or a.b.c.d:port), or hangs up when
 * hangup is nonzero. 0 hung up, placed, or already a member; 1 empty text,
 * unresolvable, or not enrolled. Main thread (buttons) or the periodic worker
 * (hang-up); may sleep up to 5 s. */
int MakeCall(const char *text, int hangup) {
    if (hangup) {
        LogMessage("Hanging up");
        state.inCall = 0;
        ClearRemoteHosts(outsock);
        return 0;
    }
    if (!text || !text[0]) return 1;

    char entry[256];
    CKCallerEntryClean(text, entry, sizeof entry);
    ckgui.addCaller(entry);
    times.lastPingSec = ckTimeSec();

    const char *name = text;
    if (strncmp(text, "user:", 5) == 0) {
        name = text + 5;
        while (*name == ' ')
            name++;
    }

    /* Copies: a hang-up raced by a click can place a call from the periodic
     * worker, while the main thread may be saving the settings. */
    char locator[256], friendly[256];
    CKSharedTextCopy(locator, gLocatorAddr);
    CKSharedTextCopy(friendly, gFriendlyName);

    UDPSockaddr addr = {0, 0};
    char addrText[256] = {0};
    bool found = false;
    if (locator[0] && !strchr(name, ':')) found = ckSearch(name, &addr, addrText) == 0;
    if (!found && HostAddrFromName(name, &addr, addrText) != 0) {
        LogMessage("Failed to resolve: %s", name);
        return 1;
    }

    confmember_t *member = FindConfMemberByAddr(addr);
    bool enrol = !member || (member == confMemberMyself && CountConfMembers() == 1);
    if (enrol) {
        if (!AddNewConfMember(addr)) {
            LogMessage("Invalid host/port specified");
            return 1;
        }
        times.nextTickMs += 200;
        times.lastRegisterMs = 0;
        gPlayOneCallSound = 1;
        LogMessage("Calling %s", addrText);
        state.warnUnencrypted = 1;
        SendControlData(friendly, nullptr, nullptr, CTRL_ANNOUNCE, addr);
        SendControlData(name, nullptr, nullptr, CTRL_CONNECT_REQUEST, gLocatorSockaddr);
        gMakeCallSleep(2000);
        SendControlData(friendly, nullptr, nullptr, CTRL_ANNOUNCE, addr);
    }
    state.inCall = 1;
    return 0;
}

/* The call button pressed with the push-to-talk key held: the call is up and
 * every caller is let in. Main thread (through the window's table). */
void CKEnterConferenceRoom(void) {
    gConferenceRoomMode = 1;
    state.inCall = 1;
}

void CKRegisterCallControl(void) {
    CkGuiSetCallControl(CkCallControl{MakeCall, PTTKey, CKEnterConferenceRoom});
}
