/* ui_desktop_test.cpp -- the desktop's side of the window, without a
 * desktop: the portal's request paths, the names the talk key is offered
 * under, the tray's state line. */
#include <gtest/gtest.h>

#include <string>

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

} // namespace
