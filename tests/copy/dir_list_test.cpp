/*
 * Exercises getDirNextFile(), which hands out one directory entry per call: 0 with a name, 1 at
 * the end, -1 on failure. Its position is not in the CopyFileImpl object but in one dirList
 * instance shared by the whole process, so separate objects and threads continue the same listing
 * as long as they pass the same key. The tests drive it through calls with chosen keys and
 * directories, then look at the names, the log and the raw fields of the instance. Because that
 * state is shared, the fixture resets it around each test.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::LogCapture;
using vesk_test::TempDir;

// Listing messages are expected in the system log buffer, not in the main one.
constexpr int kSystem = VESK_LOG_BUF_SYSTEM;
constexpr const char kResetting[] = "CopyFileImpl:: resetting dirList";

// The daemon is compiled against this layout of the iterator.
struct DirListFields {
    // Key given by the caller whose listing is in progress, 0 when idle.
    int64_t key;
    // 1 while a listing is in progress, 0 when idle.
    int32_t state;
    // Open directory between calls, null when idle.
    DIR* stream;
};
// This compares the size alone, so two members could trade places unnoticed here. The tests that
// read key, state and stream through fieldsOf() cover their positions.
static_assert(sizeof(CopyFileImpl::dirList) == sizeof(DirListFields), "dirList layout is ABI");

// Copies the bytes instead of casting the pointer, which needs no access to the members and breaks
// no aliasing rule. It takes no lock, so call it while no other thread is listing.
DirListFields fieldsOf(const CopyFileImpl::dirList* instance) {
    DirListFields fields;
    memcpy(&fields, instance, sizeof fields);
    return fields;
}

struct Listing {
    std::vector<std::string> names;
    // The result that ended the loop: 1 for a complete listing, -1 for a failure, and 0 if the
    // call limit was reached first.
    int last = 0;
};

// Calls until the result is not 0, as the daemon does.
Listing listAll(const std::string& dir, long key) {
    CopyFileImpl impl;
    Listing listing;
    // Room for a name of 255 bytes, the usual Linux limit, and its terminator.
    char name[256];
    // The limit keeps a listing that never ends from hanging the test; last then stays 0 and fails
    // the check for 1.
    for (int calls = 0; calls < 10000; ++calls) {
        listing.last = impl.getDirNextFile(dir.c_str(), name, key);
        if (listing.last != 0) break;
        listing.names.push_back(name);
    }
    return listing;
}

// Directory order is unspecified, so names are compared sorted. The argument is a copy, which
// leaves the caller's order intact.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

class DirListTest : public ::testing::Test {
protected:
    // The instance outlives each test, so a listing left unfinished elsewhere must be dropped
    // before a new one begins. Tests create their LogCapture after this, which keeps messages from
    // this reset out of their checks.
    void SetUp() override {
        instance_ = CopyFileImpl::dirList::Instance();
        ASSERT_NE(instance_, nullptr);
        instance_->reset();
    }
    // Runs before tmp_ is destroyed, so a test that stops halfway does not leave the iterator busy
    // on a directory about to be removed.
    void TearDown() override { instance_->reset(); }

    // Three files, a directory, a link and a FIFO: every type is listed.
    std::string makeMixedDir(const char* name) {
        std::string dir = tmp_ / name;
        vesk_test::makeDirs(dir);
        vesk_test::writeFile(dir + "/a", "a");
        vesk_test::writeFile(dir + "/b", "b");
        vesk_test::writeFile(dir + "/c", "c");
        vesk_test::makeDirs(dir + "/sub");
        // The target does not exist, so a listing that followed links to find an entry's type
        // would lose this one.
        EXPECT_EQ(symlink("missing", (dir + "/link").c_str()), 0);
        EXPECT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        return dir;
    }

    TempDir tmp_;
    CopyFileImpl::dirList* instance_ = nullptr;
};

TEST_F(DirListTest, ListsEveryEntryOnceEndsWithOneAndStartsAgain) {
    std::string dir = makeMixedDir("mixed");
    LogCapture logs;

    Listing listing = listAll(dir, 7);
    EXPECT_EQ(listing.last, 1);
    // Six names mean six calls returning 0 and a seventh returning 1. The entries "." and ".."
    // must not show up.
    EXPECT_EQ(sorted(listing.names),
              (std::vector<std::string>{"a", "b", "c", "fifo", "link", "sub"}));
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", "getNextFile() : done"));
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", kResetting));
    DirListFields idle = fieldsOf(instance_);
    EXPECT_EQ(idle.key, 0);
    EXPECT_EQ(idle.state, 0);
    EXPECT_EQ(idle.stream, nullptr);

    // The same key after the end lists the directory from its start again.
    Listing again = listAll(dir, 7);
    // Compared unsorted: the directory has not changed, so a fresh pass is expected to give the
    // same order.
    EXPECT_EQ(again.names, listing.names);
    EXPECT_EQ(again.last, 1);
}

TEST_F(DirListTest, KeepsKeyStateAndStreamWhileInProgress) {
    std::string dir = makeMixedDir("mixed");
    CopyFileImpl impl;
    char name[256];
    ASSERT_EQ(impl.getDirNextFile(dir.c_str(), name, 42), 0);
    DirListFields busy = fieldsOf(instance_);
    EXPECT_EQ(busy.key, 42);
    EXPECT_EQ(busy.state, 1);
    EXPECT_NE(busy.stream, nullptr);
    EXPECT_EQ(CopyFileImpl::dirList::sInstance, instance_);
}

// The directory still holds "." and "..", which must be skipped within the first call, not
// returned as names.
TEST_F(DirListTest, DirectoryWithoutEntriesEndsAtTheFirstCall) {
    std::string dir = tmp_ / "empty";
    vesk_test::makeDirs(dir);
    LogCapture logs;
    Listing listing = listAll(dir, 1);
    EXPECT_TRUE(listing.names.empty());
    EXPECT_EQ(listing.last, 1);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", "getNextFile() : done"));
}

// Key 1 has handed out one of six names when key 2 arrives. The old listing is reset and the new
// directory is opened in the same call, so "only" comes back at once and the next call returns 1.
TEST_F(DirListTest, AnotherKeyAbandonsTheListingInProgress) {
    std::string first = makeMixedDir("first");
    std::string second = tmp_ / "second";
    vesk_test::makeDirs(second);
    vesk_test::writeFile(second + "/only", "x");
    CopyFileImpl impl;
    char name[256];
    ASSERT_EQ(impl.getDirNextFile(first.c_str(), name, 1), 0);

    LogCapture logs;
    ASSERT_EQ(impl.getDirNextFile(second.c_str(), name, 2), 0);
    EXPECT_STREQ(name, "only");
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", kResetting));
    EXPECT_EQ(fieldsOf(instance_).key, 2);
    EXPECT_EQ(impl.getDirNextFile(second.c_str(), name, 2), 1);
}

TEST_F(DirListTest, TheKeyAloneDecidesWhichListingACallContinues) {
    std::string first = makeMixedDir("first");
    std::string second = tmp_ / "second";
    vesk_test::makeDirs(second);
    vesk_test::writeFile(second + "/other", "x");
    CopyFileImpl impl;
    char name[256];
    ASSERT_EQ(impl.getDirNextFile(first.c_str(), name, 5), 0);
    std::vector<std::string> names{name};
    // Same key, another directory: the next entry of the first one.
    while (impl.getDirNextFile(second.c_str(), name, 5) == 0) names.push_back(name);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"a", "b", "c", "fifo", "link", "sub"}));
}

// Directory, slash, name and terminator have to fit in 4096 bytes. With 4090 characters for the
// directory, "abcd" needs 4090 + 1 + 4 + 1 = 4096 and is listed, while "abcde" needs 4097 and is
// skipped. Skipping does not end the listing, so both short names are found whatever the order.
TEST_F(DirListTest, PassesOverNamesWhoseJoinedPathWouldNotFit) {
    // Build a directory path of exactly 4090 characters out of short parts.
    std::string dir = tmp_.path();
    // A single name may not exceed 255 characters, so the length is built from parts of 200. The
    // loop stops early enough to leave the rest, at most 200 characters, to the last part.
    while (dir.size() + 201 < 4090) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
    }
    dir += "/" + std::string(4090 - dir.size() - 1, 'e');
    ASSERT_EQ(dir.size(), 4090u);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    for (const char* entry : {"abcd", "abcde", "xy", "longer-name"}) {
        // Created relative to the open directory, because the full path of the longer names would
        // exceed what the system accepts.
        int fd = openat(dirFd, entry, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << entry;
        close(fd);
    }
    close(dirFd);

    LogCapture logs;
    Listing listing = listAll(dir, 3);
    EXPECT_EQ(listing.last, 1);
    EXPECT_EQ(sorted(listing.names), (std::vector<std::string>{"abcd", "xy"}));
    EXPECT_FALSE(logs.mentions("abcde"));
}

TEST_F(DirListTest, InvalidArgumentsFailWithoutDisturbingTheListing) {
    std::string dir = makeMixedDir("mixed");
    CopyFileImpl impl;
    char name[256];
    ASSERT_EQ(impl.getDirNextFile(dir.c_str(), name, 9), 0);
    std::vector<std::string> names{name};

    struct Case {
        const char* what;
        const char* dir;
        char* out;
    } cases[] = {
        {"null output", dir.c_str(), nullptr},
        {"null directory", nullptr, name},
        {"empty directory path", "", name},
    };
    // All cases use key 9, that of the listing in progress, so the arguments must be checked
    // before the shared state is touched. A new LogCapture per case keeps one case's message from
    // satisfying the next.
    for (const Case& c : cases) {
        LogCapture logs;
        EXPECT_EQ(impl.getDirNextFile(c.dir, c.out, 9), -1) << c.what;
        EXPECT_TRUE(
            logs.contains(kSystem, VESK_LOG_ERROR, "tarv", "getNextFile() : Invalid arguments"))
            << c.what;
        EXPECT_FALSE(logs.mentions("resetting")) << c.what;
        EXPECT_EQ(fieldsOf(instance_).state, 1) << c.what;
    }
    // The listing goes on where it was: no name comes twice.
    while (impl.getDirNextFile(dir.c_str(), name, 9) == 0) names.push_back(name);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"a", "b", "c", "fifo", "link", "sub"}));
}

TEST_F(DirListTest, MissingDirectoryFailsAndLeavesTheIteratorIdle) {
    LogCapture logs;
    CopyFileImpl impl;
    char name[256];
    errno = 0;
    EXPECT_EQ(impl.getDirNextFile((tmp_ / "missing").c_str(), name, 4), -1);
    // The result is -1 as for invalid arguments, so errno tells the two apart. It has to survive
    // the reset and the logging that follow the failed open.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", kResetting));
    EXPECT_FALSE(logs.mentions("Invalid arguments"));
    DirListFields idle = fieldsOf(instance_);
    EXPECT_EQ(idle.key, 0);
    EXPECT_EQ(idle.state, 0);
    EXPECT_EQ(idle.stream, nullptr);
}

TEST_F(DirListTest, ResetStartsTheNextCallFromTheFirstEntry) {
    std::string dir = makeMixedDir("mixed");
    CopyFileImpl impl;
    char first[256], name[256];
    ASSERT_EQ(impl.getDirNextFile(dir.c_str(), first, 6), 0);
    // Moves past the first entry and overwrites name with a different one, so the last comparison
    // cannot pass on old buffer contents.
    ASSERT_EQ(impl.getDirNextFile(dir.c_str(), name, 6), 0);
    LogCapture logs;
    instance_->reset();
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", kResetting));
    EXPECT_EQ(fieldsOf(instance_).state, 0);
    ASSERT_EQ(impl.getDirNextFile(dir.c_str(), name, 6), 0);
    EXPECT_STREQ(name, first);
}

// Threads sharing one listing take turns: together they see every entry
// exactly once, however their calls overlap, and nothing is left open.
TEST_F(DirListTest, OverlappingCallsFromSeveralThreadsAreSerialised) {
    // 8 threads with 50 calls each make 400 calls for 400 files, so a round uses up the entries
    // exactly and no thread should see the end.
    constexpr int kThreads = 8, kCallsEach = 50;
    std::string dir = tmp_ / "many";
    vesk_test::makeDirs(dir);
    std::vector<std::string> expected;
    for (int i = 0; i < kThreads * kCallsEach; ++i) {
        expected.push_back("f" + std::to_string(i));
        vesk_test::writeFile(dir + "/" + expected.back(), "");
    }

    for (int round = 0; round < 5; ++round) {
        std::atomic<int> ready{0};
        // Sized before the threads start, and each thread appends to its own element, so no lock
        // is needed around the results.
        std::vector<std::vector<std::string>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                CopyFileImpl impl;
                char name[256];
                // Each thread reports in and spins until all eight are there, so their calls begin
                // together and really overlap.
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                for (int i = 0; i < kCallsEach; ++i)
                    if (impl.getDirNextFile(dir.c_str(), name, 77) == 0) seen[t].push_back(name);
            });
        }
        for (std::thread& thread : threads) thread.join();
        std::vector<std::string> all;
        for (const auto& names : seen) all.insert(all.end(), names.begin(), names.end());
        EXPECT_EQ(sorted(all), sorted(expected)) << "round " << round;
        CopyFileImpl impl;
        char name[256];
        // Call 401 finds the end. It proves that no entry was left over and returns the iterator
        // to idle, so the next round can start with the same key.
        EXPECT_EQ(impl.getDirNextFile(dir.c_str(), name, 77), 1);
    }
}

// Without an instance, the first listing call makes one (in a child, where
// the parent's instance can be forgotten without harm).
TEST(DirListInstance, FirstListingCallCreatesTheInstance) {
    TempDir tmp;
    vesk_test::writeFile(tmp / "x", "");
    vesk_test::ChildResult child = vesk_test::runInChild([&tmp] {
        CopyFileImpl::dirList::sInstance = nullptr;
        CopyFileImpl impl;
        char name[256];
        if (impl.getDirNextFile(tmp.path().c_str(), name, 1) != 0 || strcmp(name, "x") != 0)
            return 11;
        // Read before Instance() is called: a non-null pointer here shows that the listing call
        // made the object. Instance() must then return that same object and not a second one.
        CopyFileImpl::dirList* made = CopyFileImpl::dirList::sInstance;
        if (!made || CopyFileImpl::dirList::Instance() != made) return 12;
        // The directory holds one file, so this second call must report the end. The codes 11, 12
        // and 13 tell the parent which step failed.
        return impl.getDirNextFile(tmp.path().c_str(), name, 1) == 1 ? 0 : 13;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0);
}

}  // namespace
