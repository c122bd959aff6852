#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
using vesk_test::labelOf;
using vesk_test::makeDirs;
using vesk_test::readFile;
using vesk_test::writeFile;

constexpr int kMain = VESK_LOG_BUF_MAIN;
constexpr char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

// Checks made inside a child, where the private /data lives; each failure is
// written to standard error and counted in the exit code.
class Checks {
public:
    void expect(bool ok, const std::string& what) {
        if (ok) return;
        ++failures_;
        fprintf(stderr, "check failed: %s\n", what.c_str());
    }
    void owner(const std::string& path, uid_t uid) {
        struct stat st = {};
        bool found = lstat(path.c_str(), &st) == 0;
        expect(found && st.st_uid == uid && st.st_gid == uid,
               path + " owned by " + std::to_string(uid) + ", is " +
                   (found ? std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid)
                          : std::string("missing")));
    }
    void label(const std::string& path) {
        expect(labelOf(path) == kUser10Label,
               path + " labelled for user 10, is '" + labelOf(path) + "'");
    }
    void content(const std::string& path, const std::string& text) {
        expect(readFile(path) == text, path + " holds '" + text + "'");
    }
    void present(const std::string& path, bool wanted) {
        expect(exists(path) == wanted, path + (wanted ? " exists" : " is gone"));
    }
    int result() const { return failures_ < 100 ? failures_ : 100; }

private:
    int failures_ = 0;
};

void own(const std::string& path, uid_t uid, mode_t mode) {
    if (chown(path.c_str(), uid, uid) != 0 || chmod(path.c_str(), mode) != 0)
        fprintf(stderr, "cannot set up %s: %s\n", path.c_str(), strerror(errno));
}

// The owner's app data in user 0 and the empty storage of container user 10,
// as the platform lays them out.
const std::string kApp0 = "/data/user/0/com.example";
const std::string kApp10 = "/data/user/10/com.example";

void makeDeviceTree() {
    makeDirs(kApp0 + "/files/sub");
    makeDirs("/data/user/10");
    makeDirs("/data/media/0");
    makeDirs("/data/media/10");
    writeFile(kApp0 + "/files/a.txt", "note a", 0660);
    writeFile(kApp0 + "/files/sub/b.txt", "note b", 0600);
    own("/data/user/0", 1000, 0771);
    own("/data/user/10", 1000, 0771);
    own("/data/media/10", 1023, 0771);
    for (const char* dir : {"", "/files", "/files/sub"}) own(kApp0 + dir, 10055, 0771);
    own(kApp0 + "/files/a.txt", 10055, 0660);
    own(kApp0 + "/files/sub/b.txt", 10055, 0600);
}

// Runs body in a private /data holding the device tree; body returns its
// failure count.
ChildResult onDevice(const std::function<int(Checks&)>& body) {
    return vesk_test::runWithPrivateData([&body] {
        makeDeviceTree();
        Checks checks;
        int failures = body(checks);
        return failures ? failures : checks.result();
    });
}

#define EXPECT_CHILD_PASSED(child)                                    \
    do {                                                              \
        VESK_SKIP_IF_SKIPPED(child);                                  \
        EXPECT_TRUE((child).exited) << "signal " << (child).signal;   \
        EXPECT_EQ((child).exitCode, 0) << (child).err << (child).out; \
    } while (0)

TEST(CopyCommand, FileIntoContainerUserGetsItsOwnerAndLabel) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        std::string dst = kApp10 + "/files/a.txt";
        check.expect(copyCommand(kApp0 + "/files/a.txt", dst, 0) == 0, "result 0");
        check.content(dst, "note a");
        check.owner(dst, 1010055);
        check.label(dst);
        // The parents take the mode and owner of /data/user/10, with the label.
        for (const std::string& parent : {kApp10, kApp10 + "/files"}) {
            check.owner(parent, 1000);
            check.label(parent);
        }
        check.present(kApp0 + "/files/a.txt", true);

        // Shared media: new folders are made like /data/media/10 (0771, 1023).
        std::string photo = "/data/media/10/DCIM/Camera/p.jpg";
        writeFile("/data/media/0/p.jpg", "jpeg");
        own("/data/media/0/p.jpg", 1023, 0660);
        check.expect(copyCommand("/data/media/0/p.jpg", photo, 0) == 0, "photo copied");
        check.owner(photo, 1001023);
        for (std::string parent : {"/data/media/10/DCIM", "/data/media/10/DCIM/Camera"}) {
            struct stat st = {};
            check.expect(stat(parent.c_str(), &st) == 0 && (st.st_mode & 07777) == 0771,
                         parent + " has mode 0771");
            check.owner(parent, 1023);
            check.label(parent);
        }
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    std::string src = kApp0 + "/files/a.txt", dst = kApp10 + "/files/a.txt";
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_DEBUG, "tarv", "cp_main file " + src + " " + dst));
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_DEBUG, "tarv", "chown_main 1010055:1010055 rc=0"));
}

TEST(CopyCommand, MovesRemoveTheSourceAfterTheCopy) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        std::string file = kApp10 + "/moved/a.txt";
        check.expect(copyCommand(kApp0 + "/files/a.txt", file, kMove) == 0, "file moved");
        check.content(file, "note a");
        check.owner(file, 1010055);
        check.present(kApp0 + "/files/a.txt", false);

        // A tree: copied with -r, re-owned as a whole, then removed.
        std::string tree = kApp10 + "/files";
        check.expect(copyCommand(kApp0 + "/files", tree, kMove) == 0, "tree moved");
        for (const char* entry : {"", "/sub", "/sub/b.txt"}) check.owner(tree + entry, 1010055);
        check.content(tree + "/sub/b.txt", "note b");
        check.label(tree + "/sub/b.txt");
        check.present(kApp0 + "/files", false);
        check.present(kApp0, true);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_DEBUG, "tarv",
                               "cp_main dir " + kApp0 + "/files " + kApp10 + "/files"));
}

// The parents of a relative destination are made from "/"; the copy, its
// owner and a move's removal go to the same place, whatever the working
// directory. A relative source is still read from the working directory.
TEST(CopyCommand, ARelativeDestinationIsTakenFromTheRootThroughout) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        check.expect(chdir(kApp0.c_str()) == 0, "in the source app's folder");
        const std::string relative = kApp10.substr(1) + "/one";
        struct Case {
            const char* source;
            std::string dst;
            unsigned flags;
            const char* inside;  // an entry below the copy
        } cases[] = {
            {"files/a.txt", relative + "/a.txt", 0, ""},
            {"files/sub", relative + "/sub", kMove, "/b.txt"},
        };
        for (const Case& c : cases) {
            const std::string copy = "/" + c.dst;
            check.expect(copyCommand(c.source, c.dst, c.flags) == 0, copy + " copied");
            check.owner(copy + c.inside, 1010055);
            check.label(copy + c.inside);
            check.present(kApp0 + "/" + c.source, c.flags != kMove);
        }
        check.content("/" + relative + "/sub/b.txt", "note b");
        check.present(kApp0 + "/data", false);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_DEBUG, "tarv",
                               "cp_main file files/a.txt " + kApp10 + "/one/a.txt"));
}

TEST(CopyCommand, MergedTreeIsReOwnedOldEntriesIncluded) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        std::string tree = kApp10 + "/files";
        makeDirs(tree + "/old");
        writeFile(tree + "/old/kept.txt", "kept");
        writeFile(tree + "/a.txt", "to be replaced");
        check.expect(copyCommand(kApp0 + "/files", tree, 0) == 0, "merged");
        check.content(tree + "/a.txt", "note a");
        check.content(tree + "/old/kept.txt", "kept");
        for (const char* entry : {"", "/a.txt", "/old", "/old/kept.txt", "/sub", "/sub/b.txt"})
            check.owner(tree + entry, 1010055);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
}

TEST(CopyCommand, KeepingExistingTargetsGivesFreeNamesTheReceivingOwner) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        std::string dir = kApp10 + "/files";
        makeDirs(dir);
        writeFile(dir + "/a.txt", "already there");
        // A single file: the copy lands beside the one that was there.
        check.expect(copyCommand(kApp0 + "/files/a.txt", dir + "/a.txt", kKeepExisting) == 0,
                     "file kept");
        check.content(dir + "/a.txt", "already there");
        check.content(dir + "/a (1).txt", "note a");
        check.owner(dir + "/a.txt", 1010055);
        check.owner(dir + "/a (1).txt", 1010055);
        check.label(dir + "/a (1).txt");

        // A tree: every colliding file gets the next free name.
        check.expect(copyCommand(kApp0 + "/files", dir, kKeepExisting) == 0, "tree kept");
        check.content(dir + "/a (2).txt", "note a");
        check.content(dir + "/sub/b.txt", "note b");
        check.owner(dir + "/a (2).txt", 1010055);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
}

TEST(CopyCommand, ClipboardStoreBelongsToTheSystem) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        makeDirs("/data/clipboard");
        std::string dst = "/data/clipboard/x";
        check.expect(copyCommand(kApp0 + "/files/a.txt", dst, 0) == 0, "copied");
        check.owner(dst, 1000);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
}

// Named with a trailing slash too: the removal must still take the link, not
// empty the directory behind it.
TEST(CopyCommand, MovedLinkToADirectoryLeavesWhatItPointsTo) {
    VESK_REQUIRE_ROOT();
    for (const char* suffix : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("source named with '") + suffix + "'");
        ChildResult child = onDevice([suffix](Checks& check) {
            // Kept where no app could have placed it, so it is followed.
            makeDirs("/data/links", 0755);
            std::string link = "/data/links/files-link";
            check.expect(symlink((kApp0 + "/files").c_str(), link.c_str()) == 0, "link made");
            check.expect(copyCommand(link + suffix, kApp10 + "/files", kMove) == 0, "moved");
            check.content(kApp10 + "/files/sub/b.txt", "note b");
            check.present(link, false);
            check.content(kApp0 + "/files/a.txt", "note a");
            check.content(kApp0 + "/files/sub/b.txt", "note b");
            return 0;
        });
        EXPECT_CHILD_PASSED(child);
    }
}

// A destination that is the source under another name is left alone by the
// cp engine; the move must not then remove it as the source.
// The link is kept where no app could have placed it (root's folder without
// group or other write), so the path through it is followed.
TEST(CopyCommand, MoveOntoItselfUnderAnotherNameKeepsIt) {
    VESK_REQUIRE_ROOT();
    const std::string link = "/data/links/app-link";
    const struct {
        std::string src, dst;
    } cases[] = {
        {kApp0 + "/files/a.txt", kApp0 + "/files//a.txt"},
        {kApp0 + "/files/a.txt", link + "/files/a.txt"},
        {kApp0 + "/files", link + "/files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " onto " + c.dst);
        ChildResult child = onDevice([&](Checks& check) {
            makeDirs("/data/links", 0755);
            check.expect(symlink(kApp0.c_str(), link.c_str()) == 0, "link made");
            check.expect(copyCommand(c.src, c.dst, kMove, 0) == 0, "moved");
            check.content(kApp0 + "/files/a.txt", "note a");
            check.content(kApp0 + "/files/sub/b.txt", "note b");
            return 0;
        });
        EXPECT_CHILD_PASSED(child);
    }
}

// Each failure: its result, its message, and the source kept.
TEST(CopyCommand, FailuresKeepTheSource) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        const std::string file = kApp0 + "/files/a.txt";
        check.expect(copyCommand(kApp0 + "/missing", kApp10 + "/x", kMove) == -ENOENT,
                     "missing source: -2");
        check.present(kApp10, false);

        std::string fifo = kApp0 + "/files/pipe";
        check.expect(mkfifo(fifo.c_str(), 0600) == 0, "fifo made");
        check.expect(copyCommand(fifo, kApp10 + "/fifo/pipe", kMove) == -EINVAL, "fifo: -22");
        check.present(kApp10 + "/fifo", true);  // prepared before the type is looked at
        check.present(kApp10 + "/fifo/pipe", false);
        check.present(fifo, true);

        // A file cannot become "new/": cp fails outright.
        check.expect(copyCommand(file, kApp10 + "/new/", kMove) == -ENOTDIR, "cp: -20");
        check.present(file, true);

        // cp refuses a file over a directory: one warning.
        makeDirs(kApp10 + "/dir");
        check.expect(copyCommand(file, kApp10 + "/dir", kMove) == -1, "cp warning: -1");
        check.present(file, true);

        // Root's files in user -1 would be "u-1_system", a name nobody knows.
        std::string rootFile = "/data/user/0/root.txt";
        writeFile(rootFile, "r");
        check.expect(copyCommand(rootFile, "/data/media/10/root.txt", kMove, -1) == -EINVAL,
                     "unknown owner: -22");
        check.present(rootFile, true);
        check.owner("/data/media/10/root.txt", 0);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_ERROR, "tarv",
                               "Failed to stat(" + kApp0 + "/missing) : " + strerror(ENOENT)));
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_DEBUG, "tarv", "1 warnings from cp"));
    bool cpFailureLogged = false;
    for (const vesk_test::LogRecord& record : child.logs)
        cpFailureLogged |= record.text.rfind("cp_main rc=-20 ", 0) == 0;
    EXPECT_TRUE(cpFailureLogged);
    EXPECT_TRUE(
        child.contains(kMain, VESK_LOG_DEBUG, "tarv", "chown_main u-1_system:u-1_system rc=-22"));
}

// The container user can leave a FIFO under the name a copy will take, with
// nobody reading it or with a reader that never reads. Either must fail the
// copy: waiting would hold the copy lock, and every later request, for good.
TEST(CopyCommand, AFifoPlantedAtTheTargetFailsTheCopyInsteadOfHoldingIt) {
    VESK_REQUIRE_ROOT();
    const std::string files0 = kApp0 + "/files", files10 = kApp10 + "/files";
    const struct {
        const char* what;
        std::string src, dst, fifo;
        bool reader;
        int result;
    } cases[] = {
        {"file onto a fifo", files0 + "/a.txt", files10 + "/a.txt", files10 + "/a.txt", false,
         -ENXIO},
        {"tree merged over a fifo", files0, files10, files10 + "/a.txt", false, -ENXIO},
        {"file onto a fifo nobody drains", files0 + "/big.bin", files10 + "/big.bin",
         files10 + "/big.bin", true, -EAGAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult child = onDevice([&](Checks& check) {
            alarm(60);  // a copy that waits for good ends the child, not the suite
            writeFile(files0 + "/big.bin", std::string(256 * 1024, 'x'));  // more than a pipe holds
            makeDirs(files10);
            check.expect(mkfifo(c.fifo.c_str(), 0666) == 0, "fifo made");
            int reader = c.reader ? open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
            check.expect(copyCommand(c.src, c.dst, kMove) == c.result,
                         "result " + std::to_string(c.result));
            if (reader >= 0) close(reader);
            struct stat st = {};
            check.expect(lstat(c.fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode), "fifo stays");
            check.present(c.src, true);
            return 0;
        });
        EXPECT_CHILD_PASSED(child);
    }
}

// What an app plants in its own tree stays behind: a link never makes root
// copy (and hand to the app) a file from outside the tree, and a FIFO whose
// writer stays open never holds the copy. The rest of the tree is copied.
TEST(CopyCommand, LinksAndFifosPlantedInTheSourceTreeStayBehind) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        alarm(60);  // a copy that waits for good ends the child, not the suite
        const std::string files0 = kApp0 + "/files", files10 = kApp10 + "/files";
        makeDirs("/data/system/keys");
        writeFile("/data/system/secret", "root only", 0600);
        writeFile("/data/system/keys/k", "root only", 0600);
        check.expect(symlink("/data/system/secret", (files0 + "/secret").c_str()) == 0, "link");
        check.expect(symlink("/data/system/keys", (files0 + "/keys").c_str()) == 0, "dir link");
        check.expect(mkfifo((files0 + "/pipe").c_str(), 0666) == 0, "fifo made");
        int writer = open((files0 + "/pipe").c_str(), O_RDWR | O_CLOEXEC);  // never closes
        check.expect(copyCommand(files0, files10, 0) == 0, "copied");
        close(writer);
        check.content(files10 + "/a.txt", "note a");
        check.content(files10 + "/sub/b.txt", "note b");
        for (const char* left : {"/secret", "/keys", "/pipe"}) check.present(files10 + left, false);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_ERROR, "tarv", "skip link files"));
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_ERROR, "tarv",
                               "skip special file " + kApp0 + "/files/pipe"));
}

// A read-only source: the copy is complete and re-owned, the removal fails.
TEST(CopyCommand, SourceThatCannotBeRemovedStaysBesideTheCopy) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        std::string files = kApp0 + "/files";
        check.expect(mount(files.c_str(), files.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         mount(nullptr, files.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr) == 0,
                     "read-only bind mount");
        check.expect(copyCommand(files + "/a.txt", kApp10 + "/a.txt", kMove) == -EROFS,
                     "file removal: -EROFS");
        check.owner(kApp10 + "/a.txt", 1010055);
        check.present(files + "/a.txt", true);

        check.expect(copyCommand(files + "/sub", kApp10 + "/sub", kMove) == -EROFS,
                     "tree removal: -EROFS");
        check.owner(kApp10 + "/sub/b.txt", 1010055);
        check.present(files + "/sub/b.txt", true);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_TRUE(
        child.contains(kMain, VESK_LOG_DEBUG, "tarv", "remove error -1 " + std::to_string(EROFS)));
    EXPECT_TRUE(
        child.contains(kMain, VESK_LOG_DEBUG, "tarv",
                       "rm_main rc=" + std::to_string(-EROFS) + " errno=" + std::to_string(EROFS)));
}

// Holds the first copy inside the cp run (its log record) until released.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool firstInside = false, released = false;
    std::string holdOn;
    std::vector<std::string> records;
};

void gateHook(int, int, const char*, const char* text, void* context) {
    Gate& gate = *static_cast<Gate*>(context);
    std::unique_lock<std::mutex> hold(gate.lock);
    gate.records.push_back(text);
    if (gate.holdOn != text) return;
    gate.firstInside = true;
    gate.changed.notify_all();
    gate.changed.wait(hold, [&] { return gate.released; });
}

TEST(CopyCommand, ConcurrentCallsRunOneAfterTheOther) {
    VESK_REQUIRE_ROOT();
    vesk_test::TempDir tmp;
    std::string srcA = tmp / "a.txt", srcB = tmp / "b.txt";
    std::string dstA = tmp / "outA/a.txt", dstB = tmp / "outB/b.txt";
    writeFile(srcA, "a");
    writeFile(srcB, "b");
    ChildResult child = vesk_test::runInChild([&] {
        Checks check;
        Gate gate;
        gate.holdOn = "cp_main file " + srcA + " " + dstA;
        vesk_log_set_hook(gateHook, &gate);
        std::thread first([&] { copyCommand(srcA, dstA, 0); });
        {
            std::unique_lock<std::mutex> hold(gate.lock);
            gate.changed.wait(hold, [&] { return gate.firstInside; });
        }
        check.expect(CopyFileImpl::mCopyMutex.isLock(), "lock flag set while held");
        std::thread second([&] { copyCommand(srcB, dstB, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        check.present(tmp / "outB", false);  // not even prepared
        {
            std::lock_guard<std::mutex> hold(gate.lock);
            gate.released = true;
            gate.changed.notify_all();
        }
        first.join();
        second.join();
        vesk_log_set_hook(nullptr, nullptr);
        check.content(dstB, "b");
        // Everything of the first call was logged before the second began.
        size_t lastOfFirst = 0, firstOfSecond = gate.records.size();
        for (size_t i = 0; i < gate.records.size(); ++i) {
            if (gate.records[i].rfind("chown_main", 0) == 0 && lastOfFirst == 0) lastOfFirst = i;
            if (gate.records[i] == "prepareDir(" + dstB + ")") firstOfSecond = i;
        }
        check.expect(lastOfFirst > 0 && lastOfFirst < firstOfSecond, "calls serialised");
        check.expect(!CopyFileImpl::mCopyMutex.isLock(), "lock flag clear afterwards");
        return check.result();
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST(CopyLock, HoldsTheMutexForItsLifetime) {
    Mutex mutex;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        Lock hold(mutex);
        EXPECT_TRUE(static_cast<bool>(hold));
        EXPECT_TRUE(mutex.isLock());
        other = std::thread([&] {
            mutex.lock();
            entered = true;
            mutex.unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered);
    }
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_FALSE(mutex.isLock());
}

// Whether a regular file below `dir` holds `text`; links are not followed.
bool treeHolds(const std::string& dir, const std::string& text) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return readFile(dir).find(text) != std::string::npos;
    if (!S_ISDIR(st.st_mode)) return false;
    for (const std::string& name : vesk_test::listingOrder(dir))
        if (treeHolds(dir + "/" + name, text)) return true;
    return false;
}

// Waits (a bounded time) until the attacker has exchanged `path` with its
// link at least once, so that the call under test runs inside the race.
void awaitFirstSwap(const std::string& path) {
    for (int i = 0; i < 20000; ++i) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
        usleep(5);
    }
}

constexpr uid_t kSourceApp = 10055;
constexpr char kRootOnly[] = "root only";

// Root's own data beside the app's tree: a 0700 folder with a 0600 file.
void makeRootData(const std::string& dir) {
    makeDirs(dir, 0700);
    writeFile(dir + "/k", kRootOnly, 0600);
}

void checkRootData(Checks& check, const std::string& dir) {
    check.content(dir + "/k", kRootOnly);
    check.owner(dir + "/k", 0);
}

// The app keeps exchanging a folder of the tree being copied into user 10
// with a link to root's data: the copy takes the folder or passes the link
// over, and never hands root's file to the app.
TEST(CopyAttack, SourceFolderSwappedForALinkDuringTheCopy) {
    VESK_REQUIRE_ROOT();
    const int runs = vesk_test::attackRuns(40);
    ChildResult child = onDevice([runs](Checks& check) {
        makeRootData("/data/system/keys");
        const std::string files = kApp0 + "/files";
        check.expect(symlink("/data/system/keys", (files + "/sublink").c_str()) == 0, "link");
        vesk_test::giveTree(kApp0, kSourceApp);
        for (int run = 0; run < runs && check.result() == 0; ++run) {
            vesk_test::removeTree(kApp10);
            vesk_test::SwapAttacker attacker(files + "/sub", files + "/sublink", kSourceApp);
            awaitFirstSwap(files + "/sub");
            int result = copyCommand(files, kApp10 + "/files", 0);
            if (getenv("VESK_ATTACK_TALLY")) fprintf(stderr, "run %d: %d\n", run, result);
            attacker.settle();
            check.expect(!treeHolds("/data/user/10", kRootOnly),
                         "root's data reached user 10 in run " + std::to_string(run));
            checkRootData(check, "/data/system/keys");
        }
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
}

// The files of a tree large enough for the workers are examined by the walk
// and opened later by a worker. The app keeps exchanging one of them with
// something else meanwhile: what a worker opens must still be the regular
// file the walk examined, so a link to root's file is never read through and
// a FIFO never holds the copy or stands in for the file; the other files
// are all copied.
TEST(CopyAttack, FileSwappedBetweenTheWalkAndItsWorker) {
    VESK_REQUIRE_ROOT();
    const int runs = vesk_test::attackRuns(40);
    const struct {
        const char* name;
        bool fifo;  // else a link to root's file
    } cases[] = {{"link to root's file", false}, {"FIFO", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult child = onDevice([runs, &c](Checks& check) {
            makeRootData("/data/system/keys");
            const std::string files = kApp0 + "/files";
            constexpr int kFiles = 60;
            for (int i = 0; i < kFiles; ++i)
                writeFile(files + "/f" + std::to_string(i), "app " + std::to_string(i));
            const std::string swapped = files + "/f30";
            const std::string other = files + "/other";
            check.expect(c.fifo ? mkfifo(other.c_str(), 0600) == 0
                                : symlink("/data/system/keys/k", other.c_str()) == 0,
                         "entry to swap in");
            vesk_test::giveTree(kApp0, kSourceApp);
            for (int run = 0; run < runs && check.result() == 0; ++run) {
                vesk_test::removeTree(kApp10);
                const std::string where = " in run " + std::to_string(run);
                {
                    vesk_test::SwapAttacker attacker(swapped, other, kSourceApp);
                    (void)copyCommand(files, kApp10 + "/files", 0);
                    attacker.settle();
                }
                check.expect(!treeHolds("/data/user/10", kRootOnly),
                             "root's data reached user 10" + where);
                struct stat st;
                const std::string landed = kApp10 + "/files/f30";
                if (lstat(landed.c_str(), &st) == 0)
                    check.expect(S_ISREG(st.st_mode) && readFile(landed) == "app 30",
                                 "f30 is the app's file" + where);
                for (int i = 0; i < kFiles; ++i)
                    if (i != 30)
                        check.content(kApp10 + "/files/f" + std::to_string(i),
                                      "app " + std::to_string(i));
                checkRootData(check, "/data/system/keys");
            }
            return 0;
        });
        EXPECT_CHILD_PASSED(child);
    }
}

// The app exchanges the folder that holds a move's source with a link to a
// root folder holding an entry of the same name: the move removes the
// source it copied, or nothing, never root's entry.
TEST(CopyAttack, FolderAboveAMovedSourceSwappedForALink) {
    VESK_REQUIRE_ROOT();
    const int runs = vesk_test::attackRuns(40);
    ChildResult child = onDevice([runs](Checks& check) {
        makeRootData("/data/system/appcopy/sub");
        const std::string files = kApp0 + "/files";
        check.expect(symlink("/data/system/appcopy", (kApp0 + "/fileslink").c_str()) == 0, "link");
        for (int run = 0; run < runs && check.result() == 0; ++run) {
            vesk_test::removeTree(kApp10);
            makeDirs(files + "/sub");
            writeFile(files + "/sub/b.txt", "note b", 0600);
            vesk_test::giveTree(kApp0, kSourceApp);
            vesk_test::SwapAttacker attacker(files, kApp0 + "/fileslink", kSourceApp);
            awaitFirstSwap(files);
            int result = copyCommand(files + "/sub", kApp10 + "/sub", kMove);
            if (getenv("VESK_ATTACK_TALLY")) fprintf(stderr, "run %d: %d\n", run, result);
            attacker.settle();
            check.expect(!treeHolds("/data/user/10", kRootOnly),
                         "root's data reached user 10 in run " + std::to_string(run));
            checkRootData(check, "/data/system/appcopy/sub");
        }
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
}

// Set-id bits are not handed to another owner: files lose both, folders
// keep S_ISGID, whether the copy makes the entry or writes over one.
TEST(CopyCommand, FilesGivenAnotherOwnerLoseTheirSetIdBits) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        const std::string src = kApp0 + "/files", dst = kApp10 + "/files";
        own(src + "/a.txt", kSourceApp, 06755);
        own(src + "/sub", kSourceApp, 02771);
        writeFile(src + "/sub/g", "group", 02640);  // S_ISGID without group execution
        own(src + "/sub/g", kSourceApp, 02640);
        auto modeOf = [](const std::string& path) {
            struct stat st = {};
            return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
        };
        for (int pass = 0; pass < 2; ++pass) {  // made, then written over
            const std::string when = pass ? " written over" : " made";
            check.expect(copyCommand(src, dst, 0) == 0, "copied" + when);
            check.expect(modeOf(dst + "/a.txt") == 0755, "a.txt 0755" + when);
            check.expect(modeOf(dst + "/sub/g") == 0640, "g 0640" + when);
            check.expect(modeOf(dst + "/sub") == 02771, "sub keeps S_ISGID" + when);
            check.owner(dst + "/a.txt", vesk_test::kAttackerUid);
        }
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
}

// Second names of root's file in the receiving app's storage (root made the
// links, standing in for an app where the kernel lets anyone link to any
// file). One the copy writes over is replaced by a new file; one among the
// old entries of a folder merged into keeps root's owner, and the owner
// change fails.
TEST(CopyCommand, SecondLinksToRootsFileAreNeitherWrittenNorReowned) {
    VESK_REQUIRE_ROOT();
    const std::string mine = kApp10 + "/files";
    struct Case {
        const char* what;
        std::string src, dst;
        int result;
    } cases[] = {
        {"file over a second link", kApp0 + "/files/a.txt", mine + "/a.txt", 0},
        {"tree merged over one and beside another", kApp0 + "/files", mine, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult child = onDevice([&c, &mine](Checks& check) {
            makeRootData("/data/system/keys");
            makeDirs(mine + "/old");
            vesk_test::giveTree(kApp10, vesk_test::kAttackerUid);
            for (const char* name : {"/a.txt", "/old/k"})
                check.expect(link("/data/system/keys/k", (mine + name).c_str()) == 0, "link");
            check.expect(copyCommand(c.src, c.dst, 0) == c.result, "result");
            checkRootData(check, "/data/system/keys");
            check.content(mine + "/a.txt", "note a");
            check.owner(mine + "/a.txt", vesk_test::kAttackerUid);
            struct stat st = {};
            check.expect(stat("/data/system/keys/k", &st) == 0 && st.st_nlink == 2,
                         "root's file keeps only its other name");
            return 0;
        });
        EXPECT_CHILD_PASSED(child);
        if (c.result == -1) {
            EXPECT_TRUE(child.contains(
                kMain, VESK_LOG_ERROR, "tarv",
                "Not re-owning " + mine + "/old/k: one of 2 links to a file of uid 0"));
        }
    }
}

// Whether every folder of `dir` that holds root's file, whatever its name
// now, is still root's, with the file.
bool rootFoldersIntact(const std::string& dir, int* found) {
    for (const std::string& name : vesk_test::listingOrder(dir)) {
        const std::string folder = dir + "/" + name, file = folder + "/k";
        struct stat f = {}, k = {};
        if (lstat(file.c_str(), &k) != 0 || readFile(file) != kRootOnly) continue;
        ++*found;
        if (lstat(folder.c_str(), &f) != 0 || f.st_uid != 0 || f.st_gid != 0 || k.st_uid != 0 ||
            k.st_gid != 0)
            return false;
    }
    return true;
}

// The receiving app keeps exchanging the folder the copy makes for it with a
// root folder that sits beside it in its own folder: the copy gives its
// owner to what it made, through the descriptors it made them as, and never
// reaches root's folder by the destination's name.
TEST(CopyAttack, DestinationFolderExchangedWithARootFolder) {
    VESK_REQUIRE_ROOT();
    const int runs = vesk_test::attackRuns(30);
    ChildResult child = onDevice([runs](Checks& check) {
        const std::string mine = kApp10 + "/files";
        makeDirs(mine);
        vesk_test::giveTree(kApp10, vesk_test::kAttackerUid);
        makeRootData(mine + "/keys");
        vesk_test::giveTree(kApp0, kSourceApp);
        for (int run = 0; run < runs && check.result() == 0; ++run) {
            vesk_test::SwapAttacker attacker(mine + "/t", mine + "/keys");
            int result = copyCommand(kApp0 + "/files", mine + "/t", 0);
            attacker.stop();
            if (getenv("VESK_ATTACK_TALLY")) fprintf(stderr, "run %d: %d\n", run, result);
            int found = 0;
            check.expect(rootFoldersIntact(mine, &found) && found == 1,
                         "root's folder re-owned in run " + std::to_string(run));
            // The copy goes, whole or in part, and root's folder takes its
            // first name again: every run copies to a folder it makes.
            for (const std::string& name : vesk_test::listingOrder(mine))
                if (readFile(mine + "/" + name + "/k") != kRootOnly)
                    vesk_test::removeTree(mine + "/" + name);
            if (vesk_test::exists(mine + "/t/k"))
                check.expect(rename((mine + "/t").c_str(), (mine + "/keys").c_str()) == 0,
                             "root's folder put back");
        }
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
}

// Links an app planted on the source's path, without any race: refused
// before anything is examined, copied or removed.
TEST(CopyAttack, LinksPlantedOnTheSourcePathAreRefused) {
    VESK_REQUIRE_ROOT();
    const struct {
        std::string link, target, source;
    } cases[] = {
        {kApp0 + "/fileslink", "/data/system/appcopy", kApp0 + "/fileslink/sub"},
        {kApp0 + "/files/sublink", "/data/system/appcopy/sub", kApp0 + "/files/sublink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ChildResult child = onDevice([&c](Checks& check) {
            makeRootData("/data/system/appcopy/sub");
            check.expect(symlink(c.target.c_str(), c.link.c_str()) == 0, "link");
            vesk_test::giveTree(kApp0, kSourceApp);
            check.expect(copyCommand(c.source, kApp10 + "/sub", kMove) == -ELOOP, "-ELOOP");
            check.present(kApp10 + "/sub", false);
            checkRootData(check, "/data/system/appcopy/sub");
            return 0;
        });
        EXPECT_CHILD_PASSED(child);
        EXPECT_TRUE(child.contains(kMain, VESK_LOG_ERROR, "tarv",
                                   "Refusing " + c.source +
                                       ": a symbolic link on the way could have been placed by "
                                       "an app"));
    }
}

// The source swapped for another entry between the copy and its removal:
// kept, and the move fails.
TEST(CopyAttack, SourceReplacedBeforeItsRemovalIsKept) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        const std::string files = kApp0 + "/files";
        {
            // Stands in for the app: the copied folder goes, another takes its name.
            vesk_test::OnLogRecord swap("chown_main 1010055:1010055 rc=0", [&] {
                rename((files + "/sub").c_str(), (files + "/old").c_str());
                makeDirs(files + "/sub");
                writeFile(files + "/sub/new.txt", "new");
            });
            check.expect(copyCommand(files + "/sub", kApp10 + "/sub", kMove) == -ESTALE, "-ESTALE");
        }
        check.content(kApp10 + "/sub/b.txt", "note b");
        check.content(files + "/sub/new.txt", "new");
        check.content(files + "/old/b.txt", "note b");
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_TRUE(child.contains(
        kMain, VESK_LOG_ERROR, "tarv",
        "Source " + kApp0 + "/files/sub changed after it was copied: kept, move failed"));
}

// The receiving app puts a link in place of its copy before the move flushes
// it: the flush falls back to the folder holding the copy, and the move goes
// on as for any copy the app has since renamed.
TEST(CopyAttack, CopyReplacedByALinkBeforeTheFlushStillFinishesTheMove) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([](Checks& check) {
        const std::string dst = kApp10 + "/files/a.txt";
        makeDirs(kApp10 + "/files");
        vesk_test::giveTree(kApp10, vesk_test::kAttackerUid);
        bool swapped = false;
        {
            vesk_test::OnLogRecord swap("chown_main 1010055:1010055 rc=0", [&] {
                const pid_t pid = fork();
                if (pid == 0) {
                    const uid_t app = vesk_test::kAttackerUid;
                    if (setgroups(0, nullptr) != 0 || setgid(app) != 0 || setuid(app) != 0)
                        _exit(2);
                    const bool ok = rename(dst.c_str(), (dst + ".moved").c_str()) == 0 &&
                                    symlink("elsewhere", dst.c_str()) == 0;
                    _exit(ok ? 0 : 1);
                }
                int status = -1;
                swapped = waitpid(pid, &status, 0) == pid && status == 0;
            });
            check.expect(copyCommand(kApp0 + "/files/a.txt", dst, kMove) == 0, "moved");
        }
        check.expect(swapped, "the app's swap");
        check.content(dst + ".moved", "note a");
        check.present(kApp0 + "/files/a.txt", false);
        return 0;
    });
    EXPECT_CHILD_PASSED(child);
    EXPECT_FALSE(child.contains(kMain, VESK_LOG_ERROR, "tarv",
                                "Failed to sync(" + kApp10 + "/files/a.txt) : " + strerror(EBADF)));
}

}  // namespace
