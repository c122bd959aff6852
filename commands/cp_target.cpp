// The cp workers' operations on their target: through the directory that
// holds it when the walk is below the top, on to.path otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "commands/cp_internal.h"

namespace vesk_cp {

thread_local TargetAt target_at;
thread_local SourceAt source_at;
bool target_writes_wait = true;

namespace {

bool below_top() { return target_at.dir >= 0; }

// A target whose resolution failed is reached neither through a directory
// nor by its text: every call fails with the resolution's errno.
bool refused() {
    if (target_at.error == 0) return false;
    errno = target_at.error;
    return true;
}

}  // namespace

int target_stat(struct stat* st, bool follow) {
    if (refused()) return -1;
    if (below_top())
        return fstatat(target_at.dir, target_at.name, st,
                       target_at.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW);
    return follow ? stat(to.path, st) : lstat(to.path, st);
}

int target_open(int flags, mode_t mode) {
    if (refused()) return -1;
    if (below_top()) {
        int fd;
        do {
            fd = openat(target_at.dir, target_at.name,
                        flags | (target_at.kernelLink ? 0 : O_NOFOLLOW), mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }
    return open(to.path, flags, mode);
}

int target_unlink() {
    if (refused()) return -1;
    return below_top() ? unlinkat(target_at.dir, target_at.name, 0) : unlink(to.path);
}

int target_link(const char* source) {
    if (refused()) return -1;
    const int source_dir = source_at.fd >= 0 ? source_at.dir : AT_FDCWD;
    const char* source_name = source_at.fd >= 0 ? source_at.name : source;
    return below_top() ? linkat(source_dir, source_name, target_at.dir, target_at.name, 0)
                       : linkat(source_dir, source_name, AT_FDCWD, to.path, 0);
}

int target_symlink(const char* text) {
    if (refused()) return -1;
    return below_top() ? symlinkat(text, target_at.dir, target_at.name) : symlink(text, to.path);
}

int target_mkdir(mode_t mode) {
    if (refused()) return -1;
    return below_top() ? mkdirat(target_at.dir, target_at.name, mode) : mkdir(to.path, mode);
}

int target_mkfifo(mode_t mode) {
    if (refused()) return -1;
    return below_top() ? mkfifoat(target_at.dir, target_at.name, mode) : mkfifo(to.path, mode);
}

int target_mknod(mode_t mode, dev_t device) {
    if (refused()) return -1;
    return below_top() ? mknodat(target_at.dir, target_at.name, mode, device)
                       : mknod(to.path, mode, device);
}

int target_lchown(uid_t uid, gid_t gid) {
    if (refused()) return -1;
    return below_top() ? fchownat(target_at.dir, target_at.name, uid, gid, AT_SYMLINK_NOFOLLOW)
                       : lchown(to.path, uid, gid);
}

int target_chmod(mode_t mode) {
    if (refused()) return -1;
    return below_top() ? fchmodat(target_at.dir, target_at.name, mode, AT_SYMLINK_NOFOLLOW)
                       : chmod(to.path, mode);
}

int target_utimes(const struct timeval times[2]) {
    if (refused()) return -1;
    if (!below_top()) return utimes(to.path, times);
    struct timespec stamps[2];
    for (int i = 0; i < 2; ++i) {
        stamps[i].tv_sec = times[i].tv_sec;
        stamps[i].tv_nsec = times[i].tv_usec * 1000;
    }
    return utimensat(target_at.dir, target_at.name, stamps, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vesk_cp

namespace vesk_cp {

int source_open(const struct stat* fs) {
    int fd;
    if (source_at.readable) {
        fd = fcntl(source_at.fd, F_DUPFD_CLOEXEC, 0);
    } else {
        // A handle only (a FIFO or device read as data): opened for reading
        // through the kernel's own link to it, without waiting for a writer.
        char path[vesk::kFdPathSize];
        do {
            fd = open(vesk::fdPath(source_at.fd, path), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd >= 0 && !S_ISREG(fs->st_mode)) vesk::makeBlocking(fd);
    return fd;
}

}  // namespace vesk_cp
