#include <vesk/chown.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/harness.h"
#include "tree_fixture.h"

using namespace vesk_test;

namespace {

// No operand asks for these ids, so an entry that still has both was left alone. A gid that is
// still 4343 beside a new uid shows that an owner text without a group changes the user alone.
constexpr Ids kOld{4242, 4343};

// The words are taken by value because argv needs writable char pointers; they point into these
// copies and stay valid until the call returns. The closing null is left out of the count:
// {"chown", "1000"} gives argc 2 and three pointers.
int runChown(std::vector<std::string> words, int recursive) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return chown_tarv(static_cast<int>(words.size()), argv.data(), recursive);
}

// Fixes the log buffer and the tag, so that a test names just the priority and the text.
bool logged(const LogCapture& log, int prio, const std::string& text) {
    return log.contains(VESK_LOG_BUF_MAIN, prio, "tarv", text);
}

}  // namespace

TEST(ChownOwnerText, NamesNumbersAndSeparators) {
    VESK_REQUIRE_ROOT();
    // 4 bytes of "100:", 26 zeros and the 7 make 31. The last case appends nine more digits, and
    // its expected gid of 7 shows that they are dropped before the number is read.
    const std::string cut = "100:" + std::string(26, '0') + "7";  // 31 bytes
    struct Case {
        // Numbers are read with C prefixes: 0x10 is 16 and 010 is 8. Reading stops at the first
        // character that does not fit, so 10abc gives 10, and the user part of 5.5:9 gives 5. In
        // u10_a55 the user counts 100000 each and the app starts at 10000: 10 * 100000 + 10000 +
        // 55 = 1010055.
        std::string owner;
        Ids expected;
        std::string logged;  // the text after "chown user="
    } cases[] = {
        {"1000:1000", {1000, 1000}, "1000:1000"},
        {"1010055", {1010055, kOld.gid}, "1010055"},
        {"system:system", {1000, 1000}, "system:system"},
        {"u10_system:u10_system", {1001000, 1001000}, "u10_system:u10_system"},
        {"u10_a55.u10_a55", {1010055, 1010055}, "u10_a55.u10_a55"},
        {"7.8", {7, 8}, "7.8"},
        {"5.5:9", {5, 9}, "5.5:9"},  // a colon wins over a dot
        {"0x10:010", {16, 8}, "0x10:010"},
        {"10abc", {10, kOld.gid}, "10abc"},
        {cut + "111111111", {100, 7}, cut},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = dir / "x";
        writeFile(file, "x");
        setIds(file, kOld);
        LogCapture log;
        EXPECT_EQ(runChown({"chown", c.owner, file}, 0), 0) << c.owner;
        EXPECT_EQ(idsOf(file), c.expected) << c.owner;
        EXPECT_TRUE(logged(log, VESK_LOG_ERROR, "chown user=" + c.logged)) << log.dump();
    }
}

// In the last case the user 0 is valid and just the group fails, yet the file keeps its uid too:
// both halves must resolve before anything is changed. An empty user, as in ":0", is looked up as
// a name and fails; it does not mean "keep the user".
TEST(ChownOwnerText, UnknownNamesChangeNothing) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* owner;
        const char* message;
    } cases[] = {
        {"nosuchname", "No such user 'nosuchname'\n"},
        {":0", "No such user ''\n"},
        {"0:nosuchgroup", "No such group 'nosuchgroup'\n"},
    };
    for (const Case& c : cases) {
        for (int recursive : {0, 1}) {
            TempDir dir;
            std::string file = dir / "x";
            writeFile(file, "x");
            setIds(file, kOld);
            LogCapture log;
            EXPECT_EQ(runChown({"chown", c.owner, file}, recursive), -EINVAL) << c.owner;
            EXPECT_EQ(idsOf(file), kOld) << c.owner;
            EXPECT_TRUE(logged(log, VESK_LOG_ERROR, c.message)) << log.dump();
        }
    }
}

// The usage result is a positive 10, unlike the negative errno values of the other failures. No
// file is involved, so this test runs without root.
TEST(ChownCommand, TooFewArgumentsGiveTheUsage) {
    LogCapture log;
    EXPECT_EQ(runChown({"chown", "1000"}, 0), 10);
    EXPECT_EQ(runChown({"chown"}, 1), 10);
    EXPECT_TRUE(logged(log, VESK_LOG_ERROR, "Usage: chown <USER>[:GROUP] <FILE1> [FILE2] ...\n"));
    // The argument count has to be checked before the owner text is handled and logged.
    EXPECT_FALSE(log.mentions("chown user="));
}

TEST(ChownCommand, OperandsInOrderUntilTheFirstFailure) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "a", "a");
    writeFile(dir / "target", "t");
    writeFile(dir / "c", "c");
    makeLink("target", dir / "link");
    for (const char* name : {"a", "target", "c"}) setIds(dir / name, kOld);
    LogCapture log;
    // The missing b fails with ENOENT, which shows up in the log text, while the command itself
    // returns -EINVAL.
    EXPECT_EQ(runChown({"chown", "1:2", dir / "a", dir / "link", dir / "b", dir / "c"}, 0),
              -EINVAL);
    EXPECT_EQ(idsOf(dir / "a"), (Ids{1, 2}));
    EXPECT_EQ(idsOf(dir / "target"), (Ids{1, 2}));  // a named link is followed
    // c comes after the failing operand and is never reached; a and target, done earlier, are not
    // rolled back.
    EXPECT_EQ(idsOf(dir / "c"), kOld);
    EXPECT_TRUE(logged(log, VESK_LOG_ERROR,
                       "Unable to chown " + dir / "b" + ": No such file or directory\n"));
}

// The library's own callers count the vector's closing null pointer in argc.
TEST(ChownCommand, ArgumentCountThatTakesInTheNullPointerEndsThere) {
    VESK_REQUIRE_ROOT();
    for (int recursive : {0, 1}) {
        TempDir dir;
        std::string file = dir / "x";
        writeFile(file, "x");
        setIds(file, kOld);
        std::string owner = "1000:1000";
        char name[] = "chown";
        // Three words and the null make the argc of 4 passed below. The null must end the
        // operands, not count as a path that cannot be changed.
        char* argv[] = {name, &owner[0], &file[0], nullptr};
        LogCapture log;
        EXPECT_EQ(chown_tarv(4, argv, recursive), 0) << recursive << log.dump();
        EXPECT_EQ(idsOf(file), (Ids{1000, 1000})) << recursive;
        EXPECT_FALSE(log.mentions("Unable to chown")) << recursive;
    }
}

TEST(ChownRecursive, ChangesEverythingButLinksOfTheFirstOperand) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    std::string top = dir / "x";
    makeDirs(top + "/sub/deeper");
    writeFile(top + "/file", "1");
    writeFile(top + "/sub/file", "2");
    writeFile(top + "/sub/deeper/file", "3");
    // A walk that opened this entry with a blocking read would hang here, as the pipe has no
    // writer.
    ASSERT_EQ(mkfifo((top + "/sub/fifo").c_str(), 0600), 0);
    writeFile(dir / "outside", "o");
    makeDirs(dir / "outdir");
    makeLink(dir / "outside", top + "/sub/to-file");
    makeLink(dir / "outdir", top + "/to-dir");
    writeFile(dir / "second", "s");
    const std::vector<std::string> changed = {
        "x", "x/file", "x/sub", "x/sub/file", "x/sub/fifo", "x/sub/deeper", "x/sub/deeper/file"};
    // The targets of both links are listed too, so following a link would show as a change to
    // outside or outdir. The operand second keeps its ids because the recursive form handles the
    // first path and still returns 0.
    const std::vector<std::string> kept = {"x/sub/to-file", "x/to-dir", "outside", "outdir",
                                           "second"};
    for (const auto& name : changed) setIds(dir / name, kOld);
    for (const auto& name : kept) setIds(dir / name, kOld);

    LogCapture log;
    EXPECT_EQ(runChown({"chown", "system:system", top, dir / "second"}, 1), 0);
    for (const auto& name : changed) EXPECT_EQ(idsOf(dir / name), (Ids{1000, 1000})) << name;
    for (const auto& name : kept) EXPECT_EQ(idsOf(dir / name), kOld) << name;
    EXPECT_TRUE(logged(log, VESK_LOG_DEBUG, "chown_recursive " + top + "/sub/deeper/file"));
    EXPECT_TRUE(logged(log, VESK_LOG_ERROR, "chown_recursive :: skip link file"));

    // The same walk with numeric ids.
    EXPECT_EQ(chown_migration(top.c_str(), 1010055, 1010055), 0);
    for (const auto& name : changed) EXPECT_EQ(idsOf(dir / name), (Ids{1010055, 1010055})) << name;
}

// The recursive form differs from the plain one twice: a link named as the top is not followed,
// and a missing top gives 0 with a debug record, where the plain form returns -EINVAL.
TEST(ChownRecursive, LinkOrMissingTopIsNoFailure) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    makeDirs(dir / "real");
    setIds(dir / "real", kOld);
    makeLink(dir / "real", dir / "link");
    LogCapture log;
    EXPECT_EQ(runChown({"chown", "1", dir / "link"}, 1), 0);
    EXPECT_EQ(idsOf(dir / "real"), kOld);
    EXPECT_EQ(runChown({"chown", "1", dir / "missing"}, 1), 0);
    EXPECT_TRUE(logged(log, VESK_LOG_DEBUG, "failed to lstat " + dir / "missing"));
}

TEST(ChownRecursive, FirstFailureStopsTheWalkWithItsErrno) {
    VESK_REQUIRE_ROOT();
    // The file in t/a/ro sits on a read-only mount; t/a holds files besides.
    ChildResult result = runWithPrivateData([] {
        const std::string top = "/data/t";
        makeDirs(top + "/a/ro");
        writeFile(top + "/a/ro/file", "f");
        for (const char* name : {"one", "two", "three", "four"}) writeFile(top + "/a/" + name, "");
        for (const char* name : {"", "/a", "/a/one", "/a/two", "/a/three", "/a/four"})
            setIds(top + name, kOld);
        // The mount has to come after the setup, because ro/file could no longer be written once
        // it is in place.
        if (!bindReadOnly(top + "/a/ro")) return kSkipInChild;
        errno = 0;
        int rc = chown_migration(top.c_str(), 1, 1);
        printf("%d %d\n", rc, errno);
        // Entries listed before ro are changed, those after it are not.
        bool pastReadOnly = false;
        // Directory order depends on the file system, so the expectation follows the real listing.
        // If it reads two, ro, one, then two must have new ids and one must still have kOld.
        for (const std::string& name : listingOrder(top + "/a")) {
            if (name == "ro")
                pastReadOnly = true;
            else if ((idsOf(top + "/a/" + name) == kOld) != pastReadOnly)
                printf("WRONG %s\n", name.c_str());
        }
        // Both directories still have their old ids because the walk changes a directory after its
        // contents, and it stopped inside t/a.
        for (const char* name : {"", "/a"})
            if (!(idsOf(top + name) == kOld)) printf("WRONG t%s\n", name);
        return 0;
    });
    VESK_SKIP_IF_SKIPPED(result);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The whole output is compared, so a single WRONG line fails the test as well. The walk
    // returns -1 and leaves the cause in errno.
    EXPECT_EQ(result.out, "-1 30\n");  // EROFS
}

// With its closing null a path of 4095 bytes just fills 4096; 4096 is the first length that does
// not fit, and 6000 is well past it.
TEST(ChownRecursive, PathBufferBound) {
    VESK_REQUIRE_ROOT();
    // Past the buffer the entries are re-owned through descriptors too.
    for (size_t length : {4095, 4096, 6000}) {
        TempDir dir;
        std::vector<std::string> names = makeDeepFile(dir.path(), length);
        errno = 0;
        EXPECT_EQ(chown_migration(dir.path().c_str(), 77, 77), 0) << length;
        EXPECT_EQ(errno, 0) << length;
        struct stat st;
        // A plain stat would refuse the longer paths with ENAMETOOLONG, so the file is reached
        // through the list of its folder names.
        ASSERT_TRUE(statDeep(dir.path(), names, &st));
        EXPECT_EQ(st.st_uid, 77u) << length;
    }
}

TEST(ChownRecursive, NeverFollowsADirectorySwappedForALink) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const std::string top = dir / "tree";
    const std::string outside = dir / "outside";
    makeDirs(top + "/inner");
    makeDirs(top + "/sub");
    for (const char* name : {"a", "b", "c"}) writeFile(top + "/sub/" + name, "");
    makeDirs(outside);
    for (const char* name : {"a", "b", "c"}) writeFile(outside + "/" + name, "");
    setIds(outside, kOld);
    for (const char* name : {"a", "b", "c"}) setIds(outside + "/" + name, kOld);

    // A directory swapped just before the walk opens it, and a parent swapped
    // while the walk is inside it.
    const std::string firstInSub = top + "/sub/" + listingOrder(top + "/sub").front();
    struct Case {
        std::string trigger;
        std::string swapped;
        Ids moved;  // the directory the link replaced: out of the walk's reach, or already open
    } cases[] = {{"chown_recursive " + top + "/inner", top + "/inner", {0, 0}},
                 {"chown_recursive " + firstInSub, top + "/sub", {1, 1}}};
    for (const Case& c : cases) {
        // The walk logs an entry before it works on it, which makes that record the moment to
        // swap: the directory is replaced between the walk's look at it and its next step.
        OnLogRecord swap(c.trigger, [&] { swapForLink(c.swapped, outside, c.swapped + ".moved"); });
        EXPECT_EQ(chown_migration(top.c_str(), 1, 1), 0);
        // Without this check the test would also pass if the record never came and nothing was
        // swapped.
        EXPECT_TRUE(swap.fired());
        EXPECT_EQ(idsOf(outside), kOld);
        for (const char* name : {"a", "b", "c"})
            EXPECT_EQ(idsOf(outside + "/" + name), kOld) << name;
        // Checked inside the loop, because the second walk meets inner.moved as an ordinary
        // directory of the tree and would change it.
        EXPECT_EQ(idsOf(c.swapped + ".moved"), c.moved);
    }
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(idsOf(top + "/sub.moved/" + name), (Ids{1, 1}));
}

// A second name of a file of root or of the system inside the tree (root
// made the link, standing in for an app where the kernel lets anyone link to
// any file): never re-owned, an ERROR line, and the walk's failure with
// EPERM. A file of an app's with two names is re-owned as any other.
TEST(ChownRecursive, SecondLinksToFilesOfRootOrTheSystemAreNotReowned) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        Ids owner;
        bool reowned;
    } cases[] = {
        {"root's file", {0, 0}, false},
        {"the system's file", {1000, 1000}, false},
        {"user 10's system file", {1001000, 1001000}, false},
        {"an app's file", {10077, 10077}, true},
    };
    for (const Case& c : cases) {
        for (int entry : {0, 1}) {  // chown_tarv -R, chown_migration
            SCOPED_TRACE(std::string(c.what) + (entry ? ", chown_migration" : ", chown -R"));
            TempDir dir;
            const std::string top = dir / "x", secret = dir / "secret";
            makeDirs(top + "/sub");
            writeFile(secret, "secret", 0600);
            setIds(secret, c.owner);
            ASSERT_EQ(link(secret.c_str(), (top + "/sub/alias").c_str()), 0);
            LogCapture log;
            errno = 0;
            const int result = entry ? chown_migration(top.c_str(), 1010055, 1010055)
                                     : runChown({"chown", "1010055:1010055", top}, 1);
            const int error = errno;
            if (c.reowned) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(idsOf(secret), (Ids{1010055, 1010055}));
                continue;
            }
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, EPERM);
            EXPECT_EQ(idsOf(secret), c.owner);
            EXPECT_EQ(idsOf(top + "/sub"), (Ids{0, 0})) << "the walk stops there";
            EXPECT_TRUE(logged(log, VESK_LOG_ERROR,
                               "Not re-owning " + top +
                                   "/sub/alias: one of 2 links to a file of uid " +
                                   std::to_string(c.owner.uid)))
                << log.dump();
        }
    }
}
