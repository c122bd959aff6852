// The cp workers' operations on their target: through the directory that
// holds it when the walk is below the top, on to.path otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/cp_internal.h"
#include "util/errno_util.h"
#include "util/replace_file.h"

namespace vesk::cp {

thread_local TargetAt target_at;
thread_local SourceAt source_at;
bool target_writes_wait = true;
ReceivingOwner* receiving_owner = nullptr;

namespace {

bool belowTop() {
    return target_at.dir >= 0;
}

// A target whose resolution failed is reached neither through a directory
// nor by its text: every call fails with the resolution's errno.
bool refused() {
    if (target_at.error == 0) return false;
    errno = target_at.error;
    return true;
}

}  // namespace

int targetStat(struct stat* st, bool follow) {
    if (refused()) return -1;
    if (belowTop())
        return fstatat(target_at.dir, target_at.name, st,
                       target_at.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW);
    return follow ? stat(to.path, st) : lstat(to.path, st);
}

int targetOpen(int flags, mode_t mode) {
    if (refused()) return -1;
    if (belowTop()) {
        return TEMP_FAILURE_RETRY(openat(target_at.dir, target_at.name,
                                         flags | (target_at.kernelLink ? 0 : O_NOFOLLOW), mode));
    }
    return open(to.path, flags, mode);
}

int targetUnlink() {
    if (refused()) return -1;
    return belowTop() ? unlinkat(target_at.dir, target_at.name, 0) : unlink(to.path);
}

int targetLink(const char* source) {
    if (refused()) return -1;
    const int source_dir = source_at.fd >= 0 ? source_at.dir : AT_FDCWD;
    const char* source_name = source_at.fd >= 0 ? source_at.name : source;
    return belowTop() ? linkat(source_dir, source_name, target_at.dir, target_at.name, 0)
                      : linkat(source_dir, source_name, AT_FDCWD, to.path, 0);
}

int targetSymlink(const char* text) {
    if (refused()) return -1;
    return belowTop() ? symlinkat(text, target_at.dir, target_at.name) : symlink(text, to.path);
}

int targetMkdir(mode_t mode) {
    if (refused()) return -1;
    return belowTop() ? mkdirat(target_at.dir, target_at.name, mode) : mkdir(to.path, mode);
}

int targetReplace(mode_t mode) {
    if (refused()) return -1;
    if (belowTop()) return vesk::replaceWithNewFile(target_at.dir, target_at.name, mode);
    // A direct caller's target: the folder its text names holds it.
    const char* slash = strrchr(to.path, '/');
    const char* name = slash ? slash + 1 : to.path;
    char folder[sizeof to.path] = ".";
    if (slash == to.path) {
        snprintf(folder, sizeof folder, "/");
    } else if (slash) {
        memcpy(folder, to.path, static_cast<size_t>(slash - to.path));
        folder[slash - to.path] = '\0';
    }
    vesk::UniqueFd dir(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir ? vesk::replaceWithNewFile(dir.get(), name, mode) : -1;
}

int targetMkfifo(mode_t mode) {
    if (refused()) return -1;
    return belowTop() ? mkfifoat(target_at.dir, target_at.name, mode) : mkfifo(to.path, mode);
}

int targetMknod(mode_t mode, dev_t device) {
    if (refused()) return -1;
    return belowTop() ? mknodat(target_at.dir, target_at.name, mode, device)
                      : mknod(to.path, mode, device);
}

int targetLchown(uid_t uid, gid_t gid) {
    if (refused()) return -1;
    return belowTop() ? fchownat(target_at.dir, target_at.name, uid, gid, AT_SYMLINK_NOFOLLOW)
                      : lchown(to.path, uid, gid);
}

int targetChmod(mode_t mode) {
    if (refused()) return -1;
    return belowTop() ? fchmodat(target_at.dir, target_at.name, mode, AT_SYMLINK_NOFOLLOW)
                      : chmod(to.path, mode);
}

int targetUtimes(const struct timeval times[2]) {
    if (refused()) return -1;
    if (!belowTop()) return utimes(to.path, times);
    struct timespec stamps[2];
    for (int i = 0; i < 2; ++i) {
        stamps[i].tv_sec = times[i].tv_sec;
        stamps[i].tv_nsec = times[i].tv_usec * 1000;
    }
    return utimensat(target_at.dir, target_at.name, stamps, AT_SYMLINK_NOFOLLOW);
}

DirectTarget::DirectTarget(vesk::FinalLink finalLink) {
    if (target_at.dir >= 0 || target_at.error != 0) return;
    active_ = true;
    if (vesk::resolvePath(to.path, finalLink, &resolved_)) {
        target_at = TargetAt{resolved_.dir.get(), resolved_.name, resolved_.kernelLink, 0, true};
    } else {
        target_at = TargetAt{-1, nullptr, false, errno != 0 ? errno : ENOENT, true};
    }
}

DirectTarget::~DirectTarget() {
    if (active_) target_at = TargetAt{};
}

int targetChmodFollowing(mode_t mode) {
    if (!target_at.direct) return targetChmod(mode);
    if (refused()) return -1;
    struct stat own;
    vesk::UniqueFd entry(vesk::openEntryUnderRule(target_at.dir, target_at.name, to.path, &own));
    if (!entry) return -1;
    // A handle only: the mode goes through the kernel's link to the entry.
    char path[vesk::kFdPathSize];
    return chmod(vesk::fdPath(entry.get(), path), mode);
}

}  // namespace vesk::cp

namespace vesk::cp {

int sourceOpen() {
    int fd;
    if (source_at.readable && source_at.owner && source_at.owner->get() == source_at.fd) {
        // The walk or worker that opened the source has no further use for
        // it once its data is read.
        fd = source_at.owner->release();
    } else if (source_at.readable) {
        fd = fcntl(source_at.fd, F_DUPFD_CLOEXEC, 0);
    } else {
        // A handle only (a FIFO or device read as data): opened for reading
        // through the kernel's own link to it, without waiting for a writer.
        // It stays non-blocking: its data is read through poll(), within
        // the idle bound.
        char path[vesk::kFdPathSize];
        fd = TEMP_FAILURE_RETRY(
            open(vesk::fdPath(source_at.fd, path), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    return fd;
}

}  // namespace vesk::cp
