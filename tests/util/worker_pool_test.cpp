#include "util/worker_pool.h"

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/harness.h"

namespace {

using vesk::WorkerPool;
using vesk_test::ChildResult;
using vesk_test::runInChild;
using vesk_test::threadsOfThisProcess;

// A sanitizer's runtime may start a thread of its own along with the first
// thread of the process; one pool made and gone first lets it, so that the
// count taken afterwards is the process's settled one.
int settledThreadCount() {
    { WorkerPool warmUp(WorkerPool::kFewTasks, 0); }
    return threadsOfThisProcess();
}

// What a job saw of the threads that ran it.
struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<unsigned> indexes;
    std::atomic<int> runs{0};
    std::atomic<int> peakThreads{0};

    void note(const WorkerPool::Worker& worker) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        indexes.insert(worker.index);
        runs.fetch_add(1);
        int now = threadsOfThisProcess();
        if (now > peakThreads.load()) peakThreads.store(now);
    }
};

void runJob(size_t tasks, Seen* seen, size_t* workers, unsigned workersPerCpu = 1) {
    WorkerPool pool(tasks, 4096, workersPerCpu);
    *workers = pool.workers();
    for (size_t i = 0; i < tasks; ++i)
        pool.submit([seen](WorkerPool::Worker& w) { seen->note(w); });
    pool.wait();
}

// Also with two workers a CPU, as the storage reset's removals take.
TEST(WorkerPool, EveryTaskRunsOnceAndNoThreadOutlivesThePool) {
    if (vesk::workerLimit() < 2) GTEST_SKIP() << "one CPU: no workers to watch";
    for (unsigned perCpu : {1u, 2u}) {
        SCOPED_TRACE(perCpu);
        const int before = settledThreadCount();
        Seen seen;
        size_t workers = 0;
        runJob(500, &seen, &workers, perCpu);
        EXPECT_EQ(seen.runs.load(), 500);
        EXPECT_EQ(workers, perCpu * vesk::workerLimit());
        EXPECT_LE(seen.threads.size(), workers);
        EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
        for (unsigned index : seen.indexes) EXPECT_LT(index, workers);
        EXPECT_EQ(seen.peakThreads.load(), before + static_cast<int>(workers));
        EXPECT_EQ(threadsOfThisProcess(), before);
    }
}

// A single file or a handful of entries is not worth a thread.
TEST(WorkerPool, AFewTasksRunOnTheCallersThread) {
    const int before = threadsOfThisProcess();
    Seen seen;
    size_t workers = 1;
    runJob(WorkerPool::kFewTasks - 1, &seen, &workers);
    EXPECT_EQ(workers, 0u);
    EXPECT_EQ(seen.runs.load(), static_cast<int>(WorkerPool::kFewTasks - 1));
    EXPECT_EQ(seen.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(seen.peakThreads.load(), before);
}

// Leaving the scope without waiting still finishes what was queued.
TEST(WorkerPool, ThePoolFinishesQueuedTasksBeforeItGoes) {
    std::atomic<int> done{0};
    const int before = settledThreadCount();
    {
        WorkerPool pool(100, 0);
        for (int i = 0; i < 100; ++i)
            pool.submit([&done](WorkerPool::Worker&) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                done.fetch_add(1);
            });
    }
    EXPECT_EQ(done.load(), 100);
    EXPECT_EQ(threadsOfThisProcess(), before);
}

TEST(WorkerPool, WaitCoversEverythingSubmittedSoFarAndCanBeRepeated) {
    WorkerPool pool(100, 0);
    std::atomic<int> done{0};
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 50; ++i)
            pool.submit([&done](WorkerPool::Worker&) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                done.fetch_add(1);
            });
        pool.wait();
        EXPECT_EQ(done.load(), 50 * round);
    }
}

// Two tasks that shared a buffer would see each other's bytes.
TEST(WorkerPool, EachRunningTaskHasABufferOfItsOwn) {
    constexpr size_t kBytes = 65536;
    std::atomic<int> clobbered{0};
    std::atomic<int> sized{0};
    {
        WorkerPool pool(400, kBytes);
        for (int i = 0; i < 400; ++i)
            pool.submit([&, i](WorkerPool::Worker& worker) {
                sized.fetch_add(worker.bufferSize == kBytes);
                memset(worker.buffer, i & 0xff, worker.bufferSize);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                for (size_t at = 0; at < worker.bufferSize; at += 4096)
                    if (static_cast<unsigned char>(worker.buffer[at]) != (i & 0xff)) {
                        clobbered.fetch_add(1);
                        break;
                    }
            });
    }
    EXPECT_EQ(sized.load(), 400);
    EXPECT_EQ(clobbered.load(), 0);
}

// The daemon's handlers, and the cp engine's progress signal, must keep
// landing on the threads that take them now; the caller's own mask is left
// as it was.
TEST(WorkerPool, WorkersBlockEverySignalAndTheCallerKeepsItsMask) {
    sigset_t callerBefore, callerAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerBefore);
    std::atomic<int> unblocked{0};
    {
        WorkerPool pool(64, 0);
        for (int i = 0; i < 64; ++i)
            pool.submit([&unblocked](WorkerPool::Worker&) {
                sigset_t mask;
                pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE,
                                SIGALRM, SIGQUIT, SIGRTMIN, SIGRTMAX})
                    if (!sigismember(&mask, sig)) unblocked.fetch_add(1);
            });
    }
    if (vesk::workerLimit() >= 2) {
        EXPECT_EQ(unblocked.load(), 0);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &callerAfter);
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&callerBefore, sig), sigismember(&callerAfter, sig)) << sig;
}

// The affinity mask bounds the pool, not the machine's core count, and the
// pool never grows past 8.
TEST(WorkerPool, TheAffinityMaskBoundsTheWorkers) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(vesk::workerLimit(), std::min(8, CPU_COUNT(&allowed)));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (size_t want : {size_t{1}, size_t{2}, size_t{3}}) {
        if (cpus.size() < want) continue;
        ChildResult child = runInChild([&] {
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &narrow);
            if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) return 90;
            WorkerPool pool(1000, 0);
            const size_t expected = want < 2 ? 0 : want;
            return vesk::workerLimit() == want && pool.workers() == expected ? 0 : 1;
        });
        EXPECT_EQ(child.exitCode, 0) << want << " CPUs";
    }
}

// A daemon near its thread limit: each thread the system refuses leaves the
// pool a worker short, down to none, and every task still runs, on the
// caller's thread when no worker started. The refusal is staged for real:
// the child takes a uid of its own and a process limit (RLIMIT_NPROC, which
// counts the threads of that uid) that leaves room for `granted` more.
TEST(WorkerPool, ThreadsTheSystemRefusesLeaveFewerWorkersDownToTheCallersThread) {
    VESK_REQUIRE_ROOT();
    if (vesk::workerLimit() < 3) GTEST_SKIP() << "needs room for three workers";
    for (unsigned granted : {0u, 1u, 2u}) {
        SCOPED_TRACE(granted);
        ChildResult child = runInChild([granted] {
            const int before = settledThreadCount();
            // No other process runs with this uid, so none counts against it.
            const uid_t uid = 2000000000u + static_cast<uid_t>(getpid());
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 90;
            const rlim_t allowed = static_cast<rlim_t>(before) + granted;
            const struct rlimit limit = {allowed, allowed};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 91;
            Seen seen;
            size_t workers = 99;
            runJob(500, &seen, &workers);
            int failures = 0;
            auto expect = [&failures](bool ok, const char* what) {
                if (!ok) fprintf(stderr, "check failed: %s\n", what);
                failures += !ok;
            };
            expect(workers == granted, "one worker for each thread granted");
            expect(seen.runs.load() == 500, "every task ran once");
            expect(seen.threads.size() <= std::max<size_t>(granted, 1),
                   "only the pool's threads ran tasks");
            if (granted == 0)
                expect(seen.threads == std::set<std::thread::id>{std::this_thread::get_id()},
                       "with no worker, the caller ran every task");
            expect(threadsOfThisProcess() == before, "no thread outlived the pool");
            return failures;
        });
        EXPECT_TRUE(child.exited) << "signal " << child.signal;
        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}

// Workers creating entries in one folder queue on its lock: while one
// worker runs a lane, the others take another lane's task before the older
// tasks of the busy one.
TEST(WorkerPool, AWorkerTakesALaneNobodyRunsBeforeOlderTasksOfABusyOne) {
    WorkerPool pool(WorkerPool::kFewTasks, 0);
    if (pool.workers() < 2) GTEST_SKIP() << "needs two workers";
    std::mutex mutex;
    std::condition_variable changed;
    size_t waiting = 0;
    bool opened = false, released = false, otherLaneRan = false;
    auto waitFor = [&](bool* gate) {
        std::unique_lock<std::mutex> hold(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(hold, [&] { return *gate; });
    };
    // Every worker held first, so that all the tasks below are queued
    // before any is taken.
    for (size_t i = 0; i < pool.workers(); ++i)
        pool.submit([&](WorkerPool::Worker&) { waitFor(&opened); });
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return waiting == pool.workers(); });
    }
    // As many tasks of lane 1 as there are workers: taken oldest first,
    // they would hold every worker.
    for (size_t i = 0; i < pool.workers(); ++i)
        pool.submit([&](WorkerPool::Worker&) { waitFor(&released); }, 1);
    pool.submit(
        [&](WorkerPool::Worker&) {
            std::lock_guard<std::mutex> hold(mutex);
            otherLaneRan = true;
            changed.notify_all();
        },
        2);
    {
        std::unique_lock<std::mutex> hold(mutex);
        opened = true;
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return otherLaneRan; });
        EXPECT_TRUE(otherLaneRan);
        released = true;
        changed.notify_all();
    }
    pool.wait();
}

}  // namespace
