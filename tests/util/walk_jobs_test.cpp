#include "util/walk_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "util/ordered_result.h"
#include "util/path_rule.h"
#include "util/tree_walk.h"
#include "util/unique_fd.h"
#include "util/worker_pool.h"

namespace {

using vesk::FolderWhenDone;
using vesk::ListedEntry;
using vesk::ListingEnd;
using vesk::OrderedResult;
using vesk::UniqueFd;
using vesk::WalkEntry;
using vesk::WalkStep;
using vesk_test::TempDir;

// Reports that reach the result out of walk order, from several threads:
// the one kept is the earliest or the latest in walk order, and of two at
// one place the first or the second, whatever the threads' interleaving.
TEST(OrderedResult, KeepsItsEndOfTheWalkOrder) {
    struct Report {
        uint64_t order;
        int value;
    };
    struct Case {
        const char* what;
        OrderedResult::Keep keep;
        std::vector<Report> reports;  // in the order they are recorded
        bool recorded;
        int value;
    } cases[] = {
        {"nothing recorded", OrderedResult::Keep::kEarliest, {}, false, 0},
        {"earliest, reported last",
         OrderedResult::Keep::kEarliest,
         {{9, 1}, {4, 2}, {7, 3}},
         true,
         2},
        {"earliest, first of one place", OrderedResult::Keep::kEarliest, {{4, 1}, {4, 2}}, true, 1},
        {"latest, reported first", OrderedResult::Keep::kLatest, {{9, 1}, {4, 2}, {7, 3}}, true, 1},
        {"latest, second of one place", OrderedResult::Keep::kLatest, {{4, 1}, {4, 2}}, true, 2},
        {"latest at the walk's start", OrderedResult::Keep::kLatest, {{0, 5}}, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrderedResult result(c.keep);
        for (const Report& report : c.reports) result.record(report.order, report.value);
        EXPECT_EQ(result.recorded(), c.recorded);
        EXPECT_EQ(result.value(), c.value);
    }

    // Each thread reports its own places, latest first.
    constexpr int kThreads = 4;
    constexpr uint64_t kPlaces = 1000;
    for (OrderedResult::Keep keep :
         {OrderedResult::Keep::kEarliest, OrderedResult::Keep::kLatest}) {
        OrderedResult result(keep);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&result, t] {
                for (uint64_t place = kPlaces; place > 0; --place)
                    result.record(place * kThreads + t, static_cast<int>(place * kThreads + t));
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(result.value(), keep == OrderedResult::Keep::kEarliest
                                      ? static_cast<int>(kThreads)
                                      : static_cast<int>(kPlaces * kThreads + kThreads - 1));
    }
}

// Removes a tree as the rm engine does: files listed as regular go to the
// workers (`work`), each folder is removed through its holder once its
// entries are done, or at once when it was never entered with workers.
class Removal : public vesk::WalkVisitor {
public:
    Removal(bool onWorkers, std::map<std::string, int> failures)
        : jobs_(onWorkers), failures_(std::move(failures)) {}

    WalkStep visit(const WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) override {
        return jobs_.visit(entry, descend, [&] { return act(entry, descend, descendSt); });
    }

    WalkStep leave(const WalkEntry& entry, int folderFd, ListingEnd end) override {
        std::shared_ptr<FolderWhenDone> folder = jobs_.leave(entry);
        if (!folder) {
            char buffer[vesk::kPathBufferSize];
            leftAtOnce[entry.path] = {vesk_test::entriesIn(vesk::fdPath(folderFd, buffer)),
                                      jobs_.failed()};
        }
        if (end != ListingEnd::kComplete || jobs_.failed()) return WalkStep::kStopFolder;
        if (folder) {
            std::shared_ptr<const vesk::WalkFolder> holder = entry.holder;
            const std::string name = entry.name;
            const uint64_t order = jobs_.order();
            OrderedResult* failures = jobs_.failures();
            folder->whenDone([holder, name, order, failures] {
                if (!failures->recorded() &&
                    unlinkat(holder->fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
                    failures->record(order, errno);
            });
            return WalkStep::kNext;
        }
        if (unlinkat(entry.dirFd(), entry.name, AT_REMOVEDIR) == 0) return WalkStep::kNext;
        jobs_.fail();
        return WalkStep::kStopFolder;
    }

    int result() { return jobs_.result(); }

    // What a folder left at once held then, and whether a failure was known.
    struct Left {
        int entries;
        bool failureKnown;
    };
    std::map<std::string, Left> leftAtOnce;
    std::vector<std::string> walkOrder;  // the files, as the walk met them
    std::mutex mutex;                    // guards what the workers note
    std::set<std::string> handedOver;    // path texts, as the workers got them
    std::set<std::thread::id> threads;

private:
    int act(const WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) {
        if (entry.listedType == DT_DIR || entry.depth == 0) {
            descend->reset(
                openat(entry.dirFd(), entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            return *descend && fstat(descend->get(), descendSt) == 0 ? 0 : -1;
        }
        walkOrder.push_back(entry.name);
        if (!jobs_.onWorkers()) return removeFile(entry.dirFd(), entry.name);
        jobs_.handOver(entry, [this](const ListedEntry& listed) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                handedOver.insert(listed.path);
                threads.insert(std::this_thread::get_id());
            }
            return removeFile(listed.holder->fd.get(), listed.name.c_str());
        });
        return 0;
    }

    int removeFile(int holderFd, const char* name) const {
        auto failure = failures_.find(name);
        if (failure == failures_.end()) return unlinkat(holderFd, name, 0);
        errno = failure->second;
        return -1;
    }

    vesk::WalkJobs jobs_;
    const std::map<std::string, int> failures_;
};

// top/ holds f00…f39 and sub/, which holds g00…g19: more files than the
// pool runs on the caller's thread.
std::set<std::string> makeTree(const std::string& top) {
    std::set<std::string> files;
    vesk_test::makeDirs(top + "/sub");
    for (int i = 0; i < 40; ++i) {
        char name[8];
        snprintf(name, sizeof name, "%s%02d", i < 20 ? "g" : "f", i);
        const std::string path = top + (i < 20 ? "/sub/" : "/") + name;
        vesk_test::writeFile(path, "x");
        files.insert(path);
    }
    return files;
}

// A tree removed on workers or on the walk's thread, from its top or from a
// top folder already opened (never entered with workers: leaving it waits
// for the files handed over from it). Every listed file reaches a worker
// with its path and the folder holding it; a folder goes only once its
// entries are gone, its parent after it; the result is the failure the
// walk met first in walk order, and a folder left at once knows of it.
TEST(WalkJobs, HandsOverEntriesAndFinishesFoldersWhenDone) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        bool onWorkers;
        bool topOpened;
        std::map<std::string, int> failures;
    } cases[] = {
        {"on workers", true, false, {}},
        {"on the walk's thread", false, false, {}},
        {"on workers, top opened", true, true, {}},
        {"on the walk's thread, top opened", false, true, {}},
        {"on workers, failures", true, false, {{"f25", EACCES}, {"f33", EROFS}, {"g07", EPERM}}},
        {"on workers, top opened, failure", true, true, {{"f30", EROFS}}},
        {"on the walk's thread, failures", false, false, {{"f25", EACCES}, {"g07", EPERM}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string top = tmp / "top";
        const std::set<std::string> files = makeTree(top);

        Removal removal(c.onWorkers, c.failures);
        vesk::TreeWalk walk;
        if (c.topOpened) {
            UniqueFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            ASSERT_EQ(fstat(fd.get(), &st), 0);
            walk.runOpened(AT_FDCWD, top.c_str(), top.c_str(), std::move(fd), st, removal);
        } else {
            walk.run(AT_FDCWD, top.c_str(), top.c_str(), removal);
        }
        errno = 0;
        const int result = removal.result();
        const int error = errno;

        if (c.failures.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(vesk_test::exists(top));
            if (c.onWorkers) {
                EXPECT_EQ(removal.handedOver, files);
            }
        } else {
            auto first =
                std::find_if(removal.walkOrder.begin(), removal.walkOrder.end(),
                             [&c](const std::string& name) { return c.failures.count(name) > 0; });
            ASSERT_NE(first, removal.walkOrder.end());
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, c.failures.at(*first)) << *first;
            for (const auto& failure : c.failures)
                EXPECT_TRUE(vesk_test::exists(top + "/" + failure.first) ||
                            vesk_test::exists(top + "/sub/" + failure.first));
            EXPECT_TRUE(vesk_test::exists(top));
        }
        for (const std::string& path : removal.handedOver) EXPECT_EQ(files.count(path), 1u) << path;
        const bool onOtherThreads =
            removal.threads.size() > removal.threads.count(std::this_thread::get_id());
        if (c.onWorkers && c.failures.empty() && vesk::workerLimit() > 1) {
            EXPECT_TRUE(onOtherThreads);
        }

        // Only folders the workers never had are left at once; by then every
        // file handed over from them is done, and a failure among them known.
        std::set<std::string> leftAtOnce;
        for (const auto& left : removal.leftAtOnce) leftAtOnce.insert(left.first);
        if (c.onWorkers && !c.topOpened) {
            EXPECT_TRUE(leftAtOnce.empty());
        }
        if (c.onWorkers && c.topOpened) {
            ASSERT_EQ(leftAtOnce, std::set<std::string>{top});
            const Removal::Left& left = removal.leftAtOnce.at(top);
            EXPECT_EQ(left.entries > 0, !c.failures.empty());
            EXPECT_EQ(left.failureKnown, !c.failures.empty());
        }
        if (!c.onWorkers && c.failures.empty()) {
            EXPECT_EQ(leftAtOnce, (std::set<std::string>{top, top + "/sub"}));
        }
    }
}

}  // namespace
