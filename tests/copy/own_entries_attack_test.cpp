// Apps that move, add or mount entries while root copies or moves their
// trees: the copy never walks into what it made itself, never leaves the
// source's mount, and a move removes only what its copy saw, unchanged.
// Every move is made by a child with the app's uid, at the moment the
// engine logs the step an attacker would watch for.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <vesk/copy_file_impl.h>
#include "commands/tree_fixture.h"
#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "support/attacker.h"
#include "support/copy_call.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::copyCommand;
using vesk_test::exists;
using vesk_test::kKeepExisting;
using vesk_test::kMove;
using vesk_test::linesWith;
using vesk_test::makeDirs;
using vesk_test::printRepeated;
using vesk_test::Repeated;
using vesk_test::repeatedFrom;
using vesk_test::writeFile;

constexpr uid_t kSendingApp = 10055;
constexpr uid_t kReceivingApp = 1010055;

// Runs action in a child with the app's uid and waits for it: the app's own
// rename, write or exchange, made at the very moment the test chose.
void asApp(uid_t uid, const std::function<bool()>& action) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(action() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        fprintf(stderr, "the app's step failed (%d)\n", status);
}

bool renamed(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

// Whether the copy lock can be taken within a second.
bool copyLockFree() {
    auto taken = std::async(std::launch::async, [] { Lock hold(CopyFileImpl::mCopyMutex); });
    return taken.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

// Folders below dir, dir itself not counted; stops counting past `limit`.
int foldersBelow(const std::string& dir, int limit) {
    int count = 0;
    for (const std::string& name : vesk_test::listingOrder(dir)) {
        struct stat st;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (++count > limit) return count;
        count += foldersBelow(path, limit - count);
    }
    return count;
}

const std::string kSource = "/data/media/0/app/d";
const std::string kTargetParent = "/data/media/10/app/y";
const std::string kTarget = kTargetParent + "/t";

// The sending app's tree: d/b/c holds x (the app's) and w (anyone may write).
void makeSendingTree() {
    vesk_test::removeTree("/data/media");
    makeDirs(kSource + "/b/c/x");
    makeDirs(kSource + "/b/c/w");
    makeDirs(kTargetParent);
    writeFile(kSource + "/b/c/x/file", "data");
    vesk_test::giveTree("/data/media/0/app", kSendingApp);
    chmod((kSource + "/b/c/w").c_str(), 0777);
    vesk_test::giveTree("/data/media/10/app", kReceivingApp);
}

// A target folder moved into a source folder the walk has not listed yet
// and that anyone may write, by the app that receives: a folder the copy
// made (its own from the start), or its existing destination. Unchecked,
// the walk copies its own copies until the process dies, holding the copy
// lock.
TEST(OwnEntriesAttack, TargetFolderMovedIntoTheSourceIsPassedOver) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        bool targetExists;
        uid_t mover;
        std::string moved;  // the target folder the app moves
        std::string into;   // where it lands, below the source
    };
    const Case cases[] = {
        {"receiver moves a folder the copy made", false, kReceivingApp, kTarget + "/b",
         kSource + "/b/c/w/b"},
        {"receiver moves the destination top", true, kReceivingApp, kTarget, kSource + "/b/c/w/t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The moved folder holds only what the copy put there around the
        // move: nothing was copied into it from itself.
        const int foldersInside =
            c.targetExists ? 4 : 3;  // t: b, b/c, b/c/x, b/c/w; b: c, c/x, c/w
        const std::string expected = "-1 1 1 " + std::to_string(foldersInside);
        ChildResult child = vesk_test::runWithPrivateData([&c, &expected] {
            int runs = 0;
            std::string outcome = vesk_test::repeatAttack(
                expected,
                [&c] {
                    alarm(30);  // the unchecked walk never ends
                    makeSendingTree();
                    if (c.targetExists) {
                        makeDirs(kTarget);
                        vesk_test::giveTree(kTarget, kReceivingApp);
                    }
                    int result;
                    const auto start = std::chrono::steady_clock::now();
                    {
                        // The walk is about to list d/b/c.
                        vesk_test::OnLogRecord move("mkdir " + kTarget + "/b/c", [&c] {
                            asApp(c.mover, [&c] { return renamed(c.moved, c.into); });
                        });
                        result = copyCommand(kSource, kTarget, 0);
                        if (!move.fired()) fprintf(stderr, "the app never moved\n");
                    }
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                    return std::to_string(result) + " " + std::to_string(seconds < 10) + " " +
                           std::to_string(copyLockFree()) + " " +
                           std::to_string(foldersBelow(c.into, 100));
                },
                &runs);
            printRepeated(outcome, runs);
            return 0;
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_TRUE(child.exited) << "signal " << child.signal;
        ASSERT_EQ(child.exitCode, 0) << child.err;
        const Repeated repeated = repeatedFrom(child.out);
        if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
        EXPECT_EQ(repeated.outcome, expected) << child.err;
        // One line a run, for the one folder moved.
        EXPECT_EQ(linesWith(child, c.into + " is a folder this copy made (not copied)."),
                  repeated.runs);
    }
}

// Storage mounted into the app's tree is not the app's: the copy passes it
// over with its own line, and fails, so that a move keeps its source. A file
// mounted over an entry counts as a mount as well.
TEST(OwnEntriesAttack, MountsInTheSourceAreNotCrossed) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        const char* entry;  // below the source
        bool file;
    };
    const Case cases[] = {
        {"a root-only file bound over an entry", "b/c/x/file", true},
        {"a folder of root's bound over one", "b/c/w", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult child = vesk_test::runWithPrivateData([&c] {
            makeSendingTree();
            makeDirs("/data/root");
            writeFile("/data/root/secret", "root only", 0600);
            const std::string entry = kSource + "/" + c.entry;
            const std::string bound = c.file ? "/data/root/secret" : "/data/root";
            if (mount(bound.c_str(), entry.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return vesk_test::kSkipInChild;
            const int result = copyCommand(kSource, kTarget, kMove);
            const std::string copied = kTarget + "/" + c.entry + (c.file ? "" : "/secret");
            printf("%d %d %d", result, exists(copied),
                   vesk_test::readFile("/data/root/secret") == "root only");
            return 0;
        });
        if (child.exitCode == vesk_test::kSkipInChild) GTEST_SKIP() << "no bind mounts here";
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.out, "-1 0 1");
        EXPECT_TRUE(child.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                                   kSource + "/" + c.entry + " is on another mount (not copied)."));
    }
}

// What an app does to its source tree once the copy has passed, just before
// the move removes the source: whatever it added, swapped in or rewrote
// stays, with the folders holding it, and the move fails with -ESTALE,
// naming each entry kept. What the copy saw unchanged goes.
TEST(OwnEntriesAttack, MoveKeepsWhatItsCopyDidNotSee) {
    VESK_REQUIRE_ROOT();
    const std::string s = kSource + "/b/s";
    struct Case {
        const char* what;
        std::function<bool()> appStep;
        std::string kept;  // the entry named at ERROR
        std::string content;
    };
    const Case cases[] = {
        {"a file written late into a folder the walk passed",
         [s] { return vesk_test::writeFile(s + "/late", "late", 0644), true; }, s + "/late",
         "late"},
        {"a copied file rewritten in place",
         [s] {
             FILE* out = fopen((s + "/old").c_str(), "a");
             return out && fputs(" and more", out) >= 0 && fclose(out) == 0;
         },
         s + "/old", "old and more"},
        {"another file renamed over a copied one",
         [s] {
             writeFile(kSource + "/b/c/x/other", "other");
             return renamed(kSource + "/b/c/x/other", s + "/old");
         },
         s + "/old", "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = "-116 " + c.content + "|0 1 1";
        ChildResult child = vesk_test::runWithPrivateData([&c, &s, &expected] {
            int runs = 0;
            std::string outcome = vesk_test::repeatAttack(
                expected,
                [&c, &s] {
                    makeSendingTree();
                    makeDirs(s);
                    writeFile(s + "/old", "old");
                    vesk_test::giveTree(kSource, kSendingApp);
                    int result;
                    {
                        vesk_test::OnLogRecord late("unlink_recursive " + kSource,
                                                    [&c] { asApp(kSendingApp, c.appStep); });
                        result = copyCommand(kSource, kTarget, kMove);
                    }
                    return std::to_string(result) + " " + vesk_test::readFile(c.kept) + "|" +
                           std::to_string(exists(kSource + "/b/c/x/file")) + " " +
                           std::to_string(exists(kTarget + "/b/c/x/file")) + " " +
                           std::to_string(vesk_test::readFile(kTarget + "/b/s/old") == "old");
                },
                &runs);
            printRepeated(outcome, runs);
            return 0;
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        const Repeated repeated = repeatedFrom(child.out);
        if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
        EXPECT_EQ(repeated.outcome, expected) << child.err;
        for (const std::string& line :
             {"Kept " + c.kept + ": not the entry that was copied",
              "Kept " + s + ": it holds entries that were not copied",
              "Source " + kSource + " changed after it was copied: kept, move failed"})
            EXPECT_EQ(linesWith(child, line), repeated.runs) << line;
    }
}

// A single file rewritten in place once copied keeps its inode: its size
// and change time tell, and the move keeps it.
TEST(OwnEntriesAttack, MovedFileRewrittenAfterItsCopyIsKept) {
    VESK_REQUIRE_ROOT();
    const std::string file = kSource + "/b/c/x/file";
    ChildResult child = vesk_test::runWithPrivateData([&file] {
        makeSendingTree();
        int result;
        {
            vesk_test::OnLogRecord rewrite("chown_main 1010055:1010055 rc=0", [&file] {
                asApp(kSendingApp, [&file] {
                    FILE* out = fopen(file.c_str(), "a");
                    return out && fputs(" more", out) >= 0 && fclose(out) == 0;
                });
            });
            result = copyCommand(file, kTargetParent + "/file", kMove);
        }
        printf("%d %s|%s", result, vesk_test::readFile(file).c_str(),
               vesk_test::readFile(kTargetParent + "/file").c_str());
        return 0;
    });
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "-116 data more|data");
    EXPECT_TRUE(
        child.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                       "Source " + file + " changed after it was copied: kept, move failed"));
}

// Storage mounted over a copied folder after the copy (by the system, not
// the app): the removal neither goes into it nor empties or removes it.
TEST(OwnEntriesAttack, MoveLeavesAMountMadeAfterItsCopy) {
    VESK_REQUIRE_ROOT();
    const std::string w = kSource + "/b/c/w";
    ChildResult child = vesk_test::runWithPrivateData([&w] {
        makeSendingTree();
        int result;
        bool mounted = false;
        {
            vesk_test::OnLogRecord mountNow("unlink_recursive " + kSource, [&] {
                mounted = mount("tmpfs", w.c_str(), "tmpfs", 0, "mode=0755") == 0;
                writeFile(w + "/held", "held");
            });
            result = copyCommand(kSource, kTarget, kMove);
        }
        if (!mounted) return vesk_test::kSkipInChild;
        printf("%d %s %d", result, vesk_test::readFile(w + "/held").c_str(),
               exists(kSource + "/b/c/x/file"));
        return 0;
    });
    if (child.exitCode == vesk_test::kSkipInChild) GTEST_SKIP() << "no mounts here";
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "-116 held 0");
    EXPECT_TRUE(child.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                               "Kept " + w + ": not the entry that was copied"));
}

// Many entries added late: the first twenty are named, then their count.
TEST(OwnEntriesAttack, KeptEntriesAreNamedUpToALimit) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        makeSendingTree();
        int result;
        {
            vesk_test::OnLogRecord late("unlink_recursive " + kSource, [] {
                asApp(kSendingApp, [] {
                    for (int i = 0; i < 30; ++i)
                        writeFile(kSource + "/late" + std::to_string(i), "late");
                    return true;
                });
            });
            result = copyCommand(kSource, kTarget, kMove);
        }
        printf("%d %d", result, vesk_test::entriesIn(kSource));
        return 0;
    });
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "-116 30");
    int named = 0;
    for (const vesk_test::LogRecord& record : child.logs)
        named += record.text.rfind("Kept " + kSource + "/late", 0) == 0;
    EXPECT_EQ(named, 20);
    // 30 files and the source folder holding them.
    EXPECT_TRUE(child.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv", "Kept 11 more entries"));
}

}  // namespace
