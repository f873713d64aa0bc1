/* shared_dir.h -- a directory shared by several locators, kept in Redis.
 *
 * With the setting directory=redis://host:port, registrations this locator
 * accepts are written through to Redis (120 s expiry as the key's time to
 * live), departures delete them, and look-ups of names this locator does not
 * hold are asked of Redis; the answer is sent when Redis replies. Everything
 * that talks to Redis runs on a thread of its own: the receive worker only
 * queues requests and never waits. Without the setting nothing of this runs.
 */
#ifndef CALLISK_DIRECTORY_SHARED_DIR_H
#define CALLISK_DIRECTORY_SHARED_DIR_H

#include <stdint.h>

#include "net/udp.h"

/* Called on the shared directory's thread when Redis knows a name a look-up
 * (type CTRL_LOOKUP or CTRL_CONNECT_REQUEST from asker) asked for. */
typedef void (*CKSharedDirAnswer)(int type, const char *name, UDPSockaddr asker, UDPSockaddr addr,
                                  UDPSockaddr callAddr);

/* Parses "redis://host:port" (or "host:port", "host"; port 6379 by
 * default). 0 and host/port filled, -1 when it is not such a text. */
int CKSharedDirParseUrl(const char *url, char *host, int hostSize, uint16_t *port);

/* Starts the client thread for url; it connects in the background and keeps
 * reconnecting. 0 started, -1 not a usable url or no thread. An empty url
 * starts nothing and returns 0. */
int CKSharedDirStart(const char *url, CKSharedDirAnswer answer);
/* Stops the thread and drops the connection; no answer is called after. */
void CKSharedDirStop(void);
/* True while started (connected or not). */
bool CKSharedDirActive(void);
/* True while connected to Redis. */
bool CKSharedDirConnected(void);
/* Changes whenever the connection to Redis is made anew: what was handed
 * to an earlier one may not have reached Redis. Any thread. */
uint16_t CKSharedDirEpoch(void);

/* Queue requests for the thread; never block. A full queue drops them.
 * name: the name as the locator keeps it (at most 31 characters). */
void CKSharedDirPut(const char *name, UDPSockaddr addr, UDPSockaddr callAddr, uint16_t clientId);
void CKSharedDirDelete(const char *name, UDPSockaddr addr, uint16_t clientId);
void CKSharedDirAsk(const char *name, int type, UDPSockaddr asker);

/* Counters since start: requests queued, dropped (queue full or no
 * connection), look-ups answered from Redis. */
struct CKSharedDirStats {
    uint64_t queued, dropped, answered;
};
CKSharedDirStats CKSharedDirGetStats(void);

#endif
