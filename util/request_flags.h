// The flags word of a copy request, shared by the copy-and-move call and the
// chunked copy. Bits other than these are not read. Internal to the library:
// nothing here is exported.
#pragma once

namespace vesk {

// Remove the source once the copy (and, for the copy-and-move call, the
// change of owner) has succeeded.
constexpr unsigned kMoveFlag = 0x4;
// Keep what exists: an entry whose target exists is written under a free
// variant of its name instead of over it.
constexpr unsigned kKeepExistingFlag = 0x20;

}  // namespace vesk
