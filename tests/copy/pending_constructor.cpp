// Stand-in for the object constructor until the whole-file copy unit lands
// on this branch; the library's own definition wins once it is there.
#include "copy/CopyFileImpl.h"

__attribute__((weak)) CopyFileImpl::CopyFileImpl() : mReserved(0), mByteCount(0) {}
