// cp_tarv through the real file system. Every run changes process-wide
// state (flags, handler, program name), so each one runs in a child.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <vesk/cp.h>
#include "commands/cp_test_util.h"
#include "commands/tree_fixture.h"
#include "platform/log.h"
#include "support/attacker.h"
#include "support/harness.h"

namespace {

using cp_test::inodeOf;
using cp_test::modeOf;
using cp_test::runCp;
using vesk_test::ChildResult;
using vesk_test::exists;
using vesk_test::makeDirs;
using vesk_test::readFile;
using vesk_test::runInChild;
using vesk_test::TempDir;
using vesk_test::writeFile;

constexpr int E = VESK_LOG_ERROR;
constexpr int D = VESK_LOG_DEBUG;

// cp_tarv's result comes back as a byte of the exit status; this keeps its
// sign.
struct CpRun {
    ChildResult child;
    int result;
    bool logged(int prio, const std::string& text) const {
        return child.contains(0, prio, "tarv", text);
    }
    // The closing record of a run with its final value. Tests also use its absence, to show that a
    // run ended in another way.
    bool summary(int value) const {
        return logged(E, "copy : any_failed(warning:" + std::to_string(value) + ")\n");
    }
};

// Runs one copy in a child process. The change of directory happens in the child, so relative
// operands can be tested without moving the test program itself. The input text becomes the
// child's standard input.
CpRun cp(const std::vector<std::string>& args, int userId = 0, const std::string& input = "",
         const std::string& cwd = "") {
    CpRun run;
    run.child = runInChild(
        [&] {
            // 70 is not a result that a test here expects, so a failed chdir cannot pass for an
            // outcome of the copy.
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) return 70;
            return runCp(args, userId) & 0xff;
        },
        input);
    // An exit status holds 8 bits: -22 leaves the child as 234 and the cast turns it back into
    // -22. Results outside -128 to 127 would not survive this.
    run.result = static_cast<signed char>(run.child.exitCode);
    return run;
}

const char kUsage[] =
    "usage: cp [-R [-H | -L | -P]] [-f | -i] [-alNpv] src target\n"
    "       cp [-R [-H | -L | -P]] [-f | -i] [-alNpv] src1 ... srcN directory\n";

TEST(CpCommand, RefusesWrongCallsBeforeTouchingAnything) {
    TempDir dir;
    writeFile(dir / "f", "data");
    makeDirs(dir / "d");
    writeFile(dir / "d/inner", "x");
    struct Case {
        std::vector<std::string> args;
        int result;
        const char* message;  // DEBUG record, or nullptr
        bool usage;
    } cases[] = {
        {{"-rR", dir / "d", dir / "t1"},
         -1,
         "exit!!! the -R and -r options may not be specified together.",
         false},
        {{"-r", "-P", dir / "d", dir / "t2"},
         -1,
         "exit!!! the -H, -L, and -P options may not be specified with the -r option.",
         false},
        {{"-z", dir / "f", dir / "t3"}, -EINVAL, nullptr, true},
        {{dir / "f", dir / "d/inner", dir / "t4"}, -EINVAL, nullptr, true},
        {{dir / "f", dir / "d", dir / "f"}, -EINVAL, nullptr, true},
        {{dir / "f"}, -EINVAL, nullptr, true},
        {{dir / "f", ""}, -ENOENT, nullptr, false},
        {{dir / "f", dir / "t5/"}, -ENOTDIR, nullptr, false},
        {{dir / "f", dir / "f/"}, -ENOTDIR, nullptr, false},
        {{dir / "f", dir / "f/below"}, -77, nullptr, false},
        {{dir / "missing", dir / "t6"}, -77, nullptr, false},
        {{dir / "f", std::string(4097, 'x')}, ENAMETOOLONG, nullptr, false},
    };
    for (const Case& c : cases) {
        CpRun run = cp(c.args);
        std::string what = c.args.front() + " ... " + c.args.back();
        EXPECT_EQ(run.result, c.result) << what;
        if (c.message) {
            EXPECT_TRUE(run.logged(D, c.message)) << what;
        }
        EXPECT_EQ(run.child.err.find(kUsage) != std::string::npos, c.usage)
            << what << run.child.err;
        EXPECT_FALSE(run.summary(0)) << what;
    }
    for (const char* name : {"t1", "t2", "t3", "t4", "t5", "t6"}) EXPECT_FALSE(exists(dir / name));
    EXPECT_EQ(readFile(dir / "f"), "data");
}

// A caller that counts the closing null pointer in argc (the library's
// callers of the chown engine do) once made the target operand a null pointer
// read as text, or had the option scanner read through it.
TEST(CpCommand, ACountedClosingNullEndsTheOperands) {
    TempDir dir;
    writeFile(dir / "f", "data");
    // With the null counted, {f} looks like a source and a target, and {"-r", f} does too once the
    // option is taken off. Both must still be seen as one operand short and end in the usage.
    struct Case {
        std::vector<std::string> args;
        int result;
        bool usage;
    } cases[] = {
        {{dir / "f", dir / "t"}, 0, false},
        {{"-r", dir / "f"}, -EINVAL, true},
        {{dir / "f"}, -EINVAL, true},
        {{}, -EINVAL, true},
    };
    for (const Case& c : cases) {
        // Calls runCp directly, since cp() has no way to ask for the larger count.
        ChildResult child = runInChild([&] { return runCp(c.args, 0, true) & 0xff; });
        const std::string what = std::to_string(c.args.size()) + " operands";
        // Reading through the null would end the child by a signal, and then the exit code means
        // nothing, so this is checked first.
        ASSERT_TRUE(child.exited) << what << ": signal " << child.signal << child.err;
        EXPECT_EQ(static_cast<signed char>(child.exitCode), c.result) << what;
        EXPECT_EQ(child.err.find(kUsage) != std::string::npos, c.usage) << what << child.err;
    }
    EXPECT_EQ(readFile(dir / "t"), "data");
}

// The tree every recursive case copies.
void makeSourceTree(const TempDir& dir) {
    // The modes come last. Once s/d is 0555, a run without root could no longer create entries in
    // it. The modes are set with chmod because the umask could take bits away from those given at
    // creation.
    makeDirs(dir / "s/d/sub");
    writeFile(dir / "s/d/a.txt", "alpha", 0640);
    writeFile(dir / "s/d/sub/b.txt", "beta", 0600);
    chmod((dir / "s/d/sub").c_str(), 0750);
    chmod((dir / "s/d").c_str(), 0555);
}

TEST(CpCommand, RecursiveCopyCreatesTheTargetAndFinishesItWithTheSourceMode) {
    TempDir dir;
    makeSourceTree(dir);
    // Without root the walk could not fill a 0555 directory unless it made
    // it writable for itself first.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), vesk_test::isRoot() ? 0 : -1);
    CpRun run;
    run.child = runInChild([&] {
        // Root ignores permission bits, so a root run would pass even if the copy never made the
        // directory writable. The child therefore hands the sources to user 65534 and becomes that
        // user.
        if (getuid() == 0) {
            for (const char* path : {"s", "s/d", "s/d/sub", "s/d/a.txt", "s/d/sub/b.txt"})
                if (chown((dir / path).c_str(), 65534, 65534) != 0) return 70;
            // The group has to go first: after setuid the process no longer has the right to
            // change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) return 71;
        }
        // x does not exist, so it becomes the copy of s/d itself: a.txt lands in x/a.txt, not in
        // x/d/a.txt.
        return runCp({"-rv", dir / "s/d/", dir / "x"}) & 0xff;
    });
    EXPECT_EQ(run.child.exitCode, 0) << run.child.err;
    EXPECT_TRUE(run.summary(0));
    EXPECT_EQ(readFile(dir / "x/a.txt"), "alpha");
    EXPECT_EQ(readFile(dir / "x/sub/b.txt"), "beta");
    // 0555 is the final mode, although a.txt and sub had to be created inside x first. The source
    // mode can therefore be applied only after the contents are in place.
    EXPECT_EQ(modeOf(dir / "x"), 0555u);
    EXPECT_EQ(modeOf(dir / "x/sub"), 0750u);
    EXPECT_EQ(modeOf(dir / "x/a.txt"), 0640u);
    EXPECT_TRUE(run.logged(D, "mkdir " + dir / "x"));
    std::string out = run.child.out;
    // The operand was given as s/d/ but is shown without its closing slash, and the names below it
    // do not get a double one.
    for (const char* line : {"s/d -> ", "s/d/a.txt -> ", "s/d/sub/b.txt -> "})
        EXPECT_NE(out.find(dir / line), std::string::npos) << out;
    EXPECT_NE(out.find(dir / "s/d/sub/b.txt -> " + dir / "x/sub/b.txt\n"), std::string::npos);
    // Pre-order and post-order visits of both directories, and two files.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
}

TEST(CpCommand, CreatedEntriesGetTheSourceOwnersAndTheReceivingUsersLabel) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    makeSourceTree(dir);
    for (const char* path : {"s/d", "s/d/sub", "s/d/a.txt", "s/d/sub/b.txt"})
        ASSERT_EQ(chown((dir / path).c_str(), 10055, 10055), 0);
    // Files are owned by 10055 while the copy is made for user 10, so owner and label have
    // different origins: the ids must come from the source and the label from the user passed in.
    // User 10 appears in the label as category 522, which is 512 + 10.
    CpRun run = cp({"-r", dir / "s/d", dir / "t"}, 10);
    EXPECT_EQ(run.result, 0) << run.child.err;
    for (const char* path : {"t", "t/sub", "t/a.txt", "t/sub/b.txt"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 10055u) << path;
        EXPECT_EQ(st.st_gid, 10055u) << path;
        EXPECT_EQ(vesk_test::labelOf(dir / path), "u:object_r:media_rw_data_file:s0:c522,c768")
            << path;
    }
}

TEST(CpCommand, AnExistingDirectoryReceivesTheContentsAndKeepsItsMode) {
    TempDir dir;
    makeSourceTree(dir);
    // 0700 differs from the source modes 0555 and 0750, so a source mode applied to an existing
    // directory would show at once.
    makeDirs(dir / "t/x/sub", 0700);
    chmod((dir / "t/x").c_str(), 0700);
    // Longer than the new "alpha", so that a copy which writes over the file without cutting it
    // would leave a tail of the old text.
    writeFile(dir / "t/x/a.txt", "old contents, longer");
    ino_t before = inodeOf(dir / "t/x/a.txt");
    CpRun run = cp({"-r", dir / "s/d", dir / "t/x"});
    EXPECT_EQ(run.result, 0) << run.child.err;
    // The root of the source maps onto t/x itself; no d appears below it.
    EXPECT_FALSE(exists(dir / "t/x/d"));
    EXPECT_EQ(readFile(dir / "t/x/a.txt"), "alpha");
    // The same inode shows that the existing file was written in place, not removed and created
    // again.
    EXPECT_EQ(inodeOf(dir / "t/x/a.txt"), before);
    EXPECT_EQ(readFile(dir / "t/x/sub/b.txt"), "beta");
    EXPECT_EQ(modeOf(dir / "t/x"), 0700u);
    EXPECT_EQ(modeOf(dir / "t/x/sub"), 0700u);
}

TEST(CpCommand, QuietCopiesUnderFreeNamesButMergesDirectories) {
    TempDir dir;
    makeSourceTree(dir);
    makeDirs(dir / "t/x/sub");
    writeFile(dir / "t/x/a.txt", "mine");
    writeFile(dir / "t/x/a (1).txt", "mine too");
    // a.txt and a (1).txt are taken, so the search goes on to a (2).txt, with the number placed
    // before the extension. The directory sub exists as well, but directories are merged and get
    // no number.
    CpRun run = cp({"-rq", dir / "s/d", dir / "t/x"});
    EXPECT_EQ(run.result, 0) << run.child.err;
    EXPECT_EQ(readFile(dir / "t/x/a.txt"), "mine");
    EXPECT_EQ(readFile(dir / "t/x/a (1).txt"), "mine too");
    EXPECT_EQ(readFile(dir / "t/x/a (2).txt"), "alpha");
    EXPECT_EQ(readFile(dir / "t/x/sub/b.txt"), "beta");
    EXPECT_FALSE(exists(dir / "t/x/sub (1)"));

    writeFile(dir / "f", "file");
    writeFile(dir / "g", "taken");
    // A name without an extension takes the number at its end: g becomes g (1).
    CpRun single = cp({"-rq", dir / "f", dir / "g"});
    EXPECT_EQ(single.result, 0);
    EXPECT_EQ(readFile(dir / "g (1)"), "file");
    EXPECT_EQ(readFile(dir / "g"), "taken");
}

// What a caller reads in the target record after a run: the last entry's
// target, the free name a -q run chose for it, or the target operand of a
// run that ended early; a run refused before it took its operands leaves
// the record alone.
TEST(CpCommand, TheTargetRecordShowsWhatTheRunLastTargeted) {
    TempDir dir;
    writeFile(dir / "f", "file");
    writeFile(dir / "g", "taken");
    const struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"-rq", dir / "f", dir / "g"}, dir / "g (1)"},
        {{dir / "f", dir / "new"}, dir / "new"},
        {{dir / "missing", dir / "other/"}, dir / "other"},
        {{"-rR", dir / "f", dir / "refused"}, ""},
    };
    for (const Case& c : cases) {
        ChildResult child = runInChild([&] {
            runCp(c.args, 0);
            return printf("%s", to.path) < 0 ? 1 : 0;
        });
        EXPECT_EQ(child.out, c.shown) << c.args.back();
    }
}

// A dot in a directory name near the end of the path puts the suffix of the
// free name into that directory's name: such a name lies outside the entry's
// own directory. The existing file stays, and the names of the entries after
// it are still built on the target.
TEST(CpCommand, QuietFreeNamesNeverLeaveTheEntrysDirectory) {
    for (const char* options : {"-rq", "-Rq", "-rqf"}) {
        TempDir dir;
        makeDirs(dir / "s1/a.b");
        writeFile(dir / "s1/c", "new c");
        writeFile(dir / "s1/a.b/c", "new a.b/c");
        makeDirs(dir / "s2");
        writeFile(dir / "s2/e", "second");
        makeDirs(dir / "t.b/a.b");
        writeFile(dir / "t.b/c", "mine");
        writeFile(dir / "t.b/a.b/c", "mine too");
        ino_t before = inodeOf(dir / "t.b/c");

        // For t.b/c the last dot of the path is in t.b, so the free name comes out as "t (1).b/c".
        // No such directory exists, and opening the file fails with ENOENT. s2 comes after that
        // failure to show that the run goes on.
        CpRun run = cp({options, dir / "s1", dir / "s2", dir / "t.b"});
        // The later success of s2/e does not clear the error; the result keeps the last problem
        // met.
        EXPECT_EQ(run.result, -ENOENT) << options << run.child.err;
        EXPECT_TRUE(run.logged(D, "fd=-1 " + dir / "t (1).b/c")) << options;
        EXPECT_EQ(readFile(dir / "t.b/c"), "mine") << options;
        // The -f variant may not replace the file either, and a replacement with equal text would
        // show here as a new inode.
        EXPECT_EQ(inodeOf(dir / "t.b/c"), before) << options;
        EXPECT_EQ(readFile(dir / "t.b/a.b/c"), "mine too") << options;
        // Copied after the failed names, so the target path must have been put back before the
        // next entry was added to it.
        EXPECT_EQ(readFile(dir / "t.b/e"), "second") << options;
        EXPECT_FALSE(exists(dir / "t (")) << options;
        EXPECT_FALSE(exists(dir / "t (1).b")) << options;
    }
}

TEST(CpCommand, QuietWritesNothingWhenNoFreeNameFits) {
    TempDir dir;
    // A path of 4095 bytes fills a 4096-byte buffer together with its null, so there is no room
    // left for a suffix such as " (1)". The copy is then refused; it must not fall back to the
    // taken name.
    std::string target = cp_test::fileWithPathLength(dir, 4095);
    writeFile(dir / "src", "new");
    CpRun run = cp({"-q", dir / "src", target});
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(run.summary(1));
    EXPECT_EQ(readFile(target), "kept");
}

TEST(CpCommand, EntriesOfTheWrongKindAreRefused) {
    TempDir dir;
    makeSourceTree(dir);
    writeFile(dir / "f", "file");
    makeDirs(dir / "t/dir");
    writeFile(dir / "t/dir/keep", "");
    writeFile(dir / "plain", "not a directory");
    makeDirs(dir / "t/merge");
    writeFile(dir / "t/merge/sub", "a file where the source has a directory");

    CpRun onto_dir = cp({dir / "f", dir / "t/dir"});
    // The existing directory is the target itself: f is copied into it by
    // its root mapping, which is a directory.
    EXPECT_EQ(onto_dir.result, 1);
    EXPECT_TRUE(onto_dir.logged(
        E, "cannot overwrite directory " + dir / "t/dir" + " with non-directory " + dir / "f"));

    CpRun no_r = cp({dir / "s/d", dir / "t/nr"});
    EXPECT_EQ(no_r.result, 1);
    EXPECT_TRUE(no_r.logged(E, dir / "s/d" + " is a directory (not copied)."));
    EXPECT_FALSE(exists(dir / "t/nr"));

    CpRun onto_file = cp({"-r", dir / "s/d", dir / "plain"});
    EXPECT_EQ(onto_file.result, 1);
    EXPECT_TRUE(onto_file.logged(D, "ENOTDIR"));
    EXPECT_TRUE(onto_file.summary(1));
    EXPECT_EQ(readFile(dir / "plain"), "not a directory");

    CpRun below = cp({"-r", dir / "s/d", dir / "t/merge"});
    EXPECT_EQ(below.result, 1);
    EXPECT_EQ(readFile(dir / "t/merge/sub"), "a file where the source has a directory");
    EXPECT_EQ(readFile(dir / "t/merge/a.txt"), "alpha");
}

TEST(CpCommand, ASourceCopiedOntoItselfIsSkipped) {
    TempDir dir;
    makeSourceTree(dir);
    CpRun run = cp({"-r", dir / "s/d", dir / "s/d"});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(
        run.logged(E, dir / "s/d" + " and " + dir / "s/d" + " are identical (not copied)."));
    EXPECT_TRUE(run.summary(0));
    EXPECT_FALSE(exists(dir / "s/d/d"));
}

// A directory copied into itself would walk into the copies it makes. The
// target's real ancestors decide, whatever its text says; other sources go
// on, and a target that is the source itself stays "identical".
TEST(CpCommand, ADirectoryIsNeverCopiedIntoItself) {
    struct Case {
        std::vector<std::string> args;
        const char* cwd;      // below the fixture
        const char* refused;  // the source left out, or nullptr
        int result;
        std::vector<std::string> made, not_made;
    } cases[] = {
        {{"-R", "foo", "foo/dne"}, "", "foo", 1, {}, {"foo/dne"}},
        {{"-r", "foo", "foo/sub"}, "", "foo", 1, {}, {"foo/sub/sub", "foo/sub/a.txt"}},
        {{"-r", "foo/", "foo/x/y/z"}, "", "foo", 1, {}, {"foo/x"}},
        {{"-r", "foo", "foo/sub/../dne"}, "", "foo", 1, {}, {"foo/dne"}},
        {{"-r", "foo", "to-foo/dne"}, "", "foo", 1, {}, {"foo/dne"}},
        {{"-r", "../../foo", "dne"}, "foo/sub", "../../foo", 1, {}, {"foo/sub/dne"}},
        {{"-r", "foo", "other", "foo/sub"}, "", "foo", 1, {"foo/sub/o.txt"}, {"foo/sub/sub"}},
        {{"-r", "foo/sub", "foo/sub2"}, "", nullptr, 0, {"foo/sub2/b.txt"}, {"foo/sub2/sub2"}},
        {{"-r", "foo", "to-foo"}, "", nullptr, 0, {}, {"foo/foo", "foo/to-foo"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        makeDirs(dir / "foo/sub");
        writeFile(dir / "foo/a.txt", "a");
        writeFile(dir / "foo/sub/b.txt", "b");
        makeDirs(dir / "other");
        writeFile(dir / "other/o.txt", "o");
        ASSERT_EQ(symlink("foo", (dir / "to-foo").c_str()), 0);
        const std::string shown = c.args.front() + " " + c.args[1] + " ... " + c.args.back();

        CpRun run = cp(c.args, 0, "", dir / c.cwd);
        EXPECT_EQ(run.result, c.result) << shown << run.child.err;
        EXPECT_TRUE(run.summary(c.result)) << shown;
        bool refused = false;
        for (const vesk_test::LogRecord& record : run.child.logs)
            refused |= record.text.find(" lies inside ") != std::string::npos;
        EXPECT_EQ(refused, c.refused != nullptr) << shown;
        if (c.refused) {
            EXPECT_TRUE(
                run.logged(E, c.args.back() + " lies inside " + c.refused + " (not copied)."))
                << shown;
        }
        for (const std::string& path : c.made) EXPECT_TRUE(exists(dir / path)) << shown << path;
        for (const std::string& path : c.not_made)
            EXPECT_FALSE(exists(dir / path)) << shown << path;
    }
}

TEST(CpCommand, LinksAreFollowedInTheLogicalWalkAndSkippedInThePhysicalOne) {
    TempDir dir;
    makeDirs(dir / "s");
    writeFile(dir / "data", "linked data");
    symlink((dir / "data").c_str(), (dir / "s/link").c_str());
    symlink((dir / "nothing").c_str(), (dir / "s/dangling").c_str());

    // The logical walk copies what a link points to. The dangling link has nothing to copy, so it
    // is skipped and logged, and the result is still 0.
    CpRun logical = cp({"-r", dir / "s", dir / "t1"});
    EXPECT_EQ(logical.result, 0) << logical.child.err;
    struct stat st;
    // lstat is needed here: stat would follow a copied link and report a regular file in both
    // cases.
    ASSERT_EQ(lstat((dir / "t1/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dir / "t1/link"), "linked data");
    EXPECT_FALSE(exists(dir / "t1/dangling"));
    EXPECT_TRUE(logical.logged(E, "skip link files"));

    // The physical walk does not recreate links in the target; it leaves them out, again with the
    // result 0.
    CpRun physical = cp({"-R", dir / "s", dir / "t2"});
    EXPECT_EQ(physical.result, 0);
    EXPECT_TRUE(exists(dir / "t2"));
    EXPECT_FALSE(exists(dir / "t2/link"));
    EXPECT_FALSE(exists(dir / "t2/dangling"));
}

// A source operand that is a link leading nowhere: the walks that look at a
// missing target's first source through the link (-r, -R -H, -R -L) cannot
// examine it; the others see the link and pass it over, and a walk into an
// existing directory meets it as a non-directory root beside the others.
TEST(CpCommand, ADanglingLinkNamedAsASourceIsPassedOverUnlessExaminedThroughIt) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> sources;
        const char* target;
        int result;
        const char* logged;  // an ERROR record, nullptr for none in particular
    } cases[] = {
        {{}, {"s/dangling"}, "new", 0, "skip link files"},
        {{"-R"}, {"s/dangling"}, "new", 0, "skip link files"},
        {{"-r"}, {"s/dangling"}, "new", -77, nullptr},
        {{"-R", "-H"}, {"s/dangling"}, "new", -77, nullptr},
        {{"-R", "-L"}, {"s/dangling"}, "new", -77, nullptr},
        {{"-r"},
         {"s/dangling", "s/d"},
         "t",
         1,
         "cannot overwrite directory @t with non-directory @s/dangling"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        makeDirs(dir / "s/d");
        writeFile(dir / "s/d/f", "f");
        makeDirs(dir / "t");
        ASSERT_EQ(symlink("nothing", (dir / "s/dangling").c_str()), 0);
        std::vector<std::string> args = c.options;
        for (const std::string& source : c.sources) args.push_back(dir / source);
        args.push_back(dir / c.target);
        std::string shown;
        for (const std::string& word : args) shown += word + " ";

        CpRun run = cp(args);
        EXPECT_EQ(run.result, c.result) << shown << run.child.err;
        EXPECT_EQ(run.summary(c.result), c.result >= 0) << shown;
        EXPECT_FALSE(run.logged(E, dir / "s/dangling: No such file or directory")) << shown;
        if (c.logged) {
            std::string text = c.logged;
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, dir.path() + "/");
            EXPECT_TRUE(run.logged(E, text)) << shown << text;
        }
        EXPECT_FALSE(exists(dir / "new")) << shown;
        EXPECT_FALSE(exists(dir / "nothing")) << shown;
        // The other operands go on.
        if (c.sources.size() > 1) {
            EXPECT_EQ(readFile(dir / "t/f"), "f") << shown;
        }
    }
}

// mkdir() of the target never follows a final link, as cp does on any
// system: a directory copied onto a link that leads nowhere is refused, and
// nothing is made where the link points. A file copied onto such a link is
// created through it, as open() with O_CREAT does.
TEST(CpCommand, ADirectoryIsNeverMadeThroughALinkAtTheTarget) {
    TempDir dir;
    makeDirs(dir / "src");
    writeFile(dir / "src/f", "f");
    writeFile(dir / "file", "data");
    ASSERT_EQ(symlink("dir", (dir / "dst").c_str()), 0);
    ASSERT_EQ(symlink("made", (dir / "dst-file").c_str()), 0);

    CpRun tree = cp({"-r", dir / "src", dir / "dst"});
    EXPECT_EQ(tree.result, 1) << tree.child.err;
    EXPECT_TRUE(tree.summary(1));
    EXPECT_TRUE(tree.logged(D, "mkdir " + dir / "dst" + " failed"));
    EXPECT_FALSE(exists(dir / "dir"));
    struct stat st;
    ASSERT_EQ(lstat((dir / "dst").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    CpRun file = cp({dir / "file", dir / "dst-file"});
    EXPECT_EQ(file.result, 0) << file.child.err;
    EXPECT_EQ(readFile(dir / "made"), "data");
}

// The check that a directory is not copied into itself looks at the operands
// as the path rule resolved them: an app's link as a source is refused like
// any other, never followed by the check to the folder it names.
TEST(CpCommand, TheNestingCheckSeesTheOperandsAsResolved) {
    TempDir dir;
    makeDirs(dir / "foo/sub");
    writeFile(dir / "foo/a.txt", "a");
    makeDirs(dir / "app");
    ASSERT_EQ(symlink((dir / "foo").c_str(), (dir / "app/link").c_str()), 0);
    if (lchown((dir / "app/link").c_str(), 1010055, 1010055) != 0 ||
        chown((dir / "app").c_str(), 1010055, 1010055) != 0)
        GTEST_SKIP() << "needs root to give the link to an app";

    CpRun run = cp({"-r", dir / "app/link", dir / "foo/sub"});
    EXPECT_EQ(run.result, 1) << run.child.err;
    EXPECT_FALSE(
        run.logged(E, dir / "foo/sub" + " lies inside " + dir / "app/link" + " (not copied)."));
    EXPECT_TRUE(run.logged(E, "Refusing " + dir / "app/link" +
                                  ": a symbolic link on the way could have been placed by an app"));
    EXPECT_TRUE(run.logged(E, dir / "app/link" + ": " + strerror(ELOOP)));
    EXPECT_FALSE(exists(dir / "foo/sub/a.txt"));
}

// A socket cannot be opened: its copy fails with -ENXIO.
void makeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path holds only about a hundred bytes and snprintf cuts what does not fit, so the
    // fixture path has to be short for the socket to get its intended name.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The name made by bind stays in the directory after the descriptor is closed, and the copy
    // needs just that entry.
    close(fd);
}

// Every source root maps onto the target directory, so both problems come
// from entries below two merged sources.
TEST(CpCommand, TheMostRecentProblemDecidesTheResult) {
    TempDir dir;
    makeDirs(dir / "failing");
    makeSocket(dir / "failing/sock");
    makeDirs(dir / "refused");
    writeFile(dir / "refused/y", "file");
    // The directory t/y stands in the way of the file refused/y, which gives an entry problem with
    // the value 1. The socket gives a failed copy with -ENXIO. Running the two sources in both
    // orders shows that the later one sets the result.
    makeDirs(dir / "t/y");

    CpRun copy_failed_last = cp({"-r", dir / "refused", dir / "failing", dir / "t"});
    EXPECT_EQ(copy_failed_last.result, -ENXIO);
    EXPECT_FALSE(copy_failed_last.summary(-ENXIO));
    // The failed copy is reported on standard error with the cp: prefix.
    EXPECT_NE(copy_failed_last.child.err.find("cp: " + dir / "failing/sock" + ": "),
              std::string::npos)
        << copy_failed_last.child.err;

    CpRun entry_problem_last = cp({"-r", dir / "failing", dir / "refused", dir / "t"});
    EXPECT_EQ(entry_problem_last.result, 1);
    EXPECT_TRUE(entry_problem_last.summary(1));
}

TEST(CpCommand, RecursiveModeMakesFifosAnewAndOnlyDashRDoes) {
    TempDir dir;
    makeDirs(dir / "s");
    ASSERT_EQ(mkfifo((dir / "s/pipe").c_str(), 0620), 0);
    CpRun run = cp({"-R", dir / "s", dir / "t"});
    EXPECT_EQ(run.result, 0) << run.child.err;
    struct stat st;
    ASSERT_EQ(lstat((dir / "t/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // -r reads it as data, from a writer that comes while the copy waits
    // for it (without one, the copy gives up after the idle bound: see
    // cp_fifo_wait_test.cpp).
    pid_t writer = fork();
    if (writer == 0) {
        alarm(30);  // a copy that never opens the FIFO does not keep the writer
        int end = open((dir / "s/pipe").c_str(), O_WRONLY | O_CLOEXEC);
        _exit(end >= 0 && write(end, "piped", 5) == 5 ? 0 : 1);
    }
    CpRun as_data = cp({"-r", dir / "s", dir / "u"});
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(as_data.result, 0) << as_data.child.err;
    ASSERT_EQ(lstat((dir / "u/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dir / "u/pipe"), "piped");
}

TEST(CpCommand, PreserveGivesDirectoriesTheirTimesAfterTheirContents) {
    TempDir dir;
    makeSourceTree(dir);
    chmod((dir / "s/d").c_str(), 0755);
    // The first value is the access time, the second the modification time. Both carry half a
    // second, which the copy drops: 1100000000.5 arrives as 1100000000 with 0 nanoseconds.
    struct timeval times[2] = {{1000000000, 500000}, {1100000000, 500000}};
    // Set after the tree is complete, since creating b.txt would renew the time of sub. The copy
    // has the same constraint: t/sub must get its time after its own b.txt is written.
    ASSERT_EQ(utimes((dir / "s/d/sub").c_str(), times), 0);
    CpRun run = cp({"-Rp", dir / "s/d", dir / "t"});
    EXPECT_EQ(run.result, 0) << run.child.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "t/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(modeOf(dir / "t/sub"), 0750u);
}

// -p gives a folder its owner, mode and times through the descriptor the
// walk made it as: an app that moves it away while its contents are still
// being copied (here while the copy waits on a FIFO read as data) and puts
// a folder of its own under the name keeps its own folder as it was.
TEST(CpCommand, PreserveFinishesTheFolderItMadeNotWhatItsNameHoldsLater) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    makeDirs(dir / "s/d", 0750);
    ASSERT_EQ(mkfifo((dir / "s/d/pipe").c_str(), 0666), 0);
    struct timeval times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimes((dir / "s/d").c_str(), times), 0);
    makeDirs(dir / "t");
    vesk_test::giveTree(dir / "t", vesk_test::kAttackerUid);

    pid_t app = fork();
    if (app == 0) {
        alarm(30);
        // Watches as root, for the copy's folder is not the app's to look
        // into; the copy is reading the FIFO by then.
        while (!exists(dir / "t/d/pipe")) usleep(1000);
        int end = open((dir / "s/d/pipe").c_str(), O_WRONLY | O_CLOEXEC);
        if (end < 0 || setgid(vesk_test::kAttackerUid) != 0 ||
            setuid(vesk_test::kAttackerUid) != 0 ||
            rename((dir / "t/d").c_str(), (dir / "t/moved").c_str()) != 0 ||
            mkdir((dir / "t/d").c_str(), 0700) != 0 || chmod((dir / "t/d").c_str(), 0700) != 0)
            _exit(1);
        _exit(write(end, "piped", 5) == 5 ? 0 : 1);
    }
    CpRun run = cp({"-rp", dir / "s/d", dir / "t/d"});
    int status = -1;
    waitpid(app, &status, 0);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(run.result, 0) << run.child.err;
    EXPECT_EQ(readFile(dir / "t/moved/pipe"), "piped");
    struct stat st;
    ASSERT_EQ(lstat((dir / "t/moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    ASSERT_EQ(lstat((dir / "t/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, vesk_test::kAttackerUid);
    EXPECT_NE(st.st_mtim.tv_sec, 1100000000);
}

TEST(CpCommand, AsksOnATerminalOnly) {
    TempDir dir;
    writeFile(dir / "src", "new");
    for (const char* answer : {"n\n", "y\n"}) {
        writeFile(dir / "dst", "old");
        ChildResult child = vesk_test::runWithTerminalInput(
            [&] {
                return runCp({"-i", dir / "src", dir / "dst"}) & 0xff;
            },
            answer);
        VESK_SKIP_IF_SKIPPED(child);
        EXPECT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.err, "overwrite " + dir / "dst" + "? ");
        EXPECT_EQ(readFile(dir / "dst"), answer[0] == 'y' ? "new" : "old");
    }
    writeFile(dir / "dst", "old");
    CpRun piped = cp({"-i", dir / "src", dir / "dst"}, 0, "n\n");
    EXPECT_EQ(piped.result, 0);
    EXPECT_EQ(piped.child.err, "");
    EXPECT_EQ(readFile(dir / "dst"), "new");
}

}  // namespace

namespace {

// An unreadable directory has no post-order visit; the directories after it
// must still take their own markers: the existing target keeps its mode.
TEST(CpCommand, AnUnreadableDirectoryDoesNotShiftTheMarkersOfOthers) {
    VESK_REQUIRE_ROOT();  // to drop to a user for whom 0000 means unreadable
    TempDir dir;
    makeDirs(dir / "s/d/closed");
    makeDirs(dir / "t");
    chmod((dir / "t").c_str(), 0700);
    chmod((dir / "s/d/closed").c_str(), 0);
    // The empty name stands for the fixture directory itself. User 65534 must own the whole chain,
    // or the run could fail for a reason other than the closed directory.
    for (const char* path : {"", "s", "s/d", "s/d/closed", "t"})
        ASSERT_EQ(chown((dir / path).c_str(), 65534, 65534), 0) << path;
    CpRun run;
    run.child = runInChild([&] {
        // The group is dropped before the user, while the process still may. 70 differs from the
        // expected 1, so a failed switch cannot pass.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 70;
        return runCp({"-r", dir / "s/d", dir / "t"}) & 0xff;
    });
    EXPECT_EQ(run.child.exitCode, 1) << run.child.err;
    EXPECT_TRUE(run.child.contains(0, E, "tarv", dir / "s/d/closed" + ": Permission denied"));
    // If the closing visit of s/d took the marker left by closed, t would be treated as newly made
    // and would get the mode of s/d.
    EXPECT_EQ(modeOf(dir / "t"), 0700u);
    EXPECT_EQ(modeOf(dir / "t/closed"), 0700u);  // made fillable, never finished
}

}  // namespace

namespace {

// An entry whose target text would pass the buffer is still copied, through
// the folder that holds it, and its -v line shows the text cut at the
// buffer's end. Only the free-name search (-q), which probes candidate names
// by their text, refuses it.
TEST(CpCommand, NamesThatPassTheBoundAreCopiedThroughTheirFolder) {
    TempDir dir;
    // The lengths are chosen around the bound of 4095: "/fits" gives 4090, "/fits (1)" gives 4094
    // and still fits, while "/too-long-name" adds 14 bytes and gives 4099.
    std::string target = cp_test::fileWithPathLength(dir, 4085);
    // The helper makes a file with a path of the exact length; it is removed so that a directory
    // can take the same name.
    unlink(target.c_str());
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    makeDirs(dir / "s");
    writeFile(dir / "s/fits", "1");
    writeFile(dir / "s/too-long-name", "22");
    CpRun run = cp({"-rv", dir / "s", target});
    EXPECT_EQ(run.result, 0);
    struct stat st = {};
    // The full path is too long for stat, so the entry is looked up by its name inside the target
    // folder.
    EXPECT_TRUE(vesk_test::statDeep(target, {"too-long-name"}, &st));
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(readFile(target + "/fits"), "1");
    // One byte of the buffer belongs to the closing null, so at most CP_PATH_MAX - 1 characters of
    // the text can be shown.
    const std::string shown = (target + "/too-long-name").substr(0, CP_PATH_MAX - 1);
    EXPECT_NE(run.child.out.find(" -> " + shown + "\n"), std::string::npos) << run.child.out;
    EXPECT_TRUE(run.summary(0));

    // Both names are taken now: "fits" gets a free name, the other none.
    CpRun quiet = cp({"-rq", dir / "s", target});
    EXPECT_EQ(quiet.result, 1);
    // The log cuts a record this long short.
    bool logged = false;
    // Looks for a record that begins with the target path and holds the start of the long name,
    // because the end of the name may be cut off.
    for (const vesk_test::LogRecord& record : quiet.child.logs)
        logged |= record.prio == E && record.text.rfind(target, 0) == 0 &&
                  record.text.find("/too-long-") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(readFile(target + "/fits (1)"), "1");
    EXPECT_TRUE(quiet.summary(1));
}

}  // namespace

namespace {

// Links that an app plants inside the target tree never redirect the copy;
// the target operand itself is the caller's path and is followed.
TEST(CpCommand, LinksInsideTheTargetTreeAreNeverFollowed) {
    TempDir dir;
    makeDirs(dir / "s/sub");
    writeFile(dir / "s/sub/f", "data");
    writeFile(dir / "s/a.txt", "alpha");
    makeDirs(dir / "outside");
    writeFile(dir / "victim", "precious");
    makeDirs(dir / "t");
    // Followed, this link would send s/sub/f into outside, and the next one would overwrite victim
    // with the text of a.txt.
    symlink((dir / "outside").c_str(), (dir / "t/sub").c_str());
    symlink((dir / "victim").c_str(), (dir / "t/a.txt").c_str());

    CpRun run = cp({"-r", dir / "s", dir / "t"});
    EXPECT_NE(run.result, 0);
    EXPECT_FALSE(exists(dir / "outside/f"));
    EXPECT_EQ(readFile(dir / "victim"), "precious");

    // With -q the link at a.txt counts as a taken name, so the file goes to a (1).txt beside it
    // and neither the link nor its target is written.
    CpRun quiet = cp({"-rq", dir / "s", dir / "t"});
    EXPECT_EQ(readFile(dir / "t/a (1).txt"), "alpha");
    EXPECT_EQ(readFile(dir / "victim"), "precious");
    EXPECT_FALSE(exists(dir / "outside/f"));

    // This part has to stay last: it writes to victim on purpose, and the checks above depend on
    // its old text.
    symlink((dir / "victim").c_str(), (dir / "top-link").c_str());
    CpRun top = cp({dir / "s/a.txt", dir / "top-link"});
    EXPECT_EQ(top.result, 0);
    EXPECT_EQ(readFile(dir / "victim"), "alpha");
}

}  // namespace
