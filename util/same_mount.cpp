#include "util/same_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>

namespace vesk {

namespace {

struct MountIdentity {
    bool hasMountId = false;
    uint64_t mountId = 0;
    dev_t device = 0;
};

bool identify(int fd, MountIdentity* identity) {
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

}  // namespace

bool sameMount(int fdA, int fdB) {
    MountIdentity a, b;
    if (!identify(fdA, &a) || !identify(fdB, &b)) return false;
    if (a.hasMountId && b.hasMountId) return a.mountId == b.mountId;
    return a.device == b.device;
}

}  // namespace vesk
