// Work that a walk hands to worker threads while it goes on: a pool started
// only once the walk has found enough to share, and the failure that the
// walk on one thread would have met first.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/tree_walk.h"
#include "util/unique_fd.h"
#include "util/worker_pool.h"

namespace vesk {

// The failure earliest in walk order, wherever it was found: a worker may
// report it after the walk has met a later one.
class EarliestFailure {
public:
    void record(uint64_t order, int error) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (failed_.load(std::memory_order_relaxed) && order >= order_) return;
        order_ = order;
        error_ = error;
        failed_.store(true, std::memory_order_release);
    }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // 0, or -1 with errno of the earliest failure.
    int result() {
        std::lock_guard<std::mutex> hold(mutex_);
        errno = error_;
        return failed_.load(std::memory_order_relaxed) ? -1 : 0;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    uint64_t order_ = 0;
    int error_ = 0;
};

// A worker pool made for one walk when it has found more than a few tasks;
// until then, and when no worker can be started, tasks run on the caller's
// thread with no buffer of their own (bufferSize 0). Tasks go to the workers
// in batches: one hand-over per file would cost more in waking workers than
// the file's own system calls.
class LazyPool {
public:
    static constexpr size_t kBatch = 16;

    // `workersPerCpu` as for workerLimit().
    explicit LazyPool(size_t bufferSize, unsigned workersPerCpu = 1)
        : bufferSize_(bufferSize), workersPerCpu_(workersPerCpu) {}
    ~LazyPool() { finish(); }
    LazyPool(const LazyPool&) = delete;
    LazyPool& operator=(const LazyPool&) = delete;

    // `lane` as for WorkerPool::submit(); a batch runs in its first task's.
    void submit(WorkerPool::Task task, uintptr_t lane = 0) {
        if (!startedFor(1)) {
            runHere(task);
            return;
        }
        if (!batch_) {
            batch_ = std::make_shared<std::vector<WorkerPool::Task>>();
            batch_->reserve(kBatch);
            batchLane_ = lane;
        }
        batch_->push_back(std::move(task));
        if (batch_->size() >= kBatch) handOver();
    }
    // A task that runs by itself, never batched with others: a sequence of
    // steps that one worker at a time must take in order. `weight` is how
    // many tasks' worth of work it holds, toward starting the workers; it
    // counts as one unit against the pool's bound (the descriptor it holds).
    void submitAlone(WorkerPool::Task task, size_t weight) {
        if (!startedFor(weight)) {
            runHere(task);
            return;
        }
        handOver();  // batched tasks submitted before it go first
        pool_->submit(std::move(task));
    }
    // Returns once every task submitted so far has finished; the workers stay.
    void wait() {
        handOver();
        if (pool_) pool_->wait();
    }
    // Returns once every task has finished and every worker has ended.
    void finish() {
        handOver();
        pool_.reset();
    }

private:
    // Whether tasks go to workers, once `weight` more tasks' worth of work
    // has come: the pool starts when the work passes a few tasks.
    bool startedFor(size_t weight) {
        tasks_ += weight;
        if (!pool_ && !tried_ && tasks_ >= WorkerPool::kFewTasks) {
            tried_ = true;
            pool_.reset(new (std::nothrow) WorkerPool(tasks_, bufferSize_, workersPerCpu_));
            // Tasks hold descriptors while they wait in a batch and in the
            // queue: a process allowed too few for two batches, beside what
            // the walks themselves hold, keeps the walk on its own thread.
            if (pool_ && pool_->queueLimit() < 2 * kBatch) pool_.reset();
        }
        return pool_ && pool_->workers() > 0;
    }

    static void runHere(WorkerPool::Task& task) {
        WorkerPool::Worker caller{0, nullptr, 0};
        task(caller);
    }

    void handOver() {
        if (!batch_) return;
        std::shared_ptr<std::vector<WorkerPool::Task>> batch = std::move(batch_);
        const size_t units = batch->size();
        pool_->submit(
            [batch](WorkerPool::Worker& worker) {
                for (WorkerPool::Task& task : *batch) {
                    task(worker);
                    task = nullptr;  // what it holds goes at once
                }
            },
            batchLane_, units);
    }

    size_t bufferSize_;
    unsigned workersPerCpu_;
    size_t tasks_ = 0;
    bool tried_ = false;  // a pool refused once is not asked for again
    std::unique_ptr<WorkerPool> pool_;
    std::shared_ptr<std::vector<WorkerPool::Task>> batch_;
    uintptr_t batchLane_ = 0;
};

// A folder of a walk whose own step (its new owner, its removal) waits for
// the workers acting on its entries: it is taken when the walk has left the
// folder and the last worker has let go of it, and only then is the folder
// that holds it let go of, so a tree is finished from its leaves up.
class FolderWhenDone {
public:
    explicit FolderWhenDone(std::shared_ptr<FolderWhenDone> parent) : parent_(std::move(parent)) {}
    ~FolderWhenDone() {
        if (step_) step_();
    }
    FolderWhenDone(const FolderWhenDone&) = delete;
    FolderWhenDone& operator=(const FolderWhenDone&) = delete;

    // Set at most once, by the walk as it leaves the folder; the step must
    // not throw.
    void whenDone(std::function<void()> step) { step_ = std::move(step); }

private:
    std::shared_ptr<FolderWhenDone> parent_;
    std::function<void()> step_;
};

// The folders a walk is in, by depth, for the engines that act on entries
// on workers.
class FoldersWhenDone {
public:
    void enter(int depth) {
        const size_t level = static_cast<size_t>(depth);
        if (folders_.size() <= level) folders_.resize(level + 1);
        folders_[level] =
            std::make_shared<FolderWhenDone>(level > 0 ? folders_[level - 1] : nullptr);
    }
    // The folder being left, null when it was never entered.
    std::shared_ptr<FolderWhenDone> leave(int depth) {
        const size_t level = static_cast<size_t>(depth);
        return level < folders_.size() ? std::move(folders_[level]) : nullptr;
    }
    // The folder that holds an entry of this depth.
    std::shared_ptr<FolderWhenDone> holding(int depth) const {
        const size_t level = static_cast<size_t>(depth - 1);
        return depth > 0 && level < folders_.size() ? folders_[level] : nullptr;
    }
    void clear() { folders_.clear(); }

private:
    std::vector<std::shared_ptr<FolderWhenDone>> folders_;
};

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
    bool failed() const { return failures_.failed(); }
    EarliestFailure* failures() { return &failures_; }
    // Records errno as the failure of the current step.
    void fail() { failures_.record(order_, errno); }

    // One visit of the walk: `act` returns 0, or -1 with errno; a folder it
    // opened into *descend is entered.
    template <typename Act>
    WalkStep visit(const WalkEntry& entry, const UniqueFd* descend, Act act) {
        ++order_;
        if (onWorkers_ && failures_.failed()) return WalkStep::kStopFolder;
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
        EarliestFailure* failures = &failures_;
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
        return failures_.result();
    }

private:
    bool onWorkers_;
    uint64_t order_ = 0;
    EarliestFailure failures_;
    FoldersWhenDone folders_;
    LazyPool pool_{0};  // last: ends before what its tasks use
};

}  // namespace vesk
