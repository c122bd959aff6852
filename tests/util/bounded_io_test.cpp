#include "util/bounded_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/holders.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::runInChild;

// A short bound keeps these tests quick; the library's own is
// vesk::kIdleLimitMillis.
constexpr int kBoundMillis = 300;

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) abort();
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

// A peer that moves `step` bytes at a time with pauses shorter than the
// bound, for longer than the bound in all: the idle time, not the whole
// time, is what is bounded. A reader frees a pipe's room a page at a time.
constexpr int kSteps = 6;  // two bounds' worth of pauses
void trickle(int fd, bool writes, size_t step) {
    fcntl(fd, F_SETFL, 0);
    char bytes[4096] = {};
    for (int i = 0; i < kSteps; ++i) {
        usleep(kBoundMillis * 1000 / 3);
        if ((writes ? write(fd, bytes, step) : read(fd, bytes, step)) != static_cast<ssize_t>(step))
            _exit(1);
    }
    _exit(0);
}

TEST(BoundedIo, ASlowPeerThatKeepsMovingGetsEveryByte) {
    ChildResult child = runInChild([] {
        vesk_test::secondsUnderSignals([] {});  // installs the caught SIGALRM
        {
            Pipe p;
            pid_t writer = fork();
            if (writer == 0) trickle(p.write, true, 1);
            close(p.write);
            p.write = -1;
            int got = 0;
            char buffer[16];
            double took = vesk_test::secondsUnderSignals([&] {
                ssize_t n;
                while ((n = vesk::readWithin(p.read, buffer, sizeof buffer, kBoundMillis)) > 0)
                    got += static_cast<int>(n);
            });
            waitpid(writer, nullptr, 0);
            if (got != kSteps) return 10;
            if (took < 1.5 * kBoundMillis / 1000.0) return 11;
        }
        {
            Pipe p;
            std::string full(65536, 'f');
            while (write(p.write, full.data(), full.size()) > 0) {
            }
            pid_t reader = fork();
            if (reader == 0) trickle(p.read, false, 4096);
            ssize_t wrote = 0;
            const size_t want = (kSteps - 1) * 4096;
            double took = vesk_test::secondsUnderSignals(
                [&] { wrote = vesk::writeWithin(p.write, full.data(), want, kBoundMillis); });
            waitpid(reader, nullptr, 0);
            if (wrote != static_cast<ssize_t>(want)) return 20;
            if (took < 1.5 * kBoundMillis / 1000.0) return 21;
        }
        return 0;
    });
    VESK_EXPECT_CHILD_PASSED(child);
}

// Nothing moves: both calls give up with ETIMEDOUT after the bound, not
// before it, and signals arriving all the while change neither.
// The wait ends once the bound has passed, never before; how late it ends
// depends on the machine's load, so only a wait far past the bound (one that
// would not have ended without it) fails.
bool endsAfterTheBound(double took) {
    return took >= kBoundMillis / 1000.0 && took < 20 * kBoundMillis / 1000.0;
}

TEST(BoundedIo, AnIdlePeerEndsTheWaitAfterTheBound) {
    ChildResult child = runInChild([] {
        Pipe p;
        char buffer[16];
        ssize_t n = 0;
        int error = 0;
        double took = vesk_test::secondsUnderSignals([&] {
            n = vesk::readWithin(p.read, buffer, sizeof buffer, kBoundMillis);
            error = errno;
        });
        if (n != -1 || error != ETIMEDOUT) return 10;
        if (!endsAfterTheBound(took)) return 11;

        std::string full(65536 * 2, 'f');
        took = vesk_test::secondsUnderSignals([&] {
            n = vesk::writeWithin(p.write, full.data(), full.size(), kBoundMillis);
            error = errno;
        });
        // What fitted is reported as written; the rest timed out.
        if (n <= 0 || static_cast<size_t>(n) >= full.size()) return 20;
        n = vesk::writeWithin(p.write, full.data(), full.size(), kBoundMillis);
        error = errno;
        if (n != -1 || error != ETIMEDOUT) return 21;
        if (!endsAfterTheBound(took)) return 22;
        return 0;
    });
    VESK_EXPECT_CHILD_PASSED(child);
}

// A reader that has gone fails the write with EPIPE; the process lives on
// (SIGPIPE's default would end it) and no SIGPIPE is left pending, while
// one the process had pending already stays.
TEST(BoundedIo, AReaderThatLeftFailsTheWriteWithoutSigpipe) {
    ChildResult child = runInChild([] {
        for (bool pendingBefore : {false, true}) {
            sigset_t pipeSet, pending;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            if (pendingBefore) {
                pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
                raise(SIGPIPE);
            }
            Pipe p;
            close(p.read);
            p.read = -1;
            ssize_t n = vesk::writeWithin(p.write, "x", 1, kBoundMillis);
            if (n != -1 || errno != EPIPE) return 10;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) != (pendingBefore ? 1 : 0)) return 11;
        }
        return 0;
    });
    VESK_EXPECT_CHILD_PASSED(child);
}

// Where the data moves through poll() and where it does not: only there a
// descriptor opened without waiting stays non-blocking.
TEST(BoundedIo, OnlyWhatIsNoRegularFileMovesThroughPoll) {
    vesk_test::TempDir dir;
    vesk_test::writeFile(dir / "file", "x");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    Pipe p;
    const struct {
        std::string path;
        bool polls;
    } cases[] = {
        {dir / "file", false}, {dir.path(), false}, {dir / "fifo", true}, {"/dev/null", true}};
    for (const auto& c : cases) {
        int fd = open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_EQ(vesk::movesThroughPoll(fd), c.polls) << c.path;
        vesk::blockUnlessPolled(fd);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.polls) << c.path;
        close(fd);
    }
    EXPECT_TRUE(vesk::movesThroughPoll(p.read));
}

}  // namespace
