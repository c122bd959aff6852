/*
 * Labels an entry that is already open by giving a platform call a path that leads to it. Each
 * setter packs its numbers into a LabelArguments on its own stack and passes it, with a small
 * adapter, to callOnOpenEntry(), which chooses between the checked real path and one made from the
 * descriptor. The adapters bring three platform calls with differing parameters to the one shape
 * that PathCall holds.
 */
#include "util/labels.h"

#include <sys/stat.h>

#include <cerrno>

// Mismatches are logged where the caller logs, with its buffer and tag (a
// LogTarget), which the ALOG and SLOG macros cannot take.
#include "platform/log.h"
#include "platform/profile.h"
#include "util/errno_util.h"

namespace vesk {

namespace {

struct LabelArguments {
    int userId;
    // Read by callRestorecon() alone; the category setters pass 0.
    int flags;
};

int callSetCategory(const char* path, const void* arguments) {
    return setCategory(static_cast<const LabelArguments*>(arguments)->userId, path);
}

int callSelinuxSetCategory(const char* path, const void* arguments) {
    return selinux_android_setcategory(path, static_cast<const LabelArguments*>(arguments)->userId);
}

int callRestorecon(const char* path, const void* arguments) {
    const LabelArguments* given = static_cast<const LabelArguments*>(arguments);
    return selinux_android_restorecon_internal(path, given->userId, given->flags);
}

// Inode numbers are unique only within one file system, so the device must match too.
bool sameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool pathNamesEntry(const char* path, const struct stat& opened) {
    struct stat named;
    // lstat, so that a link put in the entry's place is compared as itself and does not match,
    // even when it points to the entry. A path that is gone is a mismatch as well.
    return lstat(path, &named) == 0 && sameEntry(named, opened);
}

// For the look after the call: the call's errno is what the caller reads.
bool pathStillNamesEntry(const char* path, const struct stat& opened) {
    android::base::ErrnoRestorer keepErrno;
    return pathNamesEntry(path, opened);
}

void logMismatch(const char* path, const LogTarget& log) {
    __android_log_buf_print(log.buffer, VESK_LOG_ERROR, log.tag,
                            "%s no longer names the entry being labelled", path);
}

int callOnOpenEntry(int fd, const char* shownPath, const PathCall& call, const LogTarget& log) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
#ifdef VESK_PLATFORM_DEVICE
    return callOnCheckedPath(fd, shownPath, call, log);
#else
    (void)shownPath;
    (void)log;
    char procPath[kFdPathSize];
    return call.call(fdPath(fd, procPath), call.arguments);
#endif
}

}  // namespace

int callOnCheckedPath(int fd, const char* path, const PathCall& call, const LogTarget& log) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) return -1;
    if (!pathNamesEntry(path, opened)) {
        logMismatch(path, log);
        // Set after the logging, which may change errno itself.
        errno = ESTALE;
        return -1;
    }
    const int result = call.call(path, call.arguments);
    // Catches a path that changed during the call: the result is then dropped, even a success, and
    // the caller gets ESTALE. When the path still matches, the call's own result and errno go back
    // untouched.
    if (!pathStillNamesEntry(path, opened)) {
        logMismatch(path, log);
        errno = ESTALE;
        return -1;
    }
    return result;
}

int setCategoryOf(int fd, const char* shownPath, int userId, const LogTarget& log) {
    const LabelArguments arguments{userId, 0};
    return callOnOpenEntry(fd, shownPath, {callSetCategory, &arguments}, log);
}

int setSelinuxCategoryOf(int fd, const char* shownPath, int userId, const LogTarget& log) {
    const LabelArguments arguments{userId, 0};
    return callOnOpenEntry(fd, shownPath, {callSelinuxSetCategory, &arguments}, log);
}

int restoreconOf(int fd, const char* shownPath, int userId, int flags, const LogTarget& log) {
    const LabelArguments arguments{userId, flags};
    return callOnOpenEntry(fd, shownPath, {callRestorecon, &arguments}, log);
}

}  // namespace vesk
