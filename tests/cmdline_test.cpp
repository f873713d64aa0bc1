/* cmdline_test.cpp -- the command line (help, version, headless, background,
 * settings path, wrong lines) and the log stream that a headless Callisk writes to
 * stderr: every accepted line, time-stamped, whole. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "call/callisk.h"
#include "call/cmdline.h"
#include "sys/logstream.h"
#include "sys/cklog.h"

namespace {

struct ParseCase {
    std::vector<const char *> args; /* after the program's name */
    int action;
    int headless;
    int background;
    const char *runLine;
    const char *errorWords; /* in the message on the error stream; "" none */
};

std::string parse(const ParseCase &c, CkCmdLine *out) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("callisk"));
    for (const char *a : c.args)
        argv.push_back(const_cast<char *>(a));
    // Ends the array with a null as main's argv does; the count passed below leaves that entry
    // out.
    argv.push_back(nullptr);
    char *buf = nullptr;
    size_t len = 0;
    FILE *err = open_memstream(&buf, &len);
    CKParseCmdLine((int)argv.size() - 1, argv.data(), out, err);
    // The memory stream sets buf and len only on a flush or close, so close it before reading
    // them. The buffer is then ours to free.
    fclose(err);
    std::string text(buf, len);
    free(buf);
    return text;
}

} // namespace

TEST(CmdLine, ReadsEachFormAndRefusesWrongLines) {
    const ParseCase cases[] = {
        {{}, CK_CMD_RUN, 0, 0, "", ""},
        {{"--headless"}, CK_CMD_RUN, 1, 0, "", ""},
        {{"--background"}, CK_CMD_RUN, 0, 1, "", ""},
        {{"--background", "-config", "/tmp/a.cfg"}, CK_CMD_RUN, 0, 1, "-config /tmp/a.cfg", ""},
        {{"--background=1"}, CK_CMD_ERROR, 0, 0, "", "unknown option '--background=1'"},
        {{"-config", "/tmp/a.cfg"}, CK_CMD_RUN, 0, 0, "-config /tmp/a.cfg", ""},
        {{"--config", "/tmp/a.cfg", "--headless"}, CK_CMD_RUN, 1, 0, "-config /tmp/a.cfg", ""},
        {{"--config=/srv/c"}, CK_CMD_RUN, 0, 0, "-config /srv/c", ""},
        {{"--help"}, CK_CMD_HELP, 0, 0, "", ""},
        {{"-h", "--version"}, CK_CMD_HELP, 0, 0, "", ""}, /* help wins */
        {{"--version"}, CK_CMD_VERSION, 0, 0, "", ""},
        {{"-V"}, CK_CMD_VERSION, 0, 0, "", ""},
        {{"--verbose"}, CK_CMD_ERROR, 0, 0, "", "unknown option '--verbose'"},
        {{"--help", "-x"}, CK_CMD_ERROR, 0, 0, "", "unknown option '-x'"},
        {{"stray"}, CK_CMD_ERROR, 0, 0, "", "unexpected argument 'stray'"},
        {{"-config"}, CK_CMD_ERROR, 0, 0, "", "needs a file path"},
        {{"--config="}, CK_CMD_ERROR, 0, 0, "", "needs a file path"},
        {{"-config", "/a b"}, CK_CMD_ERROR, 0, 0, "", "has a blank"},
    };
    for (const ParseCase &c : cases) {
        std::string line;
        for (const char *a : c.args)
            line += std::string(a) + " ";
        SCOPED_TRACE(line);
        CkCmdLine out;
        std::string err = parse(c, &out);
        EXPECT_EQ(out.action, c.action);
        if (c.action == CK_CMD_ERROR) {
            EXPECT_NE(err.find(c.errorWords), std::string::npos) << err;
            EXPECT_EQ(err.rfind("callisk: ", 0), 0u) << err;
            EXPECT_NE(err.find("--help"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(out.headless, c.headless);
        EXPECT_EQ(out.background, c.background);
        EXPECT_STREQ(out.runLine, c.runLine);
    }
}

TEST(CmdLine, RunLineIsWhatCkMainReads) {
    /* The path handed on survives ck_main's own reading of "-config ". */
    char path[256];
    // A slash and 254 letters make 255 characters, which with the terminator fill all 256 bytes:
    // the long path must come through uncut.
    memset(path, 'p', 255);
    path[0] = '/';
    path[255] = 0;
    char *argv[] = {const_cast<char *>("callisk"), const_cast<char *>("-config"), path, nullptr};
    CkCmdLine out;
    ASSERT_EQ(CKParseCmdLine(3, argv, &out, nullptr), CK_CMD_RUN);
    parse_cmd_line(out.runLine);
    EXPECT_STREQ(gConfigFilePath, path);
    parse_cmd_line(nullptr);
}

TEST(CmdLine, VersionIsTheBuildsAndHelpNamesEveryOption) {
    EXPECT_STREQ(CKVersion(), CALLISK_PROJECT_VERSION);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    CKPrintUsage(f);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    for (const char *opt : {"--headless", "--background", "-config", "--help", "--version"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

TEST(CmdLine, HeadlessSelectsTheDummyDrivers) {
    // One variable set to a real driver and one missing: the call has to replace the first and
    // create the second.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(CKHeadlessVideo(), 0);
    CKSelectHeadlessDrivers();
    EXPECT_STREQ(getenv("SDL_VIDEODRIVER"), "dummy");
    EXPECT_STREQ(getenv("SDL_AUDIODRIVER"), "dummy");
    EXPECT_EQ(CKHeadlessVideo(), 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    EXPECT_EQ(CKHeadlessVideo(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
}

TEST(LogStream, FormatsUtcTimeWithMillisecondsAndKeepsLinesWhole) {
    struct timespec t = {1797440703, 45000000}; /* 2026-12-16T17:05:03.045Z */
    char out[300];
    size_t n = CKLogStreamFormat(out, sizeof out, &t, "Listening on port 51981");
    EXPECT_STREQ(out, "2026-12-16T17:05:03.045Z Listening on port 51981\n");
    EXPECT_EQ(n, strlen(out));
    char small[32];
    // Of 32 bytes one is the terminator, leaving 31: 24 for the time, a blank, five letters of
    // text and the newline at index 30. The text is cut, never the newline.
    n = CKLogStreamFormat(small, sizeof small, &t, "Listening on port 51981");
    EXPECT_EQ(n, 31u);
    EXPECT_EQ(small[30], '\n');
    EXPECT_EQ(strncmp(small, "2026-12-16T17:05:03.045Z List", 29), 0);
    /* A caller's name may hold any byte: still one record a line. */
    n = CKLogStreamFormat(out, sizeof out, &t, "Incoming call: a\nZ forged\r\tb\x7f");
    EXPECT_STREQ(out, "2026-12-16T17:05:03.045Z Incoming call: a?Z forged??b?\n");
    EXPECT_EQ(n, strlen(out));
}

/* A name a stranger registered, with a line break and a time stamp in it,
 * is one line in the stream, not a forged second entry. */
TEST(LogStream, ControlCharactersInALineDoNotBreakIt) {
    struct timespec t = {1797440703, 45000000};
    char out[300];
    // Each control character becomes one question mark, so the length stays the same. Of the
    // escape sequence only the ESC byte is replaced; "[2J" stays as ordinary text.
    size_t n = CKLogStreamFormat(
        out, sizeof out, &t, "Incoming call: x\n2026-12-16T17:05:04.000Z Listening\r\x1b[2J\x7f");
    EXPECT_STREQ(out, "2026-12-16T17:05:03.045Z Incoming call: x?2026-12-16T17:05:04.000Z "
                      "Listening??[2J?\n");
    EXPECT_EQ(n, strlen(out));
}

static std::vector<std::string> gBefore;
static void before(const char *line) {
    gBefore.push_back(line);
}

TEST(LogStream, EveryAcceptedLineReachesTheDescriptorAndTheEarlierObserver) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gLastLogMessage[0] = 0;
    gBefore.clear();
    // Set before the stream starts, since the stream has to pass lines on to the listener it finds
    // in place.
    gLogListener = before;
    CKLogStreamStart(fds[1]);
    CKLogStreamStart(fds[1]); /* twice: still one line each */
    /* More lines than the window's ring holds, and one repeat. */
    const int kCount = 20;
    for (int i = 0; i < kCount; i++) {
        LogMessage("line %d", i);
        if (i == 3) LogMessage("line %d", i);
    }
    CKLogStreamStop();
    LogMessage("after the stop"); /* the earlier observer only */
    gLogListener = nullptr;
    // With the write end still open, the read loop below would wait for more instead of seeing the
    // end. The few hundred bytes written fit in the pipe, so no reader is needed earlier.
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, (size_t)n);
    close(fds[0]);

    std::vector<std::string> lines;
    // Counts only text closed by a newline, so a last record without one would make the count fall
    // short.
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(all.substr(at, nl - at));
    ASSERT_EQ(lines.size(), (size_t)kCount) << all;
    for (int i = 0; i < kCount; i++) {
        const std::string &l = lines[i];
        /* 2026-12-16T17:05:03.045Z line i */
        ASSERT_GT(l.size(), 25u);
        // The time takes indexes 0 to 23 and a blank index 24, so the message begins at 25.
        EXPECT_EQ(l[4], '-');
        EXPECT_EQ(l[10], 'T');
        EXPECT_EQ(l[19], '.');
        EXPECT_EQ(l[23], 'Z');
        EXPECT_EQ(l.substr(25), "line " + std::to_string(i));
    }
    EXPECT_EQ(gBefore.size(), (size_t)kCount + 1); /* the earlier observer saw all, and after */
}
