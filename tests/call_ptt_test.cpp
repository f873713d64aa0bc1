/* call_ptt_test.cpp -- push-to-talk (learning a key, talking or not), the
 * capture callback's choice between the peer and the bridge, and the
 * incoming-call buttons with their timed callbacks. Keys are pressed through
 * the key map's test override, time is stepped with the test clock. */
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "call_fixture.h"
#include "conference/mixer.h"
#include "sys/clock.h"
#include "ui/keymap.h"

namespace {

std::atomic<uint64_t> gHeld[2]; /* bit k of key number k (0..127) */

int fakeKeys(int k) {
    if (k < 0 || k > 127) return 0;
    return (int)((gHeld[k / 64].load() >> (k % 64)) & 1);
}

void holdKeys(std::set<int> keys) {
    uint64_t w[2] = {0, 0};
    for (int k : keys)
        w[k / 64] |= 1ull << (k % 64);
    gHeld[0] = w[0];
    gHeld[1] = w[1];
}

class PttTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        holdKeys({});
        ckKeymapOverride(fakeKeys);
        gPTTKey = 60;
    }
    void TearDown() override {
        ckKeymapOverride(nullptr);
        ckClockClear();
        CallFixture::TearDown();
    }
    /* Runs PTTKeyInit(true) on a thread, as the periodic worker does. */
    std::thread learn() {
        gPTTKey = -1;
        return std::thread([] { PTTKeyInit(true); });
    }
};

TEST_F(PttTest, LearningTakesTheLowestHeldKeyButNeverKeyOne) {
    holdKeys({1});
    std::thread t = learn();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(gPTTKey, -1) << "key 1 alone must not be learnt";
    EXPECT_TRUE(logHas("Hold new PTT key..."));
    holdKeys({1, 70, 61});
    t.join();
    EXPECT_EQ(gPTTKey, 61);
    EXPECT_STREQ(gLastLogMessage, "New PTT key set: keycode 61");
}

TEST_F(PttTest, LearningGivesUpWhenShutDownBegins) {
    std::thread t = learn();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state.quit = 1;
    t.join(); /* would hang for ever without a key */
    EXPECT_EQ(gPTTKey, -1) << "kept, so the next start learns again";
}

TEST_F(PttTest, TheCaptureCallbackSendsOnlyWhileTalkingToOnePeer) {
    CkTestPeer bob("127.0.0.4", 0);
    struct Case {
        bool peer, ptt;
        std::set<int> held;
        bool sent;
    } cases[] = {
        {false, false, {}, false},                           /* alone: nothing, whatever the mode */
        {false, true, {60}, false}, {true, false, {}, true}, /* speakerphone: always */
        {true, false, {60}, true},  {true, true, {}, false}, /* push-to-talk: only while held */
        {true, true, {61}, false},  {true, true, {60}, true},
    };
    int16_t pcm[800];
    for (int i = 0; i < 800; i++)
        pcm[i] = (int16_t)(i * 37);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "peer " << c.peer << " ptt " << c.ptt);
        ClearRemoteHosts(outsock);
        if (c.peer) AddNewConfMember(bob.addr);
        state.pttMode = c.ptt;
        holdKeys(c.held);
        MyRecCallback(pcm, sizeof pcm);
        auto got = bob.drain(150);
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [](const CkDatagram &d) { return d.isControl(); }),
                  got.end());
        ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(got[0].bytes.size(), 175u); /* 10 + 5 GSM codes, in clear */
        }
    }
}

TEST_F(PttTest, InAConferenceTheCaptureGoesToTheBridge) {
    CkTestPeer bob("127.0.0.4", 0), carol("127.0.0.5", 0);
    AddNewConfMember(bob.addr);
    AddNewConfMember(carol.addr);
    int16_t pcm[800] = {100};
    MyRecCallback(pcm, sizeof pcm);
    conf_members_lock();
    uint32_t queued = confMemberMyself->audioQueue.getUsedSize();
    conf_members_unlock();
    EXPECT_EQ(queued, 1600u);
    EXPECT_TRUE(bob.drain(100).empty()) << "sent past the bridge";
}

TEST_F(PttTest, RejectBlocksTheCallerForThirtySeconds) {
    ckClockSet(1000000);
    CkTestPeer bob("127.0.0.4", 0);
    ASSERT_EQ(ckgui.callDialog("bob"), 0);
    rejectAddrTmp = bob.addr;
    addScheduledCallback(ScheduledCallbackClearCallDialog, &rejectAddrTmp, 30, 1);
    addScheduledCallback(ScheduledCallbackRing, nullptr, 1, 1);
    addScheduledCallback(ScheduledCallbackRing, nullptr, 5, 5);

    buttonCallbackReject(CK_BTN_REJECT, &rejectAddrTmp, nullptr);
    EXPECT_TRUE(rejectAddr == bob.addr);
    EXPECT_EQ(ckgui.dialogShown, 0);
    for (auto &s : gSchedCb)
        EXPECT_NE(s.fn, ScheduledCallbackRing) << "a ring survived";

    ckClockSet(1000029);
    handleScheduledCallbacks();
    EXPECT_TRUE(rejectAddr == bob.addr) << "lifted early";
    ckClockSet(1000030);
    handleScheduledCallbacks();
    EXPECT_TRUE(rejectAddr == (UDPSockaddr{0, 0}));
    EXPECT_TRUE(bob.drain(100).empty()) << "a rejected caller is told nothing";
}

/* Accepting calls the dialog's text; a name that only a locator could find
 * fails without one, and the caller's address is called instead. */
TEST_F(PttTest, AcceptFallsBackToTheCallersAddress) {
    ASSERT_TRUE(ckIsolatedNetns()) << "MakeCall may broadcast: run inside scripts/in-netns.sh";
    CkTestPeer bob("127.0.0.4", 0);
    snprintf(callDialogStrLast, sizeof callDialogStrLast, "bob-by-name!");
    rejectAddrTmp = bob.addr;
    ASSERT_EQ(ckgui.callDialog(callDialogStrLast), 0);
    addScheduledCallback(ScheduledCallbackClearCallDialog, &rejectAddrTmp, 30, 1);

    buttonCallbackAccept(CK_BTN_ACCEPT, &rejectAddrTmp, nullptr);
    EXPECT_TRUE(logHas("Failed to resolve: bob-by-name!"));
    EXPECT_TRUE(logHas("Calling " + bob.text()));
    auto got = bob.drain(200);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type(), CTRL_ANNOUNCE);
    EXPECT_NE(FindConfMemberByAddr(bob.addr), nullptr);
    EXPECT_EQ(state.inCall, 1);
    EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, 3);
    EXPECT_EQ(ckgui.dialogShown, 0);
}

TEST_F(PttTest, TheSetKeyButtonStartsLearning) {
    buttonCallbackSetPTT(CK_BTN_SETPTT, nullptr, nullptr);
    EXPECT_EQ(gPTTKey, -1);
}

} // namespace
