#include "util/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/harness.h"
#include "util/path_rule.h"
#include "util/unique_fd.h"

namespace {

using vesk::ListingEnd;
using vesk::TreeWalk;
using vesk::UniqueFd;
using vesk::WalkEntry;
using vesk::WalkStep;
using vesk_test::TempDir;

// Goes down into every folder as the engines do (O_NOFOLLOW, through the
// holder) and records what the walk handed over.
class RecordingVisitor : public vesk::WalkVisitor {
public:
    explicit RecordingVisitor(TreeWalk& walk) : walk_(walk) {}

    WalkStep visit(const WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) override {
        visits.push_back(entry.path);
        depthOf[entry.path] = entry.depth;
        if (!entry.pathFits) ++cutPaths;
        maxPathLength = std::max(maxPathLength, strlen(entry.path));
        maxDepth = std::max(maxDepth, entry.depth);
        maxOpen = std::max(maxOpen, vesk_test::entriesIn("/proc/self/fd"));
        if (stopAt == entry.name) return WalkStep::kStopFolder;
        UniqueFd fd(
            openat(entry.dirFd(), entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && fstat(fd.get(), descendSt) == 0) {
            if (!insideParent.empty() &&
                strncmp(entry.path, insideParent.c_str(), insideParent.size()) == 0)
                ancestorsOnPath &= walk_.onCurrentPath(parentSt.st_dev, parentSt.st_ino);
            *descend = std::move(fd);
        }
        return WalkStep::kNext;
    }

    WalkStep leave(const WalkEntry& entry, int, ListingEnd end) override {
        leaves.push_back(entry.path);
        if (entry.depth == 0) topEnd = end;
        if (entry.depth == maxDepth && beforeFirstLeave) {
            beforeFirstLeave();
            beforeFirstLeave = nullptr;
        }
        return WalkStep::kNext;
    }

    bool restart() override {
        ++restarts;
        return restartAnswer;
    }

    TreeWalk& walk_;
    // A folder that must be on the walk's path while it visits what lies in
    // it (insideParent: its path and "/").
    struct stat parentSt = {};
    std::string insideParent;
    bool ancestorsOnPath = true;
    std::string stopAt;
    bool restartAnswer = true;
    std::function<void()> beforeFirstLeave;
    std::vector<std::string> visits, leaves;
    std::map<std::string, int> depthOf;
    int cutPaths = 0;
    size_t maxPathLength = 0;
    int maxDepth = 0;
    int maxOpen = 0;
    int restarts = 0;
    ListingEnd topEnd = ListingEnd::kReadFailed;
};

bool before(const std::vector<std::string>& order, const std::string& a, const std::string& b) {
    auto ia = std::find(order.begin(), order.end(), a);
    auto ib = std::find(order.begin(), order.end(), b);
    return ia != order.end() && ib != order.end() && ia < ib;
}

// Every entry is visited once, before what it holds; every folder gone down
// into is left once, after all it holds; kStopFolder leaves the rest of a
// folder's entries alone and still leaves the folder itself.
TEST(TreeWalk, VisitsPreOrderAndLeavesPostOrder) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    const std::string top = tmp / "top";
    vesk_test::makeDirs(top + "/a/b");
    vesk_test::writeFile(top + "/a/b/f", "x");
    vesk_test::writeFile(top + "/a/g", "x");
    vesk_test::makeDirs(top + "/c");
    ASSERT_EQ(symlink("/", (top + "/c/link").c_str()), 0);

    TreeWalk walk;
    RecordingVisitor visitor(walk);
    ASSERT_EQ(stat((top + "/a").c_str(), &visitor.parentSt), 0);
    visitor.insideParent = top + "/a/";
    walk.run(AT_FDCWD, top.c_str(), top.c_str(), visitor);

    std::vector<std::string> visits = visitor.visits;
    std::sort(visits.begin(), visits.end());
    EXPECT_EQ(visits, (std::vector<std::string>{top, top + "/a", top + "/a/b", top + "/a/b/f",
                                                top + "/a/g", top + "/c", top + "/c/link"}));
    std::vector<std::string> leaves = visitor.leaves;
    std::sort(leaves.begin(), leaves.end());
    // The link is not gone down into: its opening refuses it.
    EXPECT_EQ(leaves, (std::vector<std::string>{top, top + "/a", top + "/a/b", top + "/c"}));
    EXPECT_TRUE(before(visitor.visits, top + "/a", top + "/a/b/f"));
    EXPECT_TRUE(before(visitor.leaves, top + "/a/b", top + "/a"));
    EXPECT_EQ(visitor.leaves.back(), top);
    EXPECT_EQ(visitor.depthOf[top + "/a/b/f"], 3);
    EXPECT_TRUE(visitor.ancestorsOnPath);
    EXPECT_EQ(visitor.topEnd, ListingEnd::kComplete);
    EXPECT_FALSE(walk.onCurrentPath(visitor.parentSt.st_dev, visitor.parentSt.st_ino));

    // A stop in a folder of one entry: that folder ends stopped, its
    // parent goes on.
    TreeWalk stopped;
    RecordingVisitor stopping(stopped);
    stopping.stopAt = "f";
    stopped.run(AT_FDCWD, top.c_str(), top.c_str(), stopping);
    EXPECT_EQ(std::count(stopping.leaves.begin(), stopping.leaves.end(), top + "/a/b"), 1);
    EXPECT_EQ(std::count(stopping.visits.begin(), stopping.visits.end(), top + "/c"), 1);
    EXPECT_EQ(stopping.topEnd, ListingEnd::kComplete);
}

// The soft descriptor limit for one scope.
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    struct rlimit saved_;
};

// A chain of `depth` folders of one long name below top, made through
// descriptors (its paths pass PATH_MAX); the descriptor of the folder at
// `depth` levels down (0: top itself).
UniqueFd openChain(const std::string& top, const std::string& name, int depth, bool make) {
    UniqueFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth && fd; ++level) {
        if (make && mkdirat(fd.get(), name.c_str(), 0755) != 0) return UniqueFd();
        fd.reset(openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

// A tree deeper than the walk may hold open: it is walked whole with its
// descriptors bounded, paths past the buffer are cut (and said to be), and
// a folder moved above the open ones makes the walk start again, or end as
// stopped when the visitor will not.
TEST(TreeWalk, DeepTreeWithinTheDescriptorBound) {
    VESK_REQUIRE_ROOT();
    constexpr int kDepth = 120;
    constexpr int kMovedLevel = 50;
    const std::string name(200, 'd');
    struct Case {
        const char* what;
        bool moveFolder;
        bool restartAnswer;
        int restarts;
        ListingEnd topEnd;
    } cases[] = {
        {"nothing moves", false, true, 0, ListingEnd::kComplete},
        {"a folder moves, the walk starts again", true, true, 1, ListingEnd::kComplete},
        {"a folder moves, the visitor stops", true, false, 1, ListingEnd::kStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string top = tmp / "top";
        vesk_test::makeDirs(top);
        ASSERT_TRUE(openChain(top, name, kDepth, true));
        const int openBefore = vesk_test::entriesIn("/proc/self/fd");

        SoftFileLimit limit(64);
        TreeWalk walk;
        const size_t bound = TreeWalk::descriptorBound();
        ASSERT_LT(bound, static_cast<size_t>(kDepth / 2));
        RecordingVisitor visitor(walk);
        visitor.restartAnswer = c.restartAnswer;
        if (c.moveFolder) {
            visitor.beforeFirstLeave = [&] {
                UniqueFd above(openChain(top, name, kMovedLevel - 1, false));
                UniqueFd topFd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_EQ(renameat(above.get(), name.c_str(), topFd.get(), "moved"), 0);
            };
        }
        walk.run(AT_FDCWD, top.c_str(), top.c_str(), visitor);

        EXPECT_EQ(visitor.restarts, c.restarts);
        EXPECT_EQ(visitor.topEnd, c.topEnd);
        EXPECT_FALSE(walk.gaveUp());
        EXPECT_EQ(visitor.maxDepth, kDepth);
        // The walk's folders, the visitor's new one, the directory stream
        // being read: never one per level.
        EXPECT_LE(visitor.maxOpen, openBefore + static_cast<int>(bound) + 3);
        EXPECT_EQ(vesk_test::entriesIn("/proc/self/fd"), openBefore);
        EXPECT_GT(visitor.cutPaths, 0);
        EXPECT_LT(visitor.maxPathLength, vesk::kPathBufferSize);
        // Every folder left is left once per pass, the top once.
        EXPECT_EQ(std::count(visitor.leaves.begin(), visitor.leaves.end(), top), 1);
        if (!c.moveFolder) {
            EXPECT_EQ(visitor.visits.size(), static_cast<size_t>(kDepth + 1));
            EXPECT_EQ(visitor.leaves.size(), static_cast<size_t>(kDepth + 1));
        } else if (c.restartAnswer) {
            // Once more from the top: the chain that stayed, and the moved
            // part under its new name.
            EXPECT_EQ(std::count(visitor.visits.begin(), visitor.visits.end(), top + "/moved"), 1);
        }
    }
}

// A walk whose folders are moved on every pass gives up, and walkForResult()
// says so on the log it is given, after the visitor's result, with the
// errno that result left; a walk left alone says nothing.
TEST(TreeWalk, WalkForResultSaysWhenItGaveUp) {
    VESK_REQUIRE_ROOT();
    constexpr int kDepth = 120;
    constexpr int kMovedLevel = 50;
    constexpr int kMoveDeeperThan = 60;
    const std::string name(200, 'd');
    // Each pass moves the chain below kMovedLevel to "moved" in the first
    // folder, or back: both places lie below folders the walk has closed.
    class MovingVisitor : public RecordingVisitor {
    public:
        using RecordingVisitor::RecordingVisitor;
        WalkStep leave(const WalkEntry& entry, int folderFd, ListingEnd end) override {
            if (move && !movedThisPass && entry.depth > kMoveDeeperThan) {
                movedThisPass = true;
                move();
            }
            return RecordingVisitor::leave(entry, folderFd, end);
        }
        bool restart() override {
            movedThisPass = false;
            return RecordingVisitor::restart();
        }
        int result() {
            errno = ESTALE;
            return -1;
        }
        std::function<void()> move;
        bool movedThisPass = false;
    };
    for (bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "moved on every pass" : "left alone");
        TempDir tmp;
        const std::string top = tmp / "top";
        vesk_test::makeDirs(top);
        ASSERT_TRUE(openChain(top, name, kDepth, true));

        SoftFileLimit limit(64);
        TreeWalk walk;
        MovingVisitor visitor(walk);
        bool out = false;
        if (moving) {
            visitor.move = [&] {
                UniqueFd above(openChain(top, name, kMovedLevel - 1, false));
                UniqueFd first(openChain(top, name, 1, false));
                ASSERT_EQ(out ? renameat(first.get(), "moved", above.get(), name.c_str())
                              : renameat(above.get(), name.c_str(), first.get(), "moved"),
                          0);
                out = !out;
            };
        }
        const vesk::LogTarget log = {VESK_LOG_BUF_SYSTEM, "walker"};
        vesk_test::LogCapture capture;
        errno = 0;
        EXPECT_EQ(vesk::walkForResult(AT_FDCWD, top.c_str(), top.c_str(), visitor, log,
                                      "it was looked at"),
                  -1);
        EXPECT_EQ(errno, ESTALE);
        EXPECT_EQ(capture.contains(VESK_LOG_BUF_SYSTEM, VESK_LOG_ERROR, "walker",
                                   top + " kept changing while it was looked at: given up"),
                  moving)
            << capture.dump();
        EXPECT_EQ(visitor.restarts, moving ? TreeWalk::kMaxRestarts + 1 : 0);
    }
}

}  // namespace
