/* fuzz_settings.cpp -- the settings file on arbitrary text.
 *
 * 1. The input is the settings file: loaded as at start-up (the first 1023
 *    bytes of the file, every key, aliases into the directory, callers into
 *    the window model, the key into the crypto context).
 * 2. The line a save writes (CKConfigFormatLine) must be well formed and load
 *    back to the same settings, and formatting again gives the same line.
 * 3. The input's first three lines, typed into the settings view as name,
 *    key and locator, are saved (mode 2) and loaded again: each comes back
 *    with ';' as '_' and cut to 254 characters, and no ';' gets into the
 *    line beyond the format's own.
 * A violated rule stops the run with __builtin_trap. Files live in a private
 * directory on /dev/shm (or /tmp), removed at exit. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "call/callisk.h"
#include "crypto/crypt.h"
#include "directory/locator.h"
#include "ui/ckgui.h"

enum { kFileBytes = 1023, kLineBytes = 4096, kInputMax = 4096 };

static const char *const kKeys[] = {
    "port=",       "name=",    "callerlist=",  "locator=", "mycalladdr=",
    "encryptkey=", "aliases=", "log_aliases=", "pttkey="};
/* Keys written after those, each only when set. */
static const char *const kLaterKeys[] = {
    "directory=", "directorypassfile=", "scale=",         "echocancel=",
    "relay=",     "capturedevice=",     "playbackdevice="};

static char sDir[64];

static void removeDir() {
    char path[128];
    snprintf(path, sizeof path, "%s/settings", sDir);
    unlink(path);
    rmdir(sDir);
}

static void setUp() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(sDir, sizeof sDir, "%s/ck-fuzz-settings-XXXXXX", base);
    if (!mkdtemp(sDir)) abort();
    atexit(removeDir);
    snprintf(gConfigFilePath, sizeof gConfigFilePath, "%s/settings", sDir);
    CKLocatorInit(&gLocatorCtx);
    ckgui.initModel();
}

struct Settings {
    unsigned port;
    std::string name, locator, mycalladdr, key, aliases;
    int ptt, logAliases, keyed;
    std::string callers[4];
    bool operator==(const Settings &o) const {
        for (int i = 0; i < 4; i++)
            if (callers[i] != o.callers[i]) return false;
        return port == o.port && name == o.name && locator == o.locator &&
               mycalladdr == o.mycalladdr && key == o.key && aliases == o.aliases && ptt == o.ptt &&
               logAliases == o.logAliases && keyed == o.keyed;
    }
};

static Settings snapshot() {
    Settings s;
    s.port = port;
    s.name = gFriendlyName;
    s.locator = gLocatorAddr;
    s.mycalladdr = gMyAddrStr;
    s.key = gEncryptionKey;
    s.aliases = gAliasesStr;
    s.ptt = gPTTKey;
    s.logAliases = gLocatorCtx.log_aliases;
    s.keyed = ck_crypt_enabled(&crypt_ctx);
    for (int i = 0; i < 4; i++)
        s.callers[i] = ckgui.callers[i];
    return s;
}

/* Settings that no load leaves behind unless the text says so. */
static void stale() {
    port = 1;
    gPTTKey = -7;
    gLocatorCtx.log_aliases = 0;
    strcpy(gFriendlyName, "stale name");
    strcpy(gLocatorAddr, "stale locator");
    strcpy(gMyAddrStr, "stale addr");
    strcpy(gEncryptionKey, "stale key");
    strcpy(gAliasesStr, "stale/1.2.3.4:5");
    memset(ckgui.callers, 0, sizeof ckgui.callers);
    CKLocatorDestroy(&gLocatorCtx);
    ck_crypt_ctx_destroy(&crypt_ctx);
}

static void writeFile(const void *data, size_t size) {
    FILE *f = fopen(gConfigFilePath, "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

static void load() {
    MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
}

static bool hasSemicolon(const std::string &s) {
    return s.find(';') != std::string::npos;
}

/* A stored setting: no ';' (it would end the value on the next load) and
 * at most 254 characters. */
static void checkValue(const std::string &s) {
    if (hasSemicolon(s) || s.size() > 254) __builtin_trap();
}

/* How often key stands where a key is recognised (at the start of the line
 * or right after a ';'). */
static int keyCount(const char *line, const char *key) {
    int found = 0;
    for (const char *p = line; (p = strstr(p, key)) != nullptr; p++)
        if (p == line || p[-1] == ';') found++;
    return found;
}

/* A saved line: '\n' at the end and nowhere a ';' the format did not put
 * there: nine in all plus one for each later key present, each of the nine
 * keys exactly once and each later key at most once. */
static void checkLine(const char *line, int len) {
    if (len < 1 || len >= kLineBytes - 1 || (int)strlen(line) != len || line[len - 1] != '\n')
        __builtin_trap();
    int semicolons = 0;
    for (const char *p = line; *p; p++)
        semicolons += *p == ';';
    int later = 0;
    for (const char *key : kLaterKeys) {
        int n = keyCount(line, key);
        if (n > 1) __builtin_trap();
        later += n;
    }
    if (semicolons != 9 + later) __builtin_trap();
    for (const char *key : kKeys)
        if (keyCount(line, key) != 1) __builtin_trap();
}

/* The recent callers as loading a saved list rebuilds them: a name equal to
 * the first entry is never added again, so a later repeat of the first entry
 * (possible once the list has rotated) does not come back. */
static void dropRepeatsOfFirst(Settings &s) {
    std::string kept[4];
    int n = 0;
    for (int i = 0; i < 4; i++) {
        if (s.callers[i].empty()) continue;
        if (n > 0 && s.callers[i] == kept[0]) continue;
        kept[n++] = s.callers[i];
    }
    for (int i = 0; i < 4; i++)
        s.callers[i] = kept[i];
}

static std::string typedField(const std::string &text, size_t &pos) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(pos, end - pos);
    pos = end < text.size() ? end + 1 : end;
    return field.substr(0, 254);
}

static std::string asSaved(std::string s) {
    for (char &c : s)
        if (c == ';') c = '_';
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size > kInputMax) return 0;

    /* 1. Load the input as the settings file. */
    stale();
    writeFile(data, size);
    load();
    Settings first = snapshot();
    for (const std::string *v :
         {&first.name, &first.locator, &first.mycalladdr, &first.key, &first.aliases})
        checkValue(*v);
    if (first.keyed != !first.key.empty()) __builtin_trap();
    for (const std::string &c : first.callers)
        if (c.size() > 24 || c.find(',') != std::string::npos || hasSemicolon(c)) __builtin_trap();

    /* 2. The saved line loads back to the same settings. */
    static char line[kLineBytes], again[kLineBytes];
    int len = CKConfigFormatLine(line, sizeof line);
    checkLine(line, len);
    stale();
    if (len <= kFileBytes) {
        writeFile(line, (size_t)len);
        load();
    } else {
        /* Loading reads only the first 1023 bytes of a file; the line as a
         * whole still has to carry every setting. */
        gFriendlyName[0] = gEncryptionKey[0] = gLocatorAddr[0] = gMyAddrStr[0] = 0;
        CKConfigApplyText(line);
    }
    Settings second = snapshot();
    Settings expected = first;
    dropRepeatsOfFirst(expected);
    if (!(second == expected)) __builtin_trap();
    int len2 = CKConfigFormatLine(again, sizeof again);
    if (expected == first && (len2 != len || memcmp(again, line, (size_t)len) != 0))
        __builtin_trap();

    /* 3. Typed settings: saved, loaded back, ';' written as '_'. */
    std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
    size_t pos = 0;
    std::string name = typedField(text, pos), key = typedField(text, pos),
                locator = typedField(text, pos);
    char nameBuf[256], keyBuf[256], locBuf[256];
    snprintf(nameBuf, sizeof nameBuf, "%s", name.c_str());
    snprintf(keyBuf, sizeof keyBuf, "%s", key.c_str());
    snprintf(locBuf, sizeof locBuf, "%s", locator.c_str());
    uint16_t p = port;
    gLocatorCtx.log_aliases = 0; /* no alias log file from a reload */
    MyConfigSaveCallback(2, &p, nameBuf, keyBuf, locBuf);
    if (gFriendlyName != asSaved(name) || gEncryptionKey != asSaved(key) ||
        gLocatorAddr != asSaved(locator))
        __builtin_trap();
    len = CKConfigFormatLine(line, sizeof line);
    checkLine(line, len);
    load();
    if (gFriendlyName != asSaved(name) || gLocatorAddr != asSaved(locator)) __builtin_trap();
    if (len <= kFileBytes && gEncryptionKey != asSaved(key)) __builtin_trap();
    return 0;
}
