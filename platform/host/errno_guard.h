#pragma once

#include <cerrno>

// Every platform call leaves errno as it found it, unless it reports its own
// failure through errno: callers read the errno of an earlier call after a log
// record has been written.
class ErrnoGuard {
public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

private:
    int saved_;
};
