// Where a file's data lies, so that a copy moves the data and leaves the
// holes between it as holes instead of writing them out as zeros.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vesk {

// A file that occupies fewer blocks than its size needs has holes (or
// unwritten space). Every other file takes the plain copy, which spends no
// system calls on looking for holes that are not there.
inline bool mayHaveHoles(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 &&
           static_cast<long long>(st.st_blocks) * 512 < static_cast<long long>(st.st_size);
}

// The bytes [start, end) of a file hold data.
struct DataExtent {
    off_t start;
    off_t end;
};

enum class ExtentSearch {
    kFound,        // *extent is the next data
    kNoMoreData,   // only a hole, or nothing, lies between `from` and the end
    kUnsupported,  // the file system cannot tell data from holes
    kFailed,       // errno tells why
};

// Finds the first data at or after `from`. Moves the file offset of fd.
ExtentSearch nextDataExtent(int fd, off_t from, DataExtent* extent);

// Places both descriptors at `offset`, the source's next data and the spot
// of the destination where it belongs.
bool seekBoth(int source, int destination, off_t offset);

}  // namespace vesk
