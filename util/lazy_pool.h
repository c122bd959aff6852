// A worker pool that a walk starts only once it has found enough work to
// share, fed in batches.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "util/worker_pool.h"

namespace vesk {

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

}  // namespace vesk
