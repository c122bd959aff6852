#include "util/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "util/thread_util.h"

namespace vesk {
namespace {

constexpr unsigned kMostWorkers = 8;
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
    perCpu = std::max(1u, perCpu);
    return std::max(1u, std::min(kMostWorkers, affinityCpus()) * perCpu);
}

WorkerPool::WorkerPool(size_t expectedTasks, size_t bufferSize, unsigned workersPerCpu)
    : callerBuffer_(new (std::nothrow) char[bufferSize]),
      caller_{0, callerBuffer_.get(), callerBuffer_ ? bufferSize : 0} {
    // One CPU gains nothing from a thread beside the caller's.
    if (expectedTasks < kFewTasks || workerLimit() < 2) return;
    startWorkers(workerLimit(workersPerCpu), bufferSize);
}

// A buffer or a thread the system refuses leaves the pool smaller; with no
// workers at all, the caller does all the work.
void WorkerPool::startWorkers(unsigned count, size_t bufferSize) {
    try {
        workerBuffers_.reserve(count);
        threads_.reserve(count);
        running_.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    queueLimit_ = queueLimitFromDescriptors();
    AllSignalsBlocked blocked;
    for (unsigned i = 0; i < count; ++i) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
        if (!buffer) break;
        const Worker worker{i, buffer.get(), bufferSize};
        workerBuffers_.push_back(std::move(buffer));  // reserved: cannot fail
        try {
            threads_.emplace_back(&WorkerPool::work, this, worker);
        } catch (const std::exception&) {
            break;
        }
    }
    caller_.index = static_cast<unsigned>(threads_.size());
}

WorkerPool::~WorkerPool() {
    wait();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(Task task, uintptr_t lane, size_t units) {
    if (threads_.empty() || !enqueue(task, lane, units)) task(caller_);
}

bool WorkerPool::enqueue(Task& task, uintptr_t lane, size_t units) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A task larger than the bound still goes, alone.
        taken_.wait(lock, [this, units] { return units_ == 0 || units_ + units <= queueLimit_; });
        try {
            queue_.push_back(Queued{std::move(task), lane, units});  // leaves the task alone when it throws
        } catch (const std::bad_alloc&) {
            return false;
        }
        units_ += units;
        ++unfinished_;
    }
    queued_.notify_one();
    return true;
}

void WorkerPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return unfinished_ == 0; });
}

// The first task of a lane that no other worker runs, within reach; else
// the oldest.
std::deque<WorkerPool::Queued>::iterator WorkerPool::pick(unsigned self) {
    const size_t reach = std::min(queue_.size(), kLaneSearch);
    for (auto it = queue_.begin(); it != queue_.begin() + static_cast<std::ptrdiff_t>(reach); ++it) {
        if (it->lane == 0) return it;
        bool taken = false;
        for (unsigned i = 0; i < running_.size() && !taken; ++i)
            taken = i != self && running_[i] == it->lane;
        if (!taken) return it;
    }
    return queue_.begin();
}

void WorkerPool::work(Worker self) {
    for (;;) {
        Task task;
        size_t units;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto picked = pick(self.index);
            task = std::move(picked->task);
            units = picked->units;
            running_[self.index] = picked->lane;
            queue_.erase(picked);
        }
        task(self);
        // What the task holds goes before it counts as finished.
        task = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_[self.index] = 0;
            units_ -= units;
            if (--unfinished_ == 0) finished_.notify_all();
        }
        taken_.notify_all();
    }
}

}  // namespace vesk
