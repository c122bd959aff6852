#include <vesk/rm.h>

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/harness.h"
#include "tree_fixture.h"

using namespace vesk_test;

namespace {

int runRm(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return rm_tarv(static_cast<int>(words.size()), argv.data());
}

bool logged(const LogCapture& log, const std::string& text) {
    return log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv", text);
}

bool logged(const ChildResult& child, const std::string& text) {
    return child.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv", text);
}

// a, b: files; dir: a directory holding a file; target: a directory holding a
// file, and link pointing at it.
void makeOperands(const std::string& top) {
    writeFile(top + "/a", "a");
    writeFile(top + "/b", "b");
    makeDirs(top + "/dir");
    writeFile(top + "/dir/f", "f");
    makeDirs(top + "/target");
    writeFile(top + "/target/f", "f");
    makeLink("target", top + "/link");
}

}  // namespace

TEST(RmCommand, OptionsOperandsAndResults) {
    const std::vector<std::string> all = {"a", "b", "dir", "dir/f", "target", "target/f", "link"};
    struct Case {
        std::vector<std::string> argv;
        int result;
        std::vector<std::string> removed;
        std::string message;  // a DEBUG record that must be there ("" for none)
        std::string err;      // standard error
    } cases[] = {
        {{"rm", "a", "b"}, 0, {"a", "b"}, "", ""},
        {{"rm", "-rf", "dir"}, 0, {"dir", "dir/f"}, "system call unlink dir/f rc=0 0", ""},
        {{"rm", "-Rf", "dir", "a"}, 0, {"dir", "dir/f", "a"}, "", ""},
        {{"rm", "-f", "-r", "link"}, 0, {"link"}, "unlink_recursive link", ""},
        {{"rm", "link"}, 0, {"link"}, "", ""},
        {{"rm", "-rf", "missing", "a"}, 0, {"a"}, "unlink_recursive missing", ""},
        {{"rm", "-r", "missing"},
         -ENOENT,
         {},
         "rm failed for missing, No such file or directory\n",
         ""},
        {{"rm", "-f", "missing", "b"}, 0, {}, "rm_main return 0", ""},
        {{"rm", "-f", "a", "missing", "b"}, 0, {"a"}, "rm_main return 0", ""},
        {{"rm", "a", "missing", "b"},
         -ENOENT,
         {"a"},
         "rm failed for missing, No such file or directory\n",
         ""},
        {{"rm", "dir", "a"}, -EISDIR, {}, "rm failed for dir, Is a directory\n", ""},
        {{"rm"}, 0, {}, "", ""},
        {{"rm", "-rf"}, 0, {}, "", ""},
        {{"rm", "-x", "a"}, 0, {"a"}, "", "rm: invalid option -- 'x'\n"},
        {{"rm", "-rzq", "dir"},
         0,
         {"dir", "dir/f"},
         "",
         "rm: invalid option -- 'z'\nrm: invalid option -- 'q'\n"},
        // Options end at the first operand and at "--"; "-" alone is an operand.
        {{"rm", "a", "-r", "dir"},
         -ENOENT,
         {"a"},
         "rm failed for -r, No such file or directory\n",
         ""},
        {{"rm", "--", "-f", "a"}, -ENOENT, {}, "rm failed for -f, No such file or directory\n", ""},
        {{"rm", "-f", "-", "a"}, 0, {}, "rm_main return 0", ""},
        // A last element "." or ".." is refused before anything is looked at;
        // the operands after it are handled as usual, and the refusal is the
        // run's failure.
        {{"rm", "-rf", "dir/..", "a"},
         -EINVAL,
         {"a"},
         "rm refused dir/..: a path ending in . or .. is never removed",
         ""},
        {{"rm", "-r", "target/./", "b"},
         -EINVAL,
         {"b"},
         "rm refused target/./: a path ending in . or .. is never removed",
         ""},
        {{"rm", "-f", "dir/.", "missing", "a"},
         -EINVAL,
         {},
         "rm refused dir/.: a path ending in . or .. is never removed",
         ""},
        {{"rm", "-r", "dir/...", "a"},
         -ENOENT,
         {},
         "rm failed for dir/..., No such file or directory\n",
         ""},
        // A long option is one unknown option: none of its letters count.
        {{"rm", "--verbose", "dir"},
         -EISDIR,
         {},
         "rm failed for dir, Is a directory\n",
         "rm: unrecognized option '--verbose'\n"},
        {{"rm", "--force", "missing"},
         -ENOENT,
         {},
         "rm failed for missing, No such file or directory\n",
         "rm: unrecognized option '--force'\n"},
    };
    for (const Case& c : cases) {
        const std::string shown = joined(c.argv);
        TempDir dir;
        makeOperands(dir.path());
        ChildResult child = runEngineIn(dir.path(), [&] { return runRm(c.argv); });
        expectRun(child, c.result, c.err, c.message, shown);
        expectExisting(dir.path(), all, c.removed, false, shown);
    }
}

TEST(RmCommand, MissingTreeUnderForceLogsOnlyTheVisit) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(runRm({"rm", "-rf", dir / "missing"}), 0);
    ASSERT_EQ(log.records().size(), 1u) << log.dump();
    EXPECT_TRUE(logged(log, "unlink_recursive " + dir / "missing"));
}

TEST(RmRecursive, RemovesTheTreeButNeverWhatLinksPointAt) {
    TempDir dir;
    const std::string top = dir / "t";
    makeDirs(top + "/sub/deeper");
    writeFile(top + "/file", "1");
    writeFile(top + "/sub/deeper/file", "2");
    ASSERT_EQ(mkfifo((top + "/sub/fifo").c_str(), 0600), 0);
    writeFile(dir / "outside", "o");
    makeDirs(dir / "outdir");
    writeFile(dir / "outdir/kept", "k");
    makeLink(dir / "outside", top + "/sub/to-file");
    makeLink(dir / "outdir", top + "/to-dir");
    makeLink("missing", top + "/dangling");

    LogCapture log;
    EXPECT_EQ(runRm({"rm", "-rf", top}), 0);
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(readFile(dir / "outside"), "o");
    EXPECT_EQ(readFile(dir / "outdir/kept"), "k");
    EXPECT_TRUE(logged(log, "unlink_recursive " + top + "/sub/deeper/file"));
    EXPECT_TRUE(logged(log, "system call unlink " + top + "/to-dir rc=0 0"));
    EXPECT_TRUE(log.mentions("system call opendir " + top + "/sub/deeper rc=0x")) << log.dump();
}

TEST(RmRecursive, FirstFailureStopsTheRemoval) {
    VESK_REQUIRE_ROOT();
    // The file in t/sub/ro sits on a read-only mount.
    ChildResult result = runWithPrivateData([] {
        const std::string top = "/data/t";
        makeDirs(top + "/sub/ro");
        writeFile(top + "/sub/ro/file", "f");
        for (const char* name : {"one", "two", "three", "four"})
            writeFile(top + "/sub/" + name, "");
        if (!bindReadOnly(top + "/sub/ro")) return kSkipInChild;
        std::vector<std::string> order = listingOrder(top + "/sub");
        printf("%d\n", runRm({"rm", "-rf", top}));
        // Entries listed before ro are removed, those after it stay.
        bool pastReadOnly = false;
        for (const std::string& name : order) {
            if (name == "ro")
                pastReadOnly = true;
            else if (exists(top + "/sub/" + name) != pastReadOnly)
                printf("WRONG %s\n", name.c_str());
        }
        return exists(top + "/sub/ro/file") ? 0 : 1;
    });
    VESK_SKIP_IF_SKIPPED(result);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "-30\n");
    EXPECT_TRUE(result.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv", "rm_r final 1 30"));
    EXPECT_TRUE(result.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv",
                                "rm failed for /data/t, Read-only file system\n"));
}

// A read-only file system answers EROFS, not ENOENT, for a name it does not
// hold. Under -f a name that lstat() finds missing is removed all the same,
// at the top and in the walk (there removed meanwhile through a writable view
// of the same file system); one that is there still fails.
TEST(RmCommand, ForceForgivesMissingNamesOnAReadOnlyFileSystem) {
    VESK_REQUIRE_ROOT();
    ChildResult result = runWithPrivateData([] {
        makeDirs("/data/rw");
        makeDirs("/data/ro");
        if (mount("tmpfs", "/data/rw", "tmpfs", 0, "size=1m") != 0) return kSkipInChild;
        writeFile("/data/rw/file", "f");
        makeDirs("/data/rw/t");
        writeFile("/data/rw/t/x", "x");
        if (mount("/data/rw", "/data/ro", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, "/data/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return kSkipInChild;
        const std::vector<std::string> runs[] = {
            {"rm", "-f", "/data/ro/missing", "/data/ro/file"},
            {"rm", "-rf", "/data/ro/missing"},
            {"rm", "-f", "/data/ro/file"},
            {"rm", "/data/ro/missing"},
        };
        for (const std::vector<std::string>& words : runs) printf("%d ", runRm(words));
        OnLogRecord vanish("unlink_recursive /data/ro/t/x", [] {
            unlink("/data/rw/t/x");
            rmdir("/data/rw/t");
        });
        int removed = runRm({"rm", "-rf", "/data/ro/t"});
        printf("%d %d", removed, vanish.fired());
        return 0;
    });
    VESK_SKIP_IF_SKIPPED(result);
    EXPECT_EQ(result.out, "0 0 -30 -30 0 1") << result.err;
    EXPECT_TRUE(logged(result, "rm_main return 0"));
    EXPECT_TRUE(logged(result, "rm failed for /data/ro/file, Read-only file system\n"));
    EXPECT_FALSE(logged(result, "rm_r final 1 30"));
}

// Entries whose path outgrows the 4096-byte buffer are removed through
// descriptors all the same; their messages show the text cut at its end.
TEST(RmRecursive, PathBufferBound) {
    for (size_t length : {4095, 4096, 6000}) {
        TempDir dir;
        const std::string top = dir / "t";
        makeDirs(top);
        std::vector<std::string> names = makeDeepFile(top, length);
        std::string leaf = top;
        for (const std::string& name : names) leaf += "/" + name;
        LogCapture log;
        EXPECT_EQ(runRm({"rm", "-rf", top}), 0) << length;
        EXPECT_FALSE(exists(top)) << length;
        // The log keeps at most 4095 characters of a message.
        EXPECT_TRUE(logged(log, ("unlink_recursive " + leaf).substr(0, 4095))) << length;
    }
}

TEST(RmRecursive, NeverRemovesOutsideTheTreeWhenADirectoryIsSwappedForALink) {
    TempDir dir;
    const std::string top = dir / "t";
    const std::string outside = dir / "outside";
    const std::vector<std::string> names = {"a", "b", "c"};
    makeDirs(outside);
    for (const std::string& name : names) writeFile(outside + "/" + name, "keep");

    // Swapped just before the removal opens it: only the link goes.
    makeDirs(top + "/inner");
    for (const std::string& name : names) writeFile(top + "/inner/" + name, "");
    {
        OnLogRecord swap("unlink_recursive " + top + "/inner",
                         [&] { swapForLink(top + "/inner", outside, dir / "moved-inner"); });
        EXPECT_EQ(runRm({"rm", "-rf", top}), 0);
        EXPECT_TRUE(swap.fired());
    }
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(listingOrder(dir / "moved-inner").size(), 3u);

    // Swapped while the removal is inside it: it goes on in the real directory.
    makeDirs(top + "/sub");
    for (const std::string& name : names) writeFile(top + "/sub/" + name, "");
    {
        OnLogRecord swap("unlink_recursive " + top + "/sub/" + listingOrder(top + "/sub").front(),
                         [&] { swapForLink(top + "/sub", outside, dir / "moved-sub"); });
        EXPECT_EQ(runRm({"rm", "-rf", top}), -ENOTDIR);  // "sub" is no directory any more
        EXPECT_TRUE(swap.fired());
    }
    EXPECT_TRUE(listingOrder(dir / "moved-sub").empty());
    for (const std::string& name : names) EXPECT_EQ(readFile(outside + "/" + name), "keep") << name;
}

TEST(RmCommand, OptionScanLeavesTheProcessScannerAlone) {
    // Another thread may be in the middle of its own getopt() scan.
    TempDir dir;
    makeDirs(dir / "t/sub");
    optind = 3;
    opterr = 0;
    EXPECT_EQ(runRm({"rm", "-r", "-f", dir / "t"}), 0);
    EXPECT_FALSE(exists(dir / "t"));
    EXPECT_EQ(optind, 3);
    EXPECT_EQ(opterr, 0);
    optind = 1;
    opterr = 1;
}
