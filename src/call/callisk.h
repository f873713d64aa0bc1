/* callisk.h -- call control: start-up and shut-down, the two workers, the
 * control handler, placing and ending calls, settings and push-to-talk.
 *
 * Threads (started by ck_main; see docs/dev/threads.md):
 *   main       event loop and every user action (MakeCall may sleep up to 5 s here)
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
extern char gMyAddrStr[256]; /* loaded before the workers start; read-only after */
extern char gEncryptionKey[256];
extern char gAliasesStr[256];
extern char gConfigFilePath[256];
extern char gCaptureDevice[256];  /* empty: the system's default */
extern char gPlaybackDevice[256]; /* empty: the system's default */
extern std::atomic<int> gPTTKey;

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
extern std::atomic<uint32_t> playback_underrun_len; /* [bytes] 0 or 3200 */
extern CPThread *threadRecvPlay, *threadPeriodic;

/* Resolved by the periodic worker every 3 s, read by the main thread and
 * the receive worker: one atomic word. */
extern std::atomic<UDPSockaddr> gLocatorSockaddr;
extern UDPSockaddr gMyAddr; /* ck-periodic only */

/* Incoming-call dialog: single atomic words, and a text under gCallTextLock. */
extern std::atomic<UDPSockaddr> rejectAddrTmp; /* caller shown in the dialog */
extern std::atomic<UDPSockaddr> rejectAddr;    /* blocked caller; zero when none */
extern char callDialogStrLast[256];

int ck_main(const char *commandLine);
/* Seeds rand() with the second and draws my_client_id (never 0). */
void ckDrawClientId(void);
void parse_cmd_line(const char *commandLine);

int RecvWorker(void *arg);
/* What the receive path did with one datagram. */
enum {
    CK_RECV_DONE = 0,  /* handled or dropped; nothing more to do */
    CK_RECV_PLAY = 1,  /* two-party voice queued for play-out: run the play-out step now */
    CK_RECV_MIXED = 2, /* conference voice queued for the mix: wait for the tick */
};
/* One received datagram through the receive path (classification, control,
 * incoming call, decoding, play-out queue or mix); a CK_RECV_* value.
 * Receive worker (and the receive fuzz target). */
int CKRecvDatagram(const UDPPacket &packet);
/* One play-out tick: with mix, a conference mixing pass first (three or more
 * members); then the play-out step. Receive worker. */
void CKRecvTick(UDPSocket *sock, bool mix);
int PeriodicWorker(void *arg);

int HandleControlPacket(const UDPPacket &packet, confmember_t *member);

int MakeCall(const char *text, int hangup);
/* Every wait of MakeCall (1 s for the broadcast search, 2 s for the locator,
 * 2 s between the two announcements) goes through this; CKSleep in the
 * program, a recording stand-in in the tests. */
extern void (*gMakeCallSleep)(unsigned ms);
/* Conference-room mode on and the call marked up. */
void CKEnterConferenceRoom(void);
/* Registers MakeCall, PTTKey and CKEnterConferenceRoom as the window's way
 * to call control (CkGuiSetCallControl). Start-up, before the workers. */
void CKRegisterCallControl(void);

/* Copies a recent-caller entry into out with every ',' and ';' replaced by
 * '_', so an entry can never split the caller list or end a setting early. */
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
