#include <vesk/reset.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "holders.h"
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::canonical;
using vesk_test::ChildResult;
using vesk_test::exists;
using vesk_test::Holder;
using vesk_test::LogCapture;
using vesk_test::TempDir;

constexpr int kSystem = VESK_LOG_BUF_SYSTEM;

// Builds entries below root: "dir/" is a directory, "name -> target" a
// symbolic link, anything else a file (its parents made as needed).
void build(const std::string& root, const std::vector<std::string>& entries) {
    // Entries are made in the order given and must not be empty, since name.back() needs a
    // character. "Music/to-dir -> /x" splits into the name "Music/to-dir" and the target "/x", and
    // makes "Music" on the way.
    for (const std::string& entry : entries) {
        size_t arrow = entry.find(" -> ");
        std::string name = arrow == std::string::npos ? entry : entry.substr(0, arrow);
        bool isDir = name.back() == '/';
        if (isDir) name.pop_back();
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) vesk_test::makeDirs(root + "/" + name.substr(0, slash));
        std::string path = root + "/" + name;
        // The trailing slash is tested first, so a name that ends in one becomes a directory even
        // if an arrow follows. A failed ASSERT in the symlink branch leaves only build(); the
        // calling test records the failure and runs on.
        if (isDir)
            vesk_test::makeDirs(path);
        else if (arrow != std::string::npos)
            ASSERT_EQ(symlink(entry.substr(arrow + 4).c_str(), path.c_str()), 0);
        else
            vesk_test::writeFile(path, "data of " + name);
    }
}

// Walks depth first. The prefix is the path relative to root, empty for root itself, so entries
// come out as "Music/b.mp3" and can be compared without knowing the temporary directory.
void listInto(const std::string& root, const std::string& prefix, std::set<std::string>* out) {
    DIR* dir = opendir((root + "/" + prefix).c_str());
    // A folder that cannot be opened adds nothing below it. A missing root therefore gives the
    // same empty set as an emptied one, which is why tests check exists() as well.
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        // lstat() keeps a link to a directory as a plain name without "/" and out of the
        // recursion; stat() would follow it and list the files of its target.
        lstat((root + "/" + relative).c_str(), &st);
        out->insert(S_ISDIR(st.st_mode) ? relative + "/" : relative);
        if (S_ISDIR(st.st_mode)) listInto(root, relative, out);
    }
    closedir(dir);
}

// Everything left below root, directories marked with a trailing "/".
std::set<std::string> remaining(const std::string& root) {
    std::set<std::string> entries;
    listInto(root, "", &entries);
    return entries;
}

// `folders` folders named prefixNN, each holding `files` files fNN: enough
// files for the reset to spread them over workers.
std::vector<std::string> wideTree(const std::string& prefix, int folders, int files) {
    std::vector<std::string> entries;
    char name[64];
    for (int folder = 0; folder < folders; ++folder) {
        for (int file = 0; file < files; ++file) {
            snprintf(name, sizeof name, "%s%02d/f%02d", prefix.c_str(), folder, file);
            entries.push_back(name);
        }
    }
    return entries;
}

// The names of a folder in the order its listing gives them, which is the
// order the reset takes them in.
std::vector<std::string> listingOrder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

TEST(ResetStorage, SparesTheProtectedFoldersAsOptionsSay) {
    // The tree is in the notation of build(), left in that of remaining(). The rows fix the option
    // bits: without 0x1 emptied folders stay ("Music/"), and 0x4 keeps a top-level "Radizez" while
    // still emptying it. "radizez/" in the last row goes despite 0x4, so the name is matched by
    // case.
    struct Case {
        const char* what;
        std::vector<std::string> tree;
        int options;
        std::set<std::string> left;
        std::vector<std::string> messages;
    } cases[] = {
        {"remove emptied folders",
         {"Android/data/x", "a.txt", "Music/b.mp3"},
         0x1,
         {"Android/", "Android/data/", "Android/data/x"},
         {"Don't touch Andoid folder while resetting sdcard"}},
        {"files only",
         {"Android/data/x", "a.txt", "Music/b.mp3"},
         0x0,
         {"Android/", "Android/data/", "Android/data/x", "Music/"},
         {"Don't touch Andoid folder while resetting sdcard"}},
        {"keep Radizez emptied",
         {"Radizez/c/d.txt", "Movies/e.mp4"},
         0x5,
         {"Radizez/"},
         {"Don't remove Radizez folder while resetting sdcard"}},
        {"Radizez like any other without 0x4", {"Radizez/c/d.txt", "Movies/e.mp4"}, 0x1, {}, {}},
        {"protected names only at the root",
         {"x/Android/f", "x/Radizez/g", "x/Radizez/h/"},
         0x5,
         {},
         {}},
        {"a file named Android is a file", {"Android", "radizez/"}, 0x5, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        build(root.path(), c.tree);
        LogCapture log;
        EXPECT_EQ(resetStorage(root.path().c_str(), c.options), 0) << log.dump();
        EXPECT_EQ(remaining(root.path()), c.left);
        // remaining() cannot tell an emptied root from a removed one, so the root's survival needs
        // its own check.
        EXPECT_TRUE(exists(root.path()));
        for (const std::string& message : c.messages)
            EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, nullptr, message)) << log.dump();
        // The searched words occur in both protection messages, so rows without expected messages
        // prove that neither was logged.
        if (c.messages.empty()) {
            EXPECT_FALSE(log.mentions("folder while resetting")) << log.dump();
        }
    }
}

TEST(ResetStorage, LogsEachRemovalWithANullTag) {
    TempDir root;
    build(root.path(), {"Music/b.mp3"});
    LogCapture log;
    ASSERT_EQ(resetStorage(root.path().c_str(), 0x1), 0);
    EXPECT_TRUE(
        log.contains(kSystem, VESK_LOG_INFO, nullptr, "unlinking " + root / "Music/b.mp3" + " "))
        << log.dump();
    EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, nullptr, "rmdir     " + root / "Music"));
    EXPECT_FALSE(log.mentions("rmdir     " + root.path() + "\n"));
}

TEST(Reset, RemovesOrKeepsTheTopAsBit4Says) {
    TempDir parent;
    build(parent.path(), {"top/a", "top/sub/b"});
    std::string top = parent / "top";
    // 0x5 is 0x1 plus 0x4: "sub" is removed once empty, while the top stays. The second call finds
    // the top already empty and, without 0x4, removes it too, so the two calls cannot be swapped.
    EXPECT_EQ(reset(top.c_str(), 0x5, false), 0);
    EXPECT_TRUE(exists(top));
    EXPECT_TRUE(remaining(top).empty());
    EXPECT_EQ(reset(top.c_str(), 0x1, false), 0);
    EXPECT_FALSE(exists(top));
}

TEST(Reset, LeavesLinksAndWhatTheyPointAt) {
    TempDir outside;
    build(outside.path(), {"precious.txt", "dir/inner.txt"});
    TempDir root;
    build(root.path(), {"Music/to-dir -> " + outside / "dir",
                        "to-file -> " + outside / "precious.txt", "Music/song.mp3"});
    LogCapture log;
    EXPECT_EQ(resetStorage(root.path().c_str(), 0x1), 0);
    EXPECT_EQ(remaining(root.path()), (std::set<std::string>{"Music/", "Music/to-dir", "to-file"}));
    EXPECT_EQ(remaining(outside.path()),
              (std::set<std::string>{"dir/", "dir/inner.txt", "precious.txt"}));
    EXPECT_TRUE(
        log.contains(kSystem, VESK_LOG_ERROR, nullptr,
                     "rmdir " + root / "Music" + " : " + strerror(ENOTEMPTY) + "[39] (Do nothing)"))
        << log.dump();
}

TEST(Reset, UnopenablePathFails) {
    TempDir root;
    std::string missing = root / "missing";
    LogCapture log;
    EXPECT_EQ(resetStorage(missing.c_str(), 0x1), -1);
    EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, nullptr,
                             "failed to opendir(" + missing + ") : " + strerror(ENOENT)));
    vesk_test::writeFile(root / "file", "x");
    // 0x2 turns failed removals into result 0, but not a top that cannot be opened as a directory:
    // a plain file gives -1 and is left in place.
    EXPECT_EQ(reset((root / "file").c_str(), 0x3, false), -1);
    EXPECT_TRUE(exists(root / "file"));
}

// 0, or the errno of the failure.
int setImmutableFlag(const std::string& path, bool on) {
    // The flags are reached through a descriptor, and read-only access is enough for files and
    // directories alike. O_NONBLOCK keeps the open from waiting on special files such as a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes and the file's other
    // attributes are written back as they were.
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    int rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    // Saved before close(), which may overwrite errno.
    int error = errno;
    close(fd);
    return rc == 0 ? 0 : error;
}

void setImmutable(const std::string& path, bool on) {
    // GTEST_SKIP() returns from this helper only, so a caller must test IsSkipped() and return by
    // itself.
    int error = setImmutableFlag(path, on);
    if (error != 0) GTEST_SKIP() << "no immutable attribute here: " << strerror(error);
}

void clearImmutable(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
}

// Clears the attribute however the test ends, so that the tree can go.
struct ImmutableGuard {
    std::string path;
    ~ImmutableGuard() {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        clearImmutable(fd);
        close(fd);
    }
};

int countRecords(const LogCapture& log, int prio, const std::string& text) {
    int count = 0;
    for (const vesk_test::LogRecord& record : log.records())
        if (record.buf == kSystem && record.prio == prio && record.tag == "-" &&
            record.text == text)
            ++count;
    return count;
}

int countMentions(const LogCapture& log, const std::string& text) {
    // Looser than countRecords(): buffer, priority and tag are ignored, but the text must still
    // match in full.
    int count = 0;
    for (const vesk_test::LogRecord& record : log.records())
        if (record.text == text) ++count;
    return count;
}

// A file that cannot be removed: without 0x2 the reset gives up on it and
// fails; with it, the reset goes on and succeeds.
struct GiveUpCase {
    int options;
    int result;
    bool givesUp;
};
constexpr GiveUpCase kGiveUpCases[] = {{0x1, -1, true}, {0x3, 0, false}};

TEST(ResetRetries, FileThatCannotBeRemovedKillsItsHoldersTwice) {
    VESK_REQUIRE_ROOT();
    for (const GiveUpCase& c : kGiveUpCases) {
        SCOPED_TRACE(c.options);
        TempDir dir;
        std::string root = canonical(dir.path());
        build(root, {"Music/locked.mp3", "Pictures/p.jpg"});
        std::string locked = root + "/Music/locked.mp3";
        ImmutableGuard guard{locked};
        setImmutable(locked, true);
        if (testing::Test::IsSkipped()) return;
        Holder holder(vesk_test::holdOpen(locked));

        LogCapture log;
        EXPECT_EQ(resetStorage(root.c_str(), c.options), c.result);
        EXPECT_EQ(
            countRecords(log, VESK_LOG_ERROR,
                         "failed to unlink " + locked + " : " + strerror(EPERM) + " (Try again)"),
            2)
            << log.dump();
        EXPECT_EQ(countMentions(log, "killing process with open files in " + locked), 2);
        EXPECT_EQ(holder.killedBy(), SIGKILL);
        EXPECT_TRUE(exists(locked));
        EXPECT_FALSE(exists(root + "/Pictures"));  // the root's walk went on
        EXPECT_EQ(countRecords(log, VESK_LOG_ERROR, "Give up to unlink " + locked), c.givesUp);
        EXPECT_EQ(countRecords(log, VESK_LOG_ERROR, "reset() failed"), c.givesUp);
    }
}

// A file that cannot be removed, made so through a descriptor (its path
// may be too long to name), and made removable again however the test ends.
struct ImmutableFile {
    int fd = -1;
    ImmutableFile(int folderFd, const char* name) {
        close(openat(folderFd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        fd = openat(folderFd, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags |= FS_IMMUTABLE_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~ImmutableFile() {
        if (fd < 0) return;
        clearImmutable(fd);
        close(fd);
    }
};

// The holder of a file that the reset cannot remove is found by the file
// itself: one that holds it 5,000 bytes deep, where no /proc link gives its
// path back, and one that maps it under exactly its name, which the maps
// text rule passes over. Both are ended.
TEST(ResetRetries, KillsTheHoldersOfTheEntryItselfWhereverTheyHoldIt) {
    VESK_REQUIRE_ROOT();
    const struct {
        const char* what;
        size_t depth;
        bool mapped;
    } cases[] = {{"open 5,000 bytes deep", 5000, false}, {"mapped under its own name", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string root = canonical(dir.path());
        chmod(root.c_str(), 0755);
        vesk_test::makeDirs(root + "/Music");
        const vesk_test::DeepFolders deep = vesk_test::makeDeepFolders(root + "/Music", c.depth);
        int folder = open(deep.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < deep.levels; ++i) {
            int next = openat(folder, vesk_test::DeepFolders::name().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(folder);
            folder = next;
        }
        ImmutableFile locked(folder, "locked.mp3");
        close(folder);
        if (locked.fd < 0) GTEST_SKIP() << "no immutable attribute here";
        const bool mapped = c.mapped;
        Holder holder([&deep, mapped] {
            vesk_test::becomeApp();
            vesk_test::enterDeepFolders(deep);
            int fd = open("locked.mp3", O_RDONLY);
            if (fd < 0) _exit(1);
            if (mapped) {
                // An empty file maps no page: a mapping past its end is one all the same.
                if (mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
                close(fd);
            }
            if (chdir("/") != 0) _exit(1);
        });
        ASSERT_TRUE(holder.alive());

        LogCapture log;
        EXPECT_EQ(resetStorage(root.c_str(), 0x3), 0);
        EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, "ProcessKiller",
                                 "Sending SIGKILL to process " + holder.pidText()))
            << log.dump();
        if (holder.alive()) kill(holder.pid(), SIGTERM);  // missed: no wait for ever
        EXPECT_EQ(holder.killedBy(), SIGKILL);
    }
}

TEST(ResetRetries, FolderThatCannotBeRemovedIsTriedAsOptionsSay) {
    VESK_REQUIRE_ROOT();
    struct Case {
        int options;
        int result;
        int tries;
    } cases[] = {{0x1, -1, 1}, {0x3, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir dir;
        std::string root = canonical(dir.path());
        build(root, {"stuck/"});
        std::string stuck = root + "/stuck";
        ImmutableGuard guard{stuck};
        setImmutable(stuck, true);
        if (testing::Test::IsSkipped()) return;

        LogCapture log;
        EXPECT_EQ(resetStorage(root.c_str(), c.options), c.result);
        EXPECT_EQ(
            countRecords(log, VESK_LOG_ERROR,
                         "failed to rmdir " + stuck + " : " + strerror(EPERM) + "[1] (Try again)"),
            c.tries)
            << log.dump();
        EXPECT_EQ(countMentions(log, "killing process with open files in " + stuck), c.tries);
        EXPECT_EQ(countRecords(log, VESK_LOG_ERROR, "Give up to rmdir " + stuck), c.result != 0);
    }
}

// The waits after a failed removal give the killed holders time to go; the
// daemon's own signals must not cut them short.
TEST(ResetRetries, WaitsLastTheirHalfSecondWhileSignalsArrive) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    std::string root = canonical(dir.path());
    build(root, {"stuck/"});
    std::string stuck = root + "/stuck";
    ImmutableGuard guard{stuck};
    setImmutable(stuck, true);
    if (testing::Test::IsSkipped()) return;
    ChildResult child = vesk_test::runInChild([&] {
        int result = 1;
        double seconds =
            vesk_test::secondsUnderSignals([&] { result = resetStorage(root.c_str(), 0x3); });
        printf("%d %.2f", result, seconds);
        return seconds >= 1.0 ? 0 : 1;  // two failed tries, two waits
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    EXPECT_EQ(child.out.substr(0, 2), "0 ") << child.out;
}

// Entries that are something else, or gone, by the time the walk reaches
// them after the listing named them: each is taken as what it is now. The
// changes are made while the reset waits after killing the holder of a file
// it cannot remove.
TEST(ResetRetries, EntriesChangedAfterTheListingAreTakenAsTheyAreNow) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        const std::string root = "/data/media/0";
        const std::string becomesLink = root + "/dir-becomes-link";
        const std::string goes = root + "/file-goes";
        const std::string becomesDir = root + "/file-becomes-dir";
        vesk_test::makeDirs(becomesLink);
        vesk_test::makeDirs("/data/outside");
        vesk_test::writeFile("/data/outside/precious.txt", "keep");
        vesk_test::writeFile(goes, "x");
        vesk_test::writeFile(becomesDir, "x");
        // Made last, so that a tmpfs lists it first.
        const std::string stuck = root + "/stuck.mp3";
        vesk_test::writeFile(stuck, "held");
        // Calls the flag function directly, since the outcome has to leave the child as exit code
        // 77 and not as a skip raised inside it.
        if (int error = setImmutableFlag(stuck, true)) {
            fprintf(stderr, "no immutable attribute here: %s", strerror(error));
            return 77;
        }
        Holder holder(vesk_test::holdOpen(stuck));
        // Tells the changer why its wait ended: false means the reset killed the holder and is
        // still running, true means the reset is over and the tree must not be changed any more.
        std::atomic<bool> resetDone{false};
        bool changed = false;
        std::thread changer([&] {
            holder.reap();  // killed by the reset's first kill scan
            if (resetDone) return;
            // The chain stops at the first failing step, so changed is true only if every swap
            // took place. If the walk had already removed one of the entries, its step fails and
            // the run ends as 77.
            changed = rmdir(becomesLink.c_str()) == 0 &&
                      symlink("/data/outside", becomesLink.c_str()) == 0 &&
                      unlink(goes.c_str()) == 0 && unlink(becomesDir.c_str()) == 0 &&
                      mkdir(becomesDir.c_str(), 0755) == 0;
            if (changed) vesk_test::writeFile(becomesDir + "/inner", "y");
        });
        int result = reset(root.c_str(), 0x3, false);
        // Set before the kill, so that a changer woken by that kill sees it. The kill serves a
        // reset that never reached the holder: without it reap() would go on waiting and join()
        // with it.
        resetDone = true;
        kill(holder.pid(), SIGKILL);
        changer.join();
        setImmutableFlag(stuck, false);
        // Read only after join(), which makes the plain bool written by the other thread visible
        // here.
        if (!changed) {
            fprintf(stderr, "the listing named the changed entries before the stuck file");
            return 77;
        }
        struct stat st;
        int failures = 0;
        // Counts failures instead of stopping at the first, and the count becomes the exit code.
        // With four checks it cannot reach 77 and be taken for a skip.
        auto check = [&failures](bool ok, const char* what) {
            if (!ok) fprintf(stderr, "check failed: %s\n", what), ++failures;
        };
        check(result == 0, "result 0");
        check(lstat(becomesLink.c_str(), &st) == 0 && S_ISLNK(st.st_mode), "link left alone");
        check(exists("/data/outside/precious.txt"), "nothing behind the link removed");
        check(!exists(becomesDir), "the new directory emptied and removed");
        return failures;
    });
    VESK_SKIP_IF_SKIPPED(child);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // Matches the start of a record only, so the expected texts can leave out whatever follows.
    auto logged = [&child](const std::string& start) {
        for (const vesk_test::LogRecord& record : child.logs)
            if (record.text.compare(0, start.size(), start) == 0) return true;
        return false;
    };
    // A file that vanished after the listing is logged, yet the result is still 0.
    EXPECT_TRUE(logged("cant stat(/data/media/0/file-goes) : " + std::string(strerror(ENOENT))));
    EXPECT_FALSE(logged("failed to opendir(/data/media/0/dir-becomes-link)"));
    EXPECT_FALSE(logged("Give up"));
}

// Storage mounted below the root stays whole: a tmpfs of its own, a bind
// mount of the very file system the root lies on, which only its mount id
// tells apart, and a file mounted over one of the root's, whose users are
// not killed.
TEST(Reset, StaysOutOfStorageMountedInside) {
    VESK_REQUIRE_ROOT();
    // Wide: with enough files beside them that the reset takes workers.
    struct Case {
        int options;
        int result;
        bool wide;
    } cases[] = {{0x1, -1, false}, {0x3, 0, false}, {0x1, -1, true}, {0x3, 0, true}};
    const std::string root = "/data/media/0";
    const std::string ownTmpfs = root + "/Music/card";
    const std::string bound = root + "/bound";
    const std::string boundFile = root + "/Music/bound.mp3";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.options) + (c.wide ? " wide" : ""));
        ChildResult child = vesk_test::runWithPrivateData([&] {
            build("/data", {"media/0/Music/song.mp3", "media/0/Music/card/", "media/0/bound/",
                            "media/0/Music/bound.mp3", "media/0/a.txt", "elsewhere/kept.txt",
                            "other/kept.mp3"});
            if (c.wide) build(root, wideTree("fill", 20, 10));
            if (mount("tmpfs", ownTmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
                mount("/data/elsewhere", bound.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount("/data/other/kept.mp3", boundFile.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                fprintf(stderr, "cannot mount inside the root: %s", strerror(errno));
                return 77;
            }
            build(ownTmpfs, {"DCIM/kept.jpg"});
            int result = resetStorage(root.c_str(), c.options);
            int failures = 0;
            auto check = [&failures](bool ok, const char* what) {
                if (!ok) fprintf(stderr, "check failed: %s\n", what), ++failures;
            };
            check(result == c.result, "result");
            check(exists(ownTmpfs + "/DCIM/kept.jpg"), "the tmpfs keeps its files");
            check(exists("/data/elsewhere/kept.txt"), "the bind mount keeps its files");
            check(exists("/data/other/kept.mp3"), "the mounted file stays");
            check(!exists(root + "/a.txt") && !exists(root + "/Music/song.mp3"),
                  "the root's own files removed");
            check(!exists(root + "/fill00/f09") && !exists(root + "/fill19"), "the filler removed");
            return failures;
        });
        VESK_SKIP_IF_SKIPPED(child);
        EXPECT_EQ(child.exitCode, 0) << child.err;
        for (const std::string& mountPoint : {ownTmpfs, bound, boundFile})
            EXPECT_TRUE(
                child.contains(kSystem, VESK_LOG_ERROR, nullptr,
                               "Don't touch mount point " + mountPoint + " while resetting"))
                << mountPoint;
        for (const vesk_test::LogRecord& record : child.logs)
            EXPECT_EQ(record.text.find("killing process"), std::string::npos) << record;
        EXPECT_EQ(vesk_test::containsRecord(child.logs, kSystem, VESK_LOG_ERROR, nullptr,
                                            "reset() failed"),
                  c.result != 0);
    }
}

// Makes root/d/d/.../leaf with a total path longer than the 4096-byte buffer.
std::string makeDeepTree(const std::string& root) {
    std::string name(200, 'd');
    std::string path = root;
    // Goes down one descriptor at a time, because a single path this long would be refused by the
    // kernel with ENAMETOOLONG.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each round adds 201 bytes, a slash and a 200-byte name. A root of 20 bytes reaches 4040
    // after 20 rounds and stops at 4241 after 21.
    while (path.size() < 4200) {
        mkdirat(fd, name.c_str(), 0755);
        // The child is opened before its parent is closed, so the walk never loses its place and
        // holds two descriptors at most.
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        path += "/" + name;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(leaf);
    close(fd);
    // The path of the folder that holds the leaf, without the leaf itself. It is good for
    // comparing text, but too long to pass to open().
    return path;
}

// A folder whose path passes the buffer is wiped through descriptors like
// any other, and named by its text cut at the buffer's end; the platform's
// folder stays.
TEST(Reset, PathBeyondTheBufferIsWipedAndNamedCut) {
    for (int options : {0x1, 0x3}) {
        SCOPED_TRACE(options);
        TempDir root;
        const std::string deep = makeDeepTree(root.path());
        build(root.path(), {"Android/x"});
        LogCapture log;
        EXPECT_EQ(resetStorage(root.path().c_str(), options), 0);
        // 4095 is the 4096-byte buffer less its terminating zero. As the folder's path alone has
        // at least 4200 bytes, the cut falls inside it and "/leaf" never shows.
        EXPECT_TRUE(log.contains(kSystem, VESK_LOG_INFO, nullptr,
                                 ("unlinking " + deep + "/leaf ").substr(0, 4095)))
            << log.dump();
        // remaining() works with full paths and cannot open the deepest folders, but the upper
        // ones would still be listed if the wipe had left them.
        EXPECT_EQ(remaining(root.path()), (std::set<std::string>{"Android/", "Android/x"}));
        EXPECT_FALSE(log.mentions("path too long"));
    }
}

// The reset of a tree with many folders, whose files are removed on
// workers, folder by folder.

// One file that cannot be removed, in the middle of a folder that mixes
// files and subfolders, among hundreds of files elsewhere. Its holder is
// killed before each retry, once per try and not once per worker; without
// 0x2 that folder's walk stops there, so everything it lists later stays
// whole (subfolders included) while what it listed before is gone, and every
// other folder is wiped.
TEST(ParallelReset, FileGivenUpOnStopsOnlyItsFolderAtThatEntry) {
    VESK_REQUIRE_ROOT();
    for (const GiveUpCase& c : kGiveUpCases) {
        SCOPED_TRACE(c.options);
        TempDir dir;
        const std::string root = canonical(dir.path());
        build(root, wideTree("w", 24, 30));
        std::vector<std::string> mixed;
        for (int i = 0; i < 16; ++i) {
            const std::string n = std::to_string(i);
            mixed.insert(mixed.end(), {"mixed/f" + n, "mixed/d" + n + "/a", "mixed/d" + n + "/b"});
        }
        build(root, mixed);
        const std::vector<std::string> order = listingOrder(root + "/mixed");
        size_t stuckAt = order.size() / 2;
        while (stuckAt < order.size() && order[stuckAt][0] != 'f') ++stuckAt;
        ASSERT_LT(stuckAt, order.size());
        const std::string locked = root + "/mixed/" + order[stuckAt];
        ImmutableGuard guard{locked};
        setImmutable(locked, true);
        if (testing::Test::IsSkipped()) return;
        Holder holder(vesk_test::holdOpen(locked));

        std::set<std::string> left = {"mixed/", "mixed/" + order[stuckAt]};
        for (size_t i = stuckAt + 1; c.givesUp && i < order.size(); ++i) {
            const std::string entry = "mixed/" + order[i];
            if (order[i][0] == 'f') {
                left.insert(entry);
            } else {
                left.insert({entry + "/", entry + "/a", entry + "/b"});
            }
        }
        const int threadsBefore = vesk_test::settledThreadsOfThisProcess();
        LogCapture log;
        EXPECT_EQ(resetStorage(root.c_str(), c.options), c.result);
        EXPECT_EQ(vesk_test::threadsOfThisProcess(), threadsBefore);
        EXPECT_EQ(remaining(root), left);
        EXPECT_EQ(
            countRecords(log, VESK_LOG_ERROR,
                         "failed to unlink " + locked + " : " + strerror(EPERM) + " (Try again)"),
            2)
            << log.dump();
        int killScans = 0;
        for (const vesk_test::LogRecord& record : log.records())
            killScans += record.text.find("killing process with open files in") == 0;
        EXPECT_EQ(killScans, 2);
        EXPECT_EQ(countMentions(log, "killing process with open files in " + locked), 2);
        EXPECT_EQ(holder.killedBy(), SIGKILL);
        EXPECT_EQ(countRecords(log, VESK_LOG_ERROR, "Give up to unlink " + locked), c.givesUp);
        EXPECT_EQ(countRecords(log, VESK_LOG_ERROR, "reset() failed"), c.givesUp);
        EXPECT_EQ(countRecords(log, VESK_LOG_ERROR, "rmdir     " + root + "/w23"), 1);
    }
}

// The options over a tree wide enough for workers: each folder is removed
// only once its entries are, the platform's folder stays at the root, and
// with 0x4 so does "Radizez" (emptied).
TEST(ParallelReset, OptionsHoldOverAWideTree) {
    const std::set<std::string> platform = {"Android/", "Android/data/", "Android/data/x"};
    std::set<std::string> emptied = platform;
    for (int i = 0; i < 20; ++i)
        emptied.insert("w" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/");
    emptied.insert({"Radizez/", "Radizez/c/"});
    std::set<std::string> keptRadizez = platform;
    keptRadizez.insert("Radizez/");
    struct Case {
        int options;
        std::set<std::string> left;
    } cases[] = {{0x0, emptied}, {0x1, platform}, {0x5, keptRadizez}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir root;
        build(root.path(), wideTree("w", 20, 20));
        build(root.path(), {"Android/data/x", "Radizez/c/d.txt", "Radizez/e.txt", "top.txt"});
        const int threadsBefore = vesk_test::settledThreadsOfThisProcess();
        LogCapture log;
        EXPECT_EQ(resetStorage(root.path().c_str(), c.options), 0) << log.dump();
        EXPECT_EQ(vesk_test::threadsOfThisProcess(), threadsBefore);
        EXPECT_EQ(remaining(root.path()), c.left);
        EXPECT_FALSE(log.mentions("reset() failed")) << log.dump();
        EXPECT_TRUE(
            log.contains(kSystem, VESK_LOG_INFO, nullptr, "unlinking " + root / "w07/f13" + " "));
    }
}

// A chain far deeper than the descriptors the process may hold, below a
// top wide enough for workers, every level holding files: wiped completely,
// the walk and the workers together staying within the limit.
TEST(ParallelReset, AnyDepthUnderALowDescriptorLimit) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        const std::string root = "/data/media/0";
        build(root, wideTree("w", 30, 10));
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; fd >= 0 && level < 600; ++level) {
            mkdirat(fd, "d", 0755);
            int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(fd);
            fd = next;
            for (const char* name : {"a", "b", "c"}) {
                int file = openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (file >= 0) close(file);
            }
        }
        if (fd >= 0) close(fd);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        int result = resetStorage(root.c_str(), 0x1);
        if (result != 0) fprintf(stderr, "result %d\n", result);
        if (!remaining(root).empty())
            fprintf(stderr, "left: %s\n", remaining(root).begin()->c_str());
        return result == 0 && remaining(root).empty() ? 0 : 1;
    });
    VESK_SKIP_IF_SKIPPED(child);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    for (const vesk_test::LogRecord& record : child.logs)
        EXPECT_EQ(record.text.find("failed to"), std::string::npos) << record;
}

}  // namespace
