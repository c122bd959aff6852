#include "util/bounded_io.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/errno_and_eintr.h"
#include "util/unique_fd.h"

namespace vesk {
namespace {

int64_t nowNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits until fd shows one of `events` (or an error or hang-up, which the
// next read or write reports), at most idleLimitMillis in all, however many
// signals cut the wait short, and never less: the time left is counted in
// nanoseconds, so that restarts after signals do not end the wait early.
// False with ETIMEDOUT, or ppoll()'s own errno.
bool awaitReady(int fd, short events, int idleLimitMillis) {
    const int64_t deadline = nowNanos() + static_cast<int64_t>(idleLimitMillis) * 1000000;
    for (;;) {
        const int64_t left = deadline - nowNanos();
        if (left <= 0) break;
        pollfd watched = {fd, events, 0};
        const timespec wait = {static_cast<time_t>(left / 1000000000),
                               static_cast<long>(left % 1000000000)};
        const int n = ppoll(&watched, 1, &wait, nullptr);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    errno = ETIMEDOUT;
    return false;
}

// A write to a FIFO whose reader has gone raises SIGPIPE, whose default
// action would end the daemon: it is held back on this thread for the write
// and, when the write raised it, taken away again. One that was pending
// before is left for its owner.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        sigset_t pending;
        pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        android::base::ErrnoRestorer keepErrno;
        if (raised_ && !pendingBefore_) {
            const timespec noWait = {0, 0};
            TEMP_FAILURE_RETRY(sigtimedwait(&pipe_, nullptr, &noWait));
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    void noteFailure(int error) { raised_ = raised_ || error == EPIPE; }

private:
    sigset_t pipe_;
    sigset_t before_;
    bool pendingBefore_ = false;
    bool raised_ = false;
};

}  // namespace

bool movesThroughPoll(int fd) {
    android::base::ErrnoRestorer keepErrno;
    struct stat st;
    return fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

void blockUnlessPolled(int fd) {
    android::base::ErrnoRestorer keepErrno;
    if (fd >= 0 && !movesThroughPoll(fd)) makeBlocking(fd);
}

ssize_t readWithin(int fd, void* buffer, size_t count, int idleLimitMillis) {
    for (;;) {
        if (!awaitReady(fd, POLLIN, idleLimitMillis)) return -1;
        const ssize_t n = TEMP_FAILURE_RETRY(read(fd, buffer, count));
        // Readiness that another reader took first: wait again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n;
    }
}

ssize_t writeWithin(int fd, const void* buffer, size_t count, int idleLimitMillis) {
    SigpipeHeld sigpipe;
    const char* next = static_cast<const char*>(buffer);
    size_t left = count;
    while (left > 0) {
        const ssize_t n = TEMP_FAILURE_RETRY(write(fd, next, left));
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (awaitReady(fd, POLLOUT, idleLimitMillis)) continue;
        } else if (n == 0) {
            // A write that moves nothing would repeat for ever.
            errno = EIO;
        }
        sigpipe.noteFailure(errno);
        break;
    }
    const size_t written = count - left;
    if (left > 0 && written == 0) return -1;
    return static_cast<ssize_t>(written);
}

}  // namespace vesk
