// The SELinux label of a path as the tool shows it: from the host layer's
// label store off the device, from the platform's SELinux library on it.
#pragma once

#include <cstddef>

namespace vesk::tool {

// Copies the label of path itself (a link's own, not its target's) into
// buf, NUL-terminated. False when there is none or it cannot be read.
bool readOwnLabel(const char* path, char* buf, size_t size);

}  // namespace vesk::tool
