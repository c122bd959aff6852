#include "util/same_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>

namespace vesk {

bool identifyMount(int fd, MountIdentity* identity) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0) {
        identity->hasMountId = (stx.stx_mask & STATX_MNT_ID) != 0;
        identity->mountId = stx.stx_mnt_id;
        identity->device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        return true;
    }
    if (errno != ENOSYS) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    identity->device = st.st_dev;
    return true;
}

namespace {

bool alike(const MountIdentity& a, const MountIdentity& b) {
    if (a.hasMountId && b.hasMountId) return a.mountId == b.mountId;
    return a.device == b.device;
}

}  // namespace

bool onMount(int fd, const MountIdentity& top) {
    MountIdentity here;
    return identifyMount(fd, &here) && alike(here, top);
}

bool sameMount(int fdA, int fdB) {
    MountIdentity a;
    return identifyMount(fdA, &a) && onMount(fdB, a);
}

}  // namespace vesk
