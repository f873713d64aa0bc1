/* call_makecall_test.cpp -- placing and ending calls, seen from test peers on
 * 127.0.0.x: what is searched, what is sent to whom and in which order, and
 * what is logged. MakeCall may broadcast, so every test first checks that it
 * runs in a loopback-only network namespace (scripts/in-netns.sh). */
#include <algorithm>
#include <functional>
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
    ASSERT_EQ(types(atBob.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_ANNOUNCE}));
    EXPECT_EQ(atBob.got[0].d.name(), "Ann");
    EXPECT_EQ(atBob.got[0].d.bytes.size(), 78u);
    EXPECT_GE(atBob.got[0].atMs - t0, 950) << "the directory is read after 1 s";
    EXPECT_GE(atBob.got[1].atMs - atBob.got[0].atMs, 1950) << "announced again 2 s later";
    EXPECT_GE(t1 - t0, 2950);
    EXPECT_EQ(timeline.waits, (std::vector<unsigned>{1000, 2000}));

    EXPECT_STREQ(ckgui.callers[0], "user:   bob");
    EXPECT_NE(FindConfMemberByAddr(bob.addr), nullptr);
    EXPECT_EQ(state.inCall, 1);
    EXPECT_EQ(state.warnUnencrypted, 1);
    EXPECT_EQ(gPlayOneCallSound.exchange(0), 1);
    EXPECT_TRUE(logHas("Calling " + bob.text()));
    EXPECT_FALSE(logHas("Searching for bob..."));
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
    EXPECT_GE(t1 - t0, 4950) << "1 s, then 2 s for the locator, then 2 s between announcements";
    EXPECT_EQ(timeline.waits, (std::vector<unsigned>{1000, 2000, 2000}));
    EXPECT_TRUE(logHas("Searching for carol..."));
    EXPECT_EQ(types(atCarol.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_ANNOUNCE}));
    EXPECT_EQ(ours(lan.drain(20)).size(), 1u);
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
    EXPECT_EQ(types(atBob.got), (std::vector<int>{CTRL_ANNOUNCE, CTRL_ANNOUNCE}));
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
