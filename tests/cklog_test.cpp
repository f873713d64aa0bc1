/* cklog_test.cpp -- the event log ring: repeats dropped, the last lines kept,
 * one step per message even with several logging threads. */
#include <gtest/gtest.h>

#include <atomic>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "sys/cklog.h"

// Drives the event log through LogMessage and checks the outcome from three sides: the stored
// lines, the last-message buffer, and the two hooks for repaints and listeners. All of that is
// global state, so the fixture empties it before a test and takes its hooks out afterwards. The
// last test lets several threads write while another reads.
static std::atomic<int> gRepaints{0};
// A plain vector without a lock, so the test with several writers removes the listener before it
// starts its threads.
static std::vector<std::string> gEchoed;
static void countRepaint(void) {
    gRepaints++;
}
static void echo(const char *line) {
    gEchoed.push_back(line);
}

class Log : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(cklog.lines, 0, sizeof cklog.lines);
        cklog.next = 0;
        gLastLogMessage[0] = 0;
        gRepaints = 0;
        gEchoed.clear();
        gLogRepaint = countRepaint;
        gLogListener = echo;
    }
    void TearDown() override {
        gLogRepaint = nullptr;
        gLogListener = nullptr;
    }
    /* The five lines the window shows, newest first. */
    static std::vector<std::string> shown() {
        std::vector<std::string> all = ckLogLines(), out;
        // ckLogLines runs from oldest to newest, so this walks back from the end; of six stored
        // lines the oldest is left out.
        for (size_t i = 0; i < all.size() && i < 5; i++)
            out.push_back(all[all.size() - 1 - i]);
        return out;
    }
};

TEST_F(Log, RepeatsAreDroppedAndOnlyAcceptedMessagesRepaint) {
    struct Step {
        const char *text;
        int want;
    };
    // Only the last accepted message is compared, so the A after B is logged again: six calls
    // leave A, B, A.
    const Step steps[] = {
        {"", 0}, /* equals the empty last message at start */
        {"A", 1}, {"A", 0}, {"B", 1}, {"A", 1}, {"A", 0},
    };
    for (const Step &s : steps)
        EXPECT_EQ(s.want, LogMessage("%s", s.text)) << s.text;
    EXPECT_EQ((std::vector<std::string>{"A", "B", "A"}), ckLogLines());
    EXPECT_EQ(3, gRepaints.load());
    EXPECT_EQ((std::vector<std::string>{"A", "B", "A"}), gEchoed);
    EXPECT_STREQ("A", gLastLogMessage);
}

TEST_F(Log, SameWordingWithDifferentArgumentsIsDistinct) {
    EXPECT_EQ(1, LogMessage("Calling %s", "alice"));
    EXPECT_EQ(1, LogMessage("Calling %s", "bob"));
    EXPECT_EQ((std::vector<std::string>{"Calling alice", "Calling bob"}), ckLogLines());
}

TEST_F(Log, SevenMessagesKeepTheLastSixAndShowTheLastFiveNewestFirst) {
    for (int i = 1; i <= 7; i++)
        LogMessage("message %d", i);
    // Seven messages in six slots: the seventh went into slot 0 over message 1, so the next write
    // goes to slot 1.
    EXPECT_EQ(1, cklog.next);
    EXPECT_EQ((std::vector<std::string>{"message 2", "message 3", "message 4", "message 5",
                                        "message 6", "message 7"}),
              ckLogLines());
    EXPECT_EQ(
        (std::vector<std::string>{"message 7", "message 6", "message 5", "message 4", "message 3"}),
        shown());
}

TEST_F(Log, LongMessageIsCutTo254CharactersBeforeTheCompare) {
    std::string longText(300, 'x');
    EXPECT_EQ(1, LogMessage("%s", longText.c_str()));
    EXPECT_EQ(254u, strlen(gLastLogMessage));
    EXPECT_EQ(254u, ckLogLines().at(0).size());
    /* Differs from the first only after character 254: still a repeat. */
    EXPECT_EQ(0, LogMessage("%s", (std::string(254, 'x') + "yz").c_str()));
    cklog.log(nullptr); /* adds nothing */
    EXPECT_EQ(1u, ckLogLines().size());
}

TEST_F(Log, ConcurrentLoggersNeverMixTwoMessages) {
    gLogListener = nullptr;
    auto writer = [](char letter) {
        // One letter per writer and two known lengths make a mixed line show up as a foreign
        // letter or an odd size. Alternating the lengths keeps a writer from repeating itself,
        // which would be dropped.
        std::string a(200, letter), b(100, letter);
        for (int i = 0; i < 3000; i++)
            LogMessage("%s", (i & 1 ? a : b).c_str());
    };
    std::atomic<bool> stop{false};
    std::atomic<int> badLines{0};
    std::thread reader([&] {
        while (!stop.load())
            for (const std::string &l : ckLogLines())
                if (l.find_first_not_of(l[0]) != std::string::npos ||
                    (l.size() != 100 && l.size() != 200))
                    badLines++;
    });
    std::thread t1(writer, 'p'), t2(writer, 'q'), t3(writer, 'r');
    t1.join();
    t2.join();
    t3.join();
    stop = true;
    reader.join();
    EXPECT_EQ(0, badLines.load());
    std::vector<std::string> lines = ckLogLines();
    EXPECT_EQ(6u, lines.size());
    // The ring and the last-message buffer must agree on which writer came last.
    EXPECT_EQ(lines.back(), std::string(gLastLogMessage));
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_NE(lines[i - 1], lines[i]);
}
