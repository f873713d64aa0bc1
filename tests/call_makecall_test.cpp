/* call_makecall_test.cpp -- placing and ending calls, seen from test peers on
 * 127.0.0.x: what is searched, what is sent to whom and in which order, and
 * what is logged. MakeCall may broadcast, so every test first checks that it
 * runs in a loopback-only network namespace (scripts/in-netns.sh). */
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <set>

#include "call_fixture.h"
#include "net/packet.h"
#include "sys/clock.h"

namespace {

struct Timed {
    CkDatagram d;
    int64_t atMs; /* [ms] on the test timeline */
};

class Recorder;

/* MakeCall's waits in these tests: each is recorded and, instead of sleeping,
 * moves a test timeline on by its length. Before it moves, every watched
 * peer takes in what it has received, stamped with the time so far (loopback
 * delivers a datagram before its send returns), and onWait may answer as a
 * peer would during the wait. So a peer sees the same order and spacing as
 * with real sleeps, and a test takes milliseconds. */
struct Timeline {
    int64_t nowMs = 0;
    std::vector<unsigned> waits; /* [ms] each wait asked for, in order */
    std::vector<Recorder *> watched;
    std::function<void(unsigned)> onWait;
};
Timeline *gTimeline = nullptr;

/* Collects what a peer receives while MakeCall runs, on the test timeline. */
class Recorder {
  public:
    Recorder(Timeline &t, CkTestPeer &p) : timeline(t), peer(p) { t.watched.push_back(this); }
    ~Recorder() { stop(); }
    /* Takes in what has arrived; the last call also stops watching. */
    void stop() {
        collect();
        auto &w = timeline.watched;
        w.erase(std::remove(w.begin(), w.end(), this), w.end());
    }
    void collect() {
        CkDatagram d;
        while (peer.recv(d, 2))
            got.push_back({d, timeline.nowMs});
    }
    std::vector<Timed> got;

  private:
    Timeline &timeline;
    CkTestPeer &peer;
};

void timelineWait(unsigned ms) {
    Timeline &t = *gTimeline;
    t.waits.push_back(ms);
    for (Recorder *r : t.watched)
        r->collect();
    if (t.onWait) t.onWait(ms);
    t.nowMs += ms;
}

/* Types of what came from this process's socket. Tests run in parallel in
 * one namespace, so the broadcast port also hears other tests' searches. */
std::vector<int> types(const std::vector<Timed> &v) {
    std::vector<int> t;
    for (auto &x : v) {
        if (x.d.from.port == outsock->localPort()) t.push_back(x.d.type());
    }
    return t;
}

std::vector<CkDatagram> ours(std::vector<CkDatagram> v) {
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](const CkDatagram &d) { return d.from.port != outsock->localPort(); }),
            v.end());
    return v;
}

/* The waits of a call to a name the search found when the locator does not
 * answer the connect request: 50 ms looks for its answer for 1 s, then
 * 100 ms, then the 2 s between the announcements. */
std::vector<unsigned> unansweredWaits(std::vector<unsigned> before) {
    for (int i = 0; i < 20; i++)
        before.push_back(50);
    before.push_back(100);
    before.push_back(2000);
    return before;
}

class MakeCallTest : public CallFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ckIsolatedNetns()) << "MakeCall may broadcast: run inside scripts/in-netns.sh";
        CallFixture::SetUp();
        snprintf(gFriendlyName, sizeof gFriendlyName, "Ann");
        gTimeline = &timeline;
        gMakeCallSleep = timelineWait;
    }
    void TearDown() override {
        CallFixture::TearDown();
        gTimeline = nullptr;
    }
    void setLocator(const CkTestPeer &loc) {
        snprintf(gLocatorAddr, sizeof gLocatorAddr, "%s", loc.text().c_str());
        gLocatorSockaddr = loc.addr;
    }
    Timeline timeline;
};

TEST_F(MakeCallTest, UserPrefixWithBlanksSearchesTheNameAlone) {
    CkTestPeer lan("0.0.0.0", 51981, true), locator("127.0.0.3", 0), bob("127.0.0.4", 0);
    ASSERT_TRUE(lan.bound);
    setLocator(locator);
    CKLocatorAdd(&gLocatorCtx, "bob", bob.addr, 0); /* as a LAN answer would leave it */

    Recorder atLan(timeline, lan), atLocator(timeline, locator), atBob(timeline, bob);
    int64_t t0 = timeline.nowMs;
    EXPECT_EQ(MakeCall("user:   bob", 0), 0);
    int64_t t1 = timeline.nowMs;
    atLan.stop(), atLocator.stop(), atBob.stop();

    ASSERT_EQ(types(atLan.got), std::vector<int>{CTRL_LAN_QUERY});
    for (auto &x : atLan.got) {
        if (x.d.from.port == outsock->localPort()) {
            EXPECT_EQ(x.d.name(), "bob");
        }
    }
    ASSERT_EQ(types(atLocator.got), std::vector<int>{CTRL_CONNECT_REQUEST}) << "no CTRL_LOOKUP";
    EXPECT_EQ(atLocator.got[0].d.name(), "bob");
    ASSERT_EQ(types(atBob.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_PING, CTRL_ANNOUNCE}));
    EXPECT_EQ(atBob.got[0].d.name(), "Ann");
    EXPECT_EQ(atBob.got[0].d.bytes.size(), 78u);
    EXPECT_EQ(atBob.got[1].d.bytes.size(), 10u);
    EXPECT_GE(atLocator.got[0].atMs - t0, 950) << "the directory is read after 1 s";
    EXPECT_GE(atBob.got[0].atMs - atLocator.got[0].atMs, 1100)
        << "bob hears nothing before the locator had 1.1 s to answer";
    EXPECT_GE(atBob.got[2].atMs - atBob.got[0].atMs, 1950) << "announced again 2 s later";
    EXPECT_GE(t1 - t0, 4050);
    EXPECT_EQ(timeline.waits, unansweredWaits({1000}));

    EXPECT_STREQ(ckgui.callers[0], "user:   bob");
    EXPECT_NE(FindConfMemberByAddr(bob.addr), nullptr);
    EXPECT_EQ(state.inCall, 1);
    EXPECT_EQ(state.warnUnencrypted, 1);
    EXPECT_EQ(gPlayOneCallSound.exchange(0), 1);
    EXPECT_TRUE(logHas("Calling " + bob.text()));
    EXPECT_TRUE(logHas("Searching for bob...")) << "said at once, whatever finds the name";
}

TEST_F(MakeCallTest, ANameTheLocatorKnowsIsFoundAfterTheLookUp) {
    CkTestPeer lan("0.0.0.0", 51981, true), locator("127.0.0.3", 0), carol("127.0.0.5", 0);
    setLocator(locator);
    /* The locator answers a look-up during the wait that follows it; its
     * reply would land in the directory. */
    bool answered = false;
    timeline.onWait = [&](unsigned) {
        CkDatagram d;
        while (!answered && locator.recv(d, 2))
            if (d.type() == CTRL_LOOKUP) {
                CKLocatorAdd(&gLocatorCtx, d.name().c_str(), carol.addr, 0);
                answered = true;
            }
    };
    Recorder atCarol(timeline, carol);
    int64_t t0 = timeline.nowMs;
    EXPECT_EQ(MakeCall("carol", 0), 0);
    int64_t t1 = timeline.nowMs;
    atCarol.stop();
    EXPECT_TRUE(answered);
    EXPECT_GE(t1 - t0, 6050) << "1 s, 2 s for the look-up, 1.1 s for the connect request, 2 s "
                                "between announcements";
    EXPECT_EQ(timeline.waits, unansweredWaits({1000, 2000}));
    EXPECT_TRUE(logHas("Searching for carol..."));
    EXPECT_EQ(types(atCarol.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_PING, CTRL_ANNOUNCE}));
    EXPECT_EQ(ours(lan.drain(20)).size(), 1u);
}

/* A name the search found: the locator hears of the call before the callee
 * does, and the callee's first datagram waits for the locator's answer (at
 * most 1 s) and 100 ms more, so that the callee's ping, which the locator
 * asks for before it answers, has left the callee's router first. */
TEST_F(MakeCallTest, TheLocatorHearsOfTheCallBeforeTheCallee) {
    struct Case {
        const char *what;
        int answerAfterMs;                   /* -1: never */
        int64_t firstAfterMs, firstBeforeMs; /* of bob's first datagram after the request */
    } cases[] = {
        {"answered after 120 ms", 120, 250, 400}, /* looked for every 50 ms */
        {"never answered", -1, 1100, 1200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CkTestPeer lan("0.0.0.0", 51981, true), locator("127.0.0.3", 0), bob("127.0.0.4", 0);
        setLocator(locator);
        CKLocatorAdd(&gLocatorCtx, "bob", bob.addr, 0); /* as a LAN answer would leave it */
        Recorder atLocator(timeline, locator), atBob(timeline, bob);
        /* The locator's answer lands in the receive worker, which counts it. */
        int64_t askedAt = -1;
        bool answered = false;
        timeline.onWait = [&](unsigned) {
            atLocator.collect();
            for (auto &x : atLocator.got)
                if (x.d.type() == CTRL_CONNECT_REQUEST && askedAt < 0) askedAt = x.atMs;
            if (!answered && askedAt >= 0 && c.answerAfterMs >= 0 &&
                timeline.nowMs - askedAt >= c.answerAfterMs) {
                gLocatorAnswers++;
                answered = true;
            }
        };
        EXPECT_EQ(MakeCall("bob", 0), 0);
        atLocator.stop(), atBob.stop();
        timeline.onWait = nullptr;
        ASSERT_EQ(types(atLocator.got), std::vector<int>{CTRL_CONNECT_REQUEST});
        ASSERT_EQ(types(atBob.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_PING, CTRL_ANNOUNCE}));
        ASSERT_GE(askedAt, 1000) << "asked once the broadcast search had its 1 s";
        const int64_t first = atBob.got[0].atMs - askedAt;
        EXPECT_GE(first, c.firstAfterMs);
        EXPECT_LT(first, c.firstBeforeMs);
        EXPECT_TRUE(logHas("Calling " + bob.text()));
        MakeCall("", 1);
        CKLocatorFind(&gLocatorCtx, 0, nullptr, (char *)"bob", true, nullptr);
        timeline.waits.clear();
        timeline.nowMs = 0;
    }
}

TEST_F(MakeCallTest, AnAddressWithAPortIsNeverSearched) {
    CkTestPeer lan("0.0.0.0", 51981, true), locator("127.0.0.3", 0), bob("127.0.0.4", 0);
    setLocator(locator);
    Recorder atLocator(timeline, locator), atBob(timeline, bob);
    EXPECT_EQ(MakeCall(bob.text().c_str(), 0), 0);
    atLocator.stop(), atBob.stop();
    EXPECT_TRUE(ours(lan.drain(20)).empty()) << "broadcast sent for an address";
    EXPECT_EQ(timeline.waits, std::vector<unsigned>{2000}) << "only between the announcements";
    EXPECT_EQ(types(atLocator.got), std::vector<int>{CTRL_CONNECT_REQUEST});
    EXPECT_EQ(types(atBob.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_PING, CTRL_ANNOUNCE}));
    EXPECT_FALSE(logHas("Searching for " + bob.text() + "..."));
}

TEST_F(MakeCallTest, WithoutALocatorANameIsOnlyResolvedAsAHost) {
    CkTestPeer lan("0.0.0.0", 51981, true), bob("127.0.0.4", 0);
    CKLocatorAdd(&gLocatorCtx, "ck-nobody!", bob.addr, 1); /* even aliases are skipped */
    EXPECT_EQ(MakeCall("ck-nobody!", 0), 1);
    EXPECT_TRUE(ours(lan.drain(20)).empty()) << "broadcast without a locator";
    EXPECT_TRUE(bob.drain(20).empty());
    EXPECT_TRUE(logHas("Failed to resolve: ck-nobody!"));
    EXPECT_EQ(state.inCall, 0);
    EXPECT_EQ(CountConfMembers(), 1);
    EXPECT_STREQ(ckgui.callers[0], "ck-nobody!");
}

TEST_F(MakeCallTest, AnAddressAlreadyInTheCallReturnsAtOnce) {
    CkTestPeer bob("127.0.0.4", 0);
    ASSERT_NE(AddNewConfMember(bob.addr), nullptr);
    int64_t t0 = timeline.nowMs;
    EXPECT_EQ(MakeCall(bob.text().c_str(), 0), 0);
    EXPECT_LT(timeline.nowMs - t0, 1000) << "waited as if enrolling";
    EXPECT_TRUE(bob.drain(20).empty());
    EXPECT_EQ(state.inCall, 1);
    EXPECT_EQ(CountConfMembers(), 2);
    EXPECT_FALSE(logHas("Calling " + bob.text()));
}

TEST_F(MakeCallTest, FailuresLeaveTheCallAsItWas) {
    struct Case {
        const char *text;
        const char *log; /* null: nothing logged */
    } cases[] = {
        {"", nullptr},
        {"127.0.0.4:0", "Invalid host/port specified"},
        {"0.0.0.0:4000", "Invalid host/port specified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int lines = (int)ckLogLines().size();
        std::string last = gLastLogMessage;
        EXPECT_EQ(MakeCall(c.text, 0), 1);
        if (c.log)
            EXPECT_STREQ(gLastLogMessage, c.log);
        else
            EXPECT_TRUE((int)ckLogLines().size() == lines && last == gLastLogMessage);
        EXPECT_EQ(state.inCall, 0);
        EXPECT_EQ(CountConfMembers(), 1);
    }
}

TEST_F(MakeCallTest, HangingUpTellsEveryMemberAndEmptiesTheTable) {
    CkTestPeer bob("127.0.0.4", 0), carol("127.0.0.5", 0);
    AddNewConfMember(bob.addr);
    AddNewConfMember(carol.addr);
    state.inCall = 1;
    EXPECT_EQ(MakeCall("ignored", 1), 0);
    EXPECT_STREQ(gLastLogMessage, "Hanging up");
    EXPECT_EQ(state.inCall, 0);
    EXPECT_EQ(CountConfMembers(), 1);
    for (CkTestPeer *p : {&bob, &carol}) {
        auto got = p->drain(20);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type(), CTRL_HANGUP);
        EXPECT_EQ(got[0].bytes.size(), 10u);
    }
    /* with nobody left it still logs and succeeds */
    snprintf(gLastLogMessage, sizeof gLastLogMessage, "-");
    EXPECT_EQ(MakeCall("", 1), 0);
    EXPECT_STREQ(gLastLogMessage, "Hanging up");
}

int64_t nowMs() {
    return CkTestPeer::nowMs();
}

/* Log lines with the time each was accepted, for "at once". */
std::mutex gTimedLogMu;
std::vector<std::pair<std::string, int64_t>> gTimedLog;
void timedLogListener(const char *line) {
    std::lock_guard<std::mutex> g(gTimedLogMu);
    gTimedLog.push_back({line, nowMs()});
}
int64_t loggedAt(const std::string &line) {
    std::lock_guard<std::mutex> g(gTimedLogMu);
    for (auto &l : gTimedLog)
        if (l.first == line) return l.second;
    return -1;
}

/* Collects what a peer receives, in real time, on a thread of its own. */
class LiveRecorder {
  public:
    explicit LiveRecorder(CkTestPeer &p) : peer(p), th([this] { run(); }) {}
    ~LiveRecorder() { stop(); }
    void stop() {
        if (!done.exchange(true)) th.join();
    }
    std::vector<Timed> got;

  private:
    void run() {
        CkDatagram d;
        while (!done)
            if (peer.recv(d, 50)) got.push_back({d, CkTestPeer::nowMs()});
    }
    CkTestPeer &peer;
    std::atomic<bool> done{false};
    std::thread th;
};

/* The window's call attempts run on the call worker: the window never waits
 * for the network, and Hang up ends an attempt wherever it is. These run on
 * the real clock: the waits are what is cut short. */
class CallAttemptTest : public MakeCallTest {
  protected:
    void SetUp() override {
        MakeCallTest::SetUp();
        gMakeCallSleep = CKMakeCallWait;
        {
            std::lock_guard<std::mutex> g(gTimedLogMu);
            gTimedLog.clear();
        }
        gLogListener = timedLogListener;
    }
    void TearDown() override {
        gLogListener = nullptr;
        MakeCallTest::TearDown();
    }
    /* Milliseconds a completed click on the call button takes the window. */
    static int64_t clickCall() {
        int64_t t0 = nowMs();
        click(POINT{169, 138});
        return nowMs() - t0;
    }
};

/* A name server that never answers: the window takes a second click at once,
 * that click (Hang up) ends the search, and the late answer calls nobody. */
TEST_F(CallAttemptTest, ANameServerThatNeverAnswersHoldsNeitherTheWindowNorHangUp) {
    CkTestPeer bob("127.0.0.4", 0);
    CkTestResolver &ns = CkTestResolver::get();
    ns.reset(true);
    ns.known = {"bob-host"};
    ns.answer = bob.addr;
    CKCallSetResolver(CkTestResolver::resolve);
    strcpy(ckgui.buttons[CK_BTN_NAME].text, "bob-host");

    int64_t t0 = nowMs();
    EXPECT_LT(clickCall(), 200) << "the window waited for the look-up";
    ASSERT_TRUE(ns.waitAsked(1, 2000)) << "the look-up never started";
    int64_t said = loggedAt("Searching for bob-host...");
    ASSERT_GE(said, 0);
    EXPECT_LT(said - t0, 200) << "the search is said at once";
    EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, CK_PIC_HANGUP) << "Hang up while searching";
    EXPECT_EQ(CKCallAttemptRunning(), 1);
    EXPECT_EQ(CKCallPlace("127.0.0.5:4000", 0), 1) << "one attempt at a time";

    EXPECT_LT(clickCall(), 200) << "Hang up waited for the look-up";
    EXPECT_TRUE(logHas("Hanging up"));
    EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, CK_PIC_CALL);
    EXPECT_EQ(CKCallAttemptRunning(), 0);
    EXPECT_EQ(CKCallPlace(bob.text().c_str(), 0), 0) << "a new attempt may start at once";
    EXPECT_TRUE(waitFor([&] { return CKCallAttemptRunning() == 0; }, 4000));
    EXPECT_EQ(bob.drain(100).size(), 3u) << "ANNOUNCE, PING, ANNOUNCE";
    MakeCall("", 1);
    bob.drain(100);

    ns.release(); /* the answer comes late: the cancelled search calls nobody */
    EXPECT_TRUE(bob.drain(500).empty());
    EXPECT_EQ(state.inCall, 0);
    EXPECT_EQ(CountConfMembers(), 1);
}

/* Hang up lands in each wait of an attempt; the attempt sends nothing
 * more and the call stays down. */
TEST_F(CallAttemptTest, HangUpEndsTheAttemptInEachOfItsWaits) {
    struct {
        const char *what;
        const char *text;                  /* typed: a name, or (null) bob's address */
        int hangAtMs;                      /* after the attempt started */
        std::vector<int> atLocator, atBob; /* types that may arrive, in order */
    } cases[] = {
        {"the broadcast search's 1 s", "nobody-here", 500, {}, {}},
        {"the locator's 2 s", "nobody-here", 1800, {CTRL_LOOKUP}, {}},
        {"the wait for the locator's answer", "bobby", 1500, {CTRL_CONNECT_REQUEST}, {}},
        {"the 2 s between announcements",
         nullptr,
         1000,
         {CTRL_CONNECT_REQUEST},
         {CTRL_ANNOUNCE, CTRL_PING, CTRL_HANGUP}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        CkTestPeer lan("0.0.0.0", 51981, true), locator("127.0.0.3", 0), bob("127.0.0.4", 0);
        setLocator(locator);
        CKLocatorAdd(&gLocatorCtx, "bobby", bob.addr, 0); /* as a LAN answer would leave it */
        LiveRecorder atLocator(locator), atBob(bob);
        ASSERT_EQ(CKCallPlace(c.text ? c.text : bob.text().c_str(), 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.hangAtMs));
        int64_t t0 = nowMs();
        EXPECT_EQ(MakeCall("", 1), 0);
        EXPECT_LT(nowMs() - t0, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(3500)); /* past every wait */
        atLocator.stop(), atBob.stop();
        EXPECT_EQ(types(atLocator.got), c.atLocator);
        EXPECT_EQ(types(atBob.got), c.atBob);
        EXPECT_EQ(state.inCall, 0);
        EXPECT_EQ(CountConfMembers(), 1);
        EXPECT_FALSE(logHas("Failed to resolve: nobody-here"));
        EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, CK_PIC_CALL);
    }
}

/* Through the worker the wire is as for MakeCall: ANNOUNCE, the locator's
 * CONNECT_REQUEST, PING, 2 s, ANNOUNCE; the button shows the outcome. */
TEST_F(CallAttemptTest, TheWorkerKeepsTheOrderAndTheGapsOnTheWire) {
    CkTestPeer locator("127.0.0.3", 0), bob("127.0.0.4", 0);
    setLocator(locator);
    LiveRecorder atLocator(locator), atBob(bob);
    strcpy(ckgui.buttons[CK_BTN_NAME].text, bob.text().c_str());
    int64_t t0 = nowMs();
    EXPECT_LT(clickCall(), 200);
    ASSERT_TRUE(waitFor([] { return CKCallAttemptRunning() == 0; }, 4000));
    atLocator.stop(), atBob.stop();
    ASSERT_EQ(types(atBob.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_PING, CTRL_ANNOUNCE}));
    EXPECT_EQ(types(atLocator.got), std::vector<int>{CTRL_CONNECT_REQUEST});
    EXPECT_LT(atBob.got[0].atMs - t0, 300);
    EXPECT_GE(atBob.got[2].atMs - atBob.got[0].atMs, 1950);
    EXPECT_EQ(state.inCall, 1);
    EXPECT_EQ(ckgui.buttons[CK_BTN_CALL].pic, CK_PIC_HANGUP);

    /* a failed attempt puts the Call picture back */
    MakeCall("", 1);
    strcpy(ckgui.buttons[CK_BTN_NAME].text, "127.0.0.4:0");
    clickCall();
    ASSERT_TRUE(waitFor([] { return CKCallAttemptRunning() == 0; }, 1000));
    EXPECT_TRUE(waitFor([] { return ckgui.buttons[CK_BTN_CALL].pic == CK_PIC_CALL; }, 1000));
}

/* The periodic worker hangs up when the last peer has gone, without waiting
 * for an attempt stuck in a look-up (which the hang-up cancels). */
TEST_F(CallAttemptTest, ThePeriodicHangUpNeverWaitsForALookUp) {
    CkTestPeer bob("127.0.0.4", 0), carol("127.0.0.5", 0);
    CkTestResolver &ns = CkTestResolver::get();
    ns.reset(true);
    ns.known = {"carol-host"};
    ns.answer = carol.addr;
    CKCallSetResolver(CkTestResolver::resolve);
    ASSERT_NE(AddNewConfMember(bob.addr), nullptr);
    state.inCall = 1;
    int prev = CountConfMembers();
    ckgui.addCaller("carol-host");
    click(POINT{176, 105});
    click(POINT{100, 114 + 8}); /* row 0, during the call: adds carol */
    ASSERT_TRUE(ns.waitAsked(1, 2000));

    RemoveConfMember(FindConfMemberByAddr(bob.addr)); /* bob hung up */
    int64_t t0 = nowMs();
    CKPeriodicPass(&prev);
    EXPECT_LT(nowMs() - t0, 200) << "the periodic pass waited for the look-up";
    EXPECT_TRUE(logHas("Hanging up"));
    EXPECT_EQ(state.inCall, 0);
    EXPECT_EQ(CKCallAttemptRunning(), 0);
    ns.release();
    EXPECT_TRUE(carol.drain(500).empty()) << "the cancelled attempt went on";
}

/* Each member's voice is decoded by the decoder of its identifier: two
 * copies started in the same second must not share one, or a bridge mixes
 * their codes through one decoder state. */
TEST(ClientId, CopiesStartedInTheSameSecondDrawDifferentIdentifiers) {
    ckClockSet(1700000000);
    std::set<uint16_t> ids;
    for (int i = 0; i < 8; i++) {
        ckDrawClientId();
        EXPECT_NE(my_client_id, 0);
        EXPECT_LT(my_client_id, 65535);
        ids.insert(my_client_id);
    }
    /* the generator the payload salt uses is still seeded with the second */
    int first = rand();
    srand(1700000000);
    EXPECT_EQ(first, rand());
    ckClockClear();
    EXPECT_GE(ids.size(), 7u);
}

} // namespace
