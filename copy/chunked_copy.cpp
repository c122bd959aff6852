// Chunked copy sessions: one range of the source per call, written into a
// temporary file beside the destination; the call whose data reaches the
// source's end puts the file in place. The temporary file is a session's
// whole state, so nothing is kept in memory between calls.
#define LOG_TAG "tarv"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <vesk/cp.h>
#include <vesk/copy_file_impl.h>
#include "copy/copy_move_util.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "platform/properties.h"
#include "util/labels.h"
#include "util/path_buffer.h"
#include "util/path_rule.h"
#include "util/request_flags.h"
#include "util/unique_fd.h"

namespace {

using vesk::FinalLink;
using vesk::kKeepExistingFlag;
using vesk::kMoveFlag;
using vesk::kPathBufferSize;
using vesk::ResolvedPath;
using vesk::UniqueFd;

constexpr vesk::LogTarget kSystemLog = {VESK_LOG_BUF_SYSTEM, LOG_TAG};

// Large enough that a block costs few system calls and property reads, small
// enough for the stack of any thread the daemon calls from.
constexpr long kBlockSize = 64 * 1024;

// False when the name had to be cut to fit: a cut name is some other path,
// possibly the destination itself.
bool formatTempPath(char* out, const char* dstPath, long long session) {
    int n = snprintf(out, kPathBufferSize, "%s_tmp%lld", dstPath, session);
    return n >= 0 && static_cast<size_t>(n) < kPathBufferSize;
}

bool shutdownUnderWay() {
    char requested[VESK_PROPERTY_VALUE_MAX] = {};
    char powerctl[VESK_PROPERTY_VALUE_MAX] = {};
    property_get("sys.shutdown.requested", requested, nullptr);
    property_get("sys.powerctl", powerctl, nullptr);
    return requested[0] == '0' || requested[0] == '1' || strncmp(powerctl, "reboot", 6) == 0;
}

// offset + length, saturated: a range may claim to end beyond any file or
// before any start, and must still compare the right way.
long long rangeEnd(long long offset, long length) {
    long long end;
    if (__builtin_add_overflow(offset, static_cast<long long>(length), &end))
        return length > 0 ? LLONG_MAX : LLONG_MIN;
    return end;
}

// The source and the temporary file are each reached through the folder
// holding them, resolved once under the path rule: every later step (the
// reads, the rename, the owner change, the removals) acts on those folders
// and on the files held open, never on a path text again.
struct Session {
    const char* srcPath;
    const char* dstPath;
    long long id;
    int flags;
    int containerId;
    char tempPath[kPathBufferSize];
    long long srcSize;
    ResolvedPath srcName;
    ResolvedPath tempName;
    UniqueFd src;
    UniqueFd temp;
};

using vesk::namesOpenEntry;

void removeTempForShutdown(int fd, const ResolvedPath& temp) {
    close(fd);
    if (temp.dir) unlinkat(temp.dir.get(), temp.name, 0);
    ALOGE("Device shutdown triggered..cancel copy chunk");
}

// The descriptor is gone once a shutdown is seen; forget it.
bool shutdownRemovedTemp(Session& session) {
    if (!shutdownUnderWay()) return false;
    removeTempForShutdown(session.temp.release(), session.tempName);
    return true;
}

// The receiving app can write the destination's folder, so whatever it left
// under the temporary name is suspect: root writes only into a regular file
// of its own with no other name, which no app can have made or linked.
bool tempIsOurs(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) return true;
    errno = EPERM;
    return false;
}

UniqueFd openExistingTemp(const ResolvedPath& temp) {
    // Without waiting: a FIFO under the name is refused below, not waited on.
    UniqueFd fd(temp.openAt(O_RDWR | O_NONBLOCK));
    if (!fd || !tempIsOurs(fd.get())) return UniqueFd();
    vesk::makeBlocking(fd.get());
    return fd;
}

UniqueFd openTemp(const Session& session, long long offset, long length) {
    if (offset != 0) {
        SLOGI("copyChunk :: opening %s for offset:%lld | length:%ld", session.tempPath, offset,
              length);
        return openExistingTemp(session.tempName);
    }
    SLOGI("copyChunk :: creating new file %s", session.tempPath);
    UniqueFd fd(session.tempName.openAt(O_RDWR | O_CREAT | O_EXCL, 0777));
    if (fd || errno != EEXIST) return fd;
    // A session restarted at offset 0 starts from an empty file.
    fd = openExistingTemp(session.tempName);
    if (fd && ftruncate(fd.get(), 0) != 0) return UniqueFd();
    return fd;
}

bool positionBoth(Session& session, long long offset) {
    if (lseek(session.temp.get(), offset, SEEK_SET) < 0) {
        SLOGE("copyChunk :: Failed to lseek tmp : %s", strerror(errno));
        return false;
    }
    if (lseek(session.src.get(), offset, SEEK_SET) < 0) {
        SLOGE("copyChunk :: Failed to lseek src : %s", strerror(errno));
        return false;
    }
    return true;
}

// Copies the range block by block, looking for a shutdown before every read
// and every write. *endPosition is where the last write ended, 0 when none.
bool copyRange(CopyFileImpl& impl, Session& session, long long offset, long length,
               long long* endPosition) {
    char block[kBlockSize];
    long long position = offset;
    *endPosition = 0;
    while (length > 0) {
        const size_t want = static_cast<size_t>(length < kBlockSize ? length : kBlockSize);
        if (shutdownRemovedTemp(session)) {
            SLOGE("FullRead() error : %s", strerror(errno));
            return false;
        }
        const ssize_t got = impl.FullRead(session.src.get(), block, want);
        if (got < 0) {
            SLOGE("FullRead() error : %s", strerror(errno));
            return false;
        }
        if (got == 0) {
            SLOGE("copyChunk :: EOF, breaking");
            break;
        }
        if (shutdownRemovedTemp(session)) {
            SLOGE("FullWrite() error : %s", strerror(errno));
            return false;
        }
        if (impl.FullWrite(session.temp.get(), block, static_cast<size_t>(got)) < got) {
            SLOGE("FullWrite() error : %s", strerror(errno));
            return false;
        }
        length -= got;
        position += got;
        *endPosition = position;
        SLOGI("copyChunk :: copied at o[%llu] bytes[%ld] from srcFile(size:%llu]",
              static_cast<unsigned long long>(position), static_cast<long>(got),
              static_cast<unsigned long long>(session.srcSize));
    }
    return true;
}

bool syncDescriptor(int fd, const char* path) {
    if (fsync(fd) == 0) return true;
    SLOGE("copyChunk :: Failed to fsync %s : %s", path, strerror(errno));
    return false;
}

// A rename reaches stable storage with the directory that holds the name.
bool syncDirectory(const ResolvedPath& name, const char* shownPath) {
    UniqueFd dir(openat(name.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        SLOGE("copyChunk :: Failed to fsync %s : %s", shownPath, strerror(errno));
        return false;
    }
    return syncDescriptor(dir.get(), shownPath);
}

// Without keepExisting the finished file replaces whatever has the name;
// with it, nothing is ever replaced, not even what appeared after the name
// was found free.
int placeFinishedFile(const ResolvedPath& temp, const ResolvedPath& target, bool keepExisting) {
    const int fromDir = temp.dir.get(), toDir = target.dir.get();
    if (!keepExisting) return renameat(fromDir, temp.name, toDir, target.name);
    if (renameat2(fromDir, temp.name, toDir, target.name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // This file system cannot rename without replacing; a new link never
    // replaces either.
    if (linkat(fromDir, temp.name, toDir, target.name, 0) != 0) return -1;
    unlinkat(fromDir, temp.name, 0);
    return 0;
}

// Chooses the name the finished file takes: the destination, or with
// keepExisting and something already there, its first free variant.
bool chooseTarget(const Session& session, char* freeName, const char** target) {
    *target = session.dstPath;
    if (!(session.flags & kKeepExistingFlag)) return true;
    ResolvedPath dst;
    struct stat existing;
    if (!vesk::resolvePath(session.dstPath, FinalLink::kKeep, &dst, kSystemLog) ||
        dst.statAt(&existing) != 0)
        return true;
    snprintf(freeName, kPathBufferSize, "%s", session.dstPath);
    const int rc = rename_extra(freeName, static_cast<int>(kPathBufferSize));
    SLOGI("rc from rename_extra: %d", rc);
    SLOGI("renaming %s", freeName);
    if (rc != 0) {
        // No free name within the length bound: what exists stays as it is.
        errno = rc < 0 ? -rc : ENAMETOOLONG;
        SLOGE("copyChunk :: renaming failed - %s ", strerror(errno));
        return false;
    }
    *target = freeName;
    return true;
}

// The finished file leaves under the temporary name only if that name is
// still the file this call wrote; whatever an app swapped in stays.
enum class Placed { kNo, kUnsynced, kSynced };

Placed renameFinishedFile(Session& session, const char* target) {
    ResolvedPath targetName;
    if (!vesk::resolvePath(target, FinalLink::kKeep, &targetName, kSystemLog)) return Placed::kNo;
    if (!namesOpenEntry(session.tempName, session.temp.get())) {
        errno = ESTALE;
        return Placed::kNo;
    }
    if (shutdownRemovedTemp(session) ||
        placeFinishedFile(session.tempName, targetName, session.flags & kKeepExistingFlag) != 0)
        return Placed::kNo;
    return syncDirectory(targetName, target) ? Placed::kSynced : Placed::kUnsynced;
}

// True when the source's name now names the finished file itself, as for a
// move onto its own path: removing it would lose the only copy.
bool sourceIsTheFinishedFile(const Session& session) {
    return namesOpenEntry(session.srcName, session.temp.get());
}

// A move removes exactly the file it copied: the name in the folder resolved
// at the start, and only while it still names the file read.
void removeMovedSource(const Session& session, bool targetSynced) {
    // The source goes only once the finished file is sure to survive a power
    // loss; otherwise the move leaves both behind.
    if (!targetSynced || sourceIsTheFinishedFile(session)) return;
    if (!namesOpenEntry(session.srcName, session.src.get())) {
        SLOGE("session %llu: %s changed since it was copied; kept",
              static_cast<unsigned long long>(session.id), session.srcPath);
        return;
    }
    SLOGI("session %llu done. removing %s", static_cast<unsigned long long>(session.id),
          session.srcPath);
    unlinkat(session.srcName.dir.get(), session.srcName.name, 0);
}

bool finishSession(Session& session, struct stat* dirStatus) {
    SLOGI("session %llu done. renaming %s -> %s f=%x", static_cast<unsigned long long>(session.id),
          session.tempPath, session.dstPath, static_cast<unsigned>(session.flags));
    char freeName[kPathBufferSize];
    const char* target;
    if (!chooseTarget(session, freeName, &target)) return false;
    // The data must be on stable storage before its name replaces anything.
    if (!syncDescriptor(session.temp.get(), session.tempPath)) return false;
    const Placed placed = renameFinishedFile(session, target);
    if (placed == Placed::kNo) {
        SLOGE("copyChunk :: renaming failed - %s ", strerror(errno));
        return false;
    }
    // Through the descriptor: an app that can write the directory could swap
    // the new name for a link before a change by path reaches it.
    vesk::changePermissionOf(session.temp.get(), target, dirStatus);
    if (vesk::setCategoryOf(session.temp.get(), target, session.containerId, kSystemLog) != 0) {
        SLOGE("copyChunk :: setCategory failed - %s ", strerror(errno));
        return false;
    }
    if (session.flags & kMoveFlag) removeMovedSource(session, placed == Placed::kSynced);
    return true;
}

// Every failure after the temporary file was opened ends here: the session
// cannot go on, so its temporary file goes. Only that file: whatever an app
// has put under the name since stays, as if the name were already free.
int failSession(Session& session) {
    const int cause = errno;
    const bool ours = session.temp.valid() && namesOpenEntry(session.tempName, session.temp.get());
    session.temp.reset();
    session.src.reset();
    ALOGD("copyChunk unlink %s", session.tempPath);
    errno = cause;
    if (ours) {
        unlinkat(session.tempName.dir.get(), session.tempName.name, 0);
    } else {
        errno = ENOENT;
    }
    return errno != 0 ? -errno : -1;
}

}  // namespace

int CopyFileImpl::copyChunk(const char* srcPath, int /*unused*/, const char* dstPath,
                            int containerId, long long offset, long length, long long session,
                            int flags) {
    struct stat dirStatus = {};
    // A parent that cannot be made shows up as a failure to open the
    // temporary file, so the result is not needed here.
    prepare(dstPath, &dirStatus, containerId);

    Session s{srcPath, dstPath, session, flags, containerId, {}, 0, {}, {}, {}, {}};
    const bool tempPathFits = formatTempPath(s.tempPath, dstPath, session);

    struct stat srcStatus;
    if (!vesk::resolvePath(srcPath, FinalLink::kKeep, &s.srcName, kSystemLog) ||
        s.srcName.statAt(&srcStatus) != 0) {
        const int error = errno;
        SLOGE("copyChunk :: Failed to lstat(%s) :%d: %s", srcPath, error, strerror(error));
        return -error;
    }
    if (S_ISDIR(srcStatus.st_mode)) return -EISDIR;
    if (!S_ISREG(srcStatus.st_mode)) {
        SLOGE("copyChunk :: ERROR %s is not a regular file", srcPath);
        return -EBADFD;
    }
    s.srcSize = srcStatus.st_size;
    if (rangeEnd(offset, length) > s.srcSize) {
        SLOGW("copyChunk :: File size exceeded (srcFile size %lld < (offset : %lld) + "
              "(length : %ld))",
              s.srcSize, offset, length);
        length = static_cast<long>(s.srcSize - offset);
    }

    // The source was a regular file a moment ago; a link swapped in since
    // must not lead the copy elsewhere, and a FIFO swapped in must neither
    // keep the caller waiting for a writer nor be read in the file's place.
    s.src.reset(s.srcName.openAt(O_RDONLY | O_NONBLOCK));
    struct stat opened;
    if (!s.src.valid() || fstat(s.src.get(), &opened) != 0) {
        const int error = errno;
        SLOGE("copyChunk :: Failed to open %s :%d: %s", srcPath, error, strerror(error));
        return -error;
    }
    if (!S_ISREG(opened.st_mode)) {
        SLOGE("copyChunk :: ERROR %s is not a regular file", srcPath);
        return -EBADFD;
    }
    vesk::makeBlocking(s.src.get());
    if (rangeEnd(offset, length) < 0) {
        SLOGE("Invalid offset[%lld] or length[%ld]", offset, length);
        return -EINVAL;
    }

    if (!tempPathFits) {
        errno = ENAMETOOLONG;
    } else if (vesk::resolvePath(s.tempPath, FinalLink::kKeep, &s.tempName, kSystemLog)) {
        s.temp = openTemp(s, offset, length);
    }
    if (!s.temp.valid()) {
        const int error = errno;
        SLOGE("copyChunk :: Failed to open %s : %s", s.tempPath, strerror(error));
        return -error;
    }

    long long endPosition = 0;
    if (!positionBoth(s, offset) || !copyRange(*this, s, offset, length, &endPosition))
        return failSession(s);
    if (endPosition != s.srcSize) return 0;
    if (!finishSession(s, &dirStatus)) return failSession(s);
    return 1;
}

int CopyFileImpl::copyCancel(const char* dstPath, long long session) {
    char tempPath[kPathBufferSize];
    const bool fits = formatTempPath(tempPath, dstPath, session);
    ALOGD("copyCancel tmp=%s", tempPath);
    int rc = -1;
    ResolvedPath temp;
    if (fits) {
        if (vesk::resolvePath(tempPath, FinalLink::kKeep, &temp, kSystemLog))
            rc = unlinkat(temp.dir.get(), temp.name, 0);
    } else {
        // The cut name is not this session's: never remove it.
        errno = ENAMETOOLONG;
    }
    ALOGD("copyCancel dst=%s %lld rc=%d", dstPath, session, rc);
    return rc;
}

int CopyFileImpl::getTempPath(char* out, const char* dstPath, long session) {
    formatTempPath(out, dstPath, session);
    return 0;
}

int CopyFileImpl::detectShutdownAndRemove(char* tempPath, int fd) {
    if (!shutdownUnderWay()) return -1;
    ResolvedPath temp;
    if (tempPath) vesk::resolvePath(tempPath, FinalLink::kKeep, &temp, kSystemLog);
    removeTempForShutdown(fd, temp);
    return 0;
}
