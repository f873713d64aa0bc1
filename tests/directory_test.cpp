/* directory_test.cpp -- the alias directory on the test clock: case-blind
 * names, expiry and refresh, address take-over, permanent aliases, call
 * address override, long names, the hashes and the alias log. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/locator.h"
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

    struct AddrCase {
        const char *addr;
        unsigned bucket;
    };
    const AddrCase addrs[] = {
        {"10.1.2.3:51981", (2 * 256 + 3 + 51981) % 1024},
        {"99.88.2.3:51981", (2 * 256 + 3 + 51981) % 1024}, // only c.d and the port count
        {"10.1.255.255:2", 1},
        {"0.0.0.0:0", 0},
    };
    for (const AddrCase &c : addrs)
        EXPECT_EQ(HashAddr(UDPSockaddrCreate(c.addr)), c.bucket);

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
    }
    void TearDown() override {
        unlink((dir + "/ck_aliases.txt").c_str());
        EXPECT_EQ(chdir(oldDir.c_str()), 0);
        rmdir(dir.c_str());
        Directory::TearDown();
    }
    std::vector<std::string> Lines() {
        std::ifstream in(dir + "/ck_aliases.txt");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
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

// The file is opened for appending only, private to the user, never through
// a symbolic link or when it is not a plain file (a FIFO would block the
// receive worker), and it stops growing at its size limit, said once.
TEST_F(AliasLog, PrivateAppendOnlyNoLinksAndCapped) {
    ctx->log_aliases = 1;
    const mode_t old = umask(0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "first", a, 0), 0);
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
    std::ifstream in(victim);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "keep\n");
    ASSERT_EQ(unlink((dir + "/ck_aliases.txt").c_str()), 0);
    unlink(victim.c_str());

    // A FIFO without a reader: the add returns at once, nothing is written.
    ASSERT_EQ(mkfifo((dir + "/ck_aliases.txt").c_str(), 0600), 0);
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "piped", Addr("10.0.0.7:51981"), 0), 0);
    ASSERT_EQ(unlink((dir + "/ck_aliases.txt").c_str()), 0);

    // Near the limit: a name that fits is written, the next one is not, and
    // the log says so once however many names follow.
    int fd = open((dir + "/ck_aliases.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, CK_ALIAS_LOG_MAX_BYTES - 6), 0);
    close(fd);
    const size_t before = ckLogLines().size();
    EXPECT_EQ(CKLocatorAdd(ctx.get(), "fits", Addr("10.0.0.4:51981"), 0), 0);
    for (int i = 0; i < 5; i++) {
        char name[16];
        snprintf(name, sizeof name, "late%d", i);
        EXPECT_EQ(CKLocatorAdd(ctx.get(), name, Addr("10.0.1.1:51981"), 0), 0);
        LogMessage("between %d", i); // a repeated line would not be dropped as a duplicate
    }
    ASSERT_EQ(stat((dir + "/ck_aliases.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, CK_ALIAS_LOG_MAX_BYTES - 1) << "grew past \"fits\"";
    std::vector<std::string> after = ckLogLines();
    int said = 0;
    for (size_t i = before; i < after.size(); i++)
        if (after[i].find("Alias log ck_aliases.txt is full") == 0) said++;
    EXPECT_EQ(said, 1);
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

} // namespace
