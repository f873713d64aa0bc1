/* shared_dir.h -- a directory shared by several locators, kept in Redis.
 *
 * With the setting directory=redis://host:port, registrations this locator
 * accepts are written through to Redis (120 s expiry as the key's time to
 * live), departures delete them, and look-ups of names this locator does not
 * hold are asked of Redis; the answer is sent when Redis replies. Everything
 * that talks to Redis runs on a thread of its own: the receive worker only
 * queues requests and never waits. Without the setting nothing of this runs.
 *
 * What waits for Redis is bounded: a fixed queue (a newer write of a name
 * replaces the one queued; when full, the oldest request is dropped) and at
 * most CK_SHARED_OUT_BYTES handed to hiredis and not yet sent. A connection
 * that stops answering is given up after CK_SHARED_REPLY_DEADLINE_MS. */
#ifndef CALLISK_DIRECTORY_SHARED_DIR_H
#define CALLISK_DIRECTORY_SHARED_DIR_H

#include <stddef.h>
#include <stdint.h>

#include "net/udp.h"

enum {
    CK_SHARED_QUEUE_OPS = 1 << 15, /* requests queued for the thread at most */
    CK_SHARED_OP_BYTES = 64,       /* [bytes] one queued request at most (the queue: 2 MiB) */
    CK_SHARED_OUT_BYTES =
        256 << 10,              /* [bytes] commands in hiredis's buffer, not yet sent, at most */
    CK_SHARED_IN_FLIGHT = 4096, /* commands sent and not yet answered at most */
    CK_SHARED_REPLY_DEADLINE_MS = 2000, /* [ms] an answer this late: Redis is unreachable */
    CK_SHARED_HEARTBEAT_MS = 1000,      /* [ms] a PING when nothing was asked for this long */
    CK_SHARED_BACKOFF_FIRST_MS = 250,   /* [ms] first wait before dialling again, doubling */
    CK_SHARED_BACKOFF_MAX_MS = 8000,
};

/* Called on the shared directory's thread when Redis knows a name a look-up
 * (type CTRL_LOOKUP or CTRL_CONNECT_REQUEST from asker) asked for. */
typedef void (*CKSharedDirAnswer)(int type, const char *name, UDPSockaddr asker, UDPSockaddr addr,
                                  UDPSockaddr callAddr);

/* The parts of "redis://[[user]:password@]host[:port]" (also without
 * "redis://"; port 6379 by default; user and password may hold %XX
 * escapes). 0 and the parts filled, -1 when it is not such a text. */
struct CKSharedDirUrl {
    char host[256];
    uint16_t port;
    char user[128];
    char password[256];
};
int CKSharedDirParseUrl(const char *url, CKSharedDirUrl *out);
/* url as it may be shown or logged: a password in it becomes "***". */
void CKSharedDirDisplayUrl(const char *url, char *out, size_t size);
/* True when url carries a password. */
bool CKSharedDirUrlHasPassword(const char *url);

/* Starts the client thread for url; it connects in the background and keeps
 * reconnecting. passwordFile (may be null or empty): a file whose first line
 * is the password, used when the url has none. 0 started, -1 not a usable
 * url or no thread. An empty url starts nothing and returns 0. Main thread. */
int CKSharedDirStart(const char *url, const char *passwordFile, CKSharedDirAnswer answer);
/* Stops the thread and drops the connection, without waiting for a host-name
 * look-up still running; no answer is called after. Logs what was written,
 * dropped and refused. Main thread. */
void CKSharedDirStop(void);
/* True while started (connected or not). */
bool CKSharedDirActive(void);
/* True while Redis answers. */
bool CKSharedDirConnected(void);
/* Changes whenever the connection to Redis is made anew: what was handed
 * to an earlier one may not have reached Redis. Any thread. */
uint16_t CKSharedDirEpoch(void);

enum CKSharedDirState {
    CK_SHARED_OFF,         /* not started */
    CK_SHARED_UNREACHABLE, /* no connection that answers */
    CK_SHARED_REACHABLE,
    CK_SHARED_DEGRADED, /* it answers, but refuses writes (READONLY, OOM, ...) */
};
CKSharedDirState CKSharedDirStatus(void);

/* Queue requests for the thread; never block. name: the name as the locator
 * keeps it (at most 31 characters). */
void CKSharedDirPut(const char *name, UDPSockaddr addr, UDPSockaddr callAddr, uint16_t clientId);
void CKSharedDirDelete(const char *name, UDPSockaddr addr, uint16_t clientId);
void CKSharedDirAsk(const char *name, int type, UDPSockaddr asker);

/* Counters since start. */
struct CKSharedDirStats {
    uint64_t queued;    /* requests handed in */
    uint64_t coalesced; /* writes that replaced a queued write of the same name */
    uint64_t dropped;   /* given up: the oldest of a full queue, look-ups while Redis is
                           unreachable or too old to answer, writes lost with a connection */
    uint64_t written;   /* writes Redis accepted */
    uint64_t refused;   /* commands Redis answered with an error */
    uint64_t answered;  /* look-ups answered from Redis */
    uint64_t waitingBytes,
        maxWaitingBytes; /* [bytes] queue and hiredis's buffer, now and at most */
};
CKSharedDirStats CKSharedDirGetStats(void);

#endif
