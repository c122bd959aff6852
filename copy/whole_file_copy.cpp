// Whole-file copy: one regular file from a path to a path (plainly, or with a
// given owner and the source's permission bits), the bytes of one descriptor
// into another, the per-file encryption query and the per-user base path.
#define LOG_TAG "tarv"

#include "copy/whole_file_copy.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "util/bounded_io.h"
#include "util/data_copy.h"
#include "util/errno_and_eintr.h"
#include "util/path_rule.h"
#include "util/replace_file.h"
#include "util/unique_fd.h"

namespace {

using vesk::UniqueFd;

// Paths the rule refuses are reported beside the copy's other messages.
constexpr vesk::LogTarget kSystemLog = {VESK_LOG_BUF_SYSTEM, LOG_TAG};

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

// Both ends of a path copy may be an app's: they are opened without waiting,
// so that a lease makes the open fail at once instead of holding the caller
// for the lease-break time, and a FIFO without a writer or a reader cannot
// hold it in open(). What is no regular file stays non-blocking: the
// descriptor copy moves its data through poll(), within the idle bound.
constexpr int kOpenWithoutWaiting = O_NONBLOCK | O_NOCTTY;

UniqueFd openSource(const char* srcPath) {
    UniqueFd fd(vesk::openUnderRule(srcPath, O_RDONLY | kOpenWithoutWaiting,
                                    vesk::FinalLink::kFollow, kSystemLog));
    if (!fd.valid()) SLOGE("Cann't open %s", srcPath);
    vesk::blockUnlessPolled(fd.get());
    return fd;
}

// The destination lies in the receiving app's storage: it is created or
// opened below its resolved folder and never through a link the app placed
// there, which would have root truncate and overwrite the file it names.
//
// A destination that has other names (one of them may be root's file) is
// not written in place: a new file takes its name, with the old one's mode
// and owner, and the other names keep the old file (util/replace_file.h).
// So an existing file is truncated only once it is known to have none.
UniqueFd openDestination(const vesk::ResolvedPath& dst, mode_t mode) {
    UniqueFd fd(dst.openAt(O_WRONLY | O_CREAT | kOpenWithoutWaiting, mode & 07777));
    struct stat st;
    switch (fd ? vesk::prepareOverwrite(fd.get(), &st) : vesk::Overwrite::kFailed) {
        case vesk::Overwrite::kInPlace: return fd;
        case vesk::Overwrite::kFailed: return UniqueFd();
        case vesk::Overwrite::kReplace: break;
    }
    fd.reset(vesk::replaceWithNewFile(dst.dir.get(), dst.name, st.st_mode & 07777));
    if (fd &&
        (fchown(fd.get(), st.st_uid, st.st_gid) != 0 || fchmod(fd.get(), st.st_mode & 07777) != 0))
        fd.reset();
    return fd;
}

// A descriptor opened without waiting on anything but a regular file: a
// FIFO, a pipe or a device whose other end may be an app's. Its data moves
// through poll(), within the idle bound, where a plain read or write would
// fail at the first moment the other end is behind. A blocking descriptor
// the daemon hands in is read and written as the daemon opened it.
bool waitsThroughPoll(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && vesk::movesThroughPoll(fd);
}

// Truncating the destination would destroy the data about to be read when
// both paths name one file (the same path, a hard link, a link to it).
bool namesTheSource(int srcFd, const vesk::ResolvedPath& dst) {
    return vesk::namesOpenEntry(dst, srcFd);
}

struct Owner {
    int uid;
    int gid;
};

// An app's set-id bits must not come back on a file that now belongs to
// someone else: chown() clears them, and the mode is set after it. Whatever
// the order, a regular file given another owner than its source's keeps
// neither bit.
mode_t modeForNewOwner(const struct stat& src, const Owner& owner) {
    const bool ownerChanges =
        static_cast<uid_t>(owner.uid) != src.st_uid || static_cast<gid_t>(owner.gid) != src.st_gid;
    mode_t mode = src.st_mode & 07777;
    if (ownerChanges && S_ISREG(src.st_mode)) mode &= ~(S_ISUID | S_ISGID);
    return mode;
}

// Gives the open destination the owner and the permission bits of the open
// source. The descriptors, not the path texts, are changed: the files are the
// ones just opened even when someone swaps a path for a link in between.
void applyOwnerAndMode(int srcFd, int dstFd, const char* dstPath, const char* srcPath,
                       const Owner& owner) {
    struct stat dst;
    mode_t dstMode = 0;
    if (fstat(dstFd, &dst) == 0) {
        dstMode = dst.st_mode;
        SLOGI("changing permission of <%s> : uid(%d) -> uid(%d)\n", dstPath,
              static_cast<int>(dst.st_uid), owner.uid);
        if (fchown(dstFd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0)
            fprintf(stderr, "Unable to chown %s: %s\n", dstPath, strerror(errno));
    } else {
        SLOGI("dest : <%s> is a dangling link\n", dstPath);
    }

    // The bits of the file whose data is copied: a source given as a link
    // does not hand the link's own 0777 to the copy.
    struct stat src;
    if (fstat(srcFd, &src) == 0) {
        const mode_t mode = modeForNewOwner(src, owner);
        SLOGI("changing mode of <%s> : mode(%d) -> mode(%d)\n", dstPath, static_cast<int>(dstMode),
              static_cast<int>((src.st_mode & ~07777) | mode));
        if (fchmod(dstFd, mode) != 0)
            fprintf(stderr, "Unable to chmod(%s) : %s\n", dstPath, strerror(errno));
    } else {
        SLOGI("source : <%s> is a dangling link\n", srcPath);
    }
}

// A destination that cannot be synchronised at all (a pipe, a socket, a
// character device) has lost nothing; any other failure means the data may
// not have reached the storage, and the copy must not be reported as done.
bool syncFailureLosesData(int error) {
    return error != EINVAL;
}

// The whole-file copy's byte count grows by every block read and
// completed, and by every hole passed over.
class ByteCount final : public vesk::DataProgress {
public:
    explicit ByteCount(int64_t* count) : count_(count) {}
    void moved(long long block, long long) override { *count_ += block; }

private:
    int64_t* const count_;
};

// The descriptor copy's rule on top of the data copy: the bytes read (holes
// counted), or -1 after the side that failed is logged. A copy that keeps
// holes has two regular files, which never move through poll().
long long moveData(int srcFd, int dstFd, bool keepHoles, int64_t* byteCount) {
    char block[kCopyBlock];
    ByteCount counted(byteCount);
    vesk::DataCopyOptions options(block, sizeof block, &counted);
    options.kernelCopy = true;
    options.kernelBlock = kKernelCopyBlock;
    options.keepHoles = keepHoles;
    options.sourcePolls = !keepHoles && waitsThroughPoll(srcFd);
    options.targetPolls = !keepHoles && dstFd >= 0 && waitsThroughPoll(dstFd);
    const vesk::DataCopyResult copied = vesk::transferData(srcFd, dstFd, options);
    if (copied.failed == vesk::DataSide::kRead) SLOGE("Error reading src file");
    if (copied.failed == vesk::DataSide::kWrite) SLOGE("Write Error");
    return copied.ok() ? copied.moved : -1;
}

// The destination was created or truncated by the path copy, so holes of the
// source can stay holes there; only a regular file keeps them.
bool keepsHoles(int srcFd, int dstFd) {
    struct stat src;
    return fstat(srcFd, &src) == 0 && vesk::holesCanStay(src, dstFd, 0);
}

int copyPath(int64_t* byteCount, const char* srcPath, const char* dstPath, const struct stat* st,
             const Owner* owner) {
    SLOGI("Copy start %s => %s", srcPath, dstPath);
    if (owner) SLOGI("uid:%d gid:%d", owner->uid, owner->gid);

    UniqueFd src = openSource(srcPath);
    if (!src.valid()) return -1;
    vesk::ResolvedPath resolvedDst;
    const bool resolved =
        vesk::resolvePath(dstPath, vesk::FinalLink::kFollow, &resolvedDst, kSystemLog);
    if (resolved && namesTheSource(src.get(), resolvedDst)) {
        SLOGE("Copy refused: %s and %s are the same file", srcPath, dstPath);
        errno = EINVAL;
        return -1;
    }
    UniqueFd dst = resolved ? openDestination(resolvedDst, st->st_mode) : UniqueFd();
    if (!dst.valid()) {
        if (owner)
            SLOGE("Error opening the destination file %s\n", dstPath);
        else
            SLOGE("Error opening the destination file %s : %s\n", dstPath, strerror(errno));
        return -1;
    }

    if (owner) applyOwnerAndMode(src.get(), dst.get(), dstPath, srcPath, *owner);

    long long copied = keepsHoles(src.get(), dst.get())
                           ? moveData(src.get(), dst.get(), true, byteCount)
                           : vesk::copyDescriptor(src.get(), dst.get(), byteCount);
    if (copied < 0) {
        int error = errno;
        SLOGE("Encryption Error CopyData returned <%lld> : <%s> errno %d %s", copied, srcPath,
              error, strerror(error));
        return -1;
    }

    SLOGI("Copy Completed");
    if (fsync(dst.get()) != 0) {
        // The record names the source: log readers match it by the file that was copied.
        SLOGE("can't fsync of '%s'", srcPath);
        if (syncFailureLosesData(errno)) return -1;
    }
    return 0;
}

}  // namespace

namespace vesk {

long long copyDescriptor(int srcFd, int dstFd, int64_t* byteCount) {
    return moveData(srcFd, dstFd, false, byteCount);
}

ssize_t fullRead(int fd, void* buffer, size_t count) {
    return TEMP_FAILURE_RETRY(read(fd, buffer, count));
}

ssize_t fullWrite(int fd, const void* buffer, size_t count) {
    const size_t written = vesk::writeAll(fd, buffer, count, vesk::ZeroWrite::kEndsQuietly);
    if (written < count && written == 0) return -1;
    return static_cast<ssize_t>(written);
}

int copyFileByPath(const char* srcPath, const char* dstPath, const struct stat* st,
                   int64_t* byteCount) {
    return copyPath(byteCount, srcPath, dstPath, st, nullptr);
}

int copyFileByPathAs(const char* srcPath, const char* dstPath, const struct stat* st, int uid,
                     int gid, int64_t* byteCount) {
    const Owner owner{uid, gid};
    return copyPath(byteCount, srcPath, dstPath, st, &owner);
}

int isFileEncrypted(const char* path) {
    if (path == nullptr) {
        SLOGE("DEVENC: fn_was_encrypted:  source file path is null");
        return -2;
    }
    // Opened only to be asked: a terminal must not become our controlling
    // one, and a device must not hold the caller in open().
    UniqueFd fd(vesk::openUnderRule(path, O_RDWR | O_NOCTTY | O_NONBLOCK, vesk::FinalLink::kFollow,
                                    kSystemLog));
    if (!fd.valid()) {
        SLOGE("DEVENC: fn_was_encrypted:  cannot open file %s", strerror(errno));
        return -2;
    }
    // A kernel without the query leaves the word at 0.
    uint32_t flags = 0;
    (void)ioctl(fd.get(), kEncryptionQuery, &flags);
    if (flags & kReportsPlain) return 0;
    if (flags & kReportsEncrypted) return 1;
    return -1;
}

int userBasePath(const char* path, char* out, int userId) {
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
        ALOGD("basePath=%s", out);
        return 0;
    }
    return -EINVAL;
}

}  // namespace vesk
