/* callisk.h -- call control: start-up and shut-down, the two workers, the
 * control handler, placing and ending calls, settings and push-to-talk.
 *
 * Threads (started by ck_main; see docs/dev/threads.md):
 *   main       event loop and every user action; never waits for the network
 *   call       the window's call attempts, one at a time (search, look-up,
 *              announcements: seconds), cancelled by a hang-up
 *   recv       RecvWorker: the only reader of outsock; control, incoming calls,
 *              decoding, the 100 ms play-out tick, the conference mix
 *   periodic   PeriodicWorker: timed callbacks, pings, end of call, sounds,
 *              refresh, locator registration, directory expiry, key learning
 *   capture    MyRecCallback for each 100 ms block (audio layer's thread)
 *   playback   MyPlayCallback for each played block (audio layer's thread)
 */
#ifndef CALLISK_CALL_CALLISK_H
#define CALLISK_CALL_CALLISK_H

#include <atomic>
#include <mutex>
#include <stdint.h>

#include <stddef.h>

#include "audio/playout.h"
#include "net/udp.h"

struct gsm_state;
struct confmember_t;
class CPThread;

/* Settings: the main thread writes them (load, save). See docs/dev/threads.md
 * for who reads each; gFriendlyName and gLocatorAddr are read by the workers
 * too, so they are written, and read off the main thread, under
 * gCallTextLock. */
extern uint16_t port;
extern char gFriendlyName[256];
extern char gLocatorAddr[256];
/* Setting "directory": the directory shared with other locators,
 * "redis://[[user]:password@]host:port"; empty for this process's own
 * directory alone. Holds a secret: shown and logged through
 * CKSharedDirDisplayUrl only. */
extern char gDirectoryUrl[256];
/* Setting "directorypassfile": a file whose first line is the shared
 * directory's password (for a service whose settings should not hold it). */
extern char gDirectoryPassFile[256];
extern char gMyAddrStr[256]; /* loaded before the workers start; read-only after */
extern char gEncryptionKey[256];
extern char gAliasesStr[256];
extern char gConfigFilePath[256];
extern char gCaptureDevice[256];  /* empty: the system's default */
extern char gPlaybackDevice[256]; /* empty: the system's default */
extern std::atomic<int> gPTTKey;
/* "echocancel": 1 (default) cancels the loudspeaker's echo and suppresses
 * noise in speakerphone mode; 0 for headsets. Push-to-talk never does. */
extern std::atomic<int> gEchoCancel;

/* Guards the texts one thread writes while another reads them:
 * gFriendlyName, gLocatorAddr (main writes; ck-recv and ck-periodic copy)
 * and callDialogStrLast (ck-recv writes; main copies). Held only for a copy;
 * nothing else is taken while it is held. */
extern std::mutex gCallTextLock;
/* Copies one of those texts (256 bytes) under gCallTextLock. */
void CKSharedTextCopy(char *out, const char *text);

/* Shared call words. */
extern std::atomic<int> gConferenceRoomMode;
extern std::atomic<int> gPlayOneCallSound;
extern CPThread *threadRecvPlay, *threadPeriodic;

/* Resolved by the periodic worker every 3 s, read by the main thread and
 * the receive worker: one atomic word. */
extern std::atomic<UDPSockaddr> gLocatorSockaddr;
extern UDPSockaddr gMyAddr; /* ck-periodic only */
/* CTRL_LOOKUP_REPLY datagrams from the locator so far: the receive worker
 * counts them, a call attempt waits for the next one. */
extern std::atomic<uint32_t> gLocatorAnswers;

/* Incoming-call dialog: single atomic words, and a text under gCallTextLock. */
extern std::atomic<UDPSockaddr> rejectAddrTmp; /* caller shown in the dialog */
extern std::atomic<UDPSockaddr> rejectAddr;    /* blocked caller; zero when none */
extern char callDialogStrLast[256];

int ck_main(const char *commandLine);
/* --background: the next ck_main opens its window hidden, in the tray when
 * there is one, else minimised. Main thread, before ck_main. */
void CKStartInBackground(void);
/* Seeds rand() with the second and draws my_client_id (never 0). */
void ckDrawClientId(void);
void parse_cmd_line(const char *commandLine);

int RecvWorker(void *arg);
/* The play-out of the loudspeaker and its per-call counters
 * (audio/playout.h). Receive worker only. */
extern CkPlayout gPlayout;
/* What the receive path did with one datagram. */
enum {
    CK_RECV_DONE = 0,  /* handled or dropped; nothing more to do */
    CK_RECV_PLAY = 1,  /* two-party voice taken in by the play-out */
    CK_RECV_MIXED = 2, /* conference voice queued for the mix: wait for the tick */
};
/* One received datagram through the receive path (classification, control,
 * incoming call, decoding, play-out queue or mix); a CK_RECV_* value.
 * Receive worker (and the receive fuzz target). */
int CKRecvDatagram(const UDPPacket &packet);
/* One 100 ms tick: a conference mixing pass (three or more members), whose
 * local mix goes to the play-out, and the line's figures. Receive worker. */
void CKRecvTick(UDPSocket *sock);
/* One 10 ms play-out step at now (getTimeMs): the loudspeaker's queue
 * topped up from gPlayout. Receive worker. */
void CKRecvPlayoutStep(uint32_t now);
int PeriodicWorker(void *arg);
/* One pass of the periodic worker (everything but its 100 ms sleep);
 * prevCount is the member count the previous pass saw. Periodic worker. */
void CKPeriodicPass(int *prevCount);

int HandleControlPacket(const UDPPacket &packet, confmember_t *member);
/* The locator's rate limits, all buckets full again (start-up, tests). */
void CKControlLimitsInit(void);
/* The shared directory's answer to a look-up this locator could not answer
 * itself (its thread): the connect notice and the look-up reply. */
void CKLocatorSharedAnswer(int type, const char *name, UDPSockaddr asker, UDPSockaddr addr,
                           UDPSockaddr callAddr);
/* Remembers that a CTRL_LAN_QUERY for name goes out now: answers naming it
 * count for the next 3 s. Forget drops every such name (tests). */
void CKLanQueryAsked(const char *name);
void CKLanQueryForget(void);

/* Places a call to text (name, host, or a.b.c.d:port) on the calling
 * thread, or hangs up when hangup is nonzero. 0 hung up, placed, or already
 * a member; 1 empty text, unresolvable, not enrolled, or cancelled by a
 * hang-up meanwhile. Placing may wait up to 5 s plus a host-name look-up.
 * A hang-up (any thread) never waits for a call attempt: it cancels it,
 * sends CTRL_HANGUP to every member, empties the table and ends
 * conference-room mode. */
int MakeCall(const char *text, int hangup);
/* The window's way to place or end a call: hangup 1 as MakeCall; otherwise
 * the attempt is handed to the call worker and this returns at once: 0
 * started, 1 empty text or an attempt is already on. The worker shows the
 * outcome on the call button. Main thread. */
int CKCallPlace(const char *text, int hangup);
/* Accept: calls addr, where the ringing datagrams came from, on the call
 * worker; no search and no look-up. name (as the dialog shows it) goes to
 * the recent callers. 0 started, 1 refused. Main thread. */
int CKCallAccept(const UDPSockaddr &addr, const char *name);
/* 1 while a call attempt that no hang-up has cancelled is on. Any thread. */
int CKCallAttemptRunning(void);
/* The call worker: started by start-up, stopped (any attempt cancelled,
 * thread joined) by shut-down. Main thread. */
void CKCallWorkerStart(void);
void CKCallWorkerStop(void);
/* Host-name look-up used by call attempts (HostAddrFromName's contract);
 * null restores HostAddrFromName. Tests; any thread. */
typedef int (*CkResolveFn)(const char *name, UDPSockaddr *addr, char *text);
void CKCallSetResolver(CkResolveFn fn);
/* Every wait of a call attempt (1 s for the broadcast search, 2 s for the
 * locator, 2 s between the two announcements) goes through this:
 * CKMakeCallWait in the program, which a hang-up cuts short; a recording
 * stand-in in the tests. */
extern void (*gMakeCallSleep)(unsigned ms);
void CKMakeCallWait(unsigned ms);
/* Conference-room mode on and the call marked up; shown in the window. */
void CKEnterConferenceRoom(void);
/* Registers CKCallPlace, PTTKey, CKEnterConferenceRoom and
 * CKCallAttemptRunning as the window's way to call control
 * (CkGuiSetCallControl). Start-up, before the workers. */
void CKRegisterCallControl(void);

/* The caller the incoming-call dialog shows (rejectAddrTmp,
 * callDialogStrLast), written together by the receive worker when it opens
 * the dialog and read together by Accept, so a later ring cannot change
 * them under an Accept. name may be null. Any thread. */
void CKDialogCallerSet(const UDPSockaddr &addr, const char *name);
void CKDialogCallerGet(UDPSockaddr *addr, char *name, size_t nameSize);

/* Copies a recent-caller entry into out with every ',', ';' and control byte
 * replaced by '_', so an entry (a name its sender chose) can never split the
 * caller list, end a setting early or break the settings line. */
void CKCallerEntryClean(const char *in, char *out, size_t outSize);

/* Alias list used until the settings name their own. */
#define CK_EXAMPLE_ALIASES "example_alias/127.0.0.1:51981,example_alias2/127.0.0.2:51982"

void MyConfigSaveCallback(int mode, uint16_t *port, char *name, char *key, char *locator);
/* Applies one settings line to the globals (the load's key walk). Main thread. */
void CKConfigApplyText(const char *text);
/* Formats the settings line that a save writes; its length. */
int CKConfigFormatLine(char *out, size_t outSize);
/* Writes line to path through a 0600 temporary file renamed over it; 0 or -1. */
int CKConfigWriteFile(const char *path, const char *line);
int grabkey(const char *text, const char *key, char *out, int outSize);
void ParseAliases(const char *list);
/* "~/.callisk_config" (or the path given with -config); empty when the user
 * has no home directory: then nothing is read or written. */
const char *CKConfigFilePath(void);

int PTTKeyInit(bool learn);
int PTTKey(void);
void MyRecCallback(void *pcm, unsigned pcmLen);
void MyPlayCallback(void *pcm, unsigned pcmLen);
void buttonCallbackAccept(int id, void *data, const char *text);
void buttonCallbackReject(int id, void *data, const char *text);
void buttonCallbackSetPTT(int id, void *data, const char *text);
/* The device choosers in the settings view (main thread): a click picks the
 * next device SDL lists, after the last one the default again, and applies
 * it at once; saved with the other settings. */
void buttonCallbackDevice(int id, void *data, const char *text);
/* Shows the chosen devices on the two choosers. Main thread. */
void CKShowDeviceChoice(void);
/* Logs what happened to the sound devices (ckSoundPoll). Periodic worker. */
void CKLogSoundEvents(unsigned events);
void ScheduledCallbackClearCallDialog(void *data);
void ScheduledCallbackRing(void *data);
void ScheduledCallbackClearSockaddr(void *data);

/* The line's figures for the activity list (line_stats.cpp). */
void CKLineStatsPingsSent(void);                                 /* periodic worker */
void CKLineStatsPingReply(const confmember_t *member);           /* receive worker */
void CKLineStatsVoice(const confmember_t *member, uint16_t seq); /* receive worker */
void CKLineStatsPlayout(uint32_t queuedBytes);                   /* receive worker */
/* Every pass of the periodic worker: a line into the log every 5 s of a call. */
void CKLineStatsPass(uint32_t nowMs);
/* The line as logged, for the figures since the last one (which it resets). */
int CKLineStatsFormat(char *out, size_t outSize);

#endif
