// An app at the other end of an entry that root copies from or to: a child
// with an app's uid that opens a FIFO and then never writes or never reads,
// or holds a lease on a file, until the test ends it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "storage/holders.h"

namespace vesk_test {

enum class AppEnd {
    kWriterThatNeverWrites,  // the FIFO's writer, silent
    kReaderThatNeverReads,   // the FIFO's reader, never draining it
    kReadLease,              // a read lease: opening the file for writing breaks it
    kWriteLease,             // a write lease: any open breaks it
};

// Opens `top` to everyone and gives `path` itself to the app, so that the
// child can reach what it holds and own it.
inline void giveToApp(const std::string& top, const std::string& path) {
    chmod(top.c_str(), 0755);
    if (lchown(path.c_str(), kAppUid, kAppUid) != 0) abort();
}

// Starts the app's end of `path`; it lives as long as the Holder.
inline std::function<void()> appEnd(const std::string& path, AppEnd end) {
    return [path, end] {
        becomeApp();
        // A broken lease is announced with SIGIO, whose default would end
        // the app before the test has seen the open fail.
        signal(SIGIO, SIG_IGN);
        int fd = -1;
        switch (end) {
            case AppEnd::kWriterThatNeverWrites:
                fd = open(path.c_str(), O_RDWR);  // a writer, without waiting for a reader
                break;
            case AppEnd::kReaderThatNeverReads:
                fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                break;
            case AppEnd::kReadLease:
            case AppEnd::kWriteLease:
                fd = open(path.c_str(), O_RDONLY);
                if (fd >= 0 &&
                    fcntl(fd, F_SETLEASE, end == AppEnd::kReadLease ? F_RDLCK : F_WRLCK) != 0)
                    _exit(2);
                break;
        }
        if (fd < 0) _exit(1);
    };
}

// Gives `path` to the app and, with `started`, starts the app's `end` of it;
// null without. The holder has exited when the app could not take its end.
inline std::unique_ptr<Holder> takenByApp(const std::string& top, const std::string& path,
                                          bool started, AppEnd end) {
    giveToApp(top, path);
    return started ? std::make_unique<Holder>(appEnd(path, end)) : nullptr;
}

inline double secondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace vesk_test
