// Whole-file copy: one regular file from a path to a path (plainly, or with a
// given owner and the source's permission bits), the bytes of one descriptor
// into another, the per-file encryption query and the per-user base path.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "util/data_extents.h"
#include "util/unique_fd.h"

namespace {

using vesk::UniqueFd;

constexpr char kTag[] = "tarv";
#define LOG_SYSTEM(prio, ...) __android_log_buf_print(VESK_LOG_BUF_SYSTEM, prio, kTag, __VA_ARGS__)

// Blocks of the read/write loop live on the caller's stack: 64 KiB keeps the
// system calls per byte low without asking much of a daemon thread's stack.
constexpr size_t kCopyBlock = 64 * 1024;
// One in-kernel copy call moves at most this much, so the byte count keeps
// growing block by block through a large file.
constexpr size_t kKernelCopyBlock = 8 * 1024 * 1024;

// The kernel's per-file encryption query: _IOR('l', 16, uint32_t).
constexpr unsigned long kEncryptionQuery = 0x80046C10UL;
constexpr uint32_t kReportsPlain = 0x80;
constexpr uint32_t kReportsEncrypted = 0x100;

struct BasePrefix {
    const char* prefix;
    size_t length;
    const char* replacement;
};
constexpr BasePrefix kBasePrefixes[] = {
    {"/data/data", 10, "/data/user/%d"},
    {"/mnt/sdcard", 11, "/mnt/user/%d"},
};
// The bounds of getBasePath's output: the copied input, the formatted prefix
// and the rest of the path after the prefix.
constexpr size_t kBaseCopyMax = 255;
constexpr size_t kBaseRestMax = 255;

// Lets the kernel move the data between two files without a trip through
// user space. Stops at the first call that moves nothing, for whatever reason
// (end of file, descriptors that are not regular files, different file
// systems, an error); the read/write loop then goes on from the offsets the
// kernel left, so it meets any real error itself and reports it with the
// right message. Every completed block is added to *byteCount.
long long copyInKernel(int srcFd, int dstFd, int64_t* byteCount) {
    int saved = errno;
    long long copied = 0;
    for (;;) {
        ssize_t n = copy_file_range(srcFd, nullptr, dstFd, nullptr, kKernelCopyBlock, 0);
        if (n <= 0) break;
        *byteCount += n;
        copied += n;
    }
    errno = saved;
    return copied;
}

UniqueFd openSource(const char* srcPath) {
    UniqueFd fd(open(srcPath, O_RDONLY | O_CLOEXEC, 0666));
    if (!fd.valid()) LOG_SYSTEM(VESK_LOG_ERROR, "Cann't open %s", srcPath);
    return fd;
}

UniqueFd openDestination(const char* dstPath, mode_t mode) {
    return UniqueFd(open(dstPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
}

// Truncating the destination would destroy the data about to be read when
// both paths name one file (the same path, a hard link, a link to it).
bool namesTheSource(int srcFd, const char* dstPath) {
    struct stat src, dst;
    return fstat(srcFd, &src) == 0 && stat(dstPath, &dst) == 0 && src.st_dev == dst.st_dev &&
           src.st_ino == dst.st_ino;
}

struct Owner {
    int uid;
    int gid;
};

// Gives the open destination the owner and the permission bits of the open
// source. The descriptors, not the path texts, are changed: the files are the
// ones just opened even when someone swaps a path for a link in between.
void applyOwnerAndMode(int srcFd, int dstFd, const char* dstPath, const char* srcPath,
                       const Owner& owner) {
    struct stat dst;
    mode_t dstMode = 0;
    if (lstat(dstPath, &dst) == 0) {
        dstMode = dst.st_mode;
        LOG_SYSTEM(VESK_LOG_INFO, "changing permission of <%s> : uid(%d) -> uid(%d)\n", dstPath,
                   static_cast<int>(dst.st_uid), owner.uid);
        if (fchown(dstFd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0)
            fprintf(stderr, "Unable to chown %s: %s\n", dstPath, strerror(errno));
    } else {
        LOG_SYSTEM(VESK_LOG_INFO, "dest : <%s> is a dangling link\n", dstPath);
    }

    // The bits of the file whose data is copied: a source given as a link
    // does not hand the link's own 0777 to the copy.
    struct stat src;
    if (fstat(srcFd, &src) == 0) {
        LOG_SYSTEM(VESK_LOG_INFO, "changing mode of <%s> : mode(%d) -> mode(%d)\n", dstPath,
                   static_cast<int>(dstMode), static_cast<int>(src.st_mode));
        if (fchmod(dstFd, src.st_mode & 07777) != 0)
            fprintf(stderr, "Unable to chmod(%s) : %s\n", dstPath, strerror(errno));
    } else {
        LOG_SYSTEM(VESK_LOG_INFO, "source : <%s> is a dangling link\n", srcPath);
    }
}

// The destination was created or truncated by the path copy, so holes of the
// source can stay holes there; only a regular file keeps them.
bool keepsHoles(int srcFd, int dstFd) {
    struct stat src, dst;
    return fstat(srcFd, &src) == 0 && vesk::mayHaveHoles(src) && fstat(dstFd, &dst) == 0 &&
           S_ISREG(dst.st_mode);
}

// A destination that cannot be synchronised at all (a pipe, a socket, a
// character device) has lost nothing; any other failure means the data may
// not have reached the storage, and the copy must not be reported as done.
bool syncFailureLosesData(int error) { return error != EINVAL; }

int copyPath(CopyFileImpl& self, const char* srcPath, const char* dstPath, const struct stat* st,
             const Owner* owner) {
    LOG_SYSTEM(VESK_LOG_INFO, "Copy start %s => %s", srcPath, dstPath);
    if (owner) LOG_SYSTEM(VESK_LOG_INFO, "uid:%d gid:%d", owner->uid, owner->gid);

    UniqueFd src = openSource(srcPath);
    if (!src.valid()) return -1;
    if (namesTheSource(src.get(), dstPath)) {
        LOG_SYSTEM(VESK_LOG_ERROR, "Copy refused: %s and %s are the same file", srcPath, dstPath);
        errno = EINVAL;
        return -1;
    }
    UniqueFd dst = openDestination(dstPath, st->st_mode);
    if (!dst.valid()) {
        if (owner)
            LOG_SYSTEM(VESK_LOG_ERROR, "Error opening the destination file %s\n", dstPath);
        else
            LOG_SYSTEM(VESK_LOG_ERROR, "Error opening the destination file %s : %s\n", dstPath,
                       strerror(errno));
        return -1;
    }

    if (owner) applyOwnerAndMode(src.get(), dst.get(), dstPath, srcPath, *owner);

    long long copied = keepsHoles(src.get(), dst.get())
                           ? self.copyDataExtents(src.get(), dst.get())
                           : self.CopyFile(src.get(), dst.get(), 0);
    if (copied < 0) {
        int error = errno;
        LOG_SYSTEM(VESK_LOG_ERROR, "Encryption Error CopyData returned <%lld> : <%s> errno %d %s",
                   copied, srcPath, error, strerror(error));
        return -1;
    }

    LOG_SYSTEM(VESK_LOG_INFO, "Copy Completed");
    if (fsync(dst.get()) != 0) {
        // The record names the source: log readers match it by the file that was copied.
        LOG_SYSTEM(VESK_LOG_ERROR, "can't fsync of '%s'", srcPath);
        if (syncFailureLosesData(errno)) return -1;
    }
    return 0;
}

}  // namespace

CopyFileImpl::CopyFileImpl() : mReserved(0), mByteCount(0) {}

long long CopyFileImpl::CopyFile(int srcFd, int dstFd, long long /*unused*/) {
    const bool measureOnly = dstFd < 0;
    long long total = measureOnly ? 0 : copyInKernel(srcFd, dstFd, &mByteCount);
    char block[kCopyBlock];
    for (;;) {
        ssize_t n = FullRead(srcFd, block, sizeof block);
        if (n < 0) {
            LOG_SYSTEM(VESK_LOG_ERROR, "Error reading src file");
            return -1;
        }
        if (n == 0) return total;
        if (!measureOnly && FullWrite(dstFd, block, static_cast<size_t>(n)) != n) {
            LOG_SYSTEM(VESK_LOG_ERROR, "Write Error");
            return -1;
        }
        mByteCount += n;
        total += n;
    }
}

// Moves up to `length` bytes from the current offsets, through the kernel
// while it will and through the caller's block after that. Returns the bytes
// moved (fewer when the input ends first), or -1 after logging the failure.
long long CopyFileImpl::copySpan(int srcFd, int dstFd, long long length, char* block,
                                 size_t blockSize) {
    long long moved = 0;
    while (moved < length) {
        const size_t want = static_cast<size_t>(std::min<long long>(
            length - moved, static_cast<long long>(kKernelCopyBlock)));
        ssize_t n = copy_file_range(srcFd, nullptr, dstFd, nullptr, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        mByteCount += n;
        moved += n;
    }
    while (moved < length) {
        const size_t want =
            static_cast<size_t>(std::min<long long>(length - moved, static_cast<long long>(blockSize)));
        ssize_t n = FullRead(srcFd, block, want);
        if (n < 0) {
            LOG_SYSTEM(VESK_LOG_ERROR, "Error reading src file");
            return -1;
        }
        if (n == 0) break;
        if (FullWrite(dstFd, block, static_cast<size_t>(n)) != n) {
            LOG_SYSTEM(VESK_LOG_ERROR, "Write Error");
            return -1;
        }
        mByteCount += n;
        moved += n;
    }
    return moved;
}

// The holes between the extents, and one after the last, are counted as the
// bytes the plain copy would have read there, so the byte count and the
// result do not depend on how the source is laid out. A file system that
// cannot tell data from holes gets the plain copy from where this one stands.
long long CopyFileImpl::copyDataExtents(int srcFd, int dstFd) {
    char block[kCopyBlock];
    off_t at = 0;
    for (;;) {
        vesk::DataExtent extent;
        const vesk::ExtentSearch found = vesk::nextDataExtent(srcFd, at, &extent);
        if (found == vesk::ExtentSearch::kNoMoreData) break;
        if (found == vesk::ExtentSearch::kUnsupported && vesk::seekBoth(srcFd, dstFd, at)) {
            long long rest = CopyFile(srcFd, dstFd, 0);
            return rest < 0 ? -1 : at + rest;
        }
        if (found != vesk::ExtentSearch::kFound || !vesk::seekBoth(srcFd, dstFd, extent.start)) {
            LOG_SYSTEM(VESK_LOG_ERROR, "Error reading src file");
            return -1;
        }
        mByteCount += extent.start - at;
        at = extent.start;
        const long long length = extent.end - extent.start;
        const long long moved = copySpan(srcFd, dstFd, length, block, sizeof block);
        if (moved < 0) return -1;
        at += moved;
        if (moved < length) break;  // the input ended early
    }
    struct stat now;
    if (fstat(srcFd, &now) != 0) {
        LOG_SYSTEM(VESK_LOG_ERROR, "Error reading src file");
        return -1;
    }
    if (at < now.st_size) {
        if (ftruncate(dstFd, now.st_size) != 0) {
            LOG_SYSTEM(VESK_LOG_ERROR, "Write Error");
            return -1;
        }
        mByteCount += now.st_size - at;
        at = now.st_size;
    }
    return at;
}

ssize_t CopyFileImpl::FullRead(int fd, void* buffer, size_t count) {
    return TEMP_FAILURE_RETRY(read(fd, buffer, count));
}

ssize_t CopyFileImpl::FullWrite(int fd, const void* buffer, size_t count) {
    const char* next = static_cast<const char*>(buffer);
    size_t left = count;
    while (left > 0) {
        ssize_t n = write(fd, next, left);
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing would repeat for ever; treat it as the end.
        if (n <= 0) break;
        next += n;
        left -= static_cast<size_t>(n);
    }
    size_t written = count - left;
    if (left > 0 && written == 0) return -1;
    return static_cast<ssize_t>(written);
}

int CopyFileImpl::CopyFile(const char* srcPath, const char* dstPath, struct stat* st) {
    return copyPath(*this, srcPath, dstPath, st, nullptr);
}

int CopyFileImpl::CopyFile(const char* srcPath, const char* dstPath, struct stat* st, int uid,
                           int gid) {
    const Owner owner{uid, gid};
    return copyPath(*this, srcPath, dstPath, st, &owner);
}

int CopyFileImpl::isFileEncrypted(const char* path) {
    if (path == nullptr) {
        LOG_SYSTEM(VESK_LOG_ERROR, "DEVENC: fn_was_encrypted:  source file path is null");
        return -2;
    }
    // Opened only to be asked: a terminal must not become our controlling
    // one, and a device must not hold the caller in open().
    UniqueFd fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        LOG_SYSTEM(VESK_LOG_ERROR, "DEVENC: fn_was_encrypted:  cannot open file %s",
                   strerror(errno));
        return -2;
    }
    // A kernel without the query leaves the word at 0.
    uint32_t flags = 0;
    (void)ioctl(fd.get(), kEncryptionQuery, &flags);
    if (flags & kReportsPlain) return 0;
    if (flags & kReportsEncrypted) return 1;
    return -1;
}

int CopyFileImpl::getBasePath(const char* path, char* out, int userId) {
    // The bounded copy is what the caller holds when the path is not mapped;
    // it is always terminated.
    strncpy(out, path, kBaseCopyMax);
    out[kBaseCopyMax] = '\0';

    for (const BasePrefix& base : kBasePrefixes) {
        if (strncmp(path, base.prefix, base.length) != 0) continue;
        const char* rest = path + base.length;
        // A rest that does not fit would be cut into another, shorter path.
        if (strnlen(rest, kBaseRestMax + 1) > kBaseRestMax) return -ENAMETOOLONG;
        int used = snprintf(out, kBaseCopyMax, base.replacement, userId);
        strcpy(out + used, rest);
        __android_log_print(VESK_LOG_DEBUG, kTag, "basePath=%s", out);
        return 0;
    }
    return -EINVAL;
}
