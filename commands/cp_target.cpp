// The cp workers' operations on their target: through the directory that
// holds it when the walk is below the top, on to.path otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "commands/cp_internal.h"

namespace vesk_cp {

TargetAt target_at;
bool target_writes_wait = true;

namespace {
bool below_top() { return target_at.dir >= 0; }
}  // namespace

int target_stat(struct stat* st, bool follow) {
    if (below_top()) return fstatat(target_at.dir, target_at.name, st, AT_SYMLINK_NOFOLLOW);
    return follow ? stat(to.path, st) : lstat(to.path, st);
}

int target_open(int flags, mode_t mode) {
    if (below_top()) return openat(target_at.dir, target_at.name, flags | O_NOFOLLOW, mode);
    return open(to.path, flags, mode);
}

int target_unlink() {
    return below_top() ? unlinkat(target_at.dir, target_at.name, 0) : unlink(to.path);
}

int target_link(const char* source) {
    return below_top() ? linkat(AT_FDCWD, source, target_at.dir, target_at.name, 0)
                       : link(source, to.path);
}

int target_symlink(const char* text) {
    return below_top() ? symlinkat(text, target_at.dir, target_at.name) : symlink(text, to.path);
}

int target_mkdir(mode_t mode) {
    return below_top() ? mkdirat(target_at.dir, target_at.name, mode) : mkdir(to.path, mode);
}

int target_mkfifo(mode_t mode) {
    return below_top() ? mkfifoat(target_at.dir, target_at.name, mode) : mkfifo(to.path, mode);
}

int target_mknod(mode_t mode, dev_t device) {
    return below_top() ? mknodat(target_at.dir, target_at.name, mode, device)
                       : mknod(to.path, mode, device);
}

int target_lchown(uid_t uid, gid_t gid) {
    return below_top() ? fchownat(target_at.dir, target_at.name, uid, gid, AT_SYMLINK_NOFOLLOW)
                       : lchown(to.path, uid, gid);
}

int target_chmod(mode_t mode) {
    return below_top() ? fchmodat(target_at.dir, target_at.name, mode, AT_SYMLINK_NOFOLLOW)
                       : chmod(to.path, mode);
}

int target_utimes(const struct timeval times[2]) {
    if (!below_top()) return utimes(to.path, times);
    struct timespec stamps[2];
    for (int i = 0; i < 2; ++i) {
        stamps[i].tv_sec = times[i].tv_sec;
        stamps[i].tv_nsec = times[i].tv_usec * 1000;
    }
    return utimensat(target_at.dir, target_at.name, stamps, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vesk_cp
