/* reach.cpp -- watching a placed call until the callee is heard, asking
 * the locator for a relay when it is not, and keeping the relays this
 * program talks through bound (reach.h has the sequence; the relay itself
 * is directory/relay.cpp, its design docs/dev/relay.md).
 *
 *   watches: calls placed here, until their callee is heard or given up
 *   vias:    relays in use here, as caller or callee, with their tokens
 *
 * A relay request carries a token this program draws; the locator's offer
 * must echo it. The callee binds once for each notice and never retries by
 * itself: a notice forged with the locator's address would otherwise make
 * it send many datagrams to any address for one; the caller asks again
 * instead, and the locator sends the notice again.
 *
 * Threads: ck-call starts a watch, ck-recv marks what it hears and takes
 * the locator's offers and notices, ck-periodic runs the timers and
 * sends. gLock guards both tables; the member lock, when needed, is taken
 * first. Sends and log lines happen after gLock is let go.
 */
#include "call/reach.h"

#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "call/callisk.h"
#include "conference/members.h"
#include "directory/locator.h"
#include "net/packet.h"
#include "sys/cklog.h"
#include "sys/text.h"
#include "sys/thread.h"

namespace {

enum {
    kWatches = 8,
    kVias = 8,
    kAskAgainMs = 1200,   /* [ms] the relay request is sent once more after this */
    kExpectMs = 3000,     /* [ms] an expected call not placed by then is forgotten */
    kAskRelayedMs = 2000, /* [ms] relayed and nothing heard: asked again, for the callee's notice */
    kRelayedAsks = 2,     /* ... this many times */
    kNoticeEveryMs = 500, /* [ms] one relay notice acted on per this, ... */
    kNoticeBurst = 4,     /* ... a few at once */
};

enum Stage { kDirect, kAsked, kRelayed };

struct Watch {
    bool used;
    bool placed;                /* enrolled; until then only expected */
    UDPSockaddr addr;           /* the member: the callee, then the relay */
    char key[CK_CTRL_NAME_LEN]; /* the name as the locator echoes it */
    char shown[64];             /* what the log calls the callee */
    bool mayAsk;
    Stage stage;
    uint32_t sinceMs; /* [ms] start of the stage */
    uint32_t lastTryMs;
    int asks;
    bool heard;
    uint8_t nonce[CK_CTRL_TOKEN_LEN]; /* our token: the offer must echo it */
};

struct Via {
    bool used;
    bool caller; /* from an offer: bound again until heard (a callee binds once a notice) */
    UDPSockaddr relay;
    uint8_t token[CK_CTRL_TOKEN_LEN];
    uint32_t sinceMs, lastBindMs, lastHeardMs;
    bool heard;
};

std::mutex gLock;
Watch gWatch[kWatches];
Via gVia[kVias];
std::atomic<int> gActive{0}; /* used watches and vias: none, no lock taken */

/* A received name's form: at most 31 characters, lower case. */
void ckKey(const char *in, char *out) {
    strncpy(out, in, CK_CTRL_NAME_LEN - 1);
    out[CK_CTRL_NAME_LEN - 1] = 0;
    tolowerize(out);
}

void ckUse(bool *used, bool now) {
    if (*used != now) gActive += now ? 1 : -1;
    *used = now;
}

/* The via of relay, or a slot for it (a free one, else the oldest not in
 * use by a member); null when every slot is busy. [gLock, member lock] */
Via *ckViaFor(const UDPSockaddr &relay, bool make) {
    Via *spare = nullptr;
    for (Via &v : gVia) {
        if (v.used && v.relay == relay) return &v;
        if (!v.used && !spare) spare = &v;
    }
    if (!make) return nullptr;
    if (!spare)
        for (Via &v : gVia)
            if (!FindConfMemberByAddr(v.relay) && (!spare || v.sinceMs < spare->sinceMs))
                spare = &v;
    return spare;
}

/* What a pass or a message does once gLock is let go. */
struct Act {
    enum Kind { kBind, kAsk, kTry, kLog } kind;
    UDPSockaddr to;
    uint8_t token[CK_CTRL_TOKEN_LEN];
    char text[160];
};

void ckDo(const Act *acts, int n) {
    char friendly[256];
    CKSharedTextCopy(friendly, gFriendlyName);
    for (int i = 0; i < n; i++) {
        const Act &a = acts[i];
        switch (a.kind) {
        case Act::kBind:
            SendControlToken(nullptr, nullptr, a.token, CTRL_RELAY_BIND, a.to);
            break;
        case Act::kAsk:
            SendControlToken(a.text, nullptr, a.token, CTRL_RELAY_REQUEST, a.to);
            break;
        case Act::kTry:
            SendControlData(friendly, nullptr, nullptr, CTRL_ANNOUNCE, a.to);
            SendControlData(nullptr, nullptr, nullptr, CTRL_PING, a.to);
            break;
        case Act::kLog:
            LogMessage("%s", a.text);
            break;
        }
    }
}

/* A notice bucket: kNoticeBurst at once, one more per kNoticeEveryMs.
 * Receive worker only. */
bool ckNoticeAllowed(uint32_t nowMs) {
    static bool started = false;
    static uint32_t lastMs = 0, tokens = kNoticeBurst;
    if (!started) {
        started = true;
        lastMs = nowMs;
    }
    const int32_t since = (int32_t)(nowMs - lastMs);
    uint32_t gained = since > 0 ? (uint32_t)since / kNoticeEveryMs : 0;
    if (gained) {
        tokens =
            tokens + gained > (uint32_t)kNoticeBurst ? (uint32_t)kNoticeBurst : tokens + gained;
        lastMs += gained * kNoticeEveryMs;
    }
    if (!tokens) return false;
    tokens--;
    return true;
}

} // namespace

/* The watch of addr, or a slot for it (a free one, else the oldest). [gLock] */
static Watch *ckWatchFor(const UDPSockaddr &addr) {
    Watch *w = nullptr;
    for (Watch &x : gWatch)
        if (x.used && x.addr == addr) w = &x;
    for (Watch &x : gWatch)
        if (!w && !x.used) w = &x;
    if (!w) {
        w = &gWatch[0];
        for (Watch &x : gWatch)
            if (x.sinceMs < w->sinceMs) w = &x;
    }
    return w;
}

void CKReachCallExpected(const UDPSockaddr &addr) {
    std::lock_guard<std::mutex> g(gLock);
    Watch *w = ckWatchFor(addr);
    if (w->used && w->addr == addr && w->placed) return;
    ckUse(&w->used, true);
    w->placed = false;
    w->addr = addr;
    w->key[0] = w->shown[0] = 0;
    w->mayAsk = false;
    w->stage = kDirect;
    w->sinceMs = w->lastTryMs = getTimeMs();
    w->asks = 0;
    w->heard = false;
}

void CKReachCallPlaced(const UDPSockaddr &addr, const char *name, bool mayAsk) {
    std::lock_guard<std::mutex> g(gLock);
    Watch *w = ckWatchFor(addr);
    ckUse(&w->used, true);
    w->placed = true;
    w->addr = addr;
    ckKey(name, w->key);
    snprintf(w->shown, sizeof w->shown, "%s", name);
    w->mayAsk = mayAsk;
    w->stage = kDirect;
    w->sinceMs = w->lastTryMs = getTimeMs();
    w->asks = 0;
    w->heard = false;
}

bool CKReachIsCallee(const UDPSockaddr &addr) {
    if (gActive.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> g(gLock);
    for (const Watch &w : gWatch)
        if (w.used && w.addr == addr) return true;
    return false;
}

void CKReachHeard(const UDPSockaddr &from) {
    if (gActive.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> g(gLock);
    for (Watch &w : gWatch)
        if (w.used && w.addr == from) w.heard = true;
    for (Via &v : gVia)
        if (v.used && v.relay == from) {
            v.heard = true;
            v.lastHeardMs = getTimeMs();
        }
}

void CKReachRelayMessage(int type, const char *name, const uint8_t *record, uint32_t nowMs) {
    const UDPSockaddr relay = CKControlAddr(record);
    if (relay.ip == 0 || relay.port == 0) return;
    char key[CK_CTRL_NAME_LEN], relayText[32];
    ckKey(name, key);
    UDPSockaddrToString(relay, relayText, sizeof relayText);
    Act acts[3];
    int n = 0;
    if (type == CTRL_RELAY_OFFER) {
        /* Only an answer to a request of ours: the callee it names is
         * watched and has not been heard, and it echoes our request's token,
         * so that nobody who did not see the request moves the call. */
        conf_members_lock();
        {
            std::lock_guard<std::mutex> g(gLock);
            Watch *w = nullptr;
            for (Watch &x : gWatch)
                if (x.used && x.placed && x.stage == kAsked && !x.heard &&
                    strcmp(x.key, key) == 0 &&
                    memcmp(x.nonce, record + CK_CTRL_TOKEN, CK_CTRL_TOKEN_LEN) == 0)
                    w = &x;
            confmember_t *m = w ? FindConfMemberByAddr(w->addr) : nullptr;
            Via *v = m && m != confMemberMyself ? ckViaFor(relay, true) : nullptr;
            if (v) {
                RemoveConfMember(m);
                if (!FindConfMemberByAddr(relay)) AddNewConfMember(relay);
                w->addr = relay;
                w->stage = kRelayed;
                w->sinceMs = w->lastTryMs = nowMs;
                w->asks = 0;
                w->heard = false;
                ckUse(&v->used, true);
                v->caller = true;
                v->relay = relay;
                memcpy(v->token, record + CK_CTRL_TOKEN, CK_CTRL_TOKEN_LEN);
                v->sinceMs = v->lastBindMs = v->lastHeardMs = nowMs;
                v->heard = false;
                acts[n] = {Act::kLog, relay, {}, {}};
                snprintf(acts[n++].text, sizeof acts[0].text, "Calling %s through the relay at %s",
                         w->shown, relayText);
                acts[n] = {Act::kBind, relay, {}, {}};
                memcpy(acts[n++].token, v->token, CK_CTRL_TOKEN_LEN);
                acts[n++] = {Act::kTry, relay, {}, {}};
            }
        }
        conf_members_unlock();
    } else if (type == CTRL_RELAY_NOTIFY) {
        if (!ckNoticeAllowed(nowMs)) return;
        bool fresh = false;
        conf_members_lock();
        {
            std::lock_guard<std::mutex> g(gLock);
            Via *v = ckViaFor(relay, true);
            if (v) {
                fresh = !v->used || !(v->relay == relay);
                if (fresh) {
                    ckUse(&v->used, true);
                    v->caller = false;
                    v->relay = relay;
                    v->sinceMs = v->lastHeardMs = nowMs;
                    v->heard = false;
                }
                memcpy(v->token, record + CK_CTRL_TOKEN, CK_CTRL_TOKEN_LEN);
                v->lastBindMs = nowMs;
                acts[n] = {Act::kBind, relay, {}, {}};
                memcpy(acts[n++].token, v->token, CK_CTRL_TOKEN_LEN);
            }
        }
        conf_members_unlock();
        if (fresh) {
            /* The dialog then names the caller, as the locator knows it. */
            CKLocatorAdd(&gLocatorCtx, key, relay, 0);
            acts[n] = {Act::kLog, relay, {}, {}};
            snprintf(acts[n++].text, sizeof acts[0].text, "Call from %s through the relay at %s",
                     key, relayText);
        }
    }
    ckDo(acts, n);
}

void CKReachPass(uint32_t nowMs) {
    if (gActive.load(std::memory_order_relaxed) == 0) return;
    const UDPSockaddr locator = gLocatorSockaddr.load();
    Act acts[3 * (kWatches + kVias)];
    int n = 0;
    conf_members_lock();
    {
        std::lock_guard<std::mutex> g(gLock);
        /* Binds first: a relayed try that follows in the same pass must find
         * this side bound. */
        for (Via &v : gVia) {
            if (!v.used) continue;
            const bool inUse = FindConfMemberByAddr(v.relay) != nullptr;
            const bool retry = v.caller && !v.heard &&
                               nowMs - v.sinceMs < (uint32_t)CK_REACH_RELAYED_MS &&
                               nowMs - v.lastBindMs >= (uint32_t)CK_REACH_RETRY_MS;
            const bool rebind =
                v.heard && inUse && nowMs - v.lastBindMs >= (uint32_t)CK_REACH_REBIND_MS;
            if (retry || rebind) {
                v.lastBindMs = nowMs;
                acts[n] = {Act::kBind, v.relay, {}, {}};
                memcpy(acts[n++].token, v.token, CK_CTRL_TOKEN_LEN);
            }
            const uint32_t last = v.heard ? v.lastHeardMs : v.sinceMs;
            if (!inUse && nowMs - last > (uint32_t)CK_REACH_KEEP_MS) ckUse(&v.used, false);
        }
        for (Watch &w : gWatch) {
            if (!w.used) continue;
            if (!w.placed) {
                if (nowMs - w.sinceMs > (uint32_t)kExpectMs) ckUse(&w.used, false);
                continue;
            }
            if (w.heard || !FindConfMemberByAddr(w.addr)) {
                ckUse(&w.used, false);
                continue;
            }
            const uint32_t age = nowMs - w.sinceMs;
            char relayText[32];
            UDPSockaddrToString(w.addr, relayText, sizeof relayText);
            Act *a = &acts[n];
            a->kind = Act::kLog;
            a->text[0] = 0;
            switch (w.stage) {
            case kDirect:
                if (age >= (uint32_t)CK_REACH_ASK_MS && w.mayAsk && locator.ip != 0 &&
                    getrandom(w.nonce, sizeof w.nonce, 0) == (ssize_t)sizeof w.nonce) {
                    w.stage = kAsked;
                    w.sinceMs = nowMs;
                    w.asks = 1;
                    *a = {Act::kAsk, locator, {}, {}};
                    memcpy(a->token, w.nonce, sizeof w.nonce);
                    snprintf(a->text, sizeof a->text, "%s", w.key);
                    n++;
                } else if (age >= (uint32_t)CK_REACH_DIRECT_MS) {
                    snprintf(a->text, sizeof a->text,
                             "No answer from %s: it may be off, or behind a NAT that lets no "
                             "call in",
                             w.shown);
                    n++;
                    ckUse(&w.used, false);
                }
                break;
            case kAsked:
                if (age >= (uint32_t)CK_REACH_OFFER_MS) {
                    snprintf(a->text, sizeof a->text,
                             "No answer from %s: both sides may be behind NATs that need a "
                             "relay, and the locator offers none",
                             w.shown);
                    n++;
                    ckUse(&w.used, false);
                } else if (w.asks < 2 && age >= (uint32_t)kAskAgainMs) {
                    w.asks++;
                    *a = {Act::kAsk, locator, {}, {}};
                    memcpy(a->token, w.nonce, sizeof w.nonce);
                    snprintf(a->text, sizeof a->text, "%s", w.key);
                    n++;
                }
                break;
            case kRelayed:
                if (age >= (uint32_t)CK_REACH_RELAYED_MS) {
                    snprintf(a->text, sizeof a->text, "No answer from %s through the relay at %s",
                             w.shown, relayText);
                    n++;
                    ckUse(&w.used, false);
                } else if (w.asks < kRelayedAsks &&
                           age >= (uint32_t)kAskRelayedMs * (uint32_t)(w.asks + 1) &&
                           locator.ip != 0) {
                    /* The callee binds once a notice: a notice lost, or its
                     * bind, is made good by asking again (the same relay). */
                    w.asks++;
                    *a = {Act::kAsk, locator, {}, {}};
                    memcpy(a->token, w.nonce, sizeof w.nonce);
                    snprintf(a->text, sizeof a->text, "%s", w.key);
                    n++;
                } else if (nowMs - w.lastTryMs >= (uint32_t)CK_REACH_RETRY_MS) {
                    w.lastTryMs = nowMs;
                    *a = {Act::kTry, w.addr, {}, {}};
                    n++;
                }
                break;
            }
        }
    }
    conf_members_unlock();
    ckDo(acts, n);
}

bool CKReachIsRelay(const UDPSockaddr &addr) {
    if (gActive.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> g(gLock);
    for (const Via &v : gVia)
        if (v.used && v.relay == addr) return true;
    return false;
}

void CKReachReset(void) {
    std::lock_guard<std::mutex> g(gLock);
    for (Watch &w : gWatch) {
        ckUse(&w.used, false);
        w = Watch();
    }
    for (Via &v : gVia) {
        ckUse(&v.used, false);
        v = Via();
    }
}
