// Whether two open files lie on the same mount. Internal to the library:
// nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace vesk {

// The mount an open file lies on: its mount id where statx() gives one, else
// its device.
struct MountIdentity {
    bool hasMountId = false;
    uint64_t mountId = 0;
    dev_t device = 0;
};

// False when fd cannot be examined.
bool identifyMount(int fd, MountIdentity* identity);

// Whether fd lies on the mount `top` names; false when it cannot be told.
bool onMount(int fd, const MountIdentity& top);

// Whether two identities name one mount.
bool sameMountIdentity(const MountIdentity& a, const MountIdentity& b);

// fstat() and identifyMount() of fd in one system call, for walks that look
// at every entry. -1 with errno when fd cannot be examined.
int statWithMount(int fd, struct stat* st, MountIdentity* identity);
// The same for the entry `name` of the folder dirFd, a link itself and not
// what it leads to.
int statEntryWithMount(int dirFd, const char* name, struct stat* st, MountIdentity* identity);

// True when both descriptors are on one mount. Mount ids tell apart even a
// bind mount of the very file system the other lies on, which devices
// cannot; a kernel without mount ids in statx() is asked for devices
// instead. False when either descriptor cannot be examined: a walk that
// cannot tell must not go in.
bool sameMount(int fdA, int fdB);

}  // namespace vesk
