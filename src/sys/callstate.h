/* callstate.h -- the process-wide call-state words shared by every thread.
 * Each is a single atomic word: no lock guards them. */
#ifndef CALLISK_SYS_CALLSTATE_H
#define CALLISK_SYS_CALLSTATE_H

#include <atomic>
#include <stdint.h>

struct CkState_s {
    std::atomic<int> quit{0};            /* 1 once shut-down has begun */
    std::atomic<int> inCall{0};          /* 1 while a call is up */
    std::atomic<int> pttMode{0};         /* 1 push-to-talk, 0 speakerphone */
    std::atomic<int> warnUnencrypted{0}; /* one-shot "peer is not encrypted" warning armed */
};

struct CkTimes_s {
    std::atomic<int32_t> lastPingSec{0};     /* [s] last member ping pass */
    std::atomic<int32_t> lastNotifySec{0};   /* [s] last CTRL_CONNECT_NOTIFY acted on */
    std::atomic<uint32_t> nextTickMs{0};     /* [ms, getTimeMs] next play-out tick */
    std::atomic<uint32_t> lastRefreshMs{0};  /* [ms] last periodic window refresh */
    std::atomic<uint32_t> lastRegisterMs{0}; /* [ms] last locator registration */
};

/* The two live in a namespace of their own so that their link names cannot
 * collide with the C library's times() function; code names them plainly. */
namespace ck {
extern CkState_s state; /* written by start-up, MakeCall, the window, ParseCKPacket */
extern CkTimes_s times; /* see each field */
} // namespace ck
using ck::state;
using ck::times;

#endif
