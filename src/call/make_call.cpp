/* make_call.cpp -- placing and ending calls. A typed name or address is
 * found (local-network broadcast, the directory, the locator, or host-name
 * resolution), enrolled as a member, announced to, and the call marked up.
 *
 *   text -> "user:" stripped -> [locator set, no ':'] LAN_QUERY, 1 s, directory;
 *        LOOKUP to locator, 2 s, directory -> else host-name look-up
 *        found by the search: CONNECT_REQUEST, the locator's answer (1 s at
 *        most) and 100 ms -> AddNewConfMember -> ANNOUNCE, PING
 *        otherwise: AddNewConfMember -> ANNOUNCE, CONNECT_REQUEST, PING
 *        -> watched (reach.h) -> 2 s, ANNOUNCE -> inCall
 *   Accept: the ringing address -> AddNewConfMember -> ANNOUNCE,
 *        CONNECT_REQUEST, PING, 2 s, ANNOUNCE
 *
 * Why the locator first: it tells the callee to ping us before it answers
 * us, so the callee's ping leaves the callee's router before anything of
 * ours reaches it. A router that takes an unexpected datagram from outside
 * in locally (no input filter) keeps a connection entry for it, and the
 * callee's ping to us must then leave from another port, which our own
 * router drops. The ping sent with the first announcement rings the callee
 * at once, in push-to-talk too (no voice goes out then).
 *
 * The window's attempts run on a worker of their own ("ck-call"), one at a
 * time, so the window never waits for a search or a look-up. Every hang-up
 * starts a new generation: an attempt of an older one is cancelled, its
 * waits end at once and it sends nothing more. A host-name look-up cannot be
 * interrupted, so it runs on a helper thread of its own that a cancelled
 * attempt leaves behind.
 *
 * Locking: sMu guards the generation, the request slot and the worker's
 * state. A hang-up holds it while it empties the member table, and an
 * attempt while it enrols and announces, so the two never interleave; it is
 * never held while waiting or resolving. Order: sMu, then the member lock,
 * then the window model's lock.
 */
#include "call/callisk.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string.h>
#include <thread>

#include "call/reach.h"
#include "conference/members.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/callstate.h"
#include "sys/cklog.h"
#include "sys/clock.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

static const char kBroadcast[] = "255.255.255.255:51981";

enum {
    kLanWaitMs = 1000,     /* [ms] for answers to the broadcast search */
    kLocatorWaitMs = 2000, /* [ms] for the locator's look-up reply */
    kAnnounceGapMs = 2000, /* [ms] between the two announcements */
    kAnswerWaitMs = 1000,  /* [ms] at most for the locator's answer to the connect request */
    kAnswerPollMs = 50,    /* [ms] between two looks for it */
    kAfterAnswerMs = 100,  /* [ms] more, for the callee's ping to leave its router */
    kResolvePollMs = 20,   /* [ms] between two looks at a cancellation during a look-up */
};

namespace {

std::mutex sMu;
std::condition_variable sCv;          /* a request, a hang-up, or the worker's stop */
std::atomic<uint32_t> sGeneration{0}; /* written under sMu: one more per hang-up */

/* One attempt handed to the worker. */
struct CkCallRequest {
    bool pending = false;
    bool byAddress = false; /* Accept: addr is called, name only shown */
    char text[256] = {0};   /* typed text (by name) or the caller's name (Accept) */
    UDPSockaddr addr = {0, 0};
    uint32_t generation = 0;
};
CkCallRequest sRequest;
bool sRunning = false;           /* the worker is inside an attempt ... */
uint32_t sRunningGeneration = 0; /* ... of this generation */
bool sStop = false;
CPThread *sWorker = nullptr; /* main thread */

std::atomic<CkResolveFn> sResolve{HostAddrFromName};

bool ckLive(uint32_t generation) {
    return sGeneration.load() == generation;
}

/* The generation whose wait is in progress on this thread, so that a
 * hang-up between the look at it and the start of the wait still ends it. */
thread_local bool tWaiting = false;
thread_local uint32_t tWaitGeneration = 0;

/* Waits ms [ms] through gMakeCallSleep; true when the attempt of this
 * generation is still live. */
bool ckWait(uint32_t generation, unsigned ms) {
    if (!ckLive(generation)) return false;
    tWaiting = true;
    tWaitGeneration = generation;
    gMakeCallSleep(ms);
    tWaiting = false;
    return ckLive(generation);
}

struct CkResolveJob {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = -1;
    char name[256] = {0};
    UDPSockaddr addr = {0, 0};
    char text[256] = {0};
};

/* Host-name look-up on a helper thread. 0 resolved, 1 not, -1 cancelled
 * (the helper then finishes on its own and its answer is dropped). */
int ckResolve(const char *name, uint32_t generation, UDPSockaddr *addr, char *text) {
    auto job = std::make_shared<CkResolveJob>();
    snprintf(job->name, sizeof job->name, "%s", name);
    CkResolveFn fn = sResolve.load();
    auto run = [job, fn] {
        UDPSockaddr a = {0, 0};
        char t[256] = {0};
        int rc = fn(job->name, &a, t);
        std::lock_guard<std::mutex> g(job->mu);
        job->rc = rc;
        job->addr = a;
        memcpy(job->text, t, sizeof t);
        job->done = true;
        job->cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (...) { /* no thread to spare: look it up here */
        run();
    }
    std::unique_lock<std::mutex> l(job->mu);
    while (!job->done) {
        if (!ckLive(generation)) return -1;
        job->cv.wait_for(l, std::chrono::milliseconds(kResolvePollMs));
    }
    if (job->rc != 0) return 1;
    *addr = job->addr;
    snprintf(text, 256, "%s", job->text);
    return 0;
}

/* Looks name up in the directory; 0 with its call address and text. */
int ckDirectoryLookup(const char *name, UDPSockaddr *addr, char *addrText) {
    char key[256];
    strncpy(key, name, 255);
    key[255] = 0;
    if (CKLocatorFind(&gLocatorCtx, 0, addr, key, false, nullptr) != 0) return -1;
    UDPSockaddrToString(*addr, addrText, 255);
    return 0;
}

/* The broadcast search and the locator's look-up, in that order: 0 found,
 * 1 not found, -1 cancelled. */
int ckSearch(const char *name, uint32_t generation, UDPSockaddr *addr, char *addrText) {
    CKLanQueryAsked(name);
    SendControlData(name, nullptr, nullptr, CTRL_LAN_QUERY, UDPSockaddrCreate(kBroadcast));
    if (!ckWait(generation, kLanWaitMs)) return -1;
    if (ckDirectoryLookup(name, addr, addrText) == 0) return 0;
    SendControlData(name, nullptr, nullptr, CTRL_LOOKUP, gLocatorSockaddr);
    if (!ckWait(generation, kLocatorWaitMs)) return -1;
    return ckDirectoryLookup(name, addr, addrText) == 0 ? 0 : 1;
}

/* "a.b.c.d" or "a.b.c.d:port" (port 51981 when none) read as it stands:
 * 0 with the address and its text form, -1 for any other text, which is
 * searched for or looked up instead. */
int ckAddressFromText(const char *text, UDPSockaddr *addr, char *addrText) {
    char host[256];
    snprintf(host, sizeof host, "%s", text);
    uint16_t p = snipPort(host);
    in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1) return -1;
    uint32_t ip = ntohl(a.s_addr);
    snprintf(addrText, 256, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
             ip & 0xFF, (unsigned)p);
    *addr = UDPSockaddrCreate(addrText);
    return 0;
}

/* Enrols addr and announces this user to it; requestName goes to the
 * locator's connect request. found: addr came from the search (by name,
 * with a locator set): the locator is asked first and its answer awaited,
 * and a relay may be asked for should the callee stay silent. 0 placed or
 * already a member, 1 not. */
int ckEnrolAndAnnounce(const UDPSockaddr &addr, const char *addrText, const char *requestName,
                       bool found, uint32_t generation) {
    /* A copy: the main thread may be saving the settings meanwhile. */
    char friendly[256];
    CKSharedTextCopy(friendly, gFriendlyName);
    if (found && !FindConfMemberByAddr(addr)) {
        CKReachCallExpected(addr);
        const uint32_t before = gLocatorAnswers.load();
        SendControlData(requestName, nullptr, nullptr, CTRL_CONNECT_REQUEST, gLocatorSockaddr);
        for (unsigned waited = 0; waited < kAnswerWaitMs && gLocatorAnswers.load() == before;
             waited += kAnswerPollMs)
            if (!ckWait(generation, kAnswerPollMs)) return 1;
        if (!ckWait(generation, kAfterAnswerMs)) return 1;
    } else {
        found = false;
    }
    {
        std::lock_guard<std::mutex> g(sMu);
        if (!ckLive(generation)) return 1;
        confmember_t *member = FindConfMemberByAddr(addr);
        bool enrol = !member || (member == confMemberMyself && CountConfMembers() == 1);
        if (!enrol) {
            state.inCall = 1;
            return 0;
        }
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
        if (!found)
            SendControlData(requestName, nullptr, nullptr, CTRL_CONNECT_REQUEST, gLocatorSockaddr);
        SendControlData(nullptr, nullptr, nullptr, CTRL_PING, addr);
    }
    CKReachCallPlaced(addr, requestName, found);
    if (!ckWait(generation, kAnnounceGapMs)) return 1;
    std::lock_guard<std::mutex> g(sMu);
    if (!ckLive(generation)) return 1;
    SendControlData(friendly, nullptr, nullptr, CTRL_ANNOUNCE, addr);
    state.inCall = 1;
    return 0;
}

/* Placing a call by what the user typed, for the attempt of generation. */
int ckPlace(const char *text, uint32_t generation) {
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
    UDPSockaddr addr = {0, 0};
    char addrText[256] = {0};
    /* A dotted address needs no name server; without a port it is still
     * searched for first when a locator is set, as any name is. */
    char locator[256];
    CKSharedTextCopy(locator, gLocatorAddr);
    bool literal = ckAddressFromText(name, &addr, addrText) == 0;
    bool search = locator[0] && !strchr(name, ':');
    if (literal && !search) return ckEnrolAndAnnounce(addr, addrText, name, false, generation);

    /* Said at once: a search takes seconds, a look-up may take longer. */
    LogMessage("Searching for %s...", name);
    UDPSockaddr found;
    char foundText[256] = {0};
    int r = search ? ckSearch(name, generation, &found, foundText) : 1;
    if (r < 0) return 1;
    if (r == 0) {
        addr = found;
        snprintf(addrText, sizeof addrText, "%s", foundText);
    } else if (!literal) {
        r = ckResolve(name, generation, &addr, addrText);
        if (r < 0) return 1;
        if (r != 0) {
            LogMessage("Failed to resolve: %s", name);
            return 1;
        }
    }
    return ckEnrolAndAnnounce(addr, addrText, name, r == 0, generation);
}

/* Accept: the address the ringing datagrams came from, as it is. name is
 * only shown: it came from the network and may be anything. */
int ckPlaceToAddress(const UDPSockaddr &addr, const char *name, uint32_t generation) {
    char entry[256];
    CKCallerEntryClean(name, entry, sizeof entry);
    if (entry[0]) ckgui.addCaller(entry);
    times.lastPingSec = ckTimeSec();
    char addrText[256];
    UDPSockaddrToString(addr, addrText, 255);
    return ckEnrolAndAnnounce(addr, addrText, addrText, false, generation);
}

int ckHangUp(void) {
    std::lock_guard<std::mutex> g(sMu);
    sGeneration++;
    sCv.notify_all();
    LogMessage("Hanging up");
    state.inCall = 0;
    ClearRemoteHosts(outsock);
    if (gConferenceRoomMode.exchange(0)) {
        LogMessage("Conference mode ended");
        ckgui.conferenceRoom(false);
    }
    return 0;
}

/* Body of the ck-call thread: one attempt at a time until stopped. */
int ckCallWorker(void *) {
    pthread_setname_np(pthread_self(), "ck-call");
    std::unique_lock<std::mutex> l(sMu);
    for (;;) {
        sCv.wait(l, [] { return sStop || sRequest.pending; });
        if (sStop) break;
        CkCallRequest r = sRequest;
        sRequest.pending = false;
        sRunning = true;
        sRunningGeneration = r.generation;
        l.unlock();
        int rc = 1;
        if (ckLive(r.generation))
            rc = r.byAddress ? ckPlaceToAddress(r.addr, r.text, r.generation)
                             : ckPlace(r.text, r.generation);
        l.lock();
        sRunning = false;
        /* A cancelled attempt leaves the window to the hang-up. */
        if (ckLive(r.generation)) {
            if (rc == 0)
                ckgui.inCall(true);
            else if (!state.inCall)
                ckgui.inCall(false);
        }
    }
    return 0;
}

/* Hands r to the worker: 0 taken, 1 refused (an attempt of the current
 * generation is still on, or there is no worker). With mayQueue r may wait
 * behind the attempt that is on (Accept while a call is being placed). */
int ckSubmit(CkCallRequest r, bool mayQueue) {
    std::lock_guard<std::mutex> g(sMu);
    if (!sWorker || sStop) return 1;
    uint32_t now = sGeneration.load();
    if ((sRunning && sRunningGeneration == now && !mayQueue) ||
        (sRequest.pending && sRequest.generation == now))
        return 1;
    r.pending = true;
    r.generation = now;
    sRequest = r;
    sCv.notify_all();
    return 0;
}

} // namespace

void CKMakeCallWait(unsigned ms) {
    std::unique_lock<std::mutex> l(sMu);
    uint32_t generation = tWaiting ? tWaitGeneration : sGeneration.load();
    sCv.wait_for(l, std::chrono::milliseconds(ms),
                 [generation] { return !ckLive(generation) || sStop; });
}

void (*gMakeCallSleep)(unsigned ms) = CKMakeCallWait;

void CKCallerEntryClean(const char *in, char *out, size_t outSize) {
    if (outSize == 0) return;
    size_t i = 0;
    for (; in && in[i] && i + 1 < outSize; i++)
        out[i] = (in[i] == ',' || in[i] == ';' || (unsigned char)in[i] < 0x20 || in[i] == 0x7F)
                     ? '_'
                     : in[i];
    out[i] = 0;
}

int MakeCall(const char *text, int hangup) {
    if (hangup) return ckHangUp();
    return ckPlace(text, sGeneration.load());
}

int CKCallPlace(const char *text, int hangup) {
    if (hangup) return ckHangUp();
    if (!text || !text[0]) return 1;
    CkCallRequest r;
    snprintf(r.text, sizeof r.text, "%s", text);
    return ckSubmit(r, false);
}

int CKCallAccept(const UDPSockaddr &addr, const char *name) {
    CkCallRequest r;
    r.byAddress = true;
    r.addr = addr;
    snprintf(r.text, sizeof r.text, "%s", name ? name : "");
    return ckSubmit(r, true);
}

int CKCallAttemptRunning(void) {
    std::lock_guard<std::mutex> g(sMu);
    uint32_t now = sGeneration.load();
    return (sRunning && sRunningGeneration == now) ||
           (sRequest.pending && sRequest.generation == now);
}

void CKCallWorkerStart(void) {
    std::lock_guard<std::mutex> g(sMu);
    if (sWorker) return;
    sStop = false;
    sRequest.pending = false;
    sWorker = new CPThread(ckCallWorker, nullptr);
    if (sWorker->start() != 0) {
        delete sWorker;
        sWorker = nullptr;
    }
}

void CKCallWorkerStop(void) {
    CPThread *worker;
    {
        std::lock_guard<std::mutex> g(sMu);
        worker = sWorker;
        sStop = true;
        sGeneration++; /* cancels the attempt on, so its waits end now */
        sRequest.pending = false;
        sCv.notify_all();
    }
    delete worker; /* joins */
    std::lock_guard<std::mutex> g(sMu);
    sWorker = nullptr;
}

void CKCallSetResolver(CkResolveFn fn) {
    sResolve = fn ? fn : HostAddrFromName;
}

/* The call button pressed with the push-to-talk key held: the call is up and
 * every caller is let in. Main thread (through the window's table). */
void CKEnterConferenceRoom(void) {
    gConferenceRoomMode = 1;
    state.inCall = 1;
    ckgui.conferenceRoom(true);
}

void CKRegisterCallControl(void) {
    CkCallControl calls = {};
    calls.placeOrEnd = CKCallPlace;
    calls.talkKeyHeld = PTTKey;
    calls.enterConferenceRoom = CKEnterConferenceRoom;
    calls.attemptRunning = CKCallAttemptRunning;
    CkGuiSetCallControl(calls);
}
