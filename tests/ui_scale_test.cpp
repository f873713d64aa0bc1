/* ui_scale_test.cpp -- the window's scale factor: the settings key first,
 * then GDK_SCALE, then X's Xft.dpi, each only when it makes sense. */
#include <gtest/gtest.h>

#include "ui/scale.h"

TEST(Scale, ChosenFromSettingsThenGdkScaleThenXftDpi) {
    const struct {
        int setting;
        const char *gdk;
        const char *resources;
        int want;
    } cases[] = {
        {0, nullptr, nullptr, 1},
        {2, "3", "Xft.dpi:\t288\n", 2}, /* the setting wins */
        {9, nullptr, nullptr, CK_SCALE_MAX},
        {0, "2", "Xft.dpi:\t96\n", 2}, /* then GDK_SCALE */
        {0, "2\n", nullptr, 2},
        {0, "0", "Xft.dpi:\t192\n", 2}, /* not a factor: on to Xft.dpi */
        {0, "1.5", nullptr, 1},
        {0, "abc", nullptr, 1},
        {0, "", "Xft.dpi:\t96\n", 1},
        {0, nullptr, "Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2},
        {0, nullptr, "Xft.dpi:\t144\n", 2}, /* 150 %: 1.5 rounds up */
        {0, nullptr, "Xft.dpi:\t120\n", 1}, /* 125 % */
        {0, nullptr, "Xft.dpi: 288\n", 3},
        {0, nullptr, "Xft.dpi:\t1000\n", CK_SCALE_MAX},
        {0, nullptr, "Xft.dpi:\t0\n", 1},
        {0, nullptr, "my.Xft.dpi:\t192\n", 1}, /* another resource */
        {0, nullptr, "*dpi:\t192\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setting << " / " << (c.gdk ? c.gdk : "(none)")
                                          << " / " << (c.resources ? c.resources : "(none)"));
        EXPECT_EQ(CkChooseScale(c.setting, c.gdk, c.resources), c.want);
    }
}
