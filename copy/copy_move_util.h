// Helpers shared by the cross-user copy, destination preparation and owner
// resolution units. Internal: nothing here is exported.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace vesk_copy {

constexpr char kTag[] = "tarv";

// Paths travel in fixed buffers of this size: 4095 characters and the NUL.
constexpr int kPathBuffer = 4096;
// Owner texts such as "1010055:1010055" or "u10_system:u10_system".
constexpr int kOwnerBuffer = 64;

// Turns the result of a failed removal or creation into the value the
// caller gets: a negated errno passes through; -1 means "see errno", which
// is logged and negated. Never reports success for a failure.
int removalFailure(int result);

// Closes the descriptor it holds when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Keeps errno: a failure being reported may still need it.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace vesk_copy
