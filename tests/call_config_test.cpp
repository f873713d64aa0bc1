/* call_config_test.cpp -- the settings line: key lookup, alias lists, the
 * load/save round trip, callers' names that try to smuggle in settings, the
 * file's permissions and replacement, and the command line's "-config ". */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call/callisk.h"
#include "crypto/crypt.h"
#include "directory/locator.h"
#include "directory/relay.h"
#include "support/test_support.h"
#include "ui/ckgui.h"
#include "ui/scale.h"

#ifndef CALLISK_DEFAULT_LOCATOR
// Used where the build does not define the locator. It has to equal the default the program itself
// was built with, because WithoutAFileTheBuiltInTextIsUsed compares the loaded address with it.
#define CALLISK_DEFAULT_LOCATOR "localhost:51981"
#endif

namespace {

// Returns the raw bytes, line ends included, which the exact comparisons below need. A file that
// cannot be opened gives an empty string, so a missing file shows up as a failed comparison.
std::string readFile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Hidden files are listed too, which matters because the settings file starts with a dot. Names
// come in readdir's order, unsorted, and a directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Skips empty slots but keeps the order of the array, so comparing two results also checks that
// the callers' order survived.
std::vector<std::string> callers() {
    std::vector<std::string> out;
    for (auto &c : ckgui.callers)
        if (c[0]) out.push_back(c);
    return out;
}

// dst must have room for 256 bytes. Longer text is cut at 255 characters and is still terminated.
void setText(char *dst, const std::string &v) {
    snprintf(dst, 256, "%s", v.c_str());
}

/* Fresh settings, directory and window model for each test. */
class ConfigTest : public ::testing::Test {
  protected:
    // The settings are globals shared by all tests in the process, so what an earlier test left
    // must be overwritten here. Pointing gConfigFilePath into a new temporary directory comes
    // before any load or save, which keeps the tests away from the real settings file of whoever
    // runs them.
    void SetUp() override {
        dir = ckTempDir();
        path = dir + "/.callisk_config";
        setText(gConfigFilePath, path);
        CKLocatorInit(&gLocatorCtx);
        ckgui.initModel();
        for (auto &c : ckgui.callers)
            c[0] = 0;
        port = CK_DEFAULT_PORT;
        gFriendlyName[0] = gLocatorAddr[0] = gMyAddrStr[0] = gEncryptionKey[0] = 0;
        gDirectoryUrl[0] = 0;
        setText(gAliasesStr, CK_EXAMPLE_ALIASES);
        gPTTKey = 60;
        gEchoCancel = 1;
    }
    // The files go first because rmdir removes only an empty directory. Clearing gConfigFilePath
    // keeps a later test from using a path that no longer exists.
    void TearDown() override {
        CKLocatorDestroy(&gLocatorCtx);
        ck_crypt_ctx_destroy(&crypt_ctx);
        for (auto &n : listDir(dir))
            unlink((dir + "/" + n).c_str());
        rmdir(dir.c_str());
        gConfigFilePath[0] = 0;
    }
    // Mode 1 of the callback loads, and takes null for the four values. The settings are not reset
    // in between, so a second load() in one test starts from what the first one left.
    void load(const std::string &text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the callback reads it. A named stream would still hold the text in its
        // buffer.
        std::ofstream(path) << text;
        MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
    }
    // Shows the line built from the current globals without a save. The text keeps its final line
    // break, which the comparisons of line ends below include.
    std::string formatted() {
        char line[4096];
        CKConfigFormatLine(line, sizeof line);
        return line;
    }
    std::string dir, path;
};

// The key is passed with its '=' sign. A match returns 0 and fills the buffer, even with an empty
// value; no match returns -1 and must leave the buffer alone, so a caller can keep a default in
// it.
TEST(GrabKey, FindsKeysOnlyAtTheStartOrAfterASemicolon) {
    struct Case {
        const char *text, *key;
        int rc;
        const char *value;
    } cases[] = {
        {"port=1;name=ann;", "name=", 0, "ann"},
        {"name=ann", "name=", 0, "ann"},             /* value runs to the end */
        {"name=;port=1;", "name=", 0, ""},           /* empty value */
        {"xname=evil;name=ann;", "name=", 0, "ann"}, /* inside a longer key: skipped */
        {"callerlist=xencryptkey=k,;;", "encryptkey=", -1, nullptr},
        {"log_aliases=1;", "aliases=", -1, nullptr}, /* no "aliases=" of its own */
        {"port=1;", "name=", -1, nullptr},
    };
    for (const Case &c : cases) {
        char out[255];
        // The filler makes a write on failure visible: even an empty string stored there would
        // turn the first 'U' into a zero byte.
        memset(out, 'U', sizeof out);
        EXPECT_EQ(grabkey(c.text, c.key, out, sizeof out), c.rc) << c.text;
        if (c.rc == 0)
            EXPECT_STREQ(out, c.value) << c.text;
        else
            EXPECT_EQ(out[0], 'U') << "out touched for " << c.text;
    }
}

// A cut is not an error: of 300 characters, 254 fit in the 255-byte buffer beside the terminator,
// and the result is still 0.
TEST(GrabKey, CutsAValueAt254Characters) {
    std::string text = "name=" + std::string(300, 'n') + ";";
    char out[255];
    ASSERT_EQ(grabkey(text.c_str(), "name=", out, sizeof out), 0);
    EXPECT_EQ(strlen(out), 254u);
}

TEST(ParseCmdLine, TakesThePathAfterConfigUpToABlank) {
    std::string longPath(300, 'p');
    struct Case {
        std::string line;
        const char *expect; /* null: 255 characters of longPath */
        // A std::string cannot hold a null pointer, so this flag asks for one to be passed instead
        // of line.
        bool null;
    } cases[] = {
        {"", "", true},
        {"-config /tmp/a.cfg more words", "/tmp/a.cfg", false},
        {"x -config /tmp/b", "/tmp/b", false},
        {"-config", "", false}, /* no blank after the option */
        {"--verbose", "", false},
        {"-config " + longPath, nullptr, false},
    };
    for (const Case &c : cases) {
        // With old text in place, the cases that expect "" prove that a command line without a
        // usable option clears the path rather than leaving it.
        setText(gConfigFilePath, "stale");
        parse_cmd_line(c.null ? nullptr : c.line.c_str());
        if (c.expect)
            EXPECT_STREQ(gConfigFilePath, c.expect) << c.line;
        else
            EXPECT_EQ(std::string(gConfigFilePath), longPath.substr(0, 255));
    }
    // This test does not use the ConfigTest fixture, so it has to clear the shared path itself.
    gConfigFilePath[0] = 0;
}

/* $HOME when it is set, as desktop programs look; the user database when
 * it is unset or empty. */
TEST(ConfigFilePath, DefaultsToTheHomeDirectory) {
    passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string db = std::string(pw->pw_dir) + "/.callisk_config";
    const char *saved = getenv("HOME");
    // Copied because the pointer from getenv may stop being valid once setenv or unsetenv changes
    // the variable in the loop below.
    std::string keep = saved ? saved : "";
    struct {
        const char *home; /* null: unset */
        std::string path;
    } cases[] = {
        {"/tmp/ck-home-elsewhere", "/tmp/ck-home-elsewhere/.callisk_config"},
        {"", db},
        {nullptr, db},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        // The default is worked out only while the path is empty. Without this, the path found for
        // one case would hide the next case's $HOME.
        gConfigFilePath[0] = 0;
        EXPECT_EQ(std::string(CKConfigFilePath()), c.path);
    }
    if (saved)
        setenv("HOME", keep.c_str(), 1);
    else
        unsetenv("HOME");
    gConfigFilePath[0] = 0;
}

// A user without a home directory ($HOME unset, no entry in the user database) gets the
// built-in settings and a log line saying so; a settings file in the current
// directory, which may be anybody's, is neither read nor written. Runs in a
// child process that takes on a user id with no entry, so it needs root.
TEST_F(ConfigTest, WithoutAHomeDirectoryNothingIsReadOrWrittenHere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a home";
    const uid_t nobodyKnown = 54321;
    ASSERT_EQ(getpwuid(nobodyKnown), nullptr) << "user id " << nobodyKnown << " exists here";
    // Owning the directory, the child is able to add or replace files in it. Finding nothing
    // written is then due to the code under test and not to missing permissions.
    ASSERT_EQ(chown(dir.c_str(), nobodyKnown, nobodyKnown), 0);
    std::ofstream(dir + "/.callisk_config") << "port=4000;name=planted;aliases=evil/127.0.0.9:9;\n";
    // Output still waiting in stdio buffers would be copied into the child by fork and could be
    // printed twice.
    fflush(nullptr);
    // Giving up root with setuid cannot be undone, so it happens in a child and the remaining
    // tests keep their user id.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Failed expectations inside the child would not reach the parent's test result, so each
        // check owns one bit and the sum travels in the exit status. A status of 5, for example,
        // is 1 + 4: settings were read, and a save had no effect in memory.
        int bad = 0;
        // The order matters: the directory is entered while still root, and the group changes
        // before the user, since after setuid the process may no longer change its group. The
        // status 100 cannot be confused with the check bits, which add up to 31 at most.
        if (chdir(dir.c_str()) != 0 || setgid(nobodyKnown) != 0 || setuid(nobodyKnown) != 0)
            _exit(100);
        unsetenv("HOME"); /* neither $HOME nor a user database entry */
        gConfigFilePath[0] = 0;
        // The child inherits the log lines collected before the fork. Only lines from this
        // position on count, so an older message cannot satisfy the search.
        const size_t before = ckLogLines().size();
        MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
        if (strcmp(gFriendlyName, "defaultUser") != 0 || port != CK_DEFAULT_PORT) bad |= 1;
        std::vector<std::string> lines = ckLogLines();
        if (std::find(lines.begin() + (long)before, lines.end(),
                      "No home directory: using the built-in settings, which are not saved") ==
            lines.end())
            bad |= 2;
        char name[256] = "changed", key[256] = "", locator[256] = "";
        uint16_t p = 4001;
        MyConfigSaveCallback(2, &p, name, key, locator);
        if (strcmp(gFriendlyName, "changed") != 0) bad |= 4; /* still takes effect in memory */
        if (readFile(dir + "/.callisk_config").find("planted") == std::string::npos) bad |= 8;
        // The planted file must be the only entry, which also catches a temporary file left by a
        // save that stopped halfway.
        if (listDir(dir).size() != 1) bad |= 16;
        // _exit skips the exit handlers and stdio buffers copied from the parent, so the child
        // does not finish the test program a second time.
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, and the bits read below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    const int bad = WEXITSTATUS(status);
    EXPECT_NE(bad, 100) << "could not take on the user id";
    EXPECT_FALSE(bad & 1) << "settings were read from the current directory";
    EXPECT_FALSE(bad & 2) << "no log line about the built-in settings";
    EXPECT_FALSE(bad & 4) << "a save no longer takes effect in memory";
    EXPECT_FALSE(bad & 8) << "the file in the current directory was overwritten";
    EXPECT_FALSE(bad & 16) << "a file was written in the current directory";
}

// Commas separate the entries, and either a slash or a blank may stand between name and address.
// An entry without an address, or an empty one between two commas, adds nothing.
TEST_F(ConfigTest, ParseAliasesAddsPermanentAliasesAndSkipsLoneNames) {
    ParseAliases("bob/127.0.0.5:4000,carol 127.0.0.6:4001,dave,,erin/garbage");
    struct Case {
        const char *name;
        const char *addr; /* null: not in the directory */
    } cases[] = {
        {"bob", "127.0.0.5:4000"},
        {"carol", "127.0.0.6:4001"},
        {"dave", nullptr},
        {"erin", "0.0.0.0:0"}, /* an address that does not parse is the zero address */
    };
    for (const Case &c : cases) {
        UDPSockaddr a = {0, 0};
        char name[256];
        setText(name, c.name);
        int rc = CKLocatorFind(&gLocatorCtx, 0, &a, name, false, nullptr);
        if (!c.addr) {
            EXPECT_NE(rc, 0) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_TRUE(a == UDPSockaddrCreate(c.addr)) << c.name;
        /* permanent: a removal leaves it in place */
        CKLocatorFind(&gLocatorCtx, 0, nullptr, name, true, nullptr);
        EXPECT_EQ(CKLocatorFind(&gLocatorCtx, 0, &a, name, false, nullptr), 0) << c.name;
    }
}

TEST_F(ConfigTest, ASavedLineLoadsBackToTheSameSettings) {
    port = 40001;
    setText(gFriendlyName, "Alice");
    setText(gLocatorAddr, "127.0.0.1:4999");
    setText(gMyAddrStr, "127.0.0.7:40001");
    setText(gEncryptionKey, "secret");
    setText(gAliasesStr, "bob/127.0.0.5:4000");
    gLocatorCtx.log_aliases = 1;
    gPTTKey = 61;
    gEchoCancel = 0;
    gRelayEnabled = 0;
    setText(gCaptureDevice, "USB Headset (2)");
    gPlaybackDevice[0] = 0;
    for (const char *c : {"one", "127.0.0.2:9", "user: three", "four"})
        ckgui.addCaller(c);
    std::vector<std::string> before = callers();

    MyConfigSaveCallback(2, &port, gFriendlyName, gEncryptionKey, gLocatorAddr);
    /* The device keys came later: at the end, where older versions skip them. */
    EXPECT_EQ(readFile(path), "port=40001;name=Alice;callerlist=one,127.0.0.2:9,user: three,four,;;"
                              "locator=127.0.0.1:4999;mycalladdr=127.0.0.7:40001;encryptkey=secret;"
                              "aliases=bob/127.0.0.5:4000;log_aliases=1;pttkey=61;echocancel=0;"
                              "relay=0;capturedevice=USB Headset (2)\n");

    port = 1;
    gFriendlyName[0] = gLocatorAddr[0] = gMyAddrStr[0] = gEncryptionKey[0] = 0;
    setText(gPlaybackDevice, "left over");
    gPTTKey = 60;
    gEchoCancel = 1;
    gRelayEnabled = 1;
    CKLocatorDestroy(&gLocatorCtx);
    CKLocatorInit(&gLocatorCtx);
    ckgui.initModel();
    for (auto &c : ckgui.callers)
        c[0] = 0;
    MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);

    EXPECT_EQ(port, 40001);
    EXPECT_STREQ(gFriendlyName, "Alice");
    EXPECT_STREQ(gLocatorAddr, "127.0.0.1:4999");
    EXPECT_STREQ(gMyAddrStr, "127.0.0.7:40001");
    EXPECT_STREQ(gEncryptionKey, "secret");
    EXPECT_EQ(ck_crypt_enabled(&crypt_ctx), 1);
    EXPECT_STREQ(gAliasesStr, "bob/127.0.0.5:4000");
    EXPECT_EQ(gLocatorCtx.log_aliases, 1);
    EXPECT_EQ(gPTTKey, 61);
    EXPECT_EQ(gEchoCancel, 0);
    gEchoCancel = 1;
    EXPECT_EQ(gRelayEnabled, 0);
    gRelayEnabled = 1;
    EXPECT_STREQ(gCaptureDevice, "USB Headset (2)");
    EXPECT_STREQ(gPlaybackDevice, "");
    EXPECT_EQ(callers(), before);
    UDPSockaddr a;
    char bob[256] = "bob";
    EXPECT_EQ(CKLocatorFind(&gLocatorCtx, 0, &a, bob, false, nullptr), 0);
}

/* The shared directory's key: read wherever it stands (the line's end is not
 * part of it), written last and only when set, so that a file without it
 * stays as it was and older versions, which skip keys they do not know,
 * read every key they do. */
TEST_F(ConfigTest, TheSharedDirectoryKeyComesLastAndOnlyWhenSet) {
    const std::string without = formatted();
    EXPECT_EQ(without.find("directory="), std::string::npos) << without;

    load("port=40002;name=ann;log_aliases=0;pttkey=61;directory=redis://10.0.0.5:6380\n");
    EXPECT_STREQ(gDirectoryUrl, "redis://10.0.0.5:6380");
    EXPECT_EQ(gPTTKey, 61);
    std::string line = formatted();
    const std::string tail = ";log_aliases=0;pttkey=61;directory=redis://10.0.0.5:6380\n";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);

    load("port=40002;directory=redis://10.0.0.5:6380;directorypassfile=/etc/ck/pw\n");
    EXPECT_STREQ(gDirectoryPassFile, "/etc/ck/pw");
    line = formatted();
    const std::string withFile = ";directory=redis://10.0.0.5:6380;directorypassfile=/etc/ck/pw\n";
    ASSERT_GE(line.size(), withFile.size());
    EXPECT_EQ(line.substr(line.size() - withFile.size()), withFile);

    load("directory=redis://a:1;port=40003;name=bo\r\n");
    EXPECT_STREQ(gDirectoryUrl, "redis://a:1") << "in the middle of the line too";
    load("port=40004;name=cy;");
    EXPECT_STREQ(gDirectoryUrl, "") << "a file without it: none";
}

/* A hand-written file may end with any key: the line's end is part of no
 * value, whichever it is. */
TEST_F(ConfigTest, TheLinesEndBelongsToNoValue) {
    const struct {
        const char *key;
        const char *value;
    } cases[] = {
        {"name=", gFriendlyName},
        {"locator=", gLocatorAddr},
        {"mycalladdr=", gMyAddrStr},
        {"encryptkey=", gEncryptionKey},
        {"aliases=", gAliasesStr},
        {"capturedevice=", gCaptureDevice},
        {"playbackdevice=", gPlaybackDevice},
        {"directory=", gDirectoryUrl},
        {"directorypassfile=", gDirectoryPassFile},
    };
    for (const auto &c : cases)
        for (const char *end : {"\n", "\r\n", "\n\n"}) {
            load(std::string("port=40005;") + c.key + "v/127.0.0.9:1" + end);
            EXPECT_STREQ(c.value, "v/127.0.0.9:1") << c.key;
        }
}

// Each caller is written with a comma after it and the list closes with two semicolons, so an
// empty list leaves just those two.
TEST_F(ConfigTest, AnEmptyCallerListIsWrittenAsTwoSemicolons) {
    EXPECT_NE(formatted().find(";callerlist=;;locator="), std::string::npos) << formatted();
}

TEST_F(ConfigTest, LoadedValuesAreCutAndConverted) {
    std::string longName(300, 'n');
    load("port=70000;name=" + longName + ";encryptkey=k;pttkey=-5;log_aliases=x;");
    EXPECT_EQ(port, 4464); /* 70000 modulo 65536 */
    // The limit is the one grabkey shows with a 255-byte buffer: 254 characters and the
    // terminator.
    EXPECT_EQ(std::string(gFriendlyName), longName.substr(0, 254));
    EXPECT_EQ(gPTTKey, -5);
    EXPECT_EQ(gLocatorCtx.log_aliases, 0); /* not a number: unchanged */
    EXPECT_EQ(ck_crypt_enabled(&crypt_ctx), 1);

    // An empty value is still a value: it replaces the "k" loaded before and turns encryption off
    // again.
    load("encryptkey=;");
    EXPECT_STREQ(gEncryptionKey, "");
    EXPECT_EQ(ck_crypt_enabled(&crypt_ctx), 0);
}

// SetUp creates no settings file, so this load finds none. Unlike a file that merely lacks the
// aliases key, the built-in text also puts its example aliases into the directory.
TEST_F(ConfigTest, WithoutAFileTheBuiltInTextIsUsed) {
    MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(port, CK_DEFAULT_PORT);
    EXPECT_STREQ(gFriendlyName, "defaultUser");
    EXPECT_STREQ(gLocatorAddr, CALLISK_DEFAULT_LOCATOR);
    EXPECT_STREQ(gEncryptionKey, "");
    EXPECT_EQ(gPTTKey, 60);
    UDPSockaddr a;
    char name[256] = "example_alias2";
    ASSERT_EQ(CKLocatorFind(&gLocatorCtx, 0, &a, name, false, nullptr), 0);
    EXPECT_TRUE(a == UDPSockaddrCreate("127.0.0.2:51982"));
}

TEST_F(ConfigTest, AFileWithoutAliasesKeepsTheExamplesOutOfTheDirectory) {
    /* "log_aliases=1" holds "aliases=1" as a substring; it is not the key. */
    load("name=ann;log_aliases=1;");
    // The example text is there for the settings, but its names are not entered, as the lookup
    // below shows.
    EXPECT_STREQ(gAliasesStr, CK_EXAMPLE_ALIASES);
    EXPECT_EQ(gLocatorCtx.log_aliases, 1);
    UDPSockaddr a;
    char name[256] = "example_alias";
    EXPECT_NE(CKLocatorFind(&gLocatorCtx, 0, &a, name, false, nullptr), 0);
}

/* A caller's name comes from the network and is saved under "callerlist=",
 * ahead of the locator and the key. Whatever it holds, the next load must
 * give back this user's own settings. */
TEST_F(ConfigTest, CallerNamesCannotSetTheLocatorOrTheKey) {
    const char *names[] = {
        "a;locator=6.6.6.6:1",
        "xencryptkey=k",
        "b;encryptkey=evil;aliases=x/6.6.6.6:1",
        "c,d;pttkey=3",
    };
    for (const char *evil : names) {
        SCOPED_TRACE(evil);
        setText(gLocatorAddr, "127.0.0.1:4999");
        gEncryptionKey[0] = 0;
        setText(gAliasesStr, "bob/127.0.0.5:4000");
        gPTTKey = 60;
        for (auto &c : ckgui.callers)
            c[0] = 0;
        /* as the receive worker adds a caller, and raw as well */
        char clean[256];
        CKCallerEntryClean(evil, clean, sizeof clean);
        EXPECT_EQ(strpbrk(clean, ",;"), nullptr);
        ckgui.addCaller(clean);
        // Skipping the cleaning step shows that saving must keep separators out of the list by
        // itself, whatever way a name got in.
        ckgui.addCaller(evil);

        MyConfigSaveCallback(2, &port, gFriendlyName, gEncryptionKey, gLocatorAddr);
        std::string line = readFile(path);
        // One semicolon follows each of port, name, locator, mycalladdr, encryptkey, aliases and
        // log_aliases, and two close the caller list, which makes nine; pttkey ends with the line
        // break. A tenth would mean that a name had started a setting of its own.
        EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 9) << line;

        // Cleared so that the address checked below can only come from the file.
        gLocatorAddr[0] = 0;
        MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
        EXPECT_STREQ(gLocatorAddr, "127.0.0.1:4999");
        EXPECT_STREQ(gEncryptionKey, "");
        EXPECT_EQ(ck_crypt_enabled(&crypt_ctx), 0);
        EXPECT_STREQ(gAliasesStr, "bob/127.0.0.5:4000");
        EXPECT_EQ(gPTTKey, 60);
    }
}

TEST_F(ConfigTest, SemicolonsTypedIntoSettingsAreSavedAsUnderscores) {
    char name[256] = "me;locator=6.6.6.6:1", key[256] = "k;ey", locator[256] = "127.0.0.1:4999";
    uint16_t p = 40002;
    MyConfigSaveCallback(2, &p, name, key, locator);
    // The replacement is made in memory as well as in the file, so the running program and the
    // next load agree on the name.
    EXPECT_STREQ(gFriendlyName, "me_locator=6.6.6.6:1");
    EXPECT_STREQ(gEncryptionKey, "k_ey");
    std::string line = readFile(path);
    EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 9) << line;
    MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(gFriendlyName, "me_locator=6.6.6.6:1");
    EXPECT_STREQ(gLocatorAddr, "127.0.0.1:4999");
    EXPECT_STREQ(gEncryptionKey, "k_ey");
    EXPECT_EQ(port, 40002);
}

/* A caller's name is whatever its sender put in the datagram: its line
 * breaks and other control bytes become '_' in the recent-callers entry, so
 * the saved file stays one line and every key after the list is read back. */
TEST_F(ConfigTest, ControlBytesInCallerNamesKeepTheFileOneLine) {
    // Each control byte becomes one underscore, so "\r\n" gives two. Bytes such as 0xff are no
    // control bytes and stay, as does '=', which does no harm without a semicolon before it.
    struct {
        const char *caller, *saved;
    } cases[] = {
        {"x\r\nencryptkey=pw", "x__encryptkey=pw"},
        {"<b>a</b>\nb\x01\x07\x1b[31m", "<b>a</b>_b___[31m"},
        {"\ttab\x7f\xff", "_tab_\xff"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.saved);
        setText(gLocatorAddr, "127.0.0.1:4999");
        gPTTKey = 61;
        for (auto &k : ckgui.callers)
            k[0] = 0;
        char clean[256];
        CKCallerEntryClean(c.caller, clean, sizeof clean);
        ckgui.addCaller(clean);
        MyConfigSaveCallback(2, &port, gFriendlyName, gEncryptionKey, gLocatorAddr);
        std::string line = readFile(path);
        // The first such byte must also be the last of the line, so the closing line break is the
        // only one in the file.
        EXPECT_EQ(line.find_first_of("\r\n\t\x01\x07\x1b\x7f"), line.size() - 1) << line;
        EXPECT_NE(line.find(std::string("callerlist=") + c.saved + ",;"), std::string::npos)
            << line;

        gLocatorAddr[0] = 0;
        gPTTKey = 0;
        for (auto &k : ckgui.callers)
            k[0] = 0;
        MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
        EXPECT_STREQ(ckgui.callers[0], c.saved);
        EXPECT_STREQ(gLocatorAddr, "127.0.0.1:4999");
        EXPECT_EQ(gPTTKey, 61);
    }
}

TEST_F(ConfigTest, SavingReplacesTheFileWithAnOwnerOnlyOne) {
    std::ofstream(path) << "port=1;name=old;";
    // Starting from a mode that others can read proves that 0600 is set by the save and not taken
    // over from the old file.
    chmod(path.c_str(), 0644);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    setText(gFriendlyName, "new");
    MyConfigSaveCallback(2, &port, gFriendlyName, gEncryptionKey, gLocatorAddr);

    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // The new file is written beside the old one and then renamed over it. Both exist for a while,
    // so their inode numbers cannot be equal.
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place instead of renamed over";
    EXPECT_NE(readFile(path).find("name=new;"), std::string::npos);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{".callisk_config"}) << "temporary file left";
}

TEST_F(ConfigTest, AFileThatCannotBeWrittenStillAppliesTheSettings) {
    // A directory that does not exist makes the write fail for root too, which removing
    // permissions would not.
    setText(gConfigFilePath, dir + "/missing/.callisk_config");
    char name[256] = "ann", key[256] = "k", locator[256] = "";
    uint16_t p = 40003;
    MyConfigSaveCallback(2, &p, name, key, locator);
    EXPECT_STREQ(gFriendlyName, "ann");
    EXPECT_EQ(port, 40003);
    EXPECT_EQ(ck_crypt_enabled(&crypt_ctx), 1);
    EXPECT_TRUE(listDir(dir).empty());
}

TEST_F(ConfigTest, ModeZeroHandsTheSettingsToTheWindow) {
    port = 40004;
    setText(gFriendlyName, "ann");
    setText(gEncryptionKey, "k");
    setText(gLocatorAddr, "127.0.0.1:1");
    // The outputs start at zero and empty, so each value checked below must have been filled in by
    // the callback. Mode 0 copies from the settings to the arguments, the opposite way to mode 2.
    uint16_t p = 0;
    char name[256] = "", key[256] = "", locator[256] = "";
    MyConfigSaveCallback(0, &p, name, key, locator);
    EXPECT_EQ(p, 40004);
    EXPECT_STREQ(name, "ann");
    EXPECT_STREQ(key, "k");
    EXPECT_STREQ(locator, "127.0.0.1:1");
    EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << "mode 0 must not write";
}

TEST_F(ConfigTest, ALongLineIsWrittenWholeAndLoadedUpToItsFirst1023Bytes) {
    setText(gFriendlyName, std::string(254, 'n'));
    setText(gLocatorAddr, std::string(254, 'l'));
    setText(gMyAddrStr, std::string(254, 'm'));
    setText(gEncryptionKey, std::string(254, 'k'));
    setText(gAliasesStr, std::string(254, 'a'));
    MyConfigSaveCallback(2, &port, gFriendlyName, gEncryptionKey, gLocatorAddr);
    std::string line = readFile(path);
    EXPECT_GT(line.size(), 1023u);
    EXPECT_EQ(line.substr(line.size() - 10), "pttkey=60\n");
    MyConfigSaveCallback(1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(gFriendlyName), std::string(254, 'n'));
    EXPECT_EQ(std::string(gMyAddrStr), std::string(254, 'm'));
    /* the key starts inside the first 1023 bytes and is cut there */
    size_t keyAt = line.find("encryptkey=") + strlen("encryptkey=");
    ASSERT_LT(keyAt, 1023u);
    // With a five-digit port the parts before the key's value take 11 + 260 + 13 + 263 + 266 + 11
    // = 824 bytes, so 1023 - 824 = 199 of its 254 characters are loaded.
    EXPECT_EQ(std::string(gEncryptionKey), std::string(1023 - keyAt, 'k'));
    // The aliases key is never seen by this load, so the example text takes the place of the 254
    // letters set above.
    EXPECT_STREQ(gAliasesStr, CK_EXAMPLE_ALIASES) << "aliases lie beyond byte 1023";
}

} // namespace

/* The window scale: read from "scale=", written last and only when set, so
 * older versions (which ignore it) and lines without it are unaffected. */
TEST_F(ConfigTest, TheScaleKeyIsLoadedAndWrittenLastOnlyWhenSet) {
    // Zero stands for no setting: a missing key and a negative number both load as 0, and a number
    // that is too large is lowered to CK_SCALE_MAX.
    const struct {
        const char *line;
        int scale;
    } cases[] = {
        {"port=40001;name=a;scale=2;pttkey=61;", 2},
        {"port=40001;name=a;pttkey=61;scale=3\n", 3},
        {"port=40001;name=a;pttkey=61;", 0},
        {"port=40001;name=a;scale=-1;", 0},
        {"port=40001;name=a;scale=9;", CK_SCALE_MAX},
        {"port=40001;name=xscale=2;", 0}, /* inside a value: no key */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // None of the cases with a missing or negative scale expects 1, so a load that left the
        // old value in place would be noticed.
        gUiScaleSetting = 1; /* the load starts from the default */
        load(c.line);
        EXPECT_EQ(gUiScaleSetting, c.scale);
        std::string line = formatted();
        if (c.scale) {
            std::string tail = ";pttkey=" + std::to_string((int)gPTTKey) +
                               ";scale=" + std::to_string(c.scale) + "\n";
            ASSERT_GE(line.size(), tail.size());
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        } else {
            // The semicolon is part of the search because the name "xscale=2" contains "scale="
            // and would match without it.
            EXPECT_EQ(line.find(";scale="), std::string::npos) << line;
        }
    }
    // SetUp does not touch this setting, so it is put back by hand for the tests that follow.
    gUiScaleSetting = 0;
}
