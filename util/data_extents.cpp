#include "util/data_extents.h"

#include <unistd.h>

#include <cerrno>

namespace vesk {
namespace {

// A kernel or file system that does not know SEEK_DATA and SEEK_HOLE
// refuses the request itself.
bool refusesHoleSearch(int error) {
    return error == EINVAL || error == EOPNOTSUPP;
}

ExtentSearch failedSearch() {
    if (errno == ENXIO) return ExtentSearch::kNoMoreData;  // at or past the end
    return refusesHoleSearch(errno) ? ExtentSearch::kUnsupported : ExtentSearch::kFailed;
}

}  // namespace

ExtentSearch nextDataExtent(int fd, off_t from, DataExtent* extent) {
    const off_t start = lseek(fd, from, SEEK_DATA);
    if (start < 0) return failedSearch();
    // The end of the file counts as a hole, so data always ends somewhere;
    // ENXIO here means the file was cut short after the data was found.
    const off_t end = lseek(fd, start, SEEK_HOLE);
    if (end < 0) return failedSearch();
    extent->start = start;
    extent->end = end;
    return ExtentSearch::kFound;
}

bool seekBoth(int source, int destination, off_t offset) {
    return lseek(source, offset, SEEK_SET) == offset &&
           lseek(destination, offset, SEEK_SET) == offset;
}

}  // namespace vesk
