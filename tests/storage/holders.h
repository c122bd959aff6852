// Child processes of a test that hold something under a temporary tree
// (an open file, a mapping, a working directory...) until they are signalled.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace vesk_test {

// For a set-up that says itself when it is ready, from whichever thread: it
// writes one byte to the descriptor it is given.
struct ReportsReady {};

class Holder {
public:
    // setUp runs in the child, which then waits for a signal. It may exec
    // instead: the parent goes on once the exec has happened.
    explicit Holder(const std::function<void()>& setUp)
        : Holder(ReportsReady{}, [&setUp](int ready) {
              setUp();
              char byte = 1;
              if (write(ready, &byte, 1) != 1) _exit(1);
          }) {}
    Holder(ReportsReady, const std::function<void(int ready)>& setUp) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) abort();
        pid_ = fork();
        if (pid_ < 0) abort();
        if (pid_ == 0) {
            close(ready[0]);
            setUp(ready[1]);
            for (;;) pause();
        }
        close(ready[1]);
        char byte;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
    }
    ~Holder() {
        if (reaped_) return;
        kill(pid_, SIGKILL);
        reap();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    pid_t pid() const { return pid_; }
    std::string pidText() const { return std::to_string(pid_); }

    // Waits for the child's end; its wait status.
    int reap() {
        if (!reaped_) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return status_;
    }
    bool alive() {
        if (reaped_) return false;
        if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
        reaped_ = true;
        return false;
    }
    // The signal that ended the child (0 if it lives or exited).
    int killedBy() {
        int status = reap();
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

inline std::string canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string text = resolved ? resolved : path;
    free(resolved);
    return text;
}

// Where the test runs as root, a holder staging an attack drops to an app's
// uid first: the attacks are an app's.
constexpr uid_t kAppUid = 10055;
inline void becomeApp() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(kAppUid) != 0 || setuid(kAppUid) != 0) _exit(1);
}

// Set-ups for Holder.
inline std::function<void()> holdOpen(const std::string& path) {
    return [path] {
        if (open(path.c_str(), O_RDONLY) < 0) _exit(1);
    };
}
inline std::function<void()> holdCwd(const std::string& path) {
    return [path] {
        if (chdir(path.c_str()) != 0) _exit(1);
    };
}

// Folders one below the other under `top`, named with 200 bytes each, until
// their path passes `length` bytes: deeper than any /proc link gives back.
struct DeepFolders {
    std::string top;
    int levels = 0;
    static std::string name() { return std::string(200, 'd'); }
    // The deepest folder's path text, for prefixes and messages only: no
    // call takes a path that long.
    std::string path() const {
        std::string text = top;
        for (int i = 0; i < levels; ++i) text += "/" + name();
        return text;
    }
};

inline DeepFolders makeDeepFolders(const std::string& top, size_t length) {
    DeepFolders deep{top};
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && deep.path().size() <= length) {
        mkdirat(fd, DeepFolders::name().c_str(), 0755);
        int next = openat(fd, DeepFolders::name().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        ++deep.levels;
    }
    if (fd >= 0) close(fd);
    return deep;
}

// In a holder: goes down into the deepest folder one level at a time.
inline void enterDeepFolders(const DeepFolders& deep) {
    if (chdir(deep.top.c_str()) != 0) _exit(1);
    for (int i = 0; i < deep.levels; ++i)
        if (chdir(DeepFolders::name().c_str()) != 0) _exit(1);
}

// Runs call while a caught signal arrives every 10 ms, as the signals of the
// daemon that loads the library would; the seconds it took. Only in a child
// of the test (runInChild): the signals would cut the test's own waits short.
inline double secondsUnderSignals(const std::function<void()>& call) {
    struct sigaction caught = {};
    caught.sa_handler = [](int) {};
    sigemptyset(&caught.sa_mask);
    sigaction(SIGALRM, &caught, nullptr);
    const itimerval every10ms = {{0, 10000}, {0, 10000}};
    const itimerval stopped = {};
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    setitimer(ITIMER_REAL, &every10ms, nullptr);
    call();
    setitimer(ITIMER_REAL, &stopped, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

// The records whose text names the process as "(PID)".
inline std::vector<std::string> findingsAbout(const LogCapture& log, pid_t pid) {
    std::vector<std::string> texts;
    std::string mark = "(" + std::to_string(pid) + ")";
    for (const LogRecord& record : log.records())
        if (record.text.find(mark) != std::string::npos) texts.push_back(record.text);
    return texts;
}

}  // namespace vesk_test
