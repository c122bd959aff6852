// A bounded pool of worker threads for one call: made when the call starts,
// joined before it returns. Internal to the library: nothing here is exported.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vesk {

// The most workers a call may use: the CPUs the process may run on (its
// affinity mask, so that taskset bounds it), and never more than 8; for
// work whose workers mostly wait on the disk, perCpu workers (at most 2)
// for each of those CPUs, and never more than 8 * perCpu.
unsigned workerLimit(unsigned perCpu = 1);

class WorkerPool {
public:
    // What a task gets to work with: its worker's number (the caller's
    // thread comes after the workers) and a buffer that no other task uses
    // while this one runs. bufferSize is 0 only when memory ran out.
    struct Worker {
        unsigned index;
        char* buffer;
        size_t bufferSize;
    };
    // Tasks report their own results; they must not throw.
    using Task = std::function<void(Worker&)>;

    // Below this many tasks a call gains less from threads than it pays to
    // start them: everything then runs on the caller's thread.
    static constexpr size_t kFewTasks = 16;
    // The bound of workerLimit() for one worker a CPU; work that mostly
    // waits on the disk may ask for up to kMostPerCpu a CPU.
    static constexpr unsigned kMostWorkers = 8;
    static constexpr unsigned kMostPerCpu = 2;
    static constexpr unsigned kMostThreads = kMostWorkers * kMostPerCpu;
    // The fewest and the most units of work (see submit()) queued or
    // running at once. Each may hold a descriptor or two, so a caller that
    // outruns its workers waits for them instead of queueing a whole tree:
    // between these bounds, an eighth of the descriptors the process may
    // open. The walks that feed the pool keep up to a quarter each for the
    // folders they hold, so even a low limit leaves room for all three.
    static constexpr size_t kFewestQueued = 4;
    static constexpr size_t kMostQueued = 4096;

    // `expectedTasks` is the caller's estimate of the work; `bufferSize` the
    // bytes of each worker's buffer; `workersPerCpu` as for workerLimit().
    WorkerPool(size_t expectedTasks, size_t bufferSize, unsigned workersPerCpu = 1);
    // Lets every submitted task finish, then joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // 0 when every task runs on the caller's thread.
    size_t workers() const { return threadCount_; }
    // How many units may be queued or running at once.
    size_t queueLimit() const { return queueLimit_; }

    // Queues a task, or runs it at once on the caller's thread when there
    // are no workers. Waits while the queue is full. Tasks of one lane (non-zero: a folder they
    // create entries in, say) contend with each other, so a worker takes a task of a lane no other
    // worker is running before the oldest one. `units` is how much the task counts against the
    // queue's bound: a batch counts its tasks.
    void submit(Task task, uintptr_t lane = 0, size_t units = 1);
    // Returns once every task submitted so far has finished.
    void wait();

private:
    struct Queued {
        Task task;
        uintptr_t lane = 0;
        size_t units = 0;
    };
    // What a worker thread starts with.
    struct Start {
        WorkerPool* pool;
        Worker self;
    };

    void startWorkers(unsigned count, size_t bufferSize);
    static void* runWorker(void* start);
    void enqueue(Task& task, uintptr_t lane, size_t units);
    void work(Worker self);
    size_t pick(unsigned self) const;
    Queued& queuedAt(size_t nth) { return queue_[(queueHead_ + nth) % queueSlots_]; }
    const Queued& queuedAt(size_t nth) const { return queue_[(queueHead_ + nth) % queueSlots_]; }
    Queued takeQueued(size_t nth);

    std::unique_ptr<char[]> callerBuffer_;
    Worker caller_;
    std::unique_ptr<char[]> workerBuffers_[kMostThreads];
    Start starts_[kMostThreads] = {};
    pthread_t threads_[kMostThreads] = {};
    unsigned threadCount_ = 0;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::condition_variable taken_;
    // The queue, oldest first, in a ring allocated once when the workers
    // start: queueing a task never allocates, so it cannot fail halfway.
    std::unique_ptr<Queued[]> queue_;
    size_t queueSlots_ = 0;
    size_t queueHead_ = 0;
    size_t queueLength_ = 0;
    uintptr_t running_[kMostThreads] = {};  // each worker's lane, 0 when idle
    size_t queueLimit_ = kFewestQueued;
    size_t units_ = 0;  // of the tasks queued or running
    size_t unfinished_ = 0;
    bool stopping_ = false;
};

}  // namespace vesk
