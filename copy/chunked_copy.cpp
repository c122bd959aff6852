// Chunked copy sessions: one range of the source per call, written into a
// temporary file beside the destination; the call whose data reaches the
// source's end puts the file in place. The temporary file is a session's
// whole state, so nothing is kept in memory between calls.
#define LOG_TAG "tarv"

#include "copy/chunked_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vesk/cp.h>

#include "copy/destination_prep.h"
#include "copy/whole_file_copy.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "platform/properties.h"
#include "util/call_limits.h"
#include "util/data_copy.h"
#include "util/labels.h"
#include "util/path_rule.h"
#include "util/private_folder.h"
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

// The session's own mark on its temporary file: the session id and the
// source's device and inode, in an attribute of the trusted namespace, which
// only a privileged process can set. An app can rename any file of root's
// onto the temporary name, but cannot give it this mark, so a later call (in
// this process or after a restart) knows the file it wrote from one it was
// handed. The owner and link-count checks stay as well.
constexpr char kSessionMark[] = "trusted.vesk.session";
constexpr size_t kMarkSize = 64;

struct MarkText {
    char text[kMarkSize];
    size_t length;
};

MarkText markOf(long long session, const struct stat& src) {
    MarkText mark;
    const int n = snprintf(mark.text, sizeof mark.text, "%lld %llu %llu", session,
                           static_cast<unsigned long long>(src.st_dev),
                           static_cast<unsigned long long>(src.st_ino));
    mark.length = n > 0 ? static_cast<size_t>(n) : 0;
    return mark;
}

bool marksUnsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Said once per process: every session on such a file system is in the
// same position.
void warnMarksUnsupported(const char* tempPath) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    SLOGW(
        "copyChunk :: %s cannot carry a session mark; sessions there rely on owner and "
        "link checks alone",
        tempPath);
}

enum class Mark { kOurs, kForeign, kUnsupported };

// Reads the mark through the kernel's link to the open entry, so that a
// handle (O_PATH) can be asked as well as a file open for writing.
Mark readMark(int fd, char* text, size_t size, size_t* length) {
    char procPath[vesk::kFdPathSize];
    const ssize_t n = getxattr(vesk::fdPath(fd, procPath), kSessionMark, text, size);
    if (n >= 0) {
        *length = static_cast<size_t>(n);
        return Mark::kOurs;
    }
    return marksUnsupported(errno) ? Mark::kUnsupported : Mark::kForeign;
}

// The whole mark: this session, and the source it copies.
Mark sessionMarkOn(int fd, const MarkText& expected) {
    char text[kMarkSize];
    size_t length = 0;
    const Mark mark = readMark(fd, text, sizeof text, &length);
    if (mark != Mark::kOurs) return mark;
    return length == expected.length && memcmp(text, expected.text, length) == 0 ? Mark::kOurs
                                                                                 : Mark::kForeign;
}

// The session id alone, for the calls that know nothing of the source.
Mark sessionIdMarkOn(int fd, long long session) {
    char text[kMarkSize];
    size_t length = 0;
    const Mark mark = readMark(fd, text, sizeof text - 1, &length);
    if (mark != Mark::kOurs) return mark;
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const long long id = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == ' ' && id == session ? Mark::kOurs : Mark::kForeign;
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
    struct stat srcOpened;  // the source as this call opened it
    UniqueFd temp;
    MarkText mark;
};

using vesk::namesOpenEntry;

// The temporary name goes only while it holds the file open at fd (known
// by device and inode): whatever an app put under it since stays.
int removeTempName(const ResolvedPath& temp, int fd) {
    struct stat held;
    if (!temp.dir || fd < 0 || fstat(fd, &held) != 0) {
        errno = ENOENT;
        return -1;
    }
    return vesk::removeIfStill(temp.dir.get(), temp.name, held);
}

void removeTempForShutdown(int fd, const ResolvedPath& temp) {
    removeTempName(temp, fd);
    close(fd);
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
// of its own with no other name, which no app can have made or linked. A
// file of root's that the app renamed onto the name passes those checks
// too: only the session's mark tells it from the session's own file.
bool ownedSingleFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

bool accepted(Mark mark, const char* tempPath) {
    if (mark == Mark::kUnsupported) warnMarksUnsupported(tempPath);
    if (mark != Mark::kForeign) return true;
    errno = EPERM;
    return false;
}

bool tempIsOurs(int fd, const Session& session) {
    if (!ownedSingleFile(fd)) {
        errno = EPERM;
        return false;
    }
    return accepted(sessionMarkOn(fd, session.mark), session.tempPath);
}

UniqueFd openExistingTemp(const Session& session) {
    // Without waiting: a FIFO under the name is refused below, not waited on.
    UniqueFd fd(session.tempName.openAt(O_RDWR | O_NONBLOCK));
    if (!fd || !tempIsOurs(fd.get(), session)) return UniqueFd();
    vesk::makeBlocking(fd.get());
    return fd;
}

// A file system without such attributes keeps the session going on the
// owner and link checks; any other failure leaves a file no later call
// would accept, so the session ends here.
bool markNewTemp(int fd, const Session& session) {
    if (fsetxattr(fd, kSessionMark, session.mark.text, session.mark.length, 0) == 0) return true;
    if (marksUnsupported(errno)) {
        warnMarksUnsupported(session.tempPath);
        return true;
    }
    return false;
}

UniqueFd createTemp(const Session& session) {
    UniqueFd fd(session.tempName.openAt(O_RDWR | O_CREAT | O_EXCL, 0777));
    if (!fd || markNewTemp(fd.get(), session)) return fd;
    const int error = errno;
    removeTempName(session.tempName, fd.get());
    errno = error;
    return UniqueFd();
}

UniqueFd openTemp(const Session& session, long long offset, long length) {
    if (offset != 0) {
        SLOGI("copyChunk :: opening %s for offset:%lld | length:%ld", session.tempPath, offset,
              length);
        return openExistingTemp(session);
    }
    SLOGI("copyChunk :: creating new file %s", session.tempPath);
    UniqueFd fd = createTemp(session);
    if (fd || errno != EEXIST) return fd;
    // A session restarted at offset 0 starts from an empty file.
    fd = openExistingTemp(session);
    if (fd && ftruncate(fd.get(), 0) != 0) return UniqueFd();
    return fd;
}

// The finished file holds the source's bytes and nothing more, whatever an
// earlier attempt left beyond them, and carries no mark once it leaves the
// temporary name.
bool readyForItsName(const Session& session) {
    if (ftruncate(session.temp.get(), session.srcSize) != 0) {
        SLOGE("copyChunk :: Failed to truncate %s : %s", session.tempPath, strerror(errno));
        return false;
    }
    if (fremovexattr(session.temp.get(), kSessionMark) == 0 || errno == ENODATA ||
        marksUnsupported(errno))
        return true;
    SLOGE("copyChunk :: Failed to unmark %s : %s", session.tempPath, strerror(errno));
    return false;
}

// A shutdown is looked for before every read and every write; each block
// written is logged with the position it ended at.
class RangeSteps final : public vesk::DataProgress {
public:
    RangeSteps(Session& session, long long offset) : session_(session), offset_(offset) {}
    bool mayGoOn(vesk::DataSide) override { return !shutdownRemovedTemp(session_); }
    void moved(long long block, long long total) override {
        SLOGI("copyChunk :: copied at o[%llu] bytes[%ld] from srcFile(size:%llu]",
              static_cast<unsigned long long>(offset_ + total), static_cast<long>(block),
              static_cast<unsigned long long>(session_.srcSize));
    }

private:
    Session& session_;
    const long long offset_;
};

// Places both files at the offset and copies the range block by block, with
// the read and write rules of the descriptor copy. *endPosition is where the
// last write ended, 0 when none.
bool copyRange(Session& session, long long offset, long length, long long* endPosition) {
    char block[kBlockSize];
    RangeSteps steps(session, offset);
    vesk::DataCopyOptions options(block, sizeof block, &steps);
    options.fromOffset = true;
    options.offset = offset;
    options.length = length;
    const vesk::DataCopyResult copied =
        vesk::transferData(session.src.get(), session.temp.get(), options);
    *endPosition = copied.moved > 0 ? offset + copied.moved : 0;
    const bool onSource = copied.failed == vesk::DataSide::kRead;
    if (copied.placing && onSource) {
        SLOGE("copyChunk :: Failed to lseek src : %s", strerror(errno));
    } else if (copied.placing) {
        SLOGE("copyChunk :: Failed to lseek tmp : %s", strerror(errno));
    } else if (onSource) {
        SLOGE("FullRead() error : %s", strerror(errno));
    } else if (!copied.ok()) {
        SLOGE("FullWrite() error : %s", strerror(errno));
    } else if (copied.moved < length) {
        SLOGE("copyChunk :: EOF, breaking");
    }
    return copied.ok();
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
int placeFinishedFile(const ResolvedPath& temp, int tempFd, const ResolvedPath& target,
                      bool keepExisting) {
    const int fromDir = temp.dir.get(), toDir = target.dir.get();
    if (!keepExisting) return renameat(fromDir, temp.name, toDir, target.name);
    if (renameat2(fromDir, temp.name, toDir, target.name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // This file system cannot rename without replacing; a new link never
    // replaces either.
    if (linkat(fromDir, temp.name, toDir, target.name, 0) != 0) return -1;
    removeTempName(temp, tempFd);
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

Placed renameFinishedFile(Session& session, const char* target, ResolvedPath& targetName) {
    if (!vesk::resolvePath(target, FinalLink::kKeep, &targetName, kSystemLog)) return Placed::kNo;
    if (!namesOpenEntry(session.tempName, session.temp.get())) {
        errno = ESTALE;
        return Placed::kNo;
    }
    if (shutdownRemovedTemp(session) ||
        placeFinishedFile(session.tempName, session.temp.get(), targetName,
                          session.flags & kKeepExistingFlag) != 0)
        return Placed::kNo;
    // The app may exchange the temporary name with another of its folder's
    // entries between the look and the rename: then that entry, not the
    // copy, took the target's name, and the session has not finished.
    if (!namesOpenEntry(targetName, session.temp.get())) {
        errno = ESTALE;
        return Placed::kNo;
    }
    return syncDirectory(targetName, target) ? Placed::kSynced : Placed::kUnsynced;
}

// True when the source's name now names the finished file itself, as for a
// move onto its own path: removing it would lose the only copy.
bool sourceIsTheFinishedFile(const Session& session) {
    return namesOpenEntry(session.srcName, session.temp.get());
}

// A file rewritten after this call opened it keeps its inode; its size or
// change time tell.
bool rewrittenSinceOpened(const Session& session) {
    struct stat now;
    const struct stat& opened = session.srcOpened;
    return fstat(session.src.get(), &now) != 0 || now.st_size != opened.st_size ||
           now.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != opened.st_ctim.tv_nsec;
}

// A move removes exactly the file it copied: the name in the folder resolved
// at the start, and only while it still names the file read.
void removeMovedSource(const Session& session, bool targetSynced) {
    // The source goes only once the finished file is sure to survive a power
    // loss; otherwise the move leaves both behind.
    if (!targetSynced || sourceIsTheFinishedFile(session)) return;
    if (!namesOpenEntry(session.srcName, session.src.get()) || rewrittenSinceOpened(session)) {
        SLOGE("session %llu: %s changed since it was copied; kept",
              static_cast<unsigned long long>(session.id), session.srcPath);
        return;
    }
    SLOGI("session %llu done. removing %s", static_cast<unsigned long long>(session.id),
          session.srcPath);
    vesk::removeIfStill(session.srcName.dir.get(), session.srcName.name, session.srcOpened);
}

// The finished file takes its folder's owner and bits; a folder's set-gid
// bit (or a stray set-uid bit) must not make it a set-id file of an owner
// other than its source's.
struct stat withoutSetIdForNewOwner(const struct stat& dirStatus, const Session& session) {
    const struct stat& source = session.srcOpened;
    struct stat result = dirStatus;
    const bool sameOwner = source.st_uid == dirStatus.st_uid && source.st_gid == dirStatus.st_gid;
    if (!sameOwner) result.st_mode &= ~(S_ISUID | S_ISGID);
    return result;
}

bool finishSession(Session& session, struct stat* dirStatus) {
    SLOGI("session %llu done. renaming %s -> %s f=%x", static_cast<unsigned long long>(session.id),
          session.tempPath, session.dstPath, static_cast<unsigned>(session.flags));
    char freeName[kPathBufferSize];
    const char* target;
    if (!chooseTarget(session, freeName, &target)) return false;
    if (!readyForItsName(session)) return false;
    // The data must be on stable storage before its name replaces anything.
    if (!syncDescriptor(session.temp.get(), session.tempPath)) return false;
    ResolvedPath targetName;
    const Placed placed = renameFinishedFile(session, target, targetName);
    if (placed == Placed::kNo) {
        SLOGE("copyChunk :: renaming failed - %s ", strerror(errno));
        return false;
    }
    // Through the descriptor: an app that can write the directory could swap
    // the new name for a link before a change by path reaches it.
    const struct stat finished = withoutSetIdForNewOwner(*dirStatus, session);
    vesk::changePermissionOf(session.temp.get(), target, &finished);
    if (vesk::setCategoryOf({session.temp.get(), targetName.dir.get(), targetName.name, target},
                            session.containerId, kSystemLog) != 0) {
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
    ALOGD("copyChunk unlink %s", session.tempPath);
    const int removed = removeTempName(session.tempName, session.temp.get());
    session.temp.reset();
    session.src.reset();
    if (removed == 0) {
        errno = cause;
    } else if (errno == EPERM) {
        errno = ENOENT;  // the name holds another entry: as if it were free
    }
    return errno != 0 ? -errno : -1;
}

// A session's own temporary file, as far as a caller that knows only the
// session id can tell: a single-named regular file of root's carrying the
// session's mark (or no mark, where the file system keeps none).
bool isSessionFile(int fd, long long session, const char* tempPath) {
    if (fd < 0 || !ownedSingleFile(fd)) {
        errno = EPERM;
        return false;
    }
    return accepted(sessionIdMarkOn(fd, session), tempPath);
}

// The session id at the end of a temporary name ("..._tmp%lld").
bool sessionOfTempPath(const char* tempPath, long long* session) {
    const char* suffix = nullptr;
    for (const char* at = strstr(tempPath, "_tmp"); at; at = strstr(at + 1, "_tmp")) suffix = at;
    if (!suffix || suffix[4] == '\0') return false;
    char* end = nullptr;
    errno = 0;
    *session = strtoll(suffix + 4, &end, 10);
    return errno == 0 && *end == '\0';
}

// Removes the temporary name only while it holds the session's own file.
// -1 with EPERM, the name left alone, otherwise.
int removeSessionTemp(const ResolvedPath& temp, long long session, const char* tempPath) {
    UniqueFd fd(temp.openAt(O_PATH));
    if (!fd) return -1;
    if (!isSessionFile(fd.get(), session, tempPath)) return -1;
    return removeTempName(temp, fd.get());
}

}  // namespace

namespace vesk {

int copyChunk(const char* srcPath, const char* dstPath, int containerId, long long offset,
              long length, long long session, int flags) {
    struct stat dirStatus = {};
    // A parent that cannot be made shows up as a failure to open the
    // temporary file, so the result is not needed here.
    prepareParents(dstPath, &dirStatus, containerId);

    Session s{srcPath, dstPath, session, flags, containerId, {}, 0, {}, {}, {}, {}, {}, {}};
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
        SLOGW(
            "copyChunk :: File size exceeded (srcFile size %lld < (offset : %lld) + "
            "(length : %ld))",
            s.srcSize, offset, length);
        length = static_cast<long>(s.srcSize - offset);
    }

    // The source was a regular file a moment ago; a link swapped in since
    // must not lead the copy elsewhere, and a FIFO swapped in must neither
    // keep the caller waiting for a writer nor be read in the file's place.
    s.src.reset(s.srcName.openAt(O_RDONLY | O_NONBLOCK));
    const struct stat& opened = s.srcOpened;
    if (!s.src.valid() || fstat(s.src.get(), &s.srcOpened) != 0) {
        const int error = errno;
        SLOGE("copyChunk :: Failed to open %s :%d: %s", srcPath, error, strerror(error));
        return -error;
    }
    if (!S_ISREG(opened.st_mode)) {
        SLOGE("copyChunk :: ERROR %s is not a regular file", srcPath);
        return -EBADFD;
    }
    vesk::makeBlocking(s.src.get());
    s.mark = markOf(session, opened);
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
    if (!copyRange(s, offset, length, &endPosition)) return failSession(s);
    if (endPosition != s.srcSize) return 0;
    if (!finishSession(s, &dirStatus)) return failSession(s);
    return 1;
}

int cancelChunkSession(const char* dstPath, long long session) {
    char tempPath[kPathBufferSize];
    const bool fits = formatTempPath(tempPath, dstPath, session);
    ALOGD("copyCancel tmp=%s", tempPath);
    int rc = -1;
    ResolvedPath temp;
    if (fits) {
        if (vesk::resolvePath(tempPath, FinalLink::kKeep, &temp, kSystemLog))
            rc = removeSessionTemp(temp, session, tempPath);
    } else {
        // The cut name is not this session's: never remove it.
        errno = ENAMETOOLONG;
    }
    ALOGD("copyCancel dst=%s %lld rc=%d", dstPath, session, rc);
    return rc;
}

int chunkTempPath(char* out, const char* dstPath, long session) {
    formatTempPath(out, dstPath, session);
    return 0;
}

int removeTempOnShutdown(char* tempPath, int fd) {
    if (!shutdownUnderWay()) return -1;
    ResolvedPath temp;
    long long session = 0;
    // The name goes only with a file of the session it names: anything else
    // under it, root's file an app renamed there included, stays.
    if (tempPath && sessionOfTempPath(tempPath, &session) && isSessionFile(fd, session, tempPath))
        vesk::resolvePath(tempPath, FinalLink::kKeep, &temp, kSystemLog);
    removeTempForShutdown(fd, temp);
    return 0;
}

}  // namespace vesk
