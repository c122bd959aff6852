// The one place the library moves a file's data from a source descriptor to
// a target descriptor: through the kernel where both ends allow it, through
// the caller's buffer otherwise, within the idle bound for an end that is no
// regular file, and leaving a source's holes as holes where the target can
// keep them. Every copy of the library (the whole-file copy, the cp engine,
// the chunked copy) moves its data here and says its own messages and
// results on top. Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

namespace vesk {

// The end of a copy that failed: the source is read, the target written.
enum class DataSide { kNone, kRead, kWrite };

// What a write() that moves nothing (and reports no error) means. The
// whole-file rule ends the write there and leaves errno as it was; the cp
// engine calls it an I/O error.
enum class ZeroWrite { kEndsQuietly, kFailsWithEio };

// Writes all `length` bytes, retrying EINTR. The bytes written: `length`, or
// fewer when a write failed (errno tells why) or moved nothing (ZeroWrite).
size_t writeAll(int fd, const void* data, size_t length, ZeroWrite zero);

// Told as the data moves. Both calls do nothing unless a caller overrides
// them; they are defined here, so that no unit owns the class's type
// information (the tests are built with it, the library without).
class DataProgress {
public:
    // Asked before each read and before each write of the buffered copy, and
    // before each block of the kernel copy (which reads, and so counts as a
    // read). False stops the copy, failed on that side with errno as the
    // call left it.
    virtual bool mayGoOn(DataSide /*next*/) { return true; }
    // After each block moved, and after each hole passed over: that block's
    // bytes and the bytes so far.
    virtual void moved(long long /*block*/, long long /*total*/) {}

protected:
    ~DataProgress() = default;
};

// As much as the source holds.
constexpr long long kWholeInput = LLONG_MAX;
// A source whose size is not known.
constexpr long long kUnknownSize = -1;

struct DataCopyOptions {
    DataCopyOptions(char* block, size_t blockSize, DataProgress* told)
        : buffer(block), bufferSize(blockSize), progress(told) {}

    // The buffered copy's block, the caller's: nothing is allocated here.
    char* buffer;
    size_t bufferSize;
    // copy_file_range() first, at most kernelBlock bytes a call, where the
    // target is written and neither end moves through poll(). A call the
    // kernel refuses (or one that moves nothing before sourceSize) hands the
    // rest of the copy to the buffer, from the offsets the kernel left.
    bool kernelCopy = false;
    size_t kernelBlock = 0;
    // Only the source's data extents are copied, the holes between them are
    // skipped and a trailing one is made by setting the target's length. The
    // target is a regular file that the caller made empty; both descriptors
    // stand at the range's offset (0 without one).
    bool keepHoles = false;
    // An end that is no regular file, opened without waiting: its data moves
    // through poll(), within the idle bound (util/bounded_io.h).
    bool sourcePolls = false;
    bool targetPolls = false;
    ZeroWrite zeroWrite = ZeroWrite::kEndsQuietly;
    // With fromOffset both ends are first placed at `offset`, the target
    // first. At most `length` bytes are copied (none when it is not above 0).
    bool fromOffset = false;
    long long offset = 0;
    long long length = kWholeInput;
    // The source's size as the caller examined it, or kUnknownSize.
    long long sourceSize = kUnknownSize;
    // Null: nobody is told.
    DataProgress* progress;
};

struct DataCopyResult {
    // Bytes the copy covered: written, or only read for a target < 0, and
    // the holes it passed over.
    long long moved = 0;
    DataSide failed = DataSide::kNone;
    // The failure was in placing an end at the range's offset.
    bool placing = false;
    // The failure's errno, which errno also still holds on return.
    int error = 0;

    bool ok() const { return failed == DataSide::kNone; }
};

// Copies from source to target as the options say, from the descriptors'
// offsets (or the range's). A negative target only reads the source, to
// measure it. Stops at the end of the input, at the range's end or at the
// first failure; what was copied before a failure stays.
DataCopyResult transferData(int source, int target, const DataCopyOptions& options);

// Whether a copy into `target` may keep the source's holes: a source that
// may have holes, into a regular file. targetType is the target's S_IFMT
// bits where the caller knows them, else 0 (then it is asked).
bool holesCanStay(const struct stat& source, int target, mode_t targetType);

}  // namespace vesk
