/* sys_test.cpp -- threads, locks, clocks, timed callbacks and the byte queue. */
#include <gtest/gtest.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <time.h>
#include <vector>

#include "sys/callstate.h"
#include "sys/clock.h"
#include "sys/queue.h"
#include "sys/sched.h"
#include "sys/thread.h"

/* ---- threads, lock, clock ---------------------------------------------- */

static int returnArg(void *arg) {
    // The number travels in the pointer itself, so nothing has to outlive the thread; intptr_t
    // takes the pointer's full width before the narrowing to int.
    return (int)(intptr_t)arg;
}

static int countTo(void *arg) {
    std::atomic<int> *n = static_cast<std::atomic<int> *>(arg);
    for (int i = 0; i < 1000; i++)
        n->fetch_add(1);
    return 0;
}

// The counter is declared outside the inner block because the thread writes to it until the
// destructor has joined.
TEST(Thread, RunsRoutineAndJoinsOnDestruction) {
    std::atomic<int> n{0};
    {
        CPThread t(countTo, &n);
        ASSERT_EQ(0, t.start());
    } /* destruction joins */
    EXPECT_EQ(1000, n.load());

    { CPThread never(returnArg, nullptr); } /* never started: returns at once */

    CPThread quick(returnArg, (void *)7);
    ASSERT_EQ(0, quick.start());
    // The routine returns 7 and stop() is still expected to give 0, so its result is not the
    // routine's return value.
    EXPECT_EQ(0, quick.stop());
    EXPECT_EQ(0, quick.stop()); /* a second stop joins nothing */
}

TEST(Thread, RecursiveMutexFreeOnlyAfterAsManyReleases) {
    pthread_mutex_t m;
    ASSERT_EQ(0, ck_mutex_init(&m));
    // Tries the lock from a second thread, since the owner of a recursive mutex can take it again
    // at any time. The thread that took it also unlocks it, and the join settles rc before it is
    // read.
    auto otherCanTake = [&m] {
        int rc = -1;
        std::thread([&] {
            rc = pthread_mutex_trylock(&m);
            if (rc == 0) pthread_mutex_unlock(&m);
        }).join();
        return rc == 0;
    };
    EXPECT_EQ(0, ck_mutex_take(&m));
    EXPECT_EQ(0, ck_mutex_take(&m)); /* same thread again: no deadlock */
    EXPECT_FALSE(otherCanTake());
    EXPECT_EQ(0, ck_mutex_release(&m));
    // Two takes and one release leave one take outstanding, so the lock is still held.
    EXPECT_FALSE(otherCanTake());
    EXPECT_EQ(0, ck_mutex_release(&m));
    EXPECT_TRUE(otherCanTake());
    EXPECT_EQ(0, ck_mutex_destroy(&m));
}

TEST(Clock, MillisecondsAdvanceWithSleepAndDifferAcrossTheWrap) {
    uint32_t a = getTimeMs();
    CKSleep(100);
    uint32_t d = getTimeMs() - a;
    EXPECT_GE(d, 100u); /* a sleep never ends early */
    EXPECT_LT(d, 5000u);
    /* Readings 100 ms apart across the 32-bit wrap, by unsigned difference. */
    uint32_t before = 0xFFFFFFC0u, after = before + 100u;
    // before lies 64 below the wrap, so after is 36; 36 - 0xFFFFFFC0 is 100 modulo 2^32.
    EXPECT_EQ(100u, after - before);
}

TEST(Clock, HostByteOrder) {
    EXPECT_EQ(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0, BigEndian());
}

TEST(Clock, TestClockSetsStepsAndClears) {
    ckClockSet(1000);
    EXPECT_EQ(1000, ckTimeSec());
    EXPECT_EQ(1000000u, ckTimeMs());
    ckClockAdvance(30);
    EXPECT_EQ(1030, ckTimeSec());
    ckClockAdvanceMs(1500);
    EXPECT_EQ(1031, ckTimeSec());
    EXPECT_EQ(1031500u, ckTimeMs());
    // Setting the date moves the wall reading only.
    ckClockStepWall(-3600);
    EXPECT_EQ(1031, ckTimeSec());
    EXPECT_EQ(1031 - 3600, ckWallSec());
    ckClockClear();
    EXPECT_LE(std::abs(ckWallSec() - (int64_t)time(nullptr)), 1);
}

/* Timers run on the monotonic clock, which setting the date does not move. */
TEST(Clock, TimersFollowTheMonotonicClock) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_LE(std::abs(ckTimeSec() - (int32_t)ts.tv_sec), 1);
    const uint32_t ms = (uint32_t)((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    EXPECT_LT(ckTimeMs() - ms, 1000u);
}

TEST(CallState, WordsStartCleared) {
    // These words are global to the process, so this holds only while no test that ran earlier has
    // left them set.
    EXPECT_EQ(0, state.quit.load());
    EXPECT_EQ(0, state.inCall.load());
    EXPECT_EQ(0u, times.nextTickMs.load());
}

/* ---- byte queue -------------------------------------------------------- */

static std::vector<uint8_t> ramp(size_t n, uint8_t start = 0) {
    // Steps of 7 modulo 256 visit all 256 byte values before repeating (0, 7, 14 ... 252, 3), so
    // data displaced by anything but a multiple of 256 compares unequal.
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(start + i * 7);
    return v;
}

TEST(Queue, PushAndPopLimits) {
    struct Case {
        uint32_t capacity, pushBytes, wantTaken, popBytes, wantGot;
    };
    // In each row popBytes is at least wantTaken, so one pop empties the queue. The checks of
    // getUsedSize() below rely on that, and a new row must keep to it.
    const Case cases[] = {
        {4096, 5000, 4096, 4096, 4096}, /* over-full push keeps what fits */
        {4096, 1000, 1000, 1600, 1000}, /* short pop returns what is there */
        {6400, 6400, 6400, 6401, 6400}, /* heap capacity */
        {0, 10, 0, 10, 0},              /* capacity 0 takes nothing */
        {1, 10, 1, 10, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        QueueBuffer q;
        ASSERT_TRUE(q.resize(c.capacity));
        // The eight extra bytes hold 0xEE, so a pop that writes past its count changes
        // out[wantGot], which stays inside the vector even when popBytes equals wantGot.
        std::vector<uint8_t> in = ramp(c.pushBytes), out(c.popBytes + 8, 0xEE);
        EXPECT_EQ(c.wantTaken, q.push(in.data(), c.pushBytes));
        if (c.wantTaken == c.capacity) {
            EXPECT_EQ(0u, q.push(in.data(), 1)); /* full stays full */
        }
        EXPECT_EQ(c.wantGot, q.peek(out.data(), c.popBytes));
        EXPECT_EQ(c.wantGot, q.getUsedSize()); /* peek consumes nothing */
        EXPECT_EQ(c.wantGot, q.pop(out.data(), c.popBytes, true));
        EXPECT_EQ(0u, q.getUsedSize());
        EXPECT_EQ(0, memcmp(in.data(), out.data(), c.wantGot));
        EXPECT_EQ(0xEE, out[c.wantGot]); /* nothing written past the count */
    }
}

TEST(Queue, BytesAcrossTheEndOfTheRingKeepTheirOrder) {
    // One capacity that fits the inline buffer and one that needs a heap block, so both kinds of
    // storage are wrapped.
    for (uint32_t capacity : {4096u, 6400u}) {
        QueueBuffer q;
        ASSERT_TRUE(q.resize(capacity));
        /* Walk the read position round the ring several times in odd steps. */
        std::vector<uint8_t> sent, got;
        uint8_t seed = 0;
        // Each round offers 1337 bytes and takes out 1000, so the fill grows by 337 until the ring
        // is full. With 4096 bytes the tenth push finds 3033 used and takes 1063; from then on
        // 1000 fit each time. The 40000 bytes popped pass the end of either ring at least six
        // times.
        for (int round = 0; round < 40; round++) {
            std::vector<uint8_t> in = ramp(1337, seed++);
            uint32_t taken = q.push(in.data(), (uint32_t)in.size());
            // Records the accepted bytes alone, because pushes come up short once the ring is
            // full.
            sent.insert(sent.end(), in.begin(), in.begin() + taken);
            std::vector<uint8_t> peeked(1000), out(1000);
            uint32_t p = q.peek(peeked.data(), 1000);
            uint32_t n = q.pop(out.data(), 1000, true);
            ASSERT_EQ(p, n);
            ASSERT_EQ(0, memcmp(peeked.data(), out.data(), n));
            got.insert(got.end(), out.begin(), out.begin() + n);
        }
        // Drains what the rounds left behind; without it got would be shorter than sent.
        std::vector<uint8_t> rest(q.getUsedSize());
        q.pop(rest.data(), (uint32_t)rest.size(), true);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(sent, got) << "capacity " << capacity;
    }
}

static void *failingAlloc(size_t) {
    return nullptr;
}

TEST(Queue, ResizeDiscardsAndFailedResizeLeavesUsableInlineQueue) {
    QueueBuffer q;
    std::vector<uint8_t> in = ramp(3000), out(3000);
    q.push(in.data(), 3000);
    // One byte more than the inline 4096, the smallest size that needs the heap; the 3000 bytes
    // pushed before are dropped.
    ASSERT_TRUE(q.resize(4097)); /* heap block */
    EXPECT_EQ(0u, q.getUsedSize());
    EXPECT_EQ(4097u, q.push(ramp(5000).data(), 5000));
    ASSERT_TRUE(q.resize(4096)); /* back inline, heap block released */
    EXPECT_EQ(0u, q.getUsedSize());

    // The allocator hook is global, so it is put back right after the one resize that must fail.
    // That resize is checked with EXPECT, as an ASSERT would return from the test with the failing
    // hook still in place.
    void *(*saved)(size_t) = gQueueBlockAlloc;
    gQueueBlockAlloc = failingAlloc;
    q.push(in.data(), 100);
    EXPECT_FALSE(q.resize(6400));
    gQueueBlockAlloc = saved;
    EXPECT_EQ(0u, q.getUsedSize());
    // The failed resize also drops the 100 bytes and falls back to the inline capacity, not to
    // 6400.
    EXPECT_EQ(4096u, q.getCapacity());
    EXPECT_EQ(3000u, q.push(in.data(), 3000));
    EXPECT_EQ(3000u, q.pop(out.data(), 3000, true));
    EXPECT_EQ(in, out);
}

/* ---- timed callbacks --------------------------------------------------- */

struct Fired {
    std::vector<std::pair<int32_t, void *>> calls; /* (clock, data) */
};
static Fired gFiredA, gFiredB;
static void recordA(void *data) {
    gFiredA.calls.push_back({ckTimeSec(), data});
}
static void recordB(void *data) {
    gFiredB.calls.push_back({ckTimeSec(), data});
}

class Sched : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sets the clock before the table is initialised and callbacks are added, so due times
        // count from 10000 and can be compared exactly.
        ckClockSet(10000);
        initScheduledCallbacks();
        gFiredA = {};
        gFiredB = {};
    }
    // The test clock is global too; left set, it would freeze ckTimeSec() for the tests that
    // follow.
    void TearDown() override { ckClockClear(); }
    /* Runs the periodic passes of the next `seconds` seconds, ten per second. */
    static void run(int seconds) {
        // The clock moves first and then stands still for ten passes, so a callback that wrongly
        // fired twice within one second would show up as an extra call.
        for (int s = 0; s < seconds; s++) {
            ckClockAdvance(1);
            for (int pass = 0; pass < 10; pass++)
                handleScheduledCallbacks();
        }
    }
    // A slot counts as taken while its function pointer is not null.
    static int taken() {
        int n = 0;
        for (const CkSchedSlot_s &s : gSchedCb)
            n += s.fn != nullptr;
        return n;
    }
};

TEST_F(Sched, CountOneFiresOnceAfterItsDelay) {
    addScheduledCallback(recordA, &gFiredA, 30, 1);
    // Ends at 10029, one second before the callback is due.
    run(29);
    EXPECT_TRUE(gFiredA.calls.empty());
    run(20);
    ASSERT_EQ(1u, gFiredA.calls.size());
    EXPECT_EQ(10030, gFiredA.calls[0].first);
    EXPECT_EQ((void *)&gFiredA, gFiredA.calls[0].second);
    EXPECT_EQ(0, taken());
}

TEST_F(Sched, DelayZeroFiresOnTheNextPass) {
    addScheduledCallback(recordA, nullptr, 0, 1);
    handleScheduledCallbacks();
    EXPECT_EQ(1u, gFiredA.calls.size());
}

TEST_F(Sched, DelayFiveCountFiveFiresFiveTimesFiveSecondsApart) {
    addScheduledCallback(recordA, nullptr, 5, 5);
    // Runs on to 10040, past 10030, 10035 and 10040, where a sixth or later call would appear if
    // the count were not kept.
    run(40);
    std::vector<int32_t> when;
    for (auto &c : gFiredA.calls)
        when.push_back(c.first);
    EXPECT_EQ((std::vector<int32_t>{10005, 10010, 10015, 10020, 10025}), when);
    EXPECT_EQ(0, taken());
}

TEST_F(Sched, RemovalFreesEverySlotOfTheFunctionAndRunsEachWhenAsked) {
    int d1 = 1, d2 = 2;
    for (bool runNow : {false, true}) {
        SCOPED_TRACE(runNow ? "runNow" : "without running");
        initScheduledCallbacks();
        gFiredA = {};
        addScheduledCallback(recordA, &d1, 5, 5);
        addScheduledCallback(recordB, nullptr, 1, 1);
        addScheduledCallback(recordA, &d2, 30, 1);
        // Frees both recordA slots, though their data, delays and counts differ; recordB, due at
        // +1, stays.
        removeScheduledCallback(recordA, runNow);
        EXPECT_EQ(1, taken());
        if (runNow) {
            ASSERT_EQ(2u, gFiredA.calls.size());
            EXPECT_EQ((void *)&d1, gFiredA.calls[0].second);
            EXPECT_EQ((void *)&d2, gFiredA.calls[1].second);
        } else {
            EXPECT_TRUE(gFiredA.calls.empty());
        }
        size_t before = gFiredA.calls.size();
        removeScheduledCallback(recordA, true); /* holds no slot: nothing runs */
        run(40);
        EXPECT_EQ(before, gFiredA.calls.size());
        EXPECT_EQ(1u, gFiredB.calls.size()); /* the other function keeps its slot */
        gFiredB = {};
    }
}

TEST_F(Sched, FreedLowSlotIsTakenFirst) {
    addScheduledCallback(recordA, nullptr, 5, 1);
    addScheduledCallback(recordB, nullptr, 5, 1);
    removeScheduledCallback(recordA, false);
    // Slot 0 was freed and slot 1 is still held, so this add must land in slot 0 and not in slot
    // 2.
    addScheduledCallback(recordA, nullptr, 1, 1);
    EXPECT_EQ(recordA, gSchedCb[0].fn);
    EXPECT_EQ(recordB, gSchedCb[1].fn);
}

TEST_F(Sched, WhenBehindFiresOncePerPassUntilCaughtUp) {
    addScheduledCallback(recordA, nullptr, 5, 10);
    // The clock jumps to 10020 in one step with no pass in between, so four calls are owed. Each
    // pass makes one and moves the due time on by 5 from the last due time, not from the present.
    ckClockAdvance(5 + 3 * 5); /* held up: due at +5, +10, +15 and +20 */
    handleScheduledCallbacks();
    EXPECT_EQ(1u, gFiredA.calls.size());
    handleScheduledCallbacks();
    handleScheduledCallbacks();
    handleScheduledCallbacks();
    EXPECT_EQ(4u, gFiredA.calls.size());
    handleScheduledCallbacks(); /* caught up: next due at +25 */
    EXPECT_EQ(4u, gFiredA.calls.size());
}

TEST_F(Sched, AddIntoFullTableIsDropped) {
    for (int i = 0; i < CK_SCHED_SLOTS; i++)
        addScheduledCallback(recordA, nullptr, 1, 1);
    // Finds no free slot; the call reports nothing, so the drop shows only in recordB never
    // firing.
    addScheduledCallback(recordB, nullptr, 1, 1);
    EXPECT_EQ(CK_SCHED_SLOTS, taken());
    run(2);
    EXPECT_EQ((size_t)CK_SCHED_SLOTS, gFiredA.calls.size());
    EXPECT_TRUE(gFiredB.calls.empty());
}

static std::atomic<int> gStressFired{0};
static void stressCb(void *) {
    gStressFired.fetch_add(1);
}
static void stressRm(void *) {}

/* Removes and adds while it runs: this deadlocks if the table's lock were held
 * across the call. */
static void reentrantCb(void *) {
    // Removing before adding keeps stressRm to one slot at most, however often this runs, since
    // just the firer thread runs it.
    removeScheduledCallback(stressRm, false);
    addScheduledCallback(stressRm, nullptr, 0, 1);
}

TEST_F(Sched, ThreeThreadsAddRemoveAndFireWithoutLosingSlots) {
    gStressFired = 0;
    addScheduledCallback(reentrantCb, nullptr, 0, 60000);
    std::atomic<bool> stop{false};
    std::thread firer([&] {
        while (!stop.load())
            handleScheduledCallbacks();
    });
    std::thread adder([&] {
        for (int i = 0; i < 2000; i++) {
            // Holds back while more than 32 adds have not fired: with i at 40 and 7 fired it
            // waits, with 8 it adds, so at most 33 are pending. A full table would drop an add,
            // and the wait for 2000 below would never end.
            while (i - gStressFired.load() > 32)
                std::this_thread::yield(); /* never fill the table */
            addScheduledCallback(stressCb, nullptr, 0, 1);
        }
    });
    std::thread remover([&] {
        for (int i = 0; i < 2000; i++)
            removeScheduledCallback(stressRm, true);
    });
    adder.join();
    remover.join();
    // The firer must still be running here, as it alone makes the pending stressCb calls; stopping
    // it first would leave this loop waiting forever.
    while (gStressFired.load() < 2000)
        std::this_thread::yield();
    stop = true;
    firer.join();
    // With the firer joined, nothing can add again. reentrantCb may still have calls left and may
    // have left a stressRm slot, so both are removed before the slots are counted.
    removeScheduledCallback(reentrantCb, false);
    removeScheduledCallback(stressRm, false);
    EXPECT_EQ(2000, gStressFired.load()); /* every add fired exactly once */
    EXPECT_EQ(0, taken());
}
