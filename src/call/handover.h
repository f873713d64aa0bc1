/* handover.h -- one Callisk per settings file: a start that finds Callisk
 * already running on the same settings hands its request (show the window,
 * call a name from the command line, a link) to the running one and ends,
 * instead of starting a second copy beside it.
 *
 * The running Callisk listens on a Unix socket in the user's runtime
 * directory, $XDG_RUNTIME_DIR/callisk/ (created 0700, refused unless it is
 * the user's own and private), named after the settings file's path:
 *   <16 hex digits>.sock   the socket, 0600
 *   <16 hex digits>.lock   held locked (flock) for as long as that Callisk
 *                          runs: the kernel lets go of it when the process
 *                          ends, however it ends, so a socket left by a
 *                          crash is known stale and replaced
 * Without $XDG_RUNTIME_DIR (a system service) every start runs on its own.
 *
 * One request a connection, one line each way:
 *   SHOW | PING | CALL <text> | LINK <text> | REFUSED <n>     ->  OK | ERR <why>
 * <text> is what the name field is to hold (Latin-1, checked again by the
 * receiver); <n> a CkLinkRefusal. Only a process of the same user is
 * served (SO_PEERCRED); a line is at most kHandOverLineMax bytes and must
 * arrive within a second. */
#ifndef CALLISK_CALL_HANDOVER_H
#define CALLISK_CALL_HANDOVER_H

#include <stdio.h>

#include "call/call_link.h"
#include "call/cmdline.h"

/* What a start asks of the running Callisk (or of itself when none runs). */
enum CkHandOverKind {
    CK_HANDOVER_SHOW = 0,    /* bring the window forward */
    CK_HANDOVER_PING = 1,    /* nothing (a start in the background) */
    CK_HANDOVER_CALL = 2,    /* fill the name field and place the call */
    CK_HANDOVER_LINK = 3,    /* fill the name field and wait for Call */
    CK_HANDOVER_REFUSED = 4, /* a malformed link: say so */
};

struct CkHandOverRequest {
    int kind;                    /* CkHandOverKind */
    int refusal;                 /* CK_HANDOVER_REFUSED: a CkLinkRefusal */
    char text[CK_FIELD_MAX + 1]; /* CALL, LINK: the name field's text */
};

/* Results of CKHandOverClaim. */
enum {
    CK_HANDOVER_HANDED = 0,  /* the running Callisk took the request: end here */
    CK_HANDOVER_CLAIMED = 1, /* none runs: this process is the one, serving after start-up */
    CK_HANDOVER_ALONE = 2,   /* no runtime directory fit for it: run without a socket */
    CK_HANDOVER_FAILED = 3,  /* one runs but did not answer: message on err */
};

/* Builds the request of a command line: --call TEXT, a link, or none (SHOW,
 * or PING with --background). 0, or 2 with a message on err for a --call
 * text the name field cannot take. A malformed link is not an error here:
 * it becomes a REFUSED request, to be logged where the user looks. */
int CKHandOverRequestFromCmdLine(const CkCmdLine *cmd, CkHandOverRequest *req, FILE *err);

/* Finds the Callisk running on settingsPath and hands it req, or becomes
 * that Callisk. runtimeDir null or empty gives CK_HANDOVER_ALONE. Waits at
 * most about 10 s (a Callisk still starting, or one ending). Main thread,
 * before ck_main. */
int CKHandOverClaim(const char *runtimeDir, const char *settingsPath, const CkHandOverRequest *req,
                    FILE *err);

/* Acts on a request: 0 done, -1 the program is ending (the sender then
 * waits for it to end and starts anew). The default acts on the window
 * (handover.cpp); tests set their own. Runs on the hand-over thread
 * ("ck-handover") for requests from other processes, on the main thread
 * for the process's own. */
typedef int (*CkHandOverFn)(const CkHandOverRequest *req);
void CKHandOverSetHandler(CkHandOverFn fn);

/* The process's own request (CALL, LINK or REFUSED; SHOW and PING do
 * nothing here), acted on by CKHandOverStarted. */
void CKHandOverSetOwn(const CkHandOverRequest *req);

/* Start-up is done (the window and call control are up): acts on the own
 * request, then serves the socket when this process claimed it. Main
 * thread; does nothing the second time. */
void CKHandOverStarted(void);

/* Stops serving, removes the socket and the lock file. Main thread, after
 * ck_main. */
void CKHandOverEnd(void);

/* The whole start for main and the test launcher: request from the
 * command line, claim with $XDG_RUNTIME_DIR and the settings path the
 * command line gives. -1: run Callisk here (ck_main, then CKHandOverEnd);
 * otherwise the exit status (0 handed over, 1 failed, 2 bad --call text). */
int CKHandOverBegin(const CkCmdLine *cmd, FILE *err);

/* Longest request or answer line [bytes], newline included. */
enum { kHandOverLineMax = 1024 };

#endif
