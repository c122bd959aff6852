// The size of the fixed buffers path texts travel in. Internal to the
// library: nothing here is exported.
#pragma once

#include <cstddef>

#include <vesk/cp.h>

namespace vesk {

// 4095 characters and the NUL: the size the exported calls promise their
// callers for every path buffer they fill or read.
constexpr size_t kPathBufferSize = CP_PATH_MAX;

}  // namespace vesk
