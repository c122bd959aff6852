#include "util/labels.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/harness.h"
#include "util/worker_pool.h"

namespace {

using vesk_test::labelOf;
using vesk_test::LogCapture;
using vesk_test::TempDir;

constexpr char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

// A name that an app turns into a link to root's file once root holds the
// entry open: the label goes on the entry held, never on what the name now
// leads to, and the messages still show the name.
TEST(LabelOfOpenEntry, GoesOnTheEntryHeldNotOnWhatItsNameBecame) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "entry", "x");
    vesk_test::writeFile(tmp / "victim", "root's");
    vesk::UniqueFd fd(open((tmp / "entry").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(rename((tmp / "entry").c_str(), (tmp / "moved").c_str()), 0);
    ASSERT_EQ(symlink("victim", (tmp / "entry").c_str()), 0);

    const std::string shown = tmp / "entry";
    const vesk::HeldEntry held{fd.get(), -1, "entry", shown.c_str()};
    EXPECT_EQ(vesk::setCategoryOf(held, 10), 0);
    EXPECT_EQ(labelOf(tmp / "moved"), kUser10Label);
    EXPECT_EQ(vesk::setSelinuxCategoryOf(held, 11), 0);
    EXPECT_EQ(vesk::restoreconOf(held, 10, 0x90, vesk::kCopyLog), 0);
    EXPECT_EQ(labelOf(tmp / "victim"), "");

    errno = 0;
    EXPECT_NE(vesk::setCategoryOf({-1, -1, "entry", shown.c_str()}, 10), 0);
    EXPECT_EQ(errno, EBADF);
}

// Where the platform takes a path text, it is handed one element, looked up
// from a working directory held for the call, on a thread of the library's
// own: the caller's thread keeps its working directory and no thread
// outlives the call. A folder is named "." in itself; a file by a second
// name in a private folder beside it, which no exchange of its own name can
// reach. Where no such name can be made (here: the folder is immutable),
// the file's own name is used while it is the entry held, and a name that
// is not fails the call with an ERROR.
struct Seen {
    std::string from, to;  // renamed during the call, when from is set
    int calls = 0;
    std::string path;
    std::string cwd;
    pid_t tid = 0;
    bool allSignalsBlocked = false;
};

int recordCall(const char* path, const void* arguments) {
    auto* seen = static_cast<Seen*>(const_cast<void*>(arguments));
    ++seen->calls;
    seen->path = path;
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd)) seen->cwd = cwd;
    seen->tid = gettid();
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    seen->allSignalsBlocked = sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGTERM);
    if (!seen->from.empty()) rename(seen->from.c_str(), seen->to.c_str());
    return 0;
}

bool setImmutable(const std::string& path, bool on) {
    vesk::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(LabelInHeldFolder, CallsOnOneElementThatIsTheEntryHeld) {
    VESK_REQUIRE_ROOT();
    enum class Swap { kNone, kBefore, kDuring };
    enum class Name { kDot, kPrivate, kOwn };
    struct Case {
        const char* what;
        bool folder;
        Swap swap;       // another entry takes the entry's name
        bool immutable;  // the folder holding it takes no new name
        Name name;       // what the platform is handed, and from where
        int result;
        int error;
    } cases[] = {
        {"a file", false, Swap::kNone, false, Name::kPrivate, 0, 0},
        // The file held lost its last name: it is in the tree no more.
        {"a file swapped before the call", false, Swap::kBefore, false, Name::kOwn, -1, ESTALE},
        {"a file swapped during the call", false, Swap::kDuring, false, Name::kPrivate, 0, 0},
        {"a file in a folder without new names", false, Swap::kNone, true, Name::kOwn, 0, 0},
        {"... swapped before the call", false, Swap::kBefore, true, Name::kOwn, -1, ESTALE},
        {"a folder", true, Swap::kNone, false, Name::kDot, 0, 0},
        {"a folder renamed during the call", true, Swap::kDuring, false, Name::kDot, 0, 0},
    };
    char callerCwd[4096];
    ASSERT_NE(getcwd(callerCwd, sizeof callerCwd), nullptr);
    const int threadsBefore = vesk_test::settledThreadsOfThisProcess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = tmp / "entry", other = tmp / "other";
        if (c.folder) {
            vesk_test::makeDirs(path);
        } else {
            vesk_test::writeFile(path, "x");
        }
        vesk_test::writeFile(other, "y");
        vesk::UniqueFd dir(open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        vesk::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (c.swap == Swap::kBefore) {
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
        if (c.immutable && !setImmutable(tmp.path(), true)) GTEST_SKIP() << "no immutable folders";
        Seen seen;
        if (c.swap == Swap::kDuring) {
            seen.from = c.folder ? path : other;
            seen.to = c.folder ? tmp / "moved" : path;
        }
        LogCapture log;
        errno = 0;
        const int result = vesk::callInHeldFolder({fd.get(), dir.get(), "entry", path.c_str()},
                                                  {recordCall, &seen}, vesk::kCopyLog);
        if (c.immutable) setImmutable(tmp.path(), false);
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(seen.calls, c.result == 0 ? 1 : 0);
        EXPECT_EQ(log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                               path + " no longer names the entry being labelled"),
                  c.result != 0)
            << log.dump();
        // Nothing of the private folder is left.
        const bool fileReplaced = !c.folder && c.swap != Swap::kNone;
        EXPECT_EQ(vesk_test::entriesIn(tmp.path()), fileReplaced ? 1 : 2);
        if (seen.calls == 0) continue;
        EXPECT_EQ(seen.path, c.name == Name::kDot ? "." : "entry");
        if (c.name == Name::kPrivate) {
            EXPECT_EQ(seen.cwd.rfind(tmp / ".vesk-private-", 0), 0u) << seen.cwd;
        } else {
            EXPECT_EQ(seen.cwd, c.name == Name::kDot ? path : tmp.path());
        }
        EXPECT_NE(seen.tid, gettid());
        EXPECT_TRUE(seen.allSignalsBlocked);
    }
    char cwdAfter[4096];
    ASSERT_NE(getcwd(cwdAfter, sizeof cwdAfter), nullptr);
    EXPECT_STREQ(cwdAfter, callerCwd);
    EXPECT_EQ(vesk_test::threadsOfThisProcessSettlingTo(threadsBefore), threadsBefore);
}

// A link is never handed over, and a file without its folder is not
// labelled by some other name.
TEST(LabelInHeldFolder, RefusesALinkAndAFileWithoutItsFolder) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "file", "x");
    ASSERT_EQ(symlink("file", (tmp / "link").c_str()), 0);
    vesk::UniqueFd dir(open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    vesk::UniqueFd link(openat(dir.get(), "link", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    vesk::UniqueFd file(openat(dir.get(), "file", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct Case {
        const char* what;
        vesk::HeldEntry entry;
        int error;
    } cases[] = {
        {"a link", {link.get(), dir.get(), "link", "link"}, ELOOP},
        {"no folder", {file.get(), -1, "file", "file"}, EBADF},
        {"a name of more than one element", {file.get(), AT_FDCWD, "x/file", "file"}, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        errno = 0;
        EXPECT_EQ(vesk::callInHeldFolder(c.entry, {recordCall, &seen}, vesk::kCopyLog), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(seen.calls, 0);
    }
}

// One scope serves every label of its call with one thread, and the call's
// workers label on themselves, each from a working directory of its own.
TEST(LabelInHeldFolder, AScopeKeepsOneThreadAndWorkersLabelOnThemselves) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "entry", "x");
    vesk::UniqueFd dir(open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    vesk::UniqueFd fd(openat(dir.get(), "entry", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const vesk::HeldEntry held{fd.get(), dir.get(), "entry", "entry"};
    const int threadsBefore = vesk_test::settledThreadsOfThisProcess();
    {
        vesk::LabelScope scope;
        Seen first, second;
        EXPECT_EQ(vesk::callInHeldFolder(held, {recordCall, &first}, vesk::kCopyLog), 0);
        EXPECT_EQ(vesk::callInHeldFolder(held, {recordCall, &second}, vesk::kCopyLog), 0);
        EXPECT_EQ(first.tid, second.tid);
        EXPECT_NE(first.tid, gettid());
        EXPECT_EQ(vesk_test::threadsOfThisProcess(), threadsBefore + 1);
    }
    EXPECT_EQ(vesk_test::threadsOfThisProcessSettlingTo(threadsBefore), threadsBefore);

    if (vesk::workerLimit() < 2) GTEST_SKIP() << "one CPU: no workers";
    std::mutex mutex;
    std::vector<Seen> seen;
    {
        vesk::WorkerPool pool(vesk::WorkerPool::kFewTasks, 0);
        ASSERT_GT(pool.workers(), 0u);
        for (size_t i = 0; i < 4 * vesk::WorkerPool::kFewTasks; ++i) {
            pool.submit([&](vesk::WorkerPool::Worker& worker) {
                if (worker.index >= pool.workers()) return;  // the caller's own turn
                Seen one;
                const int result = vesk::callInHeldFolder(held, {recordCall, &one}, vesk::kCopyLog);
                std::lock_guard<std::mutex> hold(mutex);
                if (result == 0) seen.push_back(one);
            });
        }
    }
    ASSERT_FALSE(seen.empty());
    for (const Seen& one : seen) {
        EXPECT_EQ(one.cwd.rfind(tmp / ".vesk-private-", 0), 0u) << one.cwd;
        EXPECT_EQ(one.path, "entry");
    }
    EXPECT_EQ(vesk_test::entriesIn(tmp.path()), 1);
    EXPECT_EQ(vesk_test::threadsOfThisProcessSettlingTo(threadsBefore), threadsBefore);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_NE(std::string(cwd), tmp.path());
}

}  // namespace
