#include "util/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "util/labels.h"
#include "util/signal_block.h"

namespace vesk {
namespace {

// How far a worker looks along the queue for a lane nobody runs.
constexpr size_t kLaneSearch = 512;

size_t queueLimitFromDescriptors() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return WorkerPool::kFewestQueued;
    const size_t eighth = static_cast<size_t>(limit.rlim_cur / 8);
    return std::max(WorkerPool::kFewestQueued, std::min(WorkerPool::kMostQueued, eighth));
}

unsigned affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // A mask wider than cpu_set_t: the CPUs online are the best bound left.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

unsigned workerLimit(unsigned perCpu) {
    perCpu = std::min(WorkerPool::kMostPerCpu, std::max(1u, perCpu));
    return std::max(1u, std::min(WorkerPool::kMostWorkers, affinityCpus()) * perCpu);
}

WorkerPool::WorkerPool(size_t expectedTasks, size_t bufferSize, unsigned workersPerCpu)
    : callerBuffer_(new (std::nothrow) char[bufferSize]),
      caller_{0, callerBuffer_.get(), callerBuffer_ ? bufferSize : 0} {
    // One CPU gains nothing from a thread beside the caller's.
    if (expectedTasks < kFewTasks || workerLimit() < 2) return;
    startWorkers(workerLimit(workersPerCpu), bufferSize);
}

// A buffer or a thread the system refuses leaves the pool smaller; with no
// workers at all, the caller does all the work. Threads are started with
// pthread_create(), which reports a refusal (EAGAIN when the process or its
// user may not have more) as a result the pool can act on.
void WorkerPool::startWorkers(unsigned count, size_t bufferSize) {
    queueLimit_ = queueLimitFromDescriptors();
    // Every queued task counts at least one unit against the bound, so the
    // bound's worth of slots is all the queue can hold.
    queue_.reset(new (std::nothrow) Queued[queueLimit_]);
    if (!queue_) return;
    queueSlots_ = queueLimit_;
    AllSignalsBlocked blocked;
    for (unsigned i = 0; i < count && i < kMostThreads; ++i) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
        if (!buffer) break;
        starts_[i] = Start{this, Worker{i, buffer.get(), bufferSize}};
        if (pthread_create(&threads_[i], nullptr, &WorkerPool::runWorker, &starts_[i]) != 0) break;
        workerBuffers_[i] = std::move(buffer);
        ++threadCount_;
    }
    caller_.index = threadCount_;
}

void* WorkerPool::runWorker(void* start) {
    const Start& begun = *static_cast<const Start*>(start);
    begun.pool->work(begun.self);
    return nullptr;
}

WorkerPool::~WorkerPool() {
    wait();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (unsigned i = 0; i < threadCount_; ++i) pthread_join(threads_[i], nullptr);
}

void WorkerPool::submit(Task task, uintptr_t lane, size_t units) {
    if (threadCount_ == 0)
        task(caller_);
    else
        enqueue(task, lane, units);
}

void WorkerPool::enqueue(Task& task, uintptr_t lane, size_t units) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A task larger than the bound still goes, alone.
        taken_.wait(lock, [this, units] {
            return queueLength_ < queueSlots_ && (units_ == 0 || units_ + units <= queueLimit_);
        });
        Queued& slot = queue_[(queueHead_ + queueLength_) % queueSlots_];
        slot.task = std::move(task);
        slot.lane = lane;
        slot.units = units;
        ++queueLength_;
        units_ += units;
        ++unfinished_;
    }
    queued_.notify_one();
}

void WorkerPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return unfinished_ == 0; });
}

// The first task of a lane that no other worker runs, within reach; else
// the oldest. Counted from the oldest.
size_t WorkerPool::pick(unsigned self) const {
    const size_t reach = std::min(queueLength_, kLaneSearch);
    for (size_t nth = 0; nth < reach; ++nth) {
        const uintptr_t lane = queuedAt(nth).lane;
        if (lane == 0) return nth;
        bool taken = false;
        for (unsigned i = 0; i < threadCount_ && !taken; ++i)
            taken = i != self && running_[i] == lane;
        if (!taken) return nth;
    }
    return 0;
}

// Takes a queued task out and closes the gap it leaves, moving the older
// ones up by one.
WorkerPool::Queued WorkerPool::takeQueued(size_t nth) {
    Queued taken = std::move(queuedAt(nth));
    for (size_t i = nth; i > 0; --i) queuedAt(i) = std::move(queuedAt(i - 1));
    queuedAt(0).task = nullptr;
    queueHead_ = (queueHead_ + 1) % queueSlots_;
    --queueLength_;
    return taken;
}

void WorkerPool::work(Worker self) {
    mayTakeOwnWorkingDirectory();  // for the labels its tasks make
    for (;;) {
        Queued picked;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || queueLength_ > 0; });
            if (queueLength_ == 0) return;
            picked = takeQueued(pick(self.index));
            running_[self.index] = picked.lane;
        }
        picked.task(self);
        // What the task holds goes before it counts as finished.
        picked.task = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_[self.index] = 0;
            units_ -= picked.units;
            if (--unfinished_ == 0) finished_.notify_all();
        }
        taken_.notify_all();
    }
}

}  // namespace vesk
