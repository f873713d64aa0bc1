/* handover.cpp -- one Callisk per settings file: the claim at start, the
 * socket the running Callisk serves, and what it does with a request.
 *
 *   new start: connect(sock) --ok--> send request, read answer -> exit 0
 *                 | nobody listens
 *                 v
 *              flock(lock) --held--> (one is starting or ending) retry
 *                 | taken
 *                 v
 *              unlink(stale sock), bind 0600, listen -> ck_main ->
 *              CKHandOverStarted: own request, then "ck-handover" serves
 *
 * A Unix socket rather than a name on the session bus: it needs no bus (a
 * plain X session, ssh -X, a virtual screen in the tests all lack one), the
 * runtime directory already keeps other users out, and the lock beside it
 * tells a crashed Callisk's socket from a live one without asking anybody.
 *
 * Threads: claim, own request and end on the main thread; the socket is
 * served on "ck-handover", one connection at a time, each given at most a
 * second to say its line. sServing, sListenFd and sWake are set up by the
 * main thread before the thread starts and taken down after it is joined. */
#include "call/handover.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "call/callisk.h"
#include "sys/cklog.h"
#include "sys/thread.h"
#include "ui/ckgui.h"

namespace {

const int kClaimWaitMs = 10000; /* [ms] for a Callisk that is starting or ending */
const int kRetryMs = 50;        /* [ms] between two tries of the claim */
const int kLineWaitMs = 1000;   /* [ms] a client has to send its line */

int sListenFd = -1;
int sLockFd = -1;
int sWake = -1; /* eventfd: the hand-over thread's stop */
char sSockPath[sizeof(sockaddr_un::sun_path)];
char sLockPath[sizeof(sockaddr_un::sun_path)];
CPThread *sThread = nullptr;
bool sStarted = false;
CkHandOverRequest sOwn;
bool sHaveOwn = false;

int ckApplyToWindow(const CkHandOverRequest *req);
CkHandOverFn sHandler = ckApplyToWindow;

const char *const kVerbs[] = {"SHOW", "PING", "CALL", "LINK", "REFUSED"};

/* The window acts on a request; -1 when the program is already ending. */
int ckApplyToWindow(const CkHandOverRequest *req) {
    if (ckgui.isDone(0)) return -1;
    switch (req->kind) {
    case CK_HANDOVER_SHOW:
        ckgui.bringForward();
        break;
    case CK_HANDOVER_CALL:
        /* As if typed and Enter pressed; the settings view or an attempt
         * already on leave it in the field for the user. */
        if (ckgui.offerCall(req->text, true) != 0) LogMessage("Press Call to call %s", req->text);
        break;
    case CK_HANDOVER_LINK:
        /* Never placed from here: a link is anybody's, the user decides. */
        LogMessage("Link: %s (press Call)", req->text);
        ckgui.offerCall(req->text, false);
        break;
    case CK_HANDOVER_REFUSED:
        LogMessage("Link refused: %s", CKLinkRefusalText(req->refusal));
        ckgui.bringForward();
        break;
    }
    return 0;
}

int64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* FNV-1a, 64 bits: the socket's name from the settings path. */
uint64_t pathKey(const char *s) {
    uint64_t h = 1469598103934665603ull;
    for (; *s; s++) {
        h ^= (unsigned char)*s;
        h *= 1099511628211ull;
    }
    return h;
}

/* The settings path made absolute, its folder's symbolic links resolved, so
 * that every way of naming one file names one Callisk. */
void absolutePath(const char *path, char *out, size_t outSize) {
    char joined[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        snprintf(joined, sizeof joined, "%s/%s", cwd, path);
    }
    char *slash = strrchr(joined, '/');
    char dir[PATH_MAX];
    if (slash && slash != joined) {
        *slash = 0;
        if (realpath(joined, dir)) {
            snprintf(out, outSize, "%s/%s", dir, slash + 1);
            return;
        }
        *slash = '/';
    }
    snprintf(out, outSize, "%s", joined);
}

/* dir exists (made 0700 when missing), is a folder of this user's, not a
 * symbolic link, and nobody else may enter it. 0, or -1 with why set. */
int privateDir(const char *dir, const char **why) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        *why = "cannot be made";
        return -1;
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "is not a folder";
        return -1;
    }
    if (st.st_uid != geteuid()) {
        *why = "belongs to another user";
        return -1;
    }
    if (st.st_mode & 077) {
        *why = "is open to other users";
        return -1;
    }
    return 0;
}

/* Takes the lock file: 0 taken (*fd open, locked), 1 held by a running
 * Callisk, -1 error. A file removed by a Callisk ending meanwhile is
 * left for the new one at the same path. */
int takeLock(const char *path, int *fd) {
    for (int tries = 0; tries < 100; tries++) {
        int f = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (f < 0) return -1;
        if (flock(f, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            close(f);
            return e == EWOULDBLOCK ? 1 : -1;
        }
        struct stat held, now;
        if (fstat(f, &held) == 0 && stat(path, &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev) {
            *fd = f;
            return 0;
        }
        close(f);
    }
    return -1;
}

int fillAddress(sockaddr_un *a, const char *path) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof a->sun_path) return -1;
    memcpy(a->sun_path, path, strlen(path) + 1);
    return 0;
}

/* Reads one line into buf (at most size - 1 bytes) from fd by deadline
 * [ms of nowMs]: its length without the newline, -1 on end, error or
 * time-out, -2 when size - 1 bytes came without a newline. */
int readLine(int fd, char *buf, size_t size, int64_t deadline) {
    size_t n = 0;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return -1;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t got = recv(fd, buf + n, size - 1 - n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return -1;
        char *nl = (char *)memchr(buf + n, '\n', (size_t)got);
        n += (size_t)got;
        if (nl) {
            *nl = 0;
            return (int)(nl - buf);
        }
        if (n >= size - 1) return -2;
    }
}

void sendLine(int fd, const char *line) {
    ssize_t n = send(fd, line, strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n; /* a client that left does not need its answer */
}

int formatRequest(const CkHandOverRequest *req, char *out, size_t outSize) {
    if (req->kind < 0 || req->kind > CK_HANDOVER_REFUSED) return -1;
    const char *verb = kVerbs[req->kind];
    if (req->kind == CK_HANDOVER_CALL || req->kind == CK_HANDOVER_LINK)
        return snprintf(out, outSize, "%s %s\n", verb, req->text) < (int)outSize ? 0 : -1;
    if (req->kind == CK_HANDOVER_REFUSED)
        return snprintf(out, outSize, "%s %d\n", verb, req->refusal) < (int)outSize ? 0 : -1;
    return snprintf(out, outSize, "%s\n", verb) < (int)outSize ? 0 : -1;
}

/* A request line as it arrived (newline removed): 0 with *req filled, or
 * -1 for anything that is not a request. The text is checked again here:
 * the sender may be any program of the user's. */
int parseRequest(const char *line, CkHandOverRequest *req) {
    memset(req, 0, sizeof *req);
    for (int kind = 0; kind <= CK_HANDOVER_REFUSED; kind++) {
        size_t n = strlen(kVerbs[kind]);
        if (strncmp(line, kVerbs[kind], n) != 0) continue;
        const char *rest = line + n;
        req->kind = kind;
        if (kind == CK_HANDOVER_SHOW || kind == CK_HANDOVER_PING) return *rest ? -1 : 0;
        if (*rest++ != ' ') return -1;
        if (kind == CK_HANDOVER_REFUSED) {
            char *end;
            long code = strtol(rest, &end, 10);
            if (end == rest || *end || code <= 0 || code >= CK_LINK_REFUSAL_COUNT) return -1;
            req->refusal = (int)code;
            return 0;
        }
        if (CKFieldTextCheck(rest) != 0) return -1;
        if (kind == CK_HANDOVER_LINK && strpbrk(rest, "<>")) return -1; /* as CKLinkParse */
        snprintf(req->text, sizeof req->text, "%s", rest);
        return 0;
    }
    return -1;
}

/* One connection, accepted: who it is, its line, the answer. */
void serveOne(int fd) {
    ucred who = {0, (uid_t)-1, (gid_t)-1};
    socklen_t len = sizeof who;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0 || who.uid != geteuid()) {
        LogMessage("Hand-over refused: a process of user %u", (unsigned)who.uid);
        return;
    }
    char line[kHandOverLineMax + 1];
    int n = readLine(fd, line, sizeof line, nowMs() + kLineWaitMs);
    if (n == -2) {
        sendLine(fd, "ERR too long\n");
        return;
    }
    CkHandOverRequest req;
    if (n < 0 || parseRequest(line, &req) != 0) {
        if (n >= 0) sendLine(fd, "ERR not understood\n");
        return;
    }
    sendLine(fd, sHandler(&req) == 0 ? "OK\n" : "ERR quitting\n");
}

int serve(void *) {
    pthread_setname_np(pthread_self(), "ck-handover");
    for (;;) {
        pollfd p[2] = {{sListenFd, POLLIN, 0}, {sWake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(sListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveOne(fd);
        close(fd);
    }
    return 0;
}

/* Results of one try at handing a request over. */
enum { kSent = 0, kNobody = 1, kRetry = 2, kRefused = 3 };

/* Connects to path and hands req over by deadline. kSent with *pid the
 * running Callisk's; kNobody when no one listens; kRetry when one is
 * there but cannot take it yet (starting, ending, its queue full);
 * kRefused with why set when it turned the request down. */
int tryHandOver(const char *path, const CkHandOverRequest *req, int64_t deadline, int *pid,
                char *why, size_t whySize) {
    sockaddr_un a;
    if (fillAddress(&a, path) != 0) return kNobody;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kRetry;
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        int e = errno;
        close(fd);
        return e == ENOENT || e == ECONNREFUSED ? kNobody : kRetry;
    }
    ucred who;
    socklen_t len = sizeof who;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0 || who.uid != geteuid()) {
        close(fd);
        snprintf(why, whySize, "the socket %s belongs to another user", path);
        return kRefused;
    }
    *pid = who.pid;
    char line[kHandOverLineMax + 1];
    if (formatRequest(req, line, sizeof line) != 0) {
        close(fd);
        snprintf(why, whySize, "request too long");
        return kRefused;
    }
    /* A line this short fits in an empty socket buffer at once. */
    if (send(fd, line, strlen(line), MSG_NOSIGNAL) != (ssize_t)strlen(line)) {
        close(fd);
        return kRetry;
    }
    char answer[kHandOverLineMax + 1];
    int n = readLine(fd, answer, sizeof answer, deadline);
    close(fd);
    if (n < 0) return kRetry;
    if (strcmp(answer, "OK") == 0) return kSent;
    if (strcmp(answer, "ERR quitting") == 0) return kRetry;
    snprintf(why, whySize, "%s", answer);
    return kRefused;
}

} // namespace

int CKHandOverRequestFromCmdLine(const CkCmdLine *cmd, CkHandOverRequest *req, FILE *err) {
    memset(req, 0, sizeof *req);
    req->kind = cmd->background ? CK_HANDOVER_PING : CK_HANDOVER_SHOW;
    if (cmd->call) {
        int refusal = CKFieldTextFromUtf8(cmd->call, strlen(cmd->call), req->text);
        if (refusal) {
            if (err)
                fprintf(err, "callisk: --call: the name field cannot take this text: %s\n",
                        CKLinkRefusalText(refusal));
            return 2;
        }
        req->kind = CK_HANDOVER_CALL;
    } else if (cmd->link) {
        req->refusal = CKLinkParse(cmd->link, req->text);
        req->kind = req->refusal ? CK_HANDOVER_REFUSED : CK_HANDOVER_LINK;
        if (req->refusal && err)
            fprintf(err, "callisk: link refused: %s\n", CKLinkRefusalText(req->refusal));
    }
    return 0;
}

int CKHandOverClaim(const char *runtimeDir, const char *settingsPath, const CkHandOverRequest *req,
                    FILE *err) {
    if (!runtimeDir || runtimeDir[0] != '/' || !settingsPath || !settingsPath[0])
        return CK_HANDOVER_ALONE;
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s/callisk", runtimeDir);
    const char *why = nullptr;
    if (privateDir(dir, &why) != 0) {
        if (err) fprintf(err, "callisk: %s %s: every start runs on its own\n", dir, why);
        return CK_HANDOVER_ALONE;
    }
    char settings[PATH_MAX * 2];
    absolutePath(settingsPath, settings, sizeof settings);
    char sock[PATH_MAX + 32], lock[PATH_MAX + 32];
    unsigned long long key = (unsigned long long)pathKey(settings);
    snprintf(sock, sizeof sock, "%s/%016llx.sock", dir, key);
    snprintf(lock, sizeof lock, "%s/%016llx.lock", dir, key);
    sockaddr_un a;
    if (fillAddress(&a, sock) != 0) {
        if (err) fprintf(err, "callisk: %s: path too long for a socket\n", sock);
        return CK_HANDOVER_ALONE;
    }

    int64_t deadline = nowMs() + kClaimWaitMs;
    char refused[kHandOverLineMax + 64] = {0};
    for (;;) {
        int pid = 0;
        int r = tryHandOver(sock, req, deadline, &pid, refused, sizeof refused);
        if (r == kSent) {
            if (err)
                fprintf(err, "callisk: handed over to the Callisk already running (pid %d)\n", pid);
            return CK_HANDOVER_HANDED;
        }
        if (r == kRefused) {
            if (err) fprintf(err, "callisk: the running Callisk refused: %s\n", refused);
            return CK_HANDOVER_FAILED;
        }
        if (r == kNobody) {
            int fd = -1;
            int l = takeLock(lock, &fd);
            if (l < 0) {
                if (err)
                    fprintf(err, "callisk: %s: %s: every start runs on its own\n", lock,
                            strerror(errno));
                return CK_HANDOVER_ALONE;
            }
            if (l == 0) {
                /* Whatever socket is there was left by a Callisk that ended
                 * without removing it: nobody holds the lock. */
                unlink(sock);
                int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                mode_t old = umask(077);
                int bound = s >= 0 ? bind(s, (sockaddr *)&a, sizeof a) : -1;
                umask(old);
                if (bound != 0 || chmod(sock, 0600) != 0 || listen(s, 16) != 0) {
                    if (err)
                        fprintf(err, "callisk: %s: %s: every start runs on its own\n", sock,
                                strerror(errno));
                    if (s >= 0) close(s);
                    unlink(sock);
                    unlink(lock);
                    close(fd);
                    return CK_HANDOVER_ALONE;
                }
                sListenFd = s;
                sLockFd = fd;
                /* Both fit: sun_path took sock, and lock is as long. */
                memcpy(sSockPath, a.sun_path, sizeof sSockPath);
                memcpy(sLockPath, lock, strlen(lock) + 1);
                return CK_HANDOVER_CLAIMED;
            }
        }
        if (nowMs() >= deadline) {
            if (err)
                fprintf(err,
                        "callisk: a Callisk is running on these settings but does not "
                        "answer (%s)\n",
                        sock);
            return CK_HANDOVER_FAILED;
        }
        usleep(kRetryMs * 1000);
    }
}

void CKHandOverSetHandler(CkHandOverFn fn) {
    sHandler = fn ? fn : ckApplyToWindow;
}

void CKHandOverSetOwn(const CkHandOverRequest *req) {
    sHaveOwn = req && (req->kind == CK_HANDOVER_CALL || req->kind == CK_HANDOVER_LINK ||
                       req->kind == CK_HANDOVER_REFUSED);
    if (sHaveOwn) sOwn = *req;
}

void CKHandOverStarted(void) {
    if (sStarted) return;
    sStarted = true;
    if (sHaveOwn) sHandler(&sOwn);
    sHaveOwn = false;
    if (sListenFd < 0) return;
    sWake = eventfd(0, EFD_CLOEXEC);
    sThread = new CPThread(serve, nullptr);
    if (sWake < 0 || sThread->start() != 0) {
        delete sThread;
        sThread = nullptr;
        LogMessage("Hand-over socket not served: a new start runs on its own");
    }
}

void CKHandOverEnd(void) {
    if (sThread) {
        uint64_t one = 1;
        ssize_t n = write(sWake, &one, sizeof one);
        (void)n;
        delete sThread; /* joins */
        sThread = nullptr;
    }
    if (sWake >= 0) close(sWake);
    sWake = -1;
    if (sListenFd >= 0) {
        /* Removed while the lock is held, so no new Callisk's files go. */
        close(sListenFd);
        unlink(sSockPath);
        unlink(sLockPath);
        close(sLockFd);
    }
    sListenFd = sLockFd = -1;
    sStarted = false;
}

int CKHandOverBegin(const CkCmdLine *cmd, FILE *err) {
    CkHandOverRequest req;
    int rc = CKHandOverRequestFromCmdLine(cmd, &req, err);
    if (rc != 0) return rc;
    parse_cmd_line(cmd->runLine[0] ? cmd->runLine : nullptr);
    switch (CKHandOverClaim(getenv("XDG_RUNTIME_DIR"), CKConfigFilePath(), &req, err)) {
    case CK_HANDOVER_HANDED:
        return 0;
    case CK_HANDOVER_FAILED:
        return 1;
    }
    CKHandOverSetOwn(&req);
    return -1;
}
