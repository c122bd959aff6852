#include "util/data_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/bounded_io.h"
#include "util/errno_and_eintr.h"

namespace vesk {

size_t writeAll(int fd, const void* data, size_t length, ZeroWrite zero) {
    const char* next = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        const ssize_t n = TEMP_FAILURE_RETRY(write(fd, next, left));
        if (n < 0) break;
        // A write that moves nothing would repeat for ever.
        if (n == 0) {
            if (zero == ZeroWrite::kFailsWithEio) errno = EIO;
            break;
        }
        next += n;
        left -= static_cast<size_t>(n);
    }
    return length - left;
}

bool holesCanStay(const struct stat& source, int target, mode_t targetType) {
    // A file that occupies fewer blocks than its size needs has holes (or
    // unwritten space). Every other file takes the plain copy, which spends
    // no system calls on looking for holes that are not there.
    const bool mayHaveHoles =
        S_ISREG(source.st_mode) && source.st_size > 0 &&
        static_cast<long long>(source.st_blocks) * 512 < static_cast<long long>(source.st_size);
    if (!mayHaveHoles) return false;
    // A FIFO or a device takes every byte.
    if (targetType != 0) return S_ISREG(targetType);
    struct stat st;
    return fstat(target, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The bytes [start, end) of the source hold data.
struct DataExtent {
    off_t start;
    off_t end;
};

enum class ExtentSearch {
    kFound,        // the extent is the next data
    kNoMoreData,   // only a hole, or nothing, lies between `from` and the end
    kUnsupported,  // the file system cannot tell data from holes
    kFailed,       // errno tells why
};

// A kernel or file system that does not know SEEK_DATA and SEEK_HOLE
// refuses the request itself.
bool refusesHoleSearch(int error) {
    return error == EINVAL || error == EOPNOTSUPP;
}

ExtentSearch failedSearch() {
    if (errno == ENXIO) return ExtentSearch::kNoMoreData;  // at or past the end
    return refusesHoleSearch(errno) ? ExtentSearch::kUnsupported : ExtentSearch::kFailed;
}

// Finds the first data at or after `from`. Moves the file offset of fd.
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

// Places both descriptors at `offset`, the source's next data and the spot
// of the target where it belongs.
bool seekBoth(int source, int target, off_t offset) {
    return lseek(source, offset, SEEK_SET) == offset && lseek(target, offset, SEEK_SET) == offset;
}

// One call's copy: where it stands and what it has to say.
class Transfer {
public:
    Transfer(int source, int target, const DataCopyOptions& options)
        : source_(source),
          target_(target),
          options_(options),
          progress_(options.progress),
          start_(options.fromOffset ? options.offset : 0),
          inKernel_(options.kernelCopy && target >= 0 && !options.sourcePolls &&
                    !options.targetPolls) {
        const long long length = std::max(options.length, 0LL);
        end_ = start_ > 0 && length > LLONG_MAX - start_ ? LLONG_MAX : start_ + length;
    }

    DataCopyResult run();

private:
    enum class Extents { kDone, kFailed, kPlainFromHere };

    long long at() const { return start_ + result_.moved; }
    bool place();
    bool copySpan(long long length);
    ssize_t kernelBlock(size_t want);
    ssize_t bufferedBlock(size_t want);
    Extents copyExtents();
    bool mayGoOn(DataSide next) { return !progress_ || progress_->mayGoOn(next); }
    void advance(long long bytes);
    // Records the failure of one side; -1.
    ssize_t fail(DataSide side);
    Extents failExtents(DataSide side);

    const int source_, target_;
    const DataCopyOptions& options_;
    DataProgress* const progress_;
    const long long start_;
    long long end_;
    bool inKernel_;
    DataCopyResult result_;
};

DataCopyResult Transfer::run() {
    if (options_.fromOffset && !place()) return result_;
    Extents extents = Extents::kPlainFromHere;
    if (options_.keepHoles) extents = copyExtents();
    if (extents == Extents::kPlainFromHere) copySpan(end_ - at());
    return result_;
}

bool Transfer::place() {
    const off_t offset = static_cast<off_t>(options_.offset);
    const DataSide unplaced = lseek(target_, offset, SEEK_SET) < 0   ? DataSide::kWrite
                              : lseek(source_, offset, SEEK_SET) < 0 ? DataSide::kRead
                                                                     : DataSide::kNone;
    if (unplaced == DataSide::kNone) return true;
    result_.placing = true;
    fail(unplaced);
    return false;
}

// Moves up to `length` bytes from the current offsets: through the kernel
// while it will, through the buffer after that. False after a failure; a
// span that ends short has met the end of the input.
bool Transfer::copySpan(long long length) {
    const long long spanEnd = at() + length;
    while (at() < spanEnd) {
        const bool kernel = inKernel_;
        const size_t block = kernel ? options_.kernelBlock : options_.bufferSize;
        const size_t want =
            static_cast<size_t>(std::min(spanEnd - at(), static_cast<long long>(block)));
        const ssize_t n = kernel ? kernelBlock(want) : bufferedBlock(want);
        if (n < 0) return false;
        if (n > 0) {
            advance(n);
        } else if (!(kernel && !inKernel_)) {
            break;  // the end of the input, not a refused kernel copy
        }
    }
    return true;
}

// One block through the kernel. 0 either is the end of the input or has
// left the kernel copy for the buffered one; -1 after a failure.
ssize_t Transfer::kernelBlock(size_t want) {
    if (!mayGoOn(DataSide::kRead)) return fail(DataSide::kRead);
    const int before = errno;
    const ssize_t n =
        TEMP_FAILURE_RETRY(copy_file_range(source_, nullptr, target_, nullptr, want, 0));
    // A refusal (other file systems, FIFOs, devices, or any error) is no
    // failure: the buffered copy goes on from the same offsets and meets a
    // real fault itself. Some file systems answer 0 for data they do hold:
    // short of the known size, read() decides where the input ends.
    const bool atKnownEnd = options_.sourceSize >= 0 && at() >= options_.sourceSize;
    if (n < 0 || (n == 0 && !atKnownEnd)) {
        errno = before;
        inKernel_ = false;
        return 0;
    }
    return n;
}

// One block through the caller's buffer: the bytes moved, 0 at the end of
// the input, -1 after a failure.
ssize_t Transfer::bufferedBlock(size_t want) {
    char* const buffer = options_.buffer;
    if (!mayGoOn(DataSide::kRead)) return fail(DataSide::kRead);
    const ssize_t n = options_.sourcePolls ? readWithin(source_, buffer, want)
                                           : TEMP_FAILURE_RETRY(read(source_, buffer, want));
    if (n < 0) return fail(DataSide::kRead);
    if (n == 0 || target_ < 0) return n;
    if (!mayGoOn(DataSide::kWrite)) return fail(DataSide::kWrite);
    const size_t length = static_cast<size_t>(n);
    const bool written = options_.targetPolls
                             ? writeWithin(target_, buffer, length) == n
                             : writeAll(target_, buffer, length, options_.zeroWrite) == length;
    if (!written) return fail(DataSide::kWrite);
    return n;
}

// Copies the data extents of the range only. The holes between them, and
// one after the last, count as the bytes a plain copy would have moved
// there, so the count does not depend on how the source is laid out. Where
// the file system cannot tell data from holes, both offsets are left at the
// position reached and the plain copy takes over from there.
Transfer::Extents Transfer::copyExtents() {
    while (at() < end_) {
        DataExtent extent;
        const ExtentSearch found = nextDataExtent(source_, static_cast<off_t>(at()), &extent);
        if (found == ExtentSearch::kNoMoreData) break;
        if (found == ExtentSearch::kUnsupported &&
            seekBoth(source_, target_, static_cast<off_t>(at())))
            return Extents::kPlainFromHere;
        if (found != ExtentSearch::kFound || !seekBoth(source_, target_, extent.start))
            return failExtents(DataSide::kRead);
        advance(extent.start - at());
        const long long dataEnd = std::min<long long>(extent.end, end_);
        if (!copySpan(dataEnd - at())) return Extents::kFailed;
        // Reads that end inside data the file said it holds: the source is
        // shorter than it claims, and the copy ends where its data does.
        if (at() < dataEnd) return Extents::kDone;
    }
    struct stat now;
    if (fstat(source_, &now) != 0) return failExtents(DataSide::kRead);
    const long long targetEnd = std::min<long long>(now.st_size, end_);
    if (at() < targetEnd) {
        if (ftruncate(target_, static_cast<off_t>(targetEnd)) != 0)
            return failExtents(DataSide::kWrite);
        advance(targetEnd - at());
    }
    return Extents::kDone;
}

void Transfer::advance(long long bytes) {
    if (bytes <= 0) return;
    result_.moved += bytes;
    if (progress_) progress_->moved(bytes, result_.moved);
}

ssize_t Transfer::fail(DataSide side) {
    result_.failed = side;
    result_.error = errno;
    return -1;
}

Transfer::Extents Transfer::failExtents(DataSide side) {
    fail(side);
    return Extents::kFailed;
}

}  // namespace

DataCopyResult transferData(int source, int target, const DataCopyOptions& options) {
    return Transfer(source, target, options).run();
}

}  // namespace vesk
