/* ui_desktop_test.cpp -- the desktop's side of the window, without a
 * desktop: the portal's request paths, the names the talk key is offered
 * under, the tray's state line, and the autostart entry on disk. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ui/autostart.h"
#include "ui/keymap.h"
#include "ui/talk_portal.h"
#include "ui/tray.h"

namespace {

/* The portal's Response is subscribed to before the request is made, at the
 * path the portal will use: a wrong path means a missed answer. */
TEST(TalkPortal, RequestPathFromTheUniqueNameAndToken) {
    struct {
        const char *unique, *token, *path;
    } cases[] = {
        {":1.42", "callisk1", "/org/freedesktop/portal/desktop/request/1_42/callisk1"},
        {":1.2048", "callisk7", "/org/freedesktop/portal/desktop/request/1_2048/callisk7"},
        {":12.3.4", "t", "/org/freedesktop/portal/desktop/request/12_3_4/t"},
    };
    for (auto &c : cases)
        EXPECT_EQ(CkPortalRequestPath(c.unique, c.token), c.path) << c.unique;
}

/* The preferred trigger is the talk key's keysym name, as desktops name
 * shortcut keys; numbers that name no key offer none. */
TEST(TalkPortal, KeyNumbersGiveTheirKeysymNames) {
    struct {
        int number;
        const char *name;
    } cases[] = {
        {60, "Control_L"}, {57, "Control_R"}, {7, "a"},  {54, "space"},  {125, "F1"},
        {121, "Up"},       {63, "Shift_L"},   {21, "1"}, {35, "Return"}, {1, "z"},
        {-1, ""},          {128, ""},         {200, ""}, {51, ""}, /* a number of the classic layout
                                                                      with no key */
    };
    for (auto &c : cases) {
        char out[64] = "junk";
        int rc = CkKeyTriggerName(c.number, out, sizeof out);
        EXPECT_STREQ(out, c.name) << c.number;
        EXPECT_EQ(rc, *c.name ? 0 : -1) << c.number;
    }
}

TEST(Tray, StateLines) {
    struct {
        CkTrayState state;
        const char *caller, *line;
    } cases[] = {
        {CK_TRAY_IDLE, "ignored", "Idle"},
        {CK_TRAY_IN_CALL, nullptr, "In a call"},
        {CK_TRAY_ROOM, nullptr, "Conference room open"},
        {CK_TRAY_RINGING, "bob <127.0.0.3:5000>", "Ringing: bob <127.0.0.3:5000>"},
        {CK_TRAY_RINGING, nullptr, "Ringing: "},
        /* any bytes from the network: broken UTF-8 becomes U+FFFD */
        {CK_TRAY_RINGING, "a\xff\xfe b", "Ringing: a\xef\xbf\xbd\xef\xbf\xbd b"},
        /* cut at 40 characters, never inside one */
        {CK_TRAY_RINGING,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "0123456789012345678901234567890123456789",
         "Ringing: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "012345678901234567890123456789"},
    };
    for (auto &c : cases) {
        char out[256];
        CkTrayStateLine(c.state, c.caller, out, sizeof out);
        EXPECT_STREQ(out, c.line) << c.line;
    }
    char small[8];
    CkTrayStateLine(CK_TRAY_IN_CALL, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "In a ca");
}

/* The autostart entry, in a configuration folder of the test's own. */
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ck-autostart-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char *old = getenv("XDG_CONFIG_HOME");
        hadOld = old != nullptr;
        if (old) oldValue = old;
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        path = dir + "/config/autostart/callisk.desktop";
    }
    void TearDown() override {
        if (hadOld)
            setenv("XDG_CONFIG_HOME", oldValue.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::string rm = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
    std::string read(const std::string &p) {
        std::string text;
        if (FILE *f = fopen(p.c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        return text;
    }
    void write(const std::string &p, const std::string &text) {
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string dir, path, oldValue;
    bool hadOld = false;
};

TEST_F(Autostart, WrittenForTheUserAloneAndRemoved) {
    EXPECT_EQ(CkAutostartPath(), path);
    EXPECT_EQ(CkAutostartEnabled(), 0);
    EXPECT_EQ(CkAutostartSet(0), 0) << "removing what is not there";
    ASSERT_EQ(CkAutostartSet(1), 0);
    EXPECT_EQ(read(path), CkAutostartEntry());
    EXPECT_NE(read(path).find("\nExec=callisk --background\n"), std::string::npos);
    EXPECT_EQ(CkAutostartEnabled(), 1);
    struct stat st;
    ASSERT_EQ(stat((dir + "/config/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder made for the user alone";
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(CkAutostartSet(1), 0) << "written again over itself";
    EXPECT_EQ(CkAutostartSet(0), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(CkAutostartEnabled(), 0);
}

/* The desktop's own autostart settings disable an entry without removing it. */
TEST_F(Autostart, AnEntryTheDesktopDisabledIsOff) {
    struct {
        const char *extra;
        int enabled;
    } cases[] = {
        {"", 1},
        {"Hidden=true\n", 0},
        {"Hidden=false\n", 1},
        {"X-GNOME-Autostart-enabled=false\n", 0},
        {"X-GNOME-Autostart-enabled=false\r\n", 0},
        {"X-GNOME-Autostart-enabled=true\n", 1},
    };
    ASSERT_EQ(CkAutostartSet(1), 0);
    for (auto &c : cases) {
        std::string text = "[Desktop Entry]\nType=Application\nExec=callisk --background\n";
        write(path, text + c.extra);
        EXPECT_EQ(CkAutostartEnabled(), c.enabled) << c.extra;
    }
}

/* A symbolic link at the entry's place is replaced, never written through:
 * what it points to stays as it was. */
TEST_F(Autostart, NeverWritesThroughASymbolicLink) {
    ASSERT_EQ(CkAutostartSet(1), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string target = dir + "/precious";
    write(target, "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(CkAutostartSet(1), 0);
    EXPECT_EQ(read(target), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read(path), CkAutostartEntry());
}

TEST_F(Autostart, AFolderThatCannotBeMadeIsAnError) {
    write(dir + "/config", "a file where the folder should be\n");
    errno = 0;
    EXPECT_EQ(CkAutostartSet(1), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(CkAutostartEnabled(), 0);
}

} // namespace
