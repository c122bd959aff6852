// The cp workers' operations on their target: through the directory that
// holds it when the walk is below the top, on its path text otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/cp_internal.h"
#include "util/errno_and_eintr.h"
#include "util/replace_file.h"

namespace vesk::cp {
namespace {

bool belowTop(const TargetAt& target) {
    return target.dir >= 0;
}

// A target whose resolution failed is reached neither through a directory
// nor by its text: every call fails with the resolution's errno.
bool refused(const TargetAt& target) {
    if (target.error == 0) return false;
    errno = target.error;
    return true;
}

// The flag that keeps an operation below the top from following a link.
int noFollowAt(const TargetAt& target) {
    return target.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW;
}

}  // namespace

int targetStat(const TargetAt& target, struct stat* st, bool follow) {
    if (refused(target)) return -1;
    if (belowTop(target)) return fstatat(target.dir, target.name, st, noFollowAt(target));
    return follow ? stat(target.path, st) : lstat(target.path, st);
}

int targetOpen(const TargetAt& target, int flags, mode_t mode) {
    if (refused(target)) return -1;
    if (belowTop(target)) {
        return TEMP_FAILURE_RETRY(
            openat(target.dir, target.name, flags | (target.kernelLink ? 0 : O_NOFOLLOW), mode));
    }
    return open(target.path, flags, mode);
}

int targetUnlink(const TargetAt& target) {
    if (refused(target)) return -1;
    return belowTop(target) ? unlinkat(target.dir, target.name, 0) : unlink(target.path);
}

int targetLink(const Job& job) {
    const TargetAt& target = job.target;
    if (refused(target)) return -1;
    const int sourceDir = job.source.fd >= 0 ? job.source.dir : AT_FDCWD;
    const char* sourceName = job.source.fd >= 0 ? job.source.name : job.sourcePath;
    return belowTop(target) ? linkat(sourceDir, sourceName, target.dir, target.name, 0)
                            : linkat(sourceDir, sourceName, AT_FDCWD, target.path, 0);
}

int targetSymlink(const TargetAt& target, const char* text) {
    if (refused(target)) return -1;
    return belowTop(target) ? symlinkat(text, target.dir, target.name) : symlink(text, target.path);
}

int targetMkdir(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return belowTop(target) ? mkdirat(target.dir, target.name, mode) : mkdir(target.path, mode);
}

int targetReplace(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    if (belowTop(target)) return vesk::replaceWithNewFile(target.dir, target.name, mode);
    // A direct caller's target: the folder its text names holds it.
    const char* path = target.path;
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    char folder[CP_PATH_MAX + 1] = ".";
    if (slash == path) {
        snprintf(folder, sizeof folder, "/");
    } else if (slash) {
        memcpy(folder, path, static_cast<size_t>(slash - path));
        folder[slash - path] = '\0';
    }
    vesk::UniqueFd dir(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir ? vesk::replaceWithNewFile(dir.get(), name, mode) : -1;
}

int targetMkfifo(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return belowTop(target) ? mkfifoat(target.dir, target.name, mode) : mkfifo(target.path, mode);
}

int targetMknod(const TargetAt& target, mode_t mode, dev_t device) {
    if (refused(target)) return -1;
    return belowTop(target) ? mknodat(target.dir, target.name, mode, device)
                            : mknod(target.path, mode, device);
}

int targetLchown(const TargetAt& target, uid_t uid, gid_t gid) {
    if (refused(target)) return -1;
    return belowTop(target) ? fchownat(target.dir, target.name, uid, gid, AT_SYMLINK_NOFOLLOW)
                            : lchown(target.path, uid, gid);
}

int targetChmod(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return belowTop(target) ? fchmodat(target.dir, target.name, mode, AT_SYMLINK_NOFOLLOW)
                            : chmod(target.path, mode);
}

int targetUtimes(const TargetAt& target, const struct timeval times[2]) {
    if (refused(target)) return -1;
    if (!belowTop(target)) return utimes(target.path, times);
    struct timespec stamps[2];
    for (int i = 0; i < 2; ++i) {
        stamps[i].tv_sec = times[i].tv_sec;
        stamps[i].tv_nsec = times[i].tv_usec * 1000;
    }
    return utimensat(target.dir, target.name, stamps, AT_SYMLINK_NOFOLLOW);
}

DirectTarget::DirectTarget(vesk::FinalLink finalLink) {
    target_.direct = true;
    target_.path = to.path;
    if (vesk::resolvePath(to.path, finalLink, &resolved_)) {
        target_.dir = resolved_.dir.get();
        target_.name = resolved_.name;
        target_.kernelLink = resolved_.kernelLink;
    } else {
        target_.error = errno != 0 ? errno : ENOENT;
    }
}

int targetChmodFollowing(const TargetAt& target, mode_t mode) {
    if (!target.direct) return targetChmod(target, mode);
    if (refused(target)) return -1;
    struct stat own;
    vesk::UniqueFd entry(vesk::openEntryUnderRule(target.dir, target.name, target.path, &own));
    if (!entry) return -1;
    // A handle only: the mode goes through the kernel's link to the entry.
    char path[vesk::kFdPathSize];
    return chmod(vesk::fdPath(entry.get(), path), mode);
}

}  // namespace vesk::cp
