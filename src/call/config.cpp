/* config.cpp -- the one-line settings file "~/.callisk_config": key=value;
 * triples loaded at start-up and written when the settings view closes and
 * at shut-down. Main thread only.
 *
 *   file (first 1023 bytes) or built-in text -> CKConfigApplyText -> globals,
 *        directory (aliases), window (recent callers), crypto (key)
 *   globals -> CKConfigFormatLine -> CKConfigWriteFile (0600 temp + rename)
 *
 * Values are raw text without escapes, so a ';' inside one would end it and
 * start a new key. Keys are therefore only recognised at the start of the
 * line or right after a ';', and saving writes every ';' found in a value or
 * a caller entry as '_' (callers are also kept free of ',' when added).
 */
#include "call/callisk.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto/crypt.h"
#include "directory/locator.h"
#include "directory/relay.h"
#include "sys/callstate.h"
#include "ui/ckgui.h"
#include "sys/cklog.h"
#include "ui/scale.h"

#ifndef CALLISK_DEFAULT_LOCATOR
#define CALLISK_DEFAULT_LOCATOR "localhost:51981"
#endif

enum {
    kValueBytes = 255, /* [bytes] value buffer handed to grabkey: 254 characters */
    kFileBytes = 1023, /* [bytes] of the file that loading reads */
    kLineBytes = 4096, /* [bytes] room for the longest line a save writes */
};

/* Used when the settings file cannot be opened. */
static const char kDefaultText[] = "port=51981;name=defaultUser;locator=" CALLISK_DEFAULT_LOCATOR
                                   ";mycalladdr=;encryptkey=;aliases=" CK_EXAMPLE_ALIASES ";";

int grabkey(const char *text, const char *key, char *out, int outSize) {
    const char *hit = nullptr;
    for (const char *p = text; (p = strstr(p, key)) != nullptr; p++) {
        if (p == text || p[-1] == ';') {
            hit = p;
            break;
        }
    }
    if (!hit || outSize < 1) return -1;
    memset(out, 0, (size_t)outSize);
    const char *v = hit + strlen(key);
    for (int i = 0; v[i] && v[i] != ';' && i < outSize - 1; i++)
        out[i] = v[i];
    return 0;
}

void ParseAliases(const char *list) {
    char work[256] = {0};
    snprintf(work, 255, "%s", list); /* the first 254 characters */
    char *save = nullptr;
    for (char *el = strtok_r(work, ",", &save); el; el = strtok_r(nullptr, ",", &save)) {
        for (char *p = el; *p; p++)
            if (*p == '/') *p = ' ';
        char name[256], addrText[256];
        if (sscanf(el, "%255s %255s", name, addrText) == 2)
            CKLocatorAdd(&gLocatorCtx, name, UDPSockaddrCreate(addrText), 1);
    }
}

const char *CKConfigFilePath(void) {
    if (!gConfigFilePath[0]) {
        /* $HOME first, as every desktop program looks; the user database
         * when it is unset or empty. Without either there is no settings
         * file: the path stays empty (not the current directory, which may
         * be anybody's). */
        const char *home = nullptr;
        const char *env = getenv("HOME");
        struct passwd pw, *found = nullptr;
        char pwbuf[4096];
        if (env && env[0])
            home = env;
        else if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &found) == 0 && found &&
                 found->pw_dir && found->pw_dir[0])
            home = found->pw_dir;
        if (home) snprintf(gConfigFilePath, sizeof gConfigFilePath, "%s/.callisk_config", home);
    }
    return gConfigFilePath;
}

/* Copies at most 254 characters of src into a 256-byte setting; src may be
 * the setting itself. Under gCallTextLock, as the workers copy some of the
 * settings while the main thread saves. */
static void ckSetText(char *dst, const char *src) {
    if (!src || dst == src) return;
    size_t n = strnlen(src, 254);
    std::lock_guard<std::mutex> hold(gCallTextLock);
    memmove(dst, src, n);
    dst[n] = 0;
}

static void ckAddCallers(const char *list) {
    char work[256] = {0};
    snprintf(work, 255, "%s", list); /* the first 254 characters */
    char *save = nullptr;
    for (char *el = strtok_r(work, ",", &save); el; el = strtok_r(nullptr, ",", &save))
        ckgui.addCaller(el);
}

/* Drops every trailing character of v found in chars. */
static char *ckTrimEnd(char *v, const char *chars) {
    size_t n = strlen(v);
    while (n > 0 && strchr(chars, v[n - 1]))
        v[--n] = 0;
    return v;
}

/* The keys a save may write last drop a line end from their value wherever
 * they stand: a value ending in one would lose it once saved last, and the
 * next save would differ. */
static const char kLineEnd[] = "\r\n";

void CKConfigApplyText(const char *fileText) {
    /* Whichever key a hand-written file ends with, the line's end is no
     * part of its value. */
    std::string line(fileText);
    while (!line.empty() && strchr(kLineEnd, line.back()))
        line.pop_back();
    const char *text = line.c_str();
    char v[kValueBytes];
    if (grabkey(text, "port=", v, kValueBytes) == 0) port = (uint16_t)strtoll(v, nullptr, 10);
    if (grabkey(text, "name=", v, kValueBytes) == 0) ckSetText(gFriendlyName, v);
    if (grabkey(text, "locator=", v, kValueBytes) == 0) ckSetText(gLocatorAddr, v);
    if (grabkey(text, "mycalladdr=", v, kValueBytes) == 0) ckSetText(gMyAddrStr, v);
    if (grabkey(text, "encryptkey=", v, kValueBytes) == 0) {
        ckSetText(gEncryptionKey, v);
        ck_crypt_ctx_destroy(&crypt_ctx);
        ck_crypt_ctx_init(&crypt_ctx, gEncryptionKey, 4096);
    }
    if (grabkey(text, "pttkey=", v, kValueBytes) == 0) gPTTKey = (int)strtol(v, nullptr, 10);
    if (grabkey(text, "aliases=", v, kValueBytes) == 0) {
        ckSetText(gAliasesStr, v);
        ParseAliases(gAliasesStr);
    }
    if (grabkey(text, "callerlist=", v, kValueBytes) == 0) ckAddCallers(v);
    /* A URL ends in no space either. */
    if (grabkey(text, "directory=", v, kValueBytes) == 0)
        ckSetText(gDirectoryUrl, ckTrimEnd(v, "\r\n "));
    if (grabkey(text, "directorypassfile=", v, kValueBytes) == 0)
        ckSetText(gDirectoryPassFile, ckTrimEnd(v, kLineEnd));
    if (grabkey(text, "echocancel=", v, kValueBytes) == 0)
        gEchoCancel = strtol(v, nullptr, 10) != 0;
    if (grabkey(text, "relay=", v, kValueBytes) == 0) gRelayEnabled = strtol(v, nullptr, 10) != 0;
    if (grabkey(text, "log_aliases=", v, kValueBytes) == 0) {
        int n;
        if (sscanf(v, "%d", &n) == 1) gLocatorCtx.log_aliases = n;
    }
    if (grabkey(text, "scale=", v, kValueBytes) == 0) {
        int n = atoi(v);
        gUiScaleSetting = n < 0 ? 0 : n > CK_SCALE_MAX ? CK_SCALE_MAX : n;
    }
    if (grabkey(text, "capturedevice=", v, kValueBytes) == 0)
        ckSetText(gCaptureDevice, ckTrimEnd(v, kLineEnd));
    if (grabkey(text, "playbackdevice=", v, kValueBytes) == 0)
        ckSetText(gPlaybackDevice, ckTrimEnd(v, kLineEnd));
}

/* Appends src to the line with every ';' written as '_'. keepLast keeps a
 * final ';' (the caller list's own terminator). */
static void ckPutValue(char *&w, const char *end, const char *src, bool keepLast) {
    size_t n = strlen(src);
    for (size_t i = 0; i < n && w < end; i++) {
        bool last = keepLast && i + 1 == n;
        *w++ = (src[i] == ';' && !last) ? '_' : src[i];
    }
}

static void ckPutText(char *&w, const char *end, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void ckPutText(char *&w, const char *end, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(w, (size_t)(end - w) + 1, fmt, ap);
    va_end(ap);
    if (n > 0) w += (n < end - w) ? n : end - w;
}

int CKConfigFormatLine(char *out, size_t outSize) {
    if (outSize == 0) return 0;
    char callers[256] = {0};
    ckgui.getCallerList(callers);
    char *w = out;
    const char *end = out + outSize - 1;
    ckPutText(w, end, "port=%u;name=", (unsigned)port);
    ckPutValue(w, end, gFriendlyName, false);
    ckPutText(w, end, ";callerlist=");
    ckPutValue(w, end, callers, true);
    ckPutText(w, end, ";locator=");
    ckPutValue(w, end, gLocatorAddr, false);
    ckPutText(w, end, ";mycalladdr=");
    ckPutValue(w, end, gMyAddrStr, false);
    ckPutText(w, end, ";encryptkey=");
    ckPutValue(w, end, gEncryptionKey, false);
    ckPutText(w, end, ";aliases=");
    ckPutValue(w, end, gAliasesStr, false);
    ckPutText(w, end, ";log_aliases=%d;pttkey=%d", (int)gLocatorCtx.log_aliases, (int)gPTTKey);
    /* Keys added since go at the end, and only when set: older versions
     * skip keys they do not know, and a file without them reads as before. */
    if (gDirectoryUrl[0]) {
        ckPutText(w, end, ";directory=");
        ckPutValue(w, end, gDirectoryUrl, false);
    }
    if (gDirectoryPassFile[0]) {
        ckPutText(w, end, ";directorypassfile=");
        ckPutValue(w, end, gDirectoryPassFile, false);
    }
    /* Last, and only when set: older versions ignore it, and lines of
     * those who never set it stay as they were. */
    if (int scale = gUiScaleSetting) ckPutText(w, end, ";scale=%d", scale);
    /* Echo cancellation is on unless turned off; only "off" is written. */
    if (!gEchoCancel) ckPutText(w, end, ";echocancel=0");
    /* Relaying for others is on unless refused; only the refusal is written. */
    if (!gRelayEnabled) ckPutText(w, end, ";relay=0");
    if (gCaptureDevice[0]) {
        ckPutText(w, end, ";capturedevice=");
        ckPutValue(w, end, gCaptureDevice, false);
    }
    if (gPlaybackDevice[0]) {
        ckPutText(w, end, ";playbackdevice=");
        ckPutValue(w, end, gPlaybackDevice, false);
    }
    ckPutText(w, end, "\n");
    *w = 0;
    return (int)(w - out);
}

int CKConfigWriteFile(const char *path, const char *line) {
    char tmp[512];
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= (int)sizeof tmp) return -1;
    int fd = mkstemp(tmp); /* created 0600 */
    if (fd < 0) return -1;
    fchmod(fd, S_IRUSR | S_IWUSR);
    size_t len = strlen(line), done = 0;
    while (done < len) {
        ssize_t n = write(fd, line + done, len - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == len && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

static void ckConfigLoad(void) {
    {
        std::lock_guard<std::mutex> hold(gCallTextLock);
        gFriendlyName[0] = gEncryptionKey[0] = gLocatorAddr[0] = gMyAddrStr[0] = gDirectoryUrl[0] =
            gDirectoryPassFile[0] = 0;
    }
    gUiScaleSetting = 0;
    gCaptureDevice[0] = gPlaybackDevice[0] = 0;
    ckSetText(gAliasesStr, CK_EXAMPLE_ALIASES);

    char text[kFileBytes + 1] = {0};
    const char *path = CKConfigFilePath();
    if (!path[0]) {
        LogMessage("No home directory: using the built-in settings, which are not saved");
        CKConfigApplyText(kDefaultText);
        return;
    }
    FILE *f = fopen(path, "r");
    if (f) {
        size_t n = fread(text, 1, kFileBytes, f);
        text[n] = 0;
        fclose(f);
        CKConfigApplyText(text);
    } else {
        CKConfigApplyText(kDefaultText);
    }
}

/* Replaces every ';' of a setting typed in the window by '_', so the value in
 * effect is the one the file keeps. */
static void ckSetSetting(char *dst, const char *src) {
    if (!src) return;
    char clean[256]; /* src may be dst: the main thread is its only writer */
    snprintf(clean, sizeof clean, "%.254s", src);
    for (char *p = clean; *p; p++)
        if (*p == ';') *p = '_';
    ckSetText(dst, clean);
}

void MyConfigSaveCallback(int mode, uint16_t *portArg, char *name, char *key, char *locator) {
    if (mode == 0) {
        if (portArg) *portArg = port;
        if (name) snprintf(name, 255, "%s", gFriendlyName);
        if (key) snprintf(key, 255, "%s", gEncryptionKey);
        if (locator) snprintf(locator, 255, "%s", gLocatorAddr);
        return;
    }
    if (mode == 1) {
        ckConfigLoad();
        return;
    }
    if (portArg) port = *portArg;
    ckSetSetting(gFriendlyName, name);
    ckSetSetting(gLocatorAddr, locator);
    ckSetSetting(gEncryptionKey, key);
    times.lastRegisterMs = 0;

    char line[kLineBytes];
    CKConfigFormatLine(line, sizeof line);
    if (CKConfigFilePath()[0]) CKConfigWriteFile(CKConfigFilePath(), line);
    ck_crypt_ctx_replace(&crypt_ctx, gEncryptionKey, 4096);
}
