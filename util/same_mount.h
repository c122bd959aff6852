// Whether two open files lie on the same mount. Internal to the library:
// nothing here is exported.
#pragma once

namespace vesk {

// True when both descriptors are on one mount. Mount ids tell apart even a
// bind mount of the very file system the other lies on, which devices
// cannot; a kernel without mount ids in statx() is asked for devices
// instead. False when either descriptor cannot be examined: a walk that
// cannot tell must not go in.
bool sameMount(int fdA, int fdB);

}  // namespace vesk
