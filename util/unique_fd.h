// Owners of a descriptor and of a directory stream, closed on every way out
// of a scope. Internal to the library: nothing here is exported.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <android-base/errno_restorer.h>
#include <android-base/unique_fd.h>

namespace vesk {

// The platform's owner of a descriptor does the closing (and, on the device,
// tags the descriptor so that the C library catches a stray close of it by
// other code); this adds what our callers need on top: close() with its
// result, and no implicit conversion to int that would let an owned
// descriptor slip into a call that keeps it. Closing on the way out keeps
// errno: callers report the errno of the call that failed, often after the
// descriptors of the failed operation are gone.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept = default;
    UniqueFd& operator=(UniqueFd&& other) noexcept = default;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_.get(); }
    bool valid() const { return fd_.ok(); }
    explicit operator bool() const { return valid(); }
    int release() { return fd_.release(); }
    void reset(int fd = -1) { fd_.reset(fd); }
    // close()'s own result, for the places where a failed close is a failure.
    int close() {
        int fd = release();
        return fd < 0 ? 0 : ::close(fd);
    }

private:
    android::base::unique_fd fd_;
};

// Clears O_NONBLOCK on a descriptor that was opened without waiting (so
// that a FIFO could not hold the open), once the file is known to be one
// whose reads and writes may block.
inline void makeBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

class UniqueDir {
public:
    explicit UniqueDir(DIR* dir = nullptr) : dir_(dir) {}
    ~UniqueDir() { closeKeepingErrno(); }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;

    DIR* get() const { return dir_; }
    int fd() const { return dirfd(dir_); }
    explicit operator bool() const { return dir_ != nullptr; }

    // closedir()'s own result, for callers that must report a failed close.
    int close() {
        DIR* dir = dir_;
        dir_ = nullptr;
        return dir ? closedir(dir) : 0;
    }
    // For ways out where an earlier failure's errno is the one to report.
    void closeKeepingErrno() {
        android::base::ErrnoRestorer keepErrno;
        close();
    }

private:
    DIR* dir_;
};

}  // namespace vesk
