#include <vesk/mkdir.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/harness.h"
#include "tree_fixture.h"

using namespace vesk_test;

namespace {

// Android user 10 starts at 10 * 100000, and system is id 1000 within a user, so u10_system is
// 1001000.
constexpr Ids kTenSystem{1001000, 1001000};
constexpr char kUsage[] =
    "mkdir [OPTION] <target>\n"
    "    --help           display usage and exit\n"
    "    -p, --parents    create parent directories as needed\n";

// countClosingNull counts the vector's null pointer in argc, as some callers do.
int runMkdir(std::vector<std::string> words, const char* owner, bool countClosingNull = false) {
    // The pointers lead into words, which is this function's own copy: the engine gets writable
    // text that lives until the call returns, and the caller's table rows stay unchanged.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // For {"mkdir", "-p"} argc is 2, or 3 when the closing null is counted; argv.data() is the
    // same either way.
    return mkdir_tarv(static_cast<int>(words.size()) + (countClosingNull ? 1 : 0), argv.data(),
                      owner);
}

// Returns 0 when the path is missing, which can't equal an expected value containing S_IFDIR.
// lstat() keeps a link from passing as the directory it points to.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Sets the process-wide umask and puts the old one back on scope exit, so a failing check can't
// leak the mask into later tests.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
    ~UmaskScope() { umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(MkdirParents, EachNewDirectoryGetsTheOwnerBeforeTheNextIsMade) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const std::string d = dir / "d";
    makeDirs(d);
    setIds(d, Ids{4242, 4343});
    // Clearing the 027 bits from 0777 leaves the 0750 checked below.
    UmaskScope mask(027);
    bool aOwnedWhenBIsOwned = false, cMissingThen = false;
    {
        // The record's text must match exactly, closing "/" included. It is logged when b's turn
        // for an owner comes, so at that moment a must already have its owner and c must not exist
        // yet.
        OnLogRecord atB("chown_recursive " + d + "/a/b/", [&] {
            aOwnedWhenBIsOwned = idsOf(d + "/a") == kTenSystem;
            cMissingThen = !exists(d + "/a/b/c");
        });
        EXPECT_EQ(runMkdir({"mkdir", "-p", d + "/a/b/c"}, "u10_system:u10_system"), 0);
        EXPECT_TRUE(atB.fired());
    }
    EXPECT_TRUE(aOwnedWhenBIsOwned);
    EXPECT_TRUE(cMissingThen);
    for (const char* name : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(idsOf(d + "/" + name), kTenSystem) << name;
        EXPECT_EQ(modeOf(d + "/" + name), S_IFDIR | 0750u) << name;
    }
    // d was there before the run, so it keeps the ids set above; only directories the run makes
    // are given away.
    EXPECT_EQ(idsOf(d), (Ids{4242, 4343}));

    // Nothing to make: nothing changes owner.
    setIds(d + "/a", Ids{7, 7});
    LogCapture log;
    EXPECT_EQ(runMkdir({"mkdir", "--parents", d + "/a/b/c"}, "u10_system:u10_system"), 0);
    EXPECT_EQ(idsOf(d + "/a"), (Ids{7, 7}));
    EXPECT_FALSE(log.mentions("chown")) << log.dump();
}

// Without -p the owner is not looked up, so "nosuchname" still gives 0, and a "-p" after the first
// operand is a directory name. With -p a bad owner gives -EINVAL (-22) once the first directory is
// made, so x stays and x/y is missing. The 256-letter name is one over the usual limit of 255.
TEST(MkdirCommand, OperandsResultsAndMessages) {
    VESK_REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> argv;
        // Null stands for a caller that passes no owner.
        const char* owner;
        int result;
        std::vector<std::string> made;  // directories that exist afterwards, besides "old"
        std::string message;            // a DEBUG record that must be there ("" for none)
        // Standard error must equal this exactly, so "" demands silence, while an empty message
        // above checks nothing.
        std::string err;
    } cases[] = {
        {{"mkdir", "a", "b"}, "nosuchname", 0, {"a", "b"}, "", ""},
        {{"mkdir", "a", "-p"}, "nosuchname", 0, {"a", "-p"}, "", ""},
        {{"mkdir", "old", "b"}, "0", -1, {}, "mkdir failed for old, File exists\n", ""},
        {{"mkdir", "-p", "x//y/"}, "0", 0, {"x", "x/y"}, "chown_main 0 rc=0", ""},
        {{"mkdir", "-p", "old/y", "z"}, "0", 0, {"old/y", "z"}, "chown_main 0 rc=0", ""},
        {{"mkdir", "-p", "/"}, "0", 0, {}, "", ""},
        {{"mkdir", "-p", ""}, "0", 0, {}, "", ""},
        {{"mkdir", "-p", "file/x"}, "0", -1, {}, "mkdir failed for file/, File exists\n", ""},
        {{"mkdir", "-p", "x/y/z"},
         "nosuchname",
         -EINVAL,
         {"x"},
         "chown_main nosuchname rc=-22",
         ""},
        {{"mkdir", "-p", "x/y/z"}, nullptr, -EINVAL, {"x"}, "chown_main  rc=-22", ""},
        {{"mkdir", "-p", "link/y"}, "0", 0, {"old/y"}, "chown_main 0 rc=0", ""},
        {{"mkdir", "-p", std::string(256, 'n')},
         "0",
         -1,
         {},
         "mkdir failed for " + std::string(256, 'n') + "/, File name too long\n",
         ""},
        {{"mkdir"}, "0", -1, {}, "", kUsage},
        {{"mkdir", "--help", "a"}, "0", -1, {}, "", kUsage},
        {{"mkdir", "-p"}, "0", -1, {}, "", kUsage},
    };
    // Names from this list that a row leaves out of made must be absent, which shows that a run
    // stopped at its first failure: b must not appear after "old" fails.
    const std::vector<std::string> possible = {"a", "b", "-p", "x", "x/y", "x/y/z", "old/y", "z"};
    for (const Case& c : cases) {
        const std::string shown = joined(c.argv);
        // A fresh tree for each row, so directories made by one row can't turn into "File exists"
        // in the next.
        TempDir dir;
        makeDirs(dir / "old");
        writeFile(dir / "file", "");
        makeLink("old", dir / "link");
        ChildResult child = runEngineIn(dir.path(), [&] { return runMkdir(c.argv, c.owner); });
        expectRun(child, c.result, c.err, c.message, shown);
        expectExisting(dir.path(), possible, c.made, true, shown);
    }
}

// A counted closing null is no operand: "-p" with nothing after it is the
// usage case still.
TEST(MkdirCommand, ACountedClosingNullEndsTheOperands) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    ChildResult usage = runEngineIn(dir.path(), [] {
        return runMkdir({"mkdir", "-p"}, "0", true);
    });
    expectRun(usage, -1, kUsage, "", "mkdir -p (null counted)");
    ChildResult made = runEngineIn(dir.path(), [] {
        return runMkdir({"mkdir", "-p", "a/b"}, "0", true);
    });
    expectRun(made, 0, "", "chown_main 0 rc=0", "mkdir -p a/b (null counted)");
    EXPECT_TRUE(exists(dir / "a/b"));
}

TEST(MkdirParents, FailedOwnerChangeStopsAfterTheFirstNewDirectory) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(runMkdir({"mkdir", "-p", dir / "x/y"}, "0:nosuchgroup"), -EINVAL);
    EXPECT_TRUE(exists(dir / "x"));
    EXPECT_FALSE(exists(dir / "x/y"));
    EXPECT_TRUE(
        log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv", "No such group 'nosuchgroup'\n"));
    // "/" binds tighter than "+", so the text looked for ends in the temporary path followed by
    // "/x/, "; the reason after the comma is left open.
    EXPECT_TRUE(log.mentions("chown failed for " + dir / "x/, ")) << log.dump();
}

TEST(MkdirParents, PathBufferBound) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    // Elements that bring the path, with its trailing "/", to exactly 4095
    // characters; one more element does not fit.
    std::vector<std::string> names;
    // 4095 less the closing "/" leaves 4094 for the temporary path and the elements.
    size_t left = 4094 - dir.path().size();
    while (left > 0) {
        // take counts an element's "/" with its name, so names have at most 200 letters.
        size_t take = std::min<size_t>(left, 201);
        // With left at 202, taking 201 would leave 1, a "/" without a name; taking 200 leaves 2,
        // enough for "/e".
        if (left - take == 1) take -= 1;  // no element of length 0
        names.push_back(std::string(take - 1, 'e'));
        left -= take;
    }
    std::string operand = dir.path();
    for (const std::string& name : names) operand += "/" + name;
    operand += "/x";
    LogCapture log;
    // Too long a path gives 1, unlike the -1 of a failed mkdir, and what was made before the limit
    // stays.
    EXPECT_EQ(runMkdir({"mkdir", "-p", operand}, "33:33"), 1);
    EXPECT_TRUE(log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv",
                             "Invalid path specified: too long\n"));
    struct stat st;
    ASSERT_TRUE(statDeep(dir.path(), names, &st));
    EXPECT_EQ(st.st_uid, 33u);
    // The path with "/x" has 4096 characters, too long for a plain lstat(), which would fail even
    // if x existed. Going down by descriptors proves that it is missing.
    names.push_back("x");
    EXPECT_FALSE(statDeep(dir.path(), names, &st));
}

// An app that gives the new directory's name to a link, or to a folder of
// its own, right after "a" is made and before its owner is given: what the
// name leads to then keeps its owner, and the owner change and the rest of
// the path go on in the directory this run made.
TEST(MkdirParents, NewDirectorySwappedGivesNothingAway) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* name;
        bool toLink;
        const char* spared;  // where the app's folder is after the swap
    } cases[] = {{"link", true, "outside"}, {"folder", false, "d/a"}};
    for (const Case& c : cases) {
        TempDir dir;
        const std::string outside = dir / "outside";
        makeDirs(outside + "/inner");
        setIds(outside, Ids{4242, 4343});
        setIds(outside + "/inner", Ids{4242, 4343});
        makeDirs(dir / "d");
        {
            OnLogRecord swap("chown user=u10_a55:u10_a55", [&] {
                if (c.toLink) return swapForLink(dir / "d/a", outside, dir / "moved");
                if (rename((dir / "d/a").c_str(), (dir / "moved").c_str()) != 0 ||
                    rename(outside.c_str(), (dir / "d/a").c_str()) != 0)
                    ADD_FAILURE() << "cannot swap: " << strerror(errno);
            });
            EXPECT_EQ(runMkdir({"mkdir", "-p", dir / "d/a/b"}, "u10_a55:u10_a55"), 0) << c.name;
            EXPECT_TRUE(swap.fired()) << c.name;
        }
        const std::string spared = dir / c.spared;
        EXPECT_EQ(idsOf(spared), (Ids{4242, 4343})) << c.name;
        EXPECT_EQ(idsOf(spared + "/inner"), (Ids{4242, 4343})) << c.name;
        EXPECT_FALSE(exists(spared + "/b")) << c.name;
        EXPECT_EQ(idsOf(dir / "moved"), (Ids{1010055, 1010055})) << c.name;
        EXPECT_EQ(idsOf(dir / "moved/b"), (Ids{1010055, 1010055})) << c.name;
    }
}

// A link an app planted on an operand's path leads neither mkdir nor
// mkdir -p elsewhere: refused with an ERROR record naming the path, and the
// creation fails as a failed mkdir() does. Root's own link in a folder only
// root may write is still followed by -p.
TEST(MkdirCommand, LinksOnTheOperandsPathFollowTheRule) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const std::string outside = dir / "outside";
    const std::string app = dir / "app";
    makeDirs(outside);
    makeDirs(app);
    makeLink(outside, app + "/planted");
    makeLink(outside, dir / "own");
    setIds(app, Ids{10055, 10055});
    ASSERT_EQ(lchown((app + "/planted").c_str(), 10055, 10055), 0);
    struct Case {
        std::vector<std::string> words;
        const char* refused;  // the path named, nullptr when none is refused
        const char* failedFor;
        int result;
        const char* made;
    } cases[] = {
        {{"mkdir", app + "/planted/new"}, "planted/new", "planted/new", -1, nullptr},
        {{"mkdir", "-p", app + "/planted/new"}, "planted/", "planted/", -1, nullptr},
        {{"mkdir", "-p", dir / "own/new"}, nullptr, nullptr, 0, "new"},
        {{"mkdir", app + "/plain"}, nullptr, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::string shown = joined(c.words);
        LogCapture log;
        EXPECT_EQ(runMkdir(c.words, "u10_system:u10_system"), c.result) << shown;
        if (c.refused) {
            const std::string path = app + "/" + c.refused;
            EXPECT_TRUE(log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                                     "Refusing " + path +
                                         ": a symbolic link on the way could have been placed "
                                         "by an app"))
                << shown << log.dump();
            EXPECT_TRUE(log.contains(
                VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv",
                "mkdir failed for " + app + "/" + c.failedFor + ", " + strerror(ELOOP) + "\n"))
                << shown << log.dump();
        }
        if (c.made) {
            EXPECT_TRUE(exists(outside + "/" + c.made)) << shown;
        }
    }
    EXPECT_EQ(listingOrder(outside), std::vector<std::string>{"new"});
    EXPECT_TRUE(exists(app + "/plain"));
}
