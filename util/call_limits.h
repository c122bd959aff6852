// The limits and request flags the exported calls share with their callers,
// in one place that neither the engines nor the tool have to reach through
// an engine's header for. Internal to the library: nothing here is exported.
#pragma once

#include <cstddef>

namespace vesk {

// 4095 characters and the NUL: the size the exported calls promise their
// callers for every path buffer they fill or read (the public CP_PATH_MAX).
constexpr size_t kPathBufferSize = 4096;

// The flags word of a copy request, shared by the copy-and-move call and the
// chunked copy. Bits other than these are not read.
// Remove the source once the copy (and, for the copy-and-move call, the
// change of owner) has succeeded.
constexpr unsigned kMoveFlag = 0x4;
// Keep what exists: an entry whose target exists is written under a free
// variant of its name instead of over it.
constexpr unsigned kKeepExistingFlag = 0x20;

}  // namespace vesk
