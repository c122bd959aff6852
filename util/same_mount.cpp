/*
 * Tells mounts apart by asking statx() for a mount id and falling back to the device number. The
 * plain checks identify one descriptor and compare the result with another identity. The two stat
 * calls share one helper that fills a struct stat and the identity from the same answer, so a walk
 * pays for one system call per entry. A descriptor that cannot be examined counts as not on the
 * mount.
 */
#include "util/same_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>

namespace vesk {

bool identifyMount(int fd, MountIdentity* identity) {
    struct statx stx;
    // Neither mount id nor device depends on fresh attributes, so a network file system need not
    // ask its server.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0) {
        identity->hasMountId = (stx.stx_mask & STATX_MNT_ID) != 0;
        identity->mountId = stx.stx_mnt_id;
        identity->device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        return true;
    }
    // Only a missing statx() leads to fstat(). That path leaves hasMountId as it came in, false in
    // the fresh identities onMount() and sameMount() pass.
    if (errno != ENOSYS) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    identity->device = st.st_dev;
    return true;
}

bool sameMountIdentity(const MountIdentity& a, const MountIdentity& b) {
    // Ids 21 and 35 on device 8:1 differ here; if either side lacks an id, the equal devices make
    // them match.
    if (a.hasMountId && b.hasMountId) return a.mountId == b.mountId;
    return a.device == b.device;
}

bool onMount(int fd, const MountIdentity& top) {
    MountIdentity here;
    return identifyMount(fd, &here) && sameMountIdentity(here, top);
}

namespace {

struct timespec timeOf(const struct statx_timestamp& stamp) {
    struct timespec time;
    time.tv_sec = stamp.tv_sec;
    time.tv_nsec = stamp.tv_nsec;
    return time;
}

void statFromStatx(const struct statx& stx, struct stat* st) {
    *st = {};
    st->st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st->st_ino = stx.stx_ino;
    st->st_mode = stx.stx_mode;
    st->st_nlink = stx.stx_nlink;
    st->st_uid = stx.stx_uid;
    st->st_gid = stx.stx_gid;
    st->st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(stx.stx_size);
    st->st_blksize = static_cast<blksize_t>(stx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
    st->st_atim = timeOf(stx.stx_atime);
    st->st_mtim = timeOf(stx.stx_mtime);
    st->st_ctim = timeOf(stx.stx_ctime);
}

int statWithMountAt(int dirFd, const char* name, int flags, struct stat* st,
                    MountIdentity* identity) {
    struct statx stx;
    const int examined = statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx);
    // Success alone is not enough: stx_mask says which fields were filled. A missing mount id only
    // clears hasMountId.
    if (examined == 0 && (stx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
        statFromStatx(stx, st);
        identity->hasMountId = (stx.stx_mask & STATX_MNT_ID) != 0;
        identity->mountId = stx.stx_mnt_id;
        identity->device = st->st_dev;
        return 0;
    }
    // An entry statx() refuses, fstatat() refuses too: only a kernel without
    // statx(), or one that leaves out basic fields, takes the older call.
    if (examined != 0 && errno != ENOSYS) return -1;
    if (fstatat(dirFd, name, st, flags) != 0) return -1;
    *identity = MountIdentity{};
    identity->device = st->st_dev;
    return 0;
}

}  // namespace

int statWithMount(int fd, struct stat* st, MountIdentity* identity) {
    return statWithMountAt(fd, "", AT_EMPTY_PATH, st, identity);
}

int statEntryWithMount(int dirFd, const char* name, struct stat* st, MountIdentity* identity) {
    return statWithMountAt(dirFd, name, AT_SYMLINK_NOFOLLOW, st, identity);
}

bool sameMount(int fdA, int fdB) {
    MountIdentity a;
    return identifyMount(fdA, &a) && onMount(fdB, a);
}

}  // namespace vesk
