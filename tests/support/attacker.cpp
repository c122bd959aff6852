#include "support/attacker.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace vesk_test {

namespace {

int exchange(const char* a, const char* b) {
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
}

[[noreturn]] void swapForever(const char* a, const char* b, uid_t uid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Groups and gid must change before the uid: once an ordinary uid is set, the process may no
    // longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
    for (;;) exchange(a, b);
}

}  // namespace

SwapAttacker::SwapAttacker(const std::string& a, const std::string& b, uid_t uid) : a_(a), b_(b) {
    pid_ = fork();
    if (pid_ == 0) swapForever(a_.c_str(), b_.c_str(), uid);
}

void SwapAttacker::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void SwapAttacker::settle() {
    stop();
    // The first place held a folder or file; the second held the link.
    struct stat st;
    // After an odd number of swaps the link sits at a_, so one more exchange restores the order.
    if (lstat(a_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) exchange(a_.c_str(), b_.c_str());
}

int attackRuns(int fallback) {
    const char* text = getenv("VESK_ATTACK_RUNS");
    int runs = text ? atoi(text) : 0;
    return runs > 0 ? runs : fallback;
}

std::string repeatAttack(const std::string& expected, const std::function<std::string()>& once,
                         int* runsDone) {
    const char* text = getenv("VESK_ATTACK_SECONDS");
    const double bound = text && atof(text) > 0 ? atof(text) : 600;
    const int runs = attackRuns(1);
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::string outcome = expected;
    int run = 0;
    while (run < runs && outcome == expected && (run == 0 || seconds() < bound)) {
        outcome = once();
        ++run;
    }
    *runsDone = run;
    if (getenv("VESK_ATTACK_TALLY")) fprintf(stderr, "%d runs in %.1f s\n", run, seconds());
    return outcome;
}

void printRepeated(const std::string& outcome, int runs) {
    printf("%s runs=%d", outcome.c_str(), runs);
}

Repeated repeatedFrom(const std::string& out) {
    const size_t at = out.rfind(" runs=");
    if (at == std::string::npos) return Repeated{out, 0};
    return Repeated{out.substr(0, at), atoi(out.c_str() + at + 6)};
}

int linesWith(const ChildResult& child, const std::string& text) {
    int lines = 0;
    for (const LogRecord& record : child.logs) lines += record.text == text;
    return lines;
}

namespace {

void giveAt(int dirFd, const char* name, uid_t uid) {
    fchownat(dirFd, name, uid, uid, AT_SYMLINK_NOFOLLOW);
    // Links and plain files fail this open, which ends the recursion at them.
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        giveAt(dirfd(dir), entry->d_name, uid);
    }
    closedir(dir);
}

}  // namespace

void giveTree(const std::string& path, uid_t uid) {
    giveAt(AT_FDCWD, path.c_str(), uid);
}

}  // namespace vesk_test
