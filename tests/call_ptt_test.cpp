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

/* Accept calls back exactly the address the ringing came from, whatever
 * name the caller announced: no broadcast, no look-up, nothing to anyone
 * else; the name stays what the dialog and the recent callers show. The
 * window takes the next click at once. A ring that replaces the dialog's
 * caller while the Accept is on changes nothing. */
TEST_F(PttTest, AcceptCallsTheRingingAddressWhateverTheNameSays) {
    ASSERT_TRUE(ckIsolatedNetns()) << "a search would broadcast: run inside scripts/in-netns.sh";
    CkTestPeer lan("0.0.0.0", 51981, true), locator("127.0.0.3", 0), caller("127.0.0.4", 0),
        third("127.0.0.9", 0), stranger("127.0.0.10", 0);
    snprintf(gLocatorAddr, sizeof gLocatorAddr, "%s", locator.text().c_str());
    gLocatorSockaddr = locator.addr;
    CKLocatorAdd(&gLocatorCtx, "bob", third.addr, 1); /* the name belongs to someone else */
    CkTestResolver &ns = CkTestResolver::get();
    CKCallSetResolver(CkTestResolver::resolve);
    static bool registered = false; /* the window's table keeps its callbacks */
    if (!registered) {
        ckgui.setButtonCallback(CK_BTN_ACCEPT, buttonCallbackAccept, &rejectAddrTmp);
        registered = true;
    }
    const std::string thirdText = third.text();
    struct {
        const char *what;
        std::string name; /* as the dialog shows it; empty: the address */
    } cases[] = {
        {"a plain name", "bob"},
        {"a name that looks like a third host's address", thirdText},
        {"a name that resolves as a host", "ck-host.example"},
        {"no name", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (auto &e : ckgui.callers)
            e[0] = 0;
        ns.reset(false);
        ns.known = {"ck-host.example", "bob"};
        ns.answer = third.addr;
        std::string shown = c.name.empty() ? caller.text() : c.name;
        CKDialogCallerSet(caller.addr, shown.c_str());
        ASSERT_EQ(ckgui.callDialog(shown.c_str()), 0);
        addScheduledCallback(ScheduledCallbackClearCallDialog, &rejectAddrTmp, 30, 1);
        int64_t t0 = CkTestPeer::nowMs();
        click(POINT{90, 55});                    /* Accept */
        CKDialogCallerSet(stranger.addr, "eve"); /* the next ring */
        int ptt = state.pttMode;
        click(POINT{169, 164}); /* the talk-mode button */
        int64_t t1 = CkTestPeer::nowMs();
        EXPECT_LT(t1 - t0, 200) << "Accept held the window";
        EXPECT_NE(state.pttMode, ptt) << "the click after Accept was not handled";
        EXPECT_EQ(ckgui.dialogShown, 0);
        EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, CK_PIC_HANGUP);

        ASSERT_TRUE(waitFor([] { return CKCallAttemptRunning() == 0; }, 4000));
        auto got = caller.drain(100);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].type(), CTRL_ANNOUNCE);
        EXPECT_EQ(got[1].type(), CTRL_PING);
        EXPECT_EQ(got[2].type(), CTRL_ANNOUNCE);
        EXPECT_TRUE(third.drain(50).empty()) << "a third host was called";
        EXPECT_TRUE(stranger.drain(50).empty()) << "the next ring's caller was called";
        EXPECT_EQ(ns.askedCount(), 0u) << "a name was looked up";
        for (auto &d : lan.drain(50))
            EXPECT_NE(d.from.port, outsock->localPort()) << "a broadcast search was made";
        for (auto &d : locator.drain(50))
            EXPECT_NE(d.type(), CTRL_LOOKUP) << "the locator was asked for the name";
        EXPECT_TRUE(logHas("Calling " + caller.text()));
        EXPECT_NE(FindConfMemberByAddr(caller.addr), nullptr);
        EXPECT_EQ(FindConfMemberByAddr(third.addr), nullptr);
        EXPECT_EQ(state.inCall, 1);
        std::vector<std::string> recent(std::begin(ckgui.callers), std::end(ckgui.callers));
        EXPECT_EQ(recent[0], shown.substr(0, 24)) << "the recent callers keep the name shown";
        EXPECT_EQ(std::count(recent.begin(), recent.end(), caller.text()),
                  shown == caller.text() ? 1 : 0);
        MakeCall("", 1);
        caller.drain(100);
    }
}

/* Conference-room mode: only a click on Call while idle with the key held
 * opens it; a peer leaving while the key is held (the periodic worker's
 * hang-up) or a hang-up with the key held does not. */
TEST_F(PttTest, OnlyAClickOnCallWhileIdleWithTheKeyHeldOpensTheRoom) {
    struct {
        bool click;   /* else the periodic worker */
        bool inACall; /* else idle */
        bool held;
        int room, inCall;
    } cases[] = {
        {true, false, false, 0, 0}, {true, false, true, 1, 1},   {true, true, false, 0, 0},
        {true, true, true, 0, 0},   {false, false, false, 0, 0}, {false, false, true, 0, 0},
        {false, true, false, 0, 0}, {false, true, true, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.click ? "click" : "periodic") +
                     (c.inACall ? ", in a call" : ", idle") + (c.held ? ", key held" : ", key up"));
        TearDown();
        SetUp();
        CkTestPeer bob("127.0.0.4", 0);
        int prev = CountConfMembers();
        if (c.inACall) {
            ASSERT_NE(AddNewConfMember(bob.addr), nullptr);
            state.inCall = 1;
            ckgui.inCall(true);
            prev = CountConfMembers();
        }
        static int caseNo = 0;
        std::string marker = "-- room case " + std::to_string(++caseNo) + " --";
        LogMessage("%s", marker.c_str());
        auto loggedSinceMarker = [&](const std::string &line) {
            bool after = false;
            for (auto &l : ckLogLines()) {
                if (l == marker) after = true;
                if (after && l == line) return true;
            }
            return false;
        };
        holdKeys(c.held ? std::set<int>{60} : std::set<int>{});
        if (c.click) {
            click(POINT{169, 138});
        } else {
            if (c.inACall) RemoveConfMember(FindConfMemberByAddr(bob.addr)); /* bob hung up */
            CKPeriodicPass(&prev);
        }
        EXPECT_EQ(gConferenceRoomMode, c.room);
        EXPECT_EQ(state.inCall, c.inCall);
        EXPECT_EQ(ckgui.roomShown, c.room);
        EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, c.room ? CK_PIC_ROOM : CK_PIC_CALL);
        EXPECT_EQ(loggedSinceMarker("Conference mode (accepting all calls)"), c.room == 1);
        holdKeys({});
        if (c.room) { /* the way out: Hang up */
            CkTestPeer carol("127.0.0.5", 0);
            ASSERT_NE(AddNewConfMember(carol.addr), nullptr); /* as the room enrols */
            click(POINT{169, 138});
            auto got = carol.drain(100);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type(), CTRL_HANGUP);
            EXPECT_EQ(gConferenceRoomMode, 0);
            EXPECT_EQ(state.inCall, 0);
            EXPECT_EQ(ckgui.roomShown, 0);
            EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, CK_PIC_CALL);
            EXPECT_TRUE(loggedSinceMarker("Conference mode ended"));
            /* a stranger's ping now rings instead of being enrolled */
            CkTestPeer eve("127.0.0.6", 0);
            UDPPacket ping;
            const uint8_t head[10] = {4, 0x12, 0x34, 0xFF, 0xFF, 0, CTRL_PING, 0, 0, 0};
            memcpy(ping.buf, head, sizeof head);
            ping.len = sizeof head;
            ping.from = eve.addr;
            CKRecvDatagram(ping);
            EXPECT_EQ(FindConfMemberByAddr(eve.addr), nullptr);
            EXPECT_EQ(ckgui.dialogShown, 1);
            ckgui.hideDialog();
        }
    }
}

TEST_F(PttTest, TheSetKeyButtonStartsLearning) {
    buttonCallbackSetPTT(CK_BTN_SETPTT, nullptr, nullptr);
    EXPECT_EQ(gPTTKey, -1);
}

} // namespace
