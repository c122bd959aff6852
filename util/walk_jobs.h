// What a walk shares with the workers acting on its listed entries while it
// goes on: the walk order of each step, the failure that the walk on one
// thread would have met first, and the folders finished once their entries
// are done.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "util/folder_when_done.h"
#include "util/lazy_pool.h"
#include "util/ordered_result.h"
#include "util/tree_walk.h"
#include "util/unique_fd.h"
#include "util/worker_pool.h"

namespace vesk {

// An entry that a walk handed to a worker, with what the worker needs once
// the walk has gone on: the descriptor of the folder holding it, and the
// folder whose own step waits for it.
struct ListedEntry {
    uint64_t order;
    std::shared_ptr<FolderWhenDone> folder;  // kept until the entry is done
    std::shared_ptr<const WalkFolder> holder;
    std::string name;
    std::string path;
};

// What an engine's walk visitor shares with its workers: the walk order of
// each step, the earliest failure, the folders waiting on workers and the
// pool. With workers, a known failure ends the walk as soon as it is known;
// without them, every entry is acted on by the walk's own thread.
class WalkJobs {
public:
    explicit WalkJobs(bool onWorkers) : onWorkers_(onWorkers) {}

    bool onWorkers() const { return onWorkers_; }
    uint64_t order() const { return order_; }
    bool failed() const { return failures_.recorded(); }
    OrderedResult* failures() { return &failures_; }
    // Records errno as the failure of the current step.
    void fail() { failures_.record(order_, errno); }

    // One visit of the walk: `act` returns 0, or -1 with errno; a folder it
    // opened into *descend is entered.
    template <typename Act>
    WalkStep visit(const WalkEntry& entry, const UniqueFd* descend, Act act) {
        ++order_;
        if (onWorkers_ && failures_.recorded()) return WalkStep::kStopFolder;
        if (act() == 0) {
            if (onWorkers_ && *descend) folders_.enter(entry.depth);
            return WalkStep::kNext;
        }
        fail();
        return WalkStep::kStopFolder;
    }

    // The step that leaves a folder: the folder, null when it was never
    // entered with workers (the top of a walk handed an opened folder). The
    // caller then acts on the folder at once, so the files handed over from
    // it are waited for first: a failure of one of them is known by then.
    std::shared_ptr<FolderWhenDone> leave(const WalkEntry& entry) {
        ++order_;
        std::shared_ptr<FolderWhenDone> folder = folders_.leave(entry.depth);
        if (!folder && onWorkers_) pool_.wait();
        return folder;
    }

    // Acts on a listed entry on a worker: `work` returns 0, or -1 with errno,
    // recorded in the entry's place in walk order. `lane` as for
    // WorkerPool::submit().
    template <typename Work>
    void handOver(const WalkEntry& entry, Work work, uintptr_t lane = 0) {
        std::shared_ptr<ListedEntry> listed(new ListedEntry{order_, folders_.holding(entry.depth),
                                                            entry.holder, entry.name, entry.path});
        OrderedResult* failures = &failures_;
        pool_.submit(
            [listed, failures, work](WorkerPool::Worker&) {
                if (work(*listed) != 0) failures->record(listed->order, errno);
                listed->folder.reset();
            },
            lane);
    }

    // 0, or -1 with errno of the first failure; every worker has ended.
    int result() {
        folders_.clear();
        pool_.finish();
        errno = failures_.value();
        return failures_.recorded() ? -1 : 0;
    }

private:
    bool onWorkers_;
    uint64_t order_ = 0;
    OrderedResult failures_{OrderedResult::Keep::kEarliest};
    FoldersWhenDone folders_;
    LazyPool pool_{0};  // last: ends before what its tasks use
};

}  // namespace vesk
