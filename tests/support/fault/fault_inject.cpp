// Stands in front of libc for the calls in fault_inject.h: each forwards to
// the next definition (libc's) unless it is the call the test armed, inside
// the window, at the count asked for.
// Both the plain and the 64-bit entries are defined here, each by its own
// name: the build's large-file setting would make the plain names aliases.
#undef _FILE_OFFSET_BITS
#include "fault/fault_inject.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

enum Call { kFchown, kFchownat, kOpenat, kFstat, kFstatat, kGetdents64, kFcntl, kCalls };
constexpr const char* kNames[kCalls] = {"fchown",  "fchownat",   "openat", "fstat",
                                        "fstatat", "getdents64", "fcntl"};

std::atomic<int> armed{-1};
std::atomic<int> failAt{0};
std::atomic<int> failWith{0};
std::atomic<int> seen{0};
std::atomic<bool> windowOpen{false};
std::atomic<bool> fired{false};

// True when this call is to fail; errno is then set.
bool injected(Call call) {
    if (!windowOpen.load() || armed.load() != call) return false;
    const int n = seen.fetch_add(1) + 1;
    if (n != failAt.load()) return false;
    fired.store(true);
    errno = failWith.load();
    return true;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int vesk_fault_arm(const char* call, int nth, int error) {
    int kind = -1;
    for (int i = 0; i < kCalls; ++i)
        if (strcmp(call, kNames[i]) == 0) kind = i;
    windowOpen.store(false);
    seen.store(0);
    fired.store(false);
    failAt.store(nth);
    failWith.store(error);
    armed.store(kind);
    return kind >= 0 ? 0 : -1;
}

void vesk_fault_window(int open) {
    windowOpen.store(open != 0);
}
int vesk_fault_calls(void) {
    return seen.load();
}
int vesk_fault_fired(void) {
    return fired.load() ? 1 : 0;
}

int fchown(int fd, uid_t uid, gid_t gid) {
    static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
    return injected(kFchown) ? -1 : real(fd, uid, gid);
}

int fchownat(int dirfd, const char* name, uid_t uid, gid_t gid, int flags) {
    static auto real = next<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat");
    return injected(kFchownat) ? -1 : real(dirfd, name, uid, gid, flags);
}

// openat() reads a mode only where it creates.
static mode_t modeOf(int flags, va_list args) {
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

#define VESK_FORWARD_OPENAT(symbol)                                            \
    int symbol(int dirfd, const char* name, int flags, ...) {                  \
        static auto real = next<int (*)(int, const char*, int, ...)>(#symbol); \
        va_list args;                                                          \
        va_start(args, flags);                                                 \
        const mode_t mode = modeOf(flags, args);                               \
        va_end(args);                                                          \
        return injected(kOpenat) ? -1 : real(dirfd, name, flags, mode);        \
    }
VESK_FORWARD_OPENAT(openat)
VESK_FORWARD_OPENAT(openat64)

int fstat(int fd, struct stat* st) {
    static auto real = next<int (*)(int, struct stat*)>("fstat");
    return injected(kFstat) ? -1 : real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
    static auto real = next<int (*)(int, struct stat64*)>("fstat64");
    return injected(kFstat) ? -1 : real(fd, st);
}

int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return injected(kFstatat) ? -1 : real(dirfd, name, st, flags);
}

int fstatat64(int dirfd, const char* name, struct stat64* st, int flags) {
    static auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    return injected(kFstatat) ? -1 : real(dirfd, name, st, flags);
}

ssize_t getdents64(int fd, void* buffer, size_t size) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("getdents64");
    return injected(kGetdents64) ? -1 : real(fd, buffer, size);
}

#define VESK_FORWARD_FCNTL(symbol)                                \
    int symbol(int fd, int command, ...) {                        \
        static auto real = next<int (*)(int, int, ...)>(#symbol); \
        va_list args;                                             \
        va_start(args, command);                                  \
        void* arg = va_arg(args, void*);                          \
        va_end(args);                                             \
        return injected(kFcntl) ? -1 : real(fd, command, arg);    \
    }
VESK_FORWARD_FCNTL(fcntl)
VESK_FORWARD_FCNTL(fcntl64)

}  // extern "C"
