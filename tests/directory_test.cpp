/* directory_test.cpp -- the alias directory on the test clock: case-blind
 * names, expiry and refresh, address take-over, permanent aliases, call
 * address override, long names, the hashes and the alias log; the shared
 * directory's queue, url and status. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/locator.h"
#include "directory/shared_dir.h"
#include "support/test_support.h"
#include "sys/clock.h"
#include "sys/cklog.h"

namespace {

UDPSockaddr Addr(const char *text) {
    return UDPSockaddrCreate(text);
}

class Directory : public ::testing::Test {
  protected:
    static constexpr int32_t kT = 2000000;

    void SetUp() override {
        ckClockSet(kT);
        ctx.reset(new LocatorCtx);
        CKLocatorInit(ctx.get());
    }
    void TearDown() override {
        CKLocatorDestroy(ctx.get());
        ckClockClear();
    }

    /* Call address of name, or the zero endpoint when it is not found. */
    UDPSockaddr Lookup(const char *name, UDPSockaddr *real = nullptr) {
        UDPSockaddr a{0, 0};
        if (CKLocatorFind(ctx.get(), 0, &a, const_cast<char *>(name), false, real) != 0)
            return UDPSockaddr{0, 0};
        return a;
    }
    /* Name held for address a, or "" when none. */
    std::string NameAt(UDPSockaddr a) {
        char name[256] = "";
        if (CKLocatorFind(ctx.get(), 1, &a, name, false, nullptr) != 0) return "";
        return name;
    }

    std::unique_ptr<LocatorCtx> ctx;
    const UDPSockaddr a = Addr("10.0.0.1:51981");
    const UDPSockaddr b = Addr("10.0.0.2:51981");
    const UDPSockaddr zero{0, 0};
};

TEST_F(Directory, NamesAreOneRegardlessOfCase) {
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "Alice7", a, 0), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "aLICE7", b, 0), -1);
    EXPECT_EQ(Lookup("ALICE7"), a);
    EXPECT_EQ(NameAt(a), "Alice7") << "kept in the case it was given";
    EXPECT_EQ(NameAt(b), "");
    EXPECT_EQ(Lookup("Alice"), zero) << "a prefix is another name";
}

TEST_F(Directory, LearntEntryExpiresAfter120s) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "bob", a, 0), 0);
    ckClockSet(kT + 120);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("bob"), a);
    ckClockSet(kT + 121);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("bob"), zero);
    EXPECT_EQ(NameAt(a), "");
}

TEST_F(Directory, RefreshFromSameAddressExtendsLife) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "carol", a, 0), 0);
    ckClockSet(kT + 100);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "CAROL", a, 0), -1) << "a refresh makes no new entry";
    ckClockSet(kT + 220);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("carol"), a);
    ckClockSet(kT + 221);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("carol"), zero);
}

TEST_F(Directory, LearntNameFromNewAddressIsIgnored) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "dave", a, 0), 0);
    ckClockSet(kT + 100);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "dave", b, 0), -1);
    EXPECT_EQ(Lookup("dave"), a);
    EXPECT_EQ(NameAt(b), "");
    ckClockSet(kT + 121);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("dave"), zero) << "the ignored add refreshed nothing";
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "dave", b, 0), 0) << "free again once expired";
}

TEST_F(Directory, NewNameTakesOverLearntAddress) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "erin", a, 0), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "frank", a, 0), 0);
    EXPECT_EQ(Lookup("erin"), zero);
    EXPECT_EQ(NameAt(a), "frank");
    EXPECT_EQ(Lookup("frank"), a);
}

TEST_F(Directory, PermanentAliasRefusesNameAndAddress) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "gina", a, 1), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "hank", a, 0), -1) << "its address";
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "Gina", b, 0), -1) << "its name";
    EXPECT_EQ(Lookup("hank"), zero);
    EXPECT_EQ(NameAt(a), "gina");
    EXPECT_EQ(NameAt(b), "");

    // A removal request reads it like a look-up and removes nothing.
    UDPSockaddr call{0, 0}, real{0, 0};
    char name[] = "gina";
    EXPECT_EQ(CKLocatorFind(ctx.get(), 0, &call, name, true, &real), 0);
    EXPECT_EQ(call, a);
    EXPECT_EQ(real, a);
    ckClockSet(kT + 100000);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("gina"), a) << "never expires";
}

TEST_F(Directory, RemoveDropsLearntEntryWithoutOutputs) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "ivan", a, 0), 0);
    UDPSockaddr call = b;
    char name[] = "ivan";
    EXPECT_EQ(CKLocatorFind(ctx.get(), 0, &call, name, true, nullptr), 0);
    EXPECT_EQ(call, b) << "nothing written";
    EXPECT_EQ(Lookup("ivan"), zero);
    EXPECT_EQ(NameAt(a), "");
    EXPECT_EQ(CKLocatorFind(ctx.get(), 0, &call, name, true, nullptr), -1);
    EXPECT_EQ(CKLocatorFind(ctx.get(), 2, &call, name, false, nullptr), -1) << "unknown 'by'";
}

TEST_F(Directory, OverrideChangesCallAddressOnly) {
    const UDPSockaddr callBack = Addr("192.0.2.9:6000");
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "judy", a, 0), 0);
    EXPECT_EQ(CKLocatorFindNameAndOverrideAddr(ctx.get(), "judy", &b, &callBack), -1)
        << "only from the address it was learnt from";
    EXPECT_EQ(CKLocatorFindNameAndOverrideAddr(ctx.get(), "nobody", &a, &callBack), -1);
    EXPECT_EQ(Lookup("judy"), a);

    EXPECT_EQ(CKLocatorFindNameAndOverrideAddr(ctx.get(), "JUDY", &a, &callBack), 0);
    UDPSockaddr real{0, 0};
    EXPECT_EQ(Lookup("judy", &real), callBack);
    EXPECT_EQ(real, a);
    EXPECT_EQ(NameAt(a), "judy");
    EXPECT_EQ(NameAt(callBack), "");
}

TEST_F(Directory, LongNameKeeps254Characters) {
    std::string longName(300, 'k');
    longName[253] = 'Z';
    ASSERT_EQ(CKLocatorAdd(ctx.get(), longName.c_str(), a, 0), 0);
    std::string kept = NameAt(a);
    EXPECT_EQ(kept, longName.substr(0, 254));
    EXPECT_EQ(Lookup(kept.c_str()), a);
    // Removal finds it on its chain: nothing of it is left behind.
    char name[256];
    strcpy(name, kept.c_str());
    EXPECT_EQ(CKLocatorFind(ctx.get(), 0, nullptr, name, true, nullptr), 0);
    EXPECT_EQ(NameAt(a), "");
    ASSERT_EQ(CKLocatorAdd(ctx.get(), longName.c_str(), a, 0), 0);
    ckClockSet(kT + 121);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(NameAt(a), "");
}

TEST(DirectoryHash, NameAddrAndCompare) {
    // Names that compare equal share a bucket; the case of A to Z only is folded.
    const char *const same[][2] = {
        {"alice", "ALICE"}, {"Bob Smith", "bOB sMITH"}, {"a[", "a["}, {"\xc4x", "\xc4X"}};
    for (const auto &p : same)
        EXPECT_EQ(HashName(p[0]), HashName(p[1])) << p[0];
    EXPECT_LT(HashName(""), 1024u);

    // Ordinary names spread over the buckets, those made of even characters
    // too (a product of the characters sends all of these to bucket 0).
    std::vector<int> load(1024);
    for (int i = 0; i < 10000; i++) {
        char name[32];
        snprintf(name, sizeof name, i % 2 ? "user%05d" : "bdfhjlnprtvx%d", i);
        EXPECT_LT(HashName(name), 1024u);
        load[HashName(name) % 1024]++;
    }
    int fullest = *std::max_element(load.begin(), load.end());
    int empty = (int)std::count(load.begin(), load.end(), 0);
    // About 9.8 names a bucket: a uniform spread keeps the fullest under 35
    // and leaves next to no bucket empty.
    EXPECT_LT(fullest, 35);
    EXPECT_LT(empty, 10);

    // The address hash is seeded and takes every bit: the addresses that an
    // unseeded (c.d + port) hash sends to one bucket spread like any others,
    // and equal endpoints agree.
    EXPECT_EQ(HashAddr(UDPSockaddrCreate("10.1.2.3:51981")),
              HashAddr(UDPSockaddrCreate("10.1.2.3:51981")));
    std::vector<int> addrLoad(1024);
    for (uint32_t i = 0; i < 10000; i++) {
        // c.d + port is the same for all of these
        UDPSockaddr x{(i << 16) | (uint32_t)(1000 - i % 1000), (uint16_t)(40000 + i % 1000)};
        unsigned h = HashAddr(x);
        EXPECT_LT(h, 1024u);
        addrLoad[h % 1024]++;
    }
    EXPECT_LT(*std::max_element(addrLoad.begin(), addrLoad.end()), 35);
    EXPECT_LT(std::count(addrLoad.begin(), addrLoad.end(), 0), 10);

    struct CmpCase {
        const char *a, *b;
        int result;
    };
    const CmpCase cmps[] = {
        {"abc", "ABC", 0},   {"", "", 0},          {"abc", "abcd", -1},
        {"abcd", "abc", -1}, {"\xc4", "\xe4", -1}, {"a[", "A{", -1},
    };
    for (const CmpCase &c : cmps)
        EXPECT_EQ(ci_strcmp(c.a, c.b), c.result) << c.a << "/" << c.b;
}

class AliasLog : public Directory {
  protected:
    void SetUp() override {
        Directory::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldDir = cwd;
        dir = ckTempDir();
        ASSERT_EQ(chdir(dir.c_str()), 0);
        heard().clear();
        gLogListener = [](const char *line) { heard().push_back(line); };
    }
    void TearDown() override {
        gLogListener = nullptr;
        unlink((dir + "/ck_aliases.txt").c_str());
        EXPECT_EQ(chdir(oldDir.c_str()), 0);
        rmdir(dir.c_str());
        Directory::TearDown();
    }
    std::vector<std::string> Lines() {
        CKLocatorAliasLogFlush();
        std::ifstream in(dir + "/ck_aliases.txt");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    /* Every line logged since SetUp. */
    static std::vector<std::string> &heard() {
        static std::vector<std::string> lines;
        return lines;
    }
    /* Lines logged since SetUp that hold text. */
    static int Said(const char *text) {
        int n = 0;
        for (const std::string &l : heard())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string oldDir, dir;
};

TEST_F(AliasLog, OneLinePerNewEntry) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "quiet", a, 1), 0);
    EXPECT_TRUE(Lines().empty()) << "nothing while logging is off";

    ctx->log_aliases = 1;
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "Kim42", b, 0), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "kim42", b, 0), -1); // refresh
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "other", a, 0), -1); // permanent address
    const char evil[] = "ev\nil\r\x1b[2J\x7fx";
    const UDPSockaddr c = Addr("10.0.0.3:51981");
    EXPECT_EQ(CKLocatorAdd(ctx.get(), evil, c, 0), 0);
    std::vector<std::string> expected = {"Kim42", "ev?il??[2J?x"};
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(NameAt(c), evil) << "the entry keeps its name";
    EXPECT_EQ(Lookup(evil), c);
}

// Adding an entry touches no file (the receive worker adds them): the line
// waits for the periodic worker's flush. More new names than the queue holds
// between two flushes lose the rest, said once.
TEST_F(AliasLog, WrittenByTheFlushNotByTheAdd) {
    ctx->log_aliases = 1;
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "queued", a, 0), 0);
    struct stat st;
    EXPECT_NE(stat((dir + "/ck_aliases.txt").c_str(), &st), 0) << "written while adding";
    EXPECT_EQ(Lines(), std::vector<std::string>{"queued"});

    const int n = 3000;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(CKLocatorAdd(ctx.get(), ("q" + std::to_string(i)).c_str(),
                               UDPSockaddr{0x0A100000u + (uint32_t)i, 1}, 0),
                  0);
    std::vector<std::string> lines = Lines();
    EXPECT_GE(lines.size(), 1000u);
    EXPECT_LT(lines.size(), (size_t)n);
    EXPECT_EQ(lines[1], "q0") << "the first ones are kept";
    EXPECT_EQ(Said("names come faster than they are written"), 1);
}

// The file is opened for appending only, private to the user, never through
// a symbolic link or when it is not a plain file (a FIFO would block the
// receive worker), and it stops growing at its size limit, said once.
TEST_F(AliasLog, PrivateAppendOnlyNoLinksAndCapped) {
    ctx->log_aliases = 1;
    const mode_t old = umask(0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "first", a, 0), 0);
    CKLocatorAliasLogFlush();
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir + "/ck_aliases.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "created readable by others";

    // A symbolic link planted in its place is not followed.
    const std::string victim = dir + "/victim";
    FILE *v = fopen(victim.c_str(), "w");
    ASSERT_NE(v, nullptr);
    fputs("keep\n", v);
    fclose(v);
    ASSERT_EQ(unlink((dir + "/ck_aliases.txt").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/ck_aliases.txt").c_str()), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "linked", b, 0), 0) << "the entry is made all the same";
    CKLocatorAliasLogFlush();
    std::ifstream in(victim);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "keep\n");
    ASSERT_EQ(unlink((dir + "/ck_aliases.txt").c_str()), 0);
    unlink(victim.c_str());

    // A FIFO without a reader: nothing waits, nothing is written.
    ASSERT_EQ(mkfifo((dir + "/ck_aliases.txt").c_str(), 0600), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "piped", Addr("10.0.0.7:51981"), 0), 0);
    CKLocatorAliasLogFlush();
    ASSERT_EQ(unlink((dir + "/ck_aliases.txt").c_str()), 0);

    // Near the limit: a name that fits is written, the next one is not, and
    // the log says so once however many names follow.
    int fd = open((dir + "/ck_aliases.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, CK_ALIAS_LOG_MAX_BYTES - 6), 0);
    close(fd);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "fits", Addr("10.0.0.4:51981"), 0), 0);
    for (int i = 0; i < 5; i++) {
        char name[16];
        snprintf(name, sizeof name, "late%d", i);
        EXPECT_EQ(CKLocatorAdd(ctx.get(), name, Addr("10.0.1.1:51981"), 0), 0);
        CKLocatorAliasLogFlush();
        LogMessage("between %d", i); // a repeated line would not be dropped as a duplicate
    }
    ASSERT_EQ(stat((dir + "/ck_aliases.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, CK_ALIAS_LOG_MAX_BYTES - 1) << "grew past \"fits\"";
    EXPECT_EQ(Said("Alias log ck_aliases.txt is full"), 1);
}

TEST_F(Directory, ThreadsShareOneDirectory) {
    // Adds, take-overs and removals on one thread; look-ups, prunes and
    // overrides on another. Any unguarded walk shows up as a crash or a
    // sanitizer report.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char name[256];
        while (!stop) {
            for (int i = 0; i < 32; i++) {
                UDPSockaddr x{0x0A000000u + (uint32_t)i, 51981};
                snprintf(name, sizeof name, "user%d", i);
                UDPSockaddr out{0, 0};
                CKLocatorFind(ctx.get(), 0, &out, name, false, nullptr);
                CKLocatorFind(ctx.get(), 1, &x, name, false, nullptr);
                CKLocatorFindNameAndOverrideAddr(ctx.get(), name, &x, &x);
            }
            CKLocatorPrune(ctx.get());
        }
    });
    char name[64];
    for (int round = 0; round < 3000; round++) {
        int i = round % 32;
        UDPSockaddr x{0x0A000000u + (uint32_t)((round * 7) % 32), 51981};
        snprintf(name, sizeof name, "user%d", i);
        CKLocatorAdd(ctx.get(), name, x, 0);
        if (round % 5 == 0) CKLocatorFind(ctx.get(), 0, nullptr, name, true, nullptr);
    }
    stop = true;
    reader.join();
    // Every entry left is reachable both ways.
    for (int i = 0; i < 32; i++) {
        snprintf(name, sizeof name, "user%d", i);
        UDPSockaddr call{0, 0}, real{0, 0};
        if (CKLocatorFind(ctx.get(), 0, &call, name, false, &real) == 0) {
            EXPECT_EQ(NameAt(real), name);
        }
    }
}

/* What the network may change: only the registration that made a learnt
 * entry (same address, same client identifier) re-points or removes it;
 * configured aliases and entries made without an identifier never. */
TEST_F(Directory, OnlyTheRegistrationThatMadeAnEntryChangesIt) {
    const UDPSockaddr other = Addr("192.0.2.7:7000");
    ASSERT_EQ(CKLocatorAddFrom(ctx.get(), "kate", a, 0x1111), 0);
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "alias", b, 1), 0);
    const UDPSockaddr c = Addr("10.0.0.3:51981");
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "plain", c, 0), 0); // as a look-up answer leaves it

    struct Case {
        const char *what, *name;
        UDPSockaddr from;
        uint16_t cid;
    };
    const Case refused[] = {
        {"another identifier", "kate", a, 0x2222},
        {"another address", "kate", b, 0x1111},
        {"identifier 0", "kate", a, 0},
        {"a configured alias", "alias", b, 0},
        {"an entry made without an identifier", "plain", c, 0},
        {"an unknown name", "nobody", a, 0x1111},
    };
    for (const Case &k : refused) {
        UDPSockaddr before = Lookup(k.name);
        EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), k.name, k.from, k.cid, other), -1) << k.what;
        EXPECT_EQ(CKLocatorDepartFrom(ctx.get(), k.name, k.from, k.cid), -1) << k.what;
        EXPECT_EQ(Lookup(k.name), before) << k.what;
    }
    // Four wrong identifiers were tried at kate: she answers none until her
    // budget has refilled, her own included.
    EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), "KATE", a, 0x1111, other), -1);
    ckClockAdvance(CK_LOCATOR_GUESS_EVERY_SEC);
    EXPECT_EQ(CKLocatorAddFrom(ctx.get(), "kate", a, 0x1111), -1); // her registration
    EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), "KATE", a, 0x1111, other), 0);
    EXPECT_EQ(Lookup("kate"), other);
    // The same name from the same address with another identifier, while
    // her registration is live: refused.
    EXPECT_EQ(CKLocatorAddFrom(ctx.get(), "kate", a, 0x3333), -1);
    EXPECT_EQ(Lookup("kate"), other);
    // Once it has not been confirmed for a while, it is the peer started
    // anew: it owns the entry now, whose call address is reset.
    ckClockAdvance(CK_LOCATOR_LIVE_SEC + 1);
    EXPECT_EQ(CKLocatorAddFrom(ctx.get(), "kate", a, 0x3333), -1);
    EXPECT_EQ(Lookup("kate"), a);
    EXPECT_EQ(CKLocatorDepartFrom(ctx.get(), "kate", a, 0x1111), -1) << "a stranger's now";
    ckClockAdvance(CK_LOCATOR_GUESS_EVERY_SEC); // that was the last guess the entry had
    EXPECT_EQ(CKLocatorDepartFrom(ctx.get(), "kate", a, 0x3333), 0);
    EXPECT_EQ(Lookup("kate"), zero);
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 2);
}

/* A stranger who can send from a registered user's address (a forged
 * source) tries client identifiers at the entry. Each wrong one costs a
 * guess of the entry and of its /24; with none left, the right one is
 * refused too, so the stranger gets one identifier looked at a minute:
 * 65,535 of them take 45 days. The user's registrations go on meanwhile. */
TEST_F(Directory, GuessingAnIdentifierTakesWeeks) {
    const uint16_t own = 0x9C41;
    const UDPSockaddr forger = Addr("198.51.100.9:4000");
    for (bool depart : {false, true}) {
        SCOPED_TRACE(depart ? "depart" : "re-point");
        CKLocatorDestroy(ctx.get());
        ckClockSet(kT);
        ASSERT_EQ(CKLocatorAddFrom(ctx.get(), "lena", a, own), 0);
        auto attempt = [&](uint16_t cid) {
            return depart ? CKLocatorDepartFrom(ctx.get(), "lena", a, cid)
                          : CKLocatorOverrideFrom(ctx.get(), "lena", a, cid, forger);
        };
        // Every identifier within a second, the right one among the last.
        int accepted = 0;
        for (uint32_t cid = 1; cid <= 65535; cid++)
            if (cid != own) accepted += attempt((uint16_t)cid) == 0;
        accepted += attempt(own) == 0;
        EXPECT_EQ(accepted, 0);
        EXPECT_EQ(Lookup("lena"), a);
        EXPECT_EQ(CKLocatorAddFrom(ctx.get(), "lena", a, own), -1) << "her registration";
        EXPECT_EQ(NameAt(a), "lena");

        // A minute later one identifier is looked at: a wrong one spends it.
        ckClockAdvance(CK_LOCATOR_GUESS_EVERY_SEC);
        CKLocatorAddFrom(ctx.get(), "lena", a, own);
        EXPECT_EQ(attempt(own ^ 1), -1);
        EXPECT_EQ(attempt(own), -1) << "a second identifier looked at within the minute";
        EXPECT_EQ(Lookup("lena"), a);
        // The next minute the first one looked at is the right one.
        ckClockAdvance(CK_LOCATOR_GUESS_EVERY_SEC);
        CKLocatorAddFrom(ctx.get(), "lena", a, own);
        EXPECT_EQ(attempt(own), 0);
        EXPECT_EQ(Lookup("lena"), depart ? zero : forger);
    }
}

/* The guesses of one /24 network are budgeted together: spread over many
 * entries there, they run out for all of them at once (and only there). */
TEST_F(Directory, GuessesAreBudgetedPerNetworkToo) {
    const UDPSockaddr elsewhere = Addr("198.51.100.9:4000");
    auto user = [](uint32_t net, int i) { return UDPSockaddr{net + 1u + (uint32_t)i, 5000}; };
    const uint32_t net = 0x0A010200u, other = 0x0A010300u; /* 10.1.2.0/24, 10.1.3.0/24 */
    const int n = CK_LOCATOR_NET_GUESS_BURST + 4;
    for (int i = 0; i < n; i++) {
        std::string name = "n" + std::to_string(i), far = "f" + std::to_string(i);
        ASSERT_EQ(CKLocatorAddFrom(ctx.get(), name.c_str(), user(net, i), (uint16_t)(100 + i)), 0);
        ASSERT_EQ(CKLocatorAddFrom(ctx.get(), far.c_str(), user(other, i), (uint16_t)(100 + i)), 0);
    }
    // One wrong guess at each of the first entries of 10.1.2.0/24 uses up
    // the network's budget: the last entries refuse their own identifier.
    for (int i = 0; i < CK_LOCATOR_NET_GUESS_BURST; i++)
        EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), ("n" + std::to_string(i)).c_str(), user(net, i),
                                        7, elsewhere),
                  -1);
    const int last = n - 1;
    EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), ("n" + std::to_string(last)).c_str(),
                                    user(net, last), (uint16_t)(100 + last), elsewhere),
              -1);
    EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), ("f" + std::to_string(last)).c_str(),
                                    user(other, last), (uint16_t)(100 + last), elsewhere),
              0)
        << "another network is not affected";
    ckClockAdvanceMs(CK_LOCATOR_NET_GUESS_EVERY_MS);
    EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), ("n" + std::to_string(last)).c_str(),
                                    user(net, last), (uint16_t)(100 + last), elsewhere),
              0);
}

/* A registration with another identifier from the address of an entry,
 * under its name or a new one, is a stranger while that entry's own
 * registration keeps it live; once it has stopped, it is the peer started
 * anew, within the /24's budget. */
TEST_F(Directory, OnlyAnEntryNoLongerConfirmedGivesWay) {
    ASSERT_EQ(CKLocatorAddFrom(ctx.get(), "mona", a, 0x0101), 0);
    struct Case {
        const char *what, *name;
        uint16_t cid;
        bool taken; /* once mona is no longer live */
    };
    const Case cases[] = {
        {"her name, another identifier", "mona", 0x0202, true},
        {"a new name, another identifier", "mallory", 0x0303, true},
        {"a new name, her identifier (she renamed herself)", "monika", 0x0101, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CKLocatorDestroy(ctx.get());
        ckClockSet(kT);
        ASSERT_EQ(CKLocatorAddFrom(ctx.get(), "mona", a, 0x0101), 0);
        for (int t = 0; t < 5; t++) {
            ckClockAdvance(3);
            CKLocatorAddFrom(ctx.get(), "mona", a, 0x0101); // every 3 s
            CKLocatorAddFrom(ctx.get(), k.name, a, k.cid);
        }
        const bool renamed = k.cid == 0x0101;
        EXPECT_EQ(NameAt(a), renamed ? k.name : "mona") << "while she registers";
        if (renamed) continue;
        ckClockAdvance(CK_LOCATOR_LIVE_SEC + 1); // she has stopped
        CKLocatorAddFrom(ctx.get(), k.name, a, k.cid);
        EXPECT_EQ(NameAt(a), k.name);
        EXPECT_EQ(CKLocatorDepartFrom(ctx.get(), k.name, a, k.cid), 0) << "it owns the entry";
    }

    // Taking over entries that have stopped is budgeted per /24.
    CKLocatorDestroy(ctx.get());
    ckClockSet(kT);
    const int n = CK_LOCATOR_NET_GUESS_BURST + 4;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(CKLocatorAddFrom(ctx.get(), ("s" + std::to_string(i)).c_str(),
                                   UDPSockaddr{0x0A050500u + (uint32_t)i, 7}, 1),
                  0);
    ckClockAdvance(CK_LOCATOR_LIVE_SEC + 1);
    int taken = 0;
    for (int i = 0; i < n; i++) {
        UDPSockaddr at{0x0A050500u + (uint32_t)i, 7};
        CKLocatorAddFrom(ctx.get(), ("x" + std::to_string(i)).c_str(), at, 2);
        taken += NameAt(at)[0] == 'x';
    }
    EXPECT_EQ(taken, CK_LOCATOR_NET_GUESS_BURST);
}

/* An announced call address lives while its registration confirms it (a
 * client sends it after every registration); unconfirmed, it lapses at the
 * next registration. Confirming costs no guess, so a stranger spending the
 * entry's guesses cannot make it lapse. */
TEST_F(Directory, AnnouncedCallAddressLapsesUnlessConfirmed) {
    const UDPSockaddr via = Addr("203.0.113.5:6000");
    ASSERT_EQ(CKLocatorAddFrom(ctx.get(), "nina", a, 0x0A0A), 0);
    ASSERT_EQ(CKLocatorOverrideFrom(ctx.get(), "nina", a, 0x0A0A, via), 0);
    for (int t = 0; t < 10; t++) {
        ckClockAdvance(3);
        EXPECT_EQ(CKLocatorAddFrom(ctx.get(), "nina", a, 0x0A0A), -1);
        for (uint16_t cid = 1; cid < 20; cid++) // a stranger at it meanwhile
            CKLocatorOverrideFrom(ctx.get(), "nina", a, cid == 0x0A0A ? 1 : cid, b);
        EXPECT_EQ(CKLocatorOverrideFrom(ctx.get(), "nina", a, 0x0A0A, via), 0);
        EXPECT_EQ(Lookup("nina"), via);
    }
    ckClockAdvance(CK_LOCATOR_OVERRIDE_HOLD_SEC + 1);
    EXPECT_EQ(Lookup("nina"), via) << "until the next registration";
    CKLocatorAddFrom(ctx.get(), "nina", a, 0x0A0A);
    EXPECT_EQ(Lookup("nina"), a);
}

/* What goes to the shared directory: an entry when it changes, when the
 * connection to Redis is new, and otherwise once per refresh period, not
 * on every registration; only for the registration that made it; and only
 * when the budget agrees (a refusal leaves it due). */
TEST_F(Directory, SharedCopyIsWrittenWhenDue) {
    ASSERT_EQ(CKLocatorAddFrom(ctx.get(), "olga", a, 0x0B0B), 0);
    CKShareWrite w;
    auto due = [&](uint16_t cid, uint16_t epoch = 1, bool allow = true) {
        return CKLocatorShareDue(
            ctx.get(), "olga", a, cid, epoch, [](void *p) { return *static_cast<bool *>(p); },
            &allow, &w);
    };
    EXPECT_EQ(due(0x0B0B, 1, false), 0) << "refused by the budget";
    EXPECT_EQ(due(0x0B0B), 1) << "new";
    EXPECT_EQ(w.addr, a);
    EXPECT_EQ(w.callAddr, a);
    EXPECT_EQ(w.clientId, 0x0B0B);
    EXPECT_EQ(due(0x0B0B), 0) << "unchanged";
    EXPECT_EQ(due(0x0C0C), -1) << "another registration";
    ckClockAdvance(CK_LOCATOR_SHARE_REFRESH_SEC - 1);
    EXPECT_EQ(due(0x0B0B), 0);
    ckClockAdvance(1);
    EXPECT_EQ(due(0x0B0B), 1) << "the refresh";
    EXPECT_EQ(due(0x0B0B, 2), 1) << "a new connection";
    ASSERT_EQ(CKLocatorOverrideFrom(ctx.get(), "olga", a, 0x0B0B, b), 0);
    EXPECT_EQ(due(0x0B0B, 2), 1) << "its call address changed";
    EXPECT_EQ(w.callAddr, b);
    EXPECT_EQ(due(0x0B0B, 2), 0);
}

TEST_F(Directory, LearntEntriesAreCappedPerAddressAndInAll) {
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "alias", Addr("10.9.9.9:1"), 1), 0) << "not counted";
    char name[32];
    for (int port = 1; port <= CK_LOCATOR_MAX_PER_IP; port++) {
        snprintf(name, sizeof name, "p%d", port);
        ASSERT_EQ(CKLocatorAdd(ctx.get(), name, UDPSockaddr{0x0A090909u, (uint16_t)(port + 1)}, 0),
                  0);
    }
    const UDPSockaddr full{0x0A090909u, 9999};
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "onemore", full, 0), -1) << "the address has its share";
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "p1", UDPSockaddr{0x0A090909u, 2}, 0), -1);
    EXPECT_EQ(Lookup("p1"), (UDPSockaddr{0x0A090909u, 2})) << "a refresh still works";
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "taker", UDPSockaddr{0x0A090909u, 3}, 0), 0)
        << "a new name at a held address takes its place";
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "elsewhere", a, 0), 0) << "another address has room";
    char p5[] = "p5";
    ASSERT_EQ(CKLocatorFind(ctx.get(), 0, nullptr, p5, true, nullptr), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "onemore", full, 0), 0) << "room again after a removal";

    // The cap on all learnt entries (set low here; the default is 2,097,152).
    ctx->maxLearnt = CK_LOCATOR_MAX_PER_IP + 5;
    int made = 0;
    for (uint32_t i = 0; i < 20; i++)
        if (CKLocatorAdd(ctx.get(), ("n" + std::to_string(i)).c_str(),
                         UDPSockaddr{0x0B000000u + i, 51981}, 0) == 0)
            made++;
    EXPECT_EQ(made, 5 - 1) << "1024 from one address and 'elsewhere' were there";
    EXPECT_EQ(CKLocatorCheck(ctx.get()), CK_LOCATOR_MAX_PER_IP + 5 + 1);
    ckClockSet(kT + 121);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 1);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "n0", UDPSockaddr{0x0B000000u, 51981}, 0), 0);
}

/* The indexes grow with their contents and shrink again; every entry stays
 * reachable both ways while chains move between tables. */
TEST_F(Directory, IndexesGrowAndShrinkWithTheirContents) {
    const int n = 100000;
    auto nameOf = [](int i) { return "User" + std::to_string(i * 7919 % 1000003); };
    auto addrOf = [](int i) { return UDPSockaddr{0x0A000000u + (uint32_t)i, 51981}; };
    EXPECT_LE(CKLocatorChains(ctx.get()), (uint32_t)CK_LOCATOR_BUCKETS);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(CKLocatorAdd(ctx.get(), nameOf(i).c_str(), addrOf(i), 0), 0) << i;
        if (i % 9973 == 0) {
            ASSERT_EQ(CKLocatorCheck(ctx.get()), i + 1) << "entries " << i + 1;
            for (int j = 0; j <= i; j += 97) {
                ASSERT_EQ(Lookup(nameOf(j).c_str()), addrOf(j)) << j;
                ASSERT_EQ(NameAt(addrOf(j)), nameOf(j));
            }
        }
    }
    EXPECT_EQ(CKLocatorCheck(ctx.get()), n);
    EXPECT_GE(CKLocatorChains(ctx.get()), (uint32_t)n / 2) << "chains follow the entries";
    for (int i = 0; i < n; i++) {
        std::string name = nameOf(i);
        ASSERT_EQ(CKLocatorFind(ctx.get(), 0, nullptr, &name[0], true, nullptr), 0) << i;
        if (i % 9973 == 0) {
            ASSERT_EQ(CKLocatorCheck(ctx.get()), n - i - 1);
        }
    }
    // A few more operations finish the last move.
    for (int i = 0; i < 2000; i++)
        Lookup("nobody");
    EXPECT_LE(CKLocatorChains(ctx.get()), 8u * CK_LOCATOR_BUCKETS);
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 0);
}

/* Expiry follows the last confirmation, in any order of additions and
 * refreshes, also for many entries at once and after the clock went back. */
TEST_F(Directory, ExpiryFollowsTheLastConfirmation) {
    const int n = 50000;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(CKLocatorAdd(ctx.get(), ("m" + std::to_string(i)).c_str(),
                               UDPSockaddr{0x0A000000u + (uint32_t)i, 1}, 0),
                  0);
    ckClockSet(kT + 60);
    for (int i = 0; i < n; i += 2) // every other one confirmed at +60
        CKLocatorAdd(ctx.get(), ("m" + std::to_string(i)).c_str(),
                     UDPSockaddr{0x0A000000u + (uint32_t)i, 1}, 0);
    ckClockSet(kT + 121);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), n / 2);
    EXPECT_EQ(Lookup("m0"), (UDPSockaddr{0x0A000000u, 1}));
    EXPECT_EQ(Lookup("m1"), zero);

    // A test clock set back (the real one never goes back): the entry counts
    // from the newest one's time, so the list stays sorted.
    ckClockSet(kT + 50);
    ASSERT_EQ(CKLocatorAdd(ctx.get(), "early", a, 0), 0);
    EXPECT_EQ(CKLocatorCheck(ctx.get()), n / 2 + 1);
    ckClockSet(kT + 180);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(Lookup("early"), a);
    EXPECT_EQ(Lookup("m0"), (UDPSockaddr{0x0A000000u, 1}));
    ckClockSet(kT + 181);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 0);
}

/* Setting the date back or forward by an hour changes nothing: entries
 * expire 120 s after their last confirmation on the monotonic clock, none
 * sooner and none later, and a prune looks only at the entries that go (and
 * the first one that stays). */
TEST_F(Directory, DateStepsNeitherKeepNorExpireEntries) {
    const int n = 20000;
    auto addBatch = [&](const char *prefix, uint32_t net) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(CKLocatorAdd(ctx.get(), (prefix + std::to_string(i)).c_str(),
                                   UDPSockaddr{net + (uint32_t)i, 1}, 0),
                      0);
    };
    addBatch("early", 0x0A000000u);
    ckClockAdvance(60);
    ckClockStepWall(-3600); // the date goes back an hour
    addBatch("late", 0x0B000000u);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 2 * n);
    EXPECT_EQ(ctx->pruneVisited, 1u) << "a prune with nothing to expire walked the list";

    ckClockStepWall(7200); // and then an hour ahead of the real one
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 2 * n) << "entries expired at once";
    EXPECT_EQ(ctx->pruneVisited, 1u);

    ckClockAdvance(60); // the first batch is 120 s old
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 2 * n);
    ckClockAdvance(1);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), n);
    EXPECT_EQ(ctx->pruneVisited, (uint32_t)n + 1) << "only the expiring entries are looked at";
    EXPECT_EQ(Lookup("early7"), zero);
    EXPECT_EQ(Lookup("late7"), (UDPSockaddr{0x0B000007u, 1}));
    ckClockAdvance(60);
    CKLocatorPrune(ctx.get());
    EXPECT_EQ(CKLocatorCheck(ctx.get()), 0);
}

/* What waits for Redis is bounded: a newer write of a name replaces the one
 * still queued (a departure only its own registration's), a full queue
 * drops its oldest, and look-ups are not kept while Redis does not answer.
 * Nothing listens on port 1 here, so everything stays queued. */
TEST(SharedDirectoryQueue, NewestWriteReplacesQueuedOneAndTheOldestGoes) {
    ASSERT_EQ(CKSharedDirStart("redis://127.0.0.1:1", nullptr, nullptr), 0);
    const UDPSockaddr a{0x0A000001u, 1}, b{0x0A000002u, 2};
    CKSharedDirPut("amy", a, a, 1);
    CKSharedDirPut("amy", a, b, 1); // her call address changed before it went
    EXPECT_EQ(CKSharedDirGetStats().coalesced, 1u);
    CKSharedDirDelete("amy", b, 7); // another registration's departure
    EXPECT_EQ(CKSharedDirGetStats().coalesced, 1u) << "it took the place of her registration";
    CKSharedDirAsk("amy", 12, b);
    EXPECT_EQ(CKSharedDirGetStats().dropped, 1u) << "a look-up kept while nothing answers";

    const int extra = 100;
    for (int i = 0; i < CK_SHARED_QUEUE_OPS + extra; i++)
        CKSharedDirPut(("n" + std::to_string(i)).c_str(), a, a, 1);
    CKSharedDirStats st = CKSharedDirGetStats();
    EXPECT_EQ(st.queued, (uint64_t)CK_SHARED_QUEUE_OPS + extra + 4);
    EXPECT_EQ(st.dropped, 1u + 2 + extra) << "the two oldest writes and the overflow";
    usleep(300 * 1000); // the thread takes its measure every pass
    st = CKSharedDirGetStats();
    EXPECT_GT(st.waitingBytes, 0u);
    EXPECT_LE(st.maxWaitingBytes, (uint64_t)CK_SHARED_QUEUE_OPS * CK_SHARED_OP_BYTES);
    EXPECT_EQ(CKSharedDirStatus(), CK_SHARED_UNREACHABLE);
    CKSharedDirStop();
    EXPECT_EQ(CKSharedDirStatus(), CK_SHARED_OFF);
}

/* A stand-in for Redis on a loopback port, one connection at a time: PING
 * is answered PONG, GET with nothing, AUTH with OK, and every write (SET,
 * EVAL) with writeReply. */
class StandInRedis {
  public:
    explicit StandInRedis(std::string writeReply) : reply_(std::move(writeReply)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof sa;
        if (bind(listen_, (sockaddr *)&sa, sizeof sa) == 0 && listen(listen_, 4) == 0 &&
            getsockname(listen_, (sockaddr *)&sa, &n) == 0)
            port = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInRedis() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    uint16_t port = 0;

  private:
    /* Takes one whole command (hiredis sends arrays of bulk strings) off
     * the front of buf; false while it has not all come. */
    static bool takeCommand(std::string &buf, std::string &word) {
        size_t end = buf.find("\r\n");
        if (buf.empty() || buf[0] != '*' || end == std::string::npos) return false;
        const long n = atol(buf.c_str() + 1);
        size_t p = end + 2;
        for (long i = 0; i < n; i++) {
            end = buf.find("\r\n", p);
            if (p >= buf.size() || buf[p] != '$' || end == std::string::npos) return false;
            const size_t len = (size_t)atol(buf.c_str() + p + 1), start = end + 2;
            if (buf.size() < start + len + 2) return false;
            if (i == 0) word = buf.substr(start, len);
            p = start + len + 2;
        }
        buf.erase(0, p);
        return true;
    }
    void serve() {
        int conn = -1;
        std::string buf;
        while (!stop_) {
            pollfd pfd = {conn >= 0 ? conn : listen_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            if (conn < 0) {
                conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                buf.clear();
                continue;
            }
            char in[4096];
            const ssize_t got = read(conn, in, sizeof in);
            if (got <= 0) {
                close(conn);
                conn = -1;
                continue;
            }
            buf.append(in, (size_t)got);
            std::string word, out;
            while (takeCommand(buf, word)) {
                if (word == "PING")
                    out += "+PONG\r\n";
                else if (word == "GET")
                    out += "$-1\r\n";
                else if (word == "SET" || word == "EVAL")
                    out += reply_;
                else
                    out += "+OK\r\n";
            }
            if (!out.empty() && write(conn, out.data(), out.size()) != (ssize_t)out.size()) {
                close(conn);
                conn = -1;
            }
        }
        if (conn >= 0) close(conn);
    }

    std::string reply_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* True once done() holds, false when it has not within 5 s. */
bool eventually(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(10 * 1000);
    }
    return true;
}

/* What Redis answers to the writes sets the status: writes carried out keep
 * it reachable; writes refused (a replica after a fail-over, a full Redis
 * with noeviction) are counted and make it degraded, while the connection
 * stays up and nothing counts as an outage. */
TEST(SharedDirectoryStatus, RefusedWritesMakeItDegraded) {
    struct Case {
        const char *reply; /* to every SET and EVAL */
        CKSharedDirState state;
        uint64_t written, refused;
    };
    const Case cases[] = {
        {"+OK\r\n", CK_SHARED_REACHABLE, 2, 0},
        {"-READONLY You can't write against a read only replica.\r\n", CK_SHARED_DEGRADED, 0, 2},
        {"-OOM command not allowed when used memory > 'maxmemory'.\r\n", CK_SHARED_DEGRADED, 0, 2},
    };
    const UDPSockaddr a{0x0A000001u, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        StandInRedis redis(c.reply);
        ASSERT_NE(redis.port, 0);
        const std::string url = "redis://127.0.0.1:" + std::to_string(redis.port);
        ASSERT_EQ(CKSharedDirStart(url.c_str(), nullptr, nullptr), 0);
        EXPECT_TRUE(eventually([] { return CKSharedDirStatus() == CK_SHARED_REACHABLE; }))
            << "the stand-in's PONG did not make it reachable";
        CKSharedDirPut("amy", a, a, 1);
        CKSharedDirDelete("bob", a, 2);
        EXPECT_TRUE(eventually([] {
            CKSharedDirStats st = CKSharedDirGetStats();
            return st.written + st.refused == 2;
        })) << "the two writes were not answered";
        const CKSharedDirStats st = CKSharedDirGetStats();
        EXPECT_EQ(st.written, c.written);
        EXPECT_EQ(st.refused, c.refused);
        EXPECT_EQ(st.dropped, 0u);
        EXPECT_EQ(CKSharedDirStatus(), c.state);
        EXPECT_TRUE(CKSharedDirConnected()) << "a refusal counted as an outage";
        CKSharedDirStop();
    }
}

TEST(SharedDirectoryUrl, HostPortAndCredentials) {
    struct Case {
        const char *url;
        int rc;
        const char *host;
        uint16_t port;
        const char *user, *password;
        const char *shown; /* as logged */
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6380", 0, "127.0.0.1", 6380, "", "", "redis://127.0.0.1:6380"},
        {"redis://dir.example.org", 0, "dir.example.org", 6379, "", "", "redis://dir.example.org"},
        {"10.1.2.3:7000", 0, "10.1.2.3", 7000, "", "", "10.1.2.3:7000"},
        {"redis://h:7000/", 0, "h", 7000, "", "", "redis://h:7000/"},
        {"redis://:s3cret@h:7000", 0, "h", 7000, "", "s3cret", "redis://:***@h:7000"},
        {"redis://ck:pa:ss@h", 0, "h", 6379, "ck", "pa:ss", "redis://ck:***@h"},
        {"redis://:p%40ss%3b@10.0.0.5:6379", 0, "10.0.0.5", 6379, "", "p@ss;",
         "redis://:***@10.0.0.5:6379"},
        {"redis://:6379", -1, "", 0, "", "", nullptr},
        {"redis://h:0", -1, "", 0, "", "", nullptr},
        {"redis://h:65536", -1, "", 0, "", "", nullptr},
        {"redis://h:12x", -1, "", 0, "", "", nullptr},
        {"redis://user@h:1", -1, "", 0, "", "", "redis://***@h:1"},
        {"redis://:@h:1", -1, "", 0, "", "", "redis://:***@h:1"},
        {"redis://:p%4@h:1", -1, "", 0, "", "", "redis://:***@h:1"},
        {"redis://:p%0a@h:1", -1, "", 0, "", "", "redis://:***@h:1"},
        {"redis://h:1\n", -1, "", 0, "", "", nullptr},
        {"", -1, "", 0, "", "", nullptr},
    };
    for (const Case &c : cases) {
        CKSharedDirUrl u;
        EXPECT_EQ(CKSharedDirParseUrl(c.url, &u), c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_STREQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
            EXPECT_STREQ(u.user, c.user) << c.url;
            EXPECT_STREQ(u.password, c.password) << c.url;
            EXPECT_EQ(CKSharedDirUrlHasPassword(c.url), c.password[0] != 0) << c.url;
        }
        if (c.shown) {
            char shown[600];
            CKSharedDirDisplayUrl(c.url, shown, sizeof shown);
            EXPECT_STREQ(shown, c.shown) << c.url;
        }
    }
}

} // namespace
