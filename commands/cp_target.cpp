// The cp workers' operations on their target: through the directory that
// holds it, whether the walk is below the top, at it, or a direct caller's
// to.path was resolved.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "commands/cp_internal.h"
#include "util/errno_and_eintr.h"
#include "util/replace_file.h"

namespace vesk::cp {
namespace {

// Every target is reached through the folder that holds it; one whose
// folder could not be had fails every call with the reason, never falling
// back to its path text.
bool refused(const TargetAt& target) {
    if (target.dir >= 0 && target.error == 0) return false;
    errno = target.error != 0 ? target.error : ENOENT;
    return true;
}

// The flag that keeps an operation from following a link.
int noFollowAt(const TargetAt& target) {
    return target.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW;
}

}  // namespace

int targetStat(const TargetAt& target, struct stat* st) {
    if (refused(target)) return -1;
    return fstatat(target.dir, target.name, st, noFollowAt(target));
}

int targetOpen(const TargetAt& target, int flags, mode_t mode) {
    if (refused(target)) return -1;
    return TEMP_FAILURE_RETRY(
        openat(target.dir, target.name, flags | (target.kernelLink ? 0 : O_NOFOLLOW), mode));
}

int targetUnlink(const TargetAt& target) {
    if (refused(target)) return -1;
    return unlinkat(target.dir, target.name, 0);
}

int targetLink(const Job& job) {
    const TargetAt& target = job.target;
    if (refused(target)) return -1;
    const int sourceDir = job.source.fd >= 0 ? job.source.dir : AT_FDCWD;
    const char* sourceName = job.source.fd >= 0 ? job.source.name : job.sourcePath;
    return linkat(sourceDir, sourceName, target.dir, target.name, 0);
}

int targetSymlink(const TargetAt& target, const char* text) {
    if (refused(target)) return -1;
    return symlinkat(text, target.dir, target.name);
}

int targetMkdir(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return mkdirat(target.dir, target.name, mode);
}

int targetReplace(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return vesk::replaceWithNewFile(target.dir, target.name, mode);
}

int targetMkfifo(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return mkfifoat(target.dir, target.name, mode);
}

int targetMknod(const TargetAt& target, mode_t mode, dev_t device) {
    if (refused(target)) return -1;
    return mknodat(target.dir, target.name, mode, device);
}

int targetLchown(const TargetAt& target, uid_t uid, gid_t gid) {
    if (refused(target)) return -1;
    return fchownat(target.dir, target.name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int targetChmod(const TargetAt& target, mode_t mode) {
    if (refused(target)) return -1;
    return fchmodat(target.dir, target.name, mode, AT_SYMLINK_NOFOLLOW);
}

int targetUtimes(const TargetAt& target, const struct timeval times[2]) {
    if (refused(target)) return -1;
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
