#include "storage/reset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "storage/ProcessKiller.h"
#include "util/unique_fd.h"
#include "util/walk_util.h"

using vesk::UniqueDir;

namespace {

constexpr int kRemoveEmptied = 0x1;
constexpr int kBestEffort = 0x2;
constexpr int kKeepThis = 0x4;
constexpr int kKillAction = 2;  // SIGKILL
constexpr useconds_t kRetrySleepMicros = 500000;

constexpr const char kPlatformFolder[] = "Android";
constexpr const char kKeptFolder[] = "Radizez";

#define RESET_LOG(prio, ...) \
    __android_log_buf_print(VESK_LOG_BUF_SYSTEM, prio, nullptr, __VA_ARGS__)

// The path texts of the walk serve only its messages and the kill scans:
// every entry is reached through the descriptor of the directory holding it,
// so a directory swapped for a link meanwhile cannot lead the walk out of
// the tree.
using vesk_walk::WalkPath;

enum class EntryKind { kFile, kDirectory, kOther, kUnseen };

void killHoldersAndWait(const char* path) {
    ProcessKiller::killProcessesWithOpenFiles(path, kKillAction);
    usleep(kRetrySleepMicros);
}

int unlinkError(int dirFd, const char* name, int flags) {
    return unlinkat(dirFd, name, flags) == 0 ? 0 : errno;
}

// The listing's type where the file system gives one, so that a plain file
// costs one system call: its removal.
EntryKind kindOf(int dirFd, const struct dirent* entry, const char* path) {
    switch (entry->d_type) {
        case DT_REG:
            return EntryKind::kFile;
        case DT_DIR:
            return EntryKind::kDirectory;
        case DT_UNKNOWN:
            break;
        default:
            return EntryKind::kOther;
    }
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        RESET_LOG(VESK_LOG_ERROR, "cant stat(%s) : %s -> continue\n", path, strerror(errno));
        return EntryKind::kUnseen;
    }
    if (S_ISREG(st.st_mode)) return EntryKind::kFile;
    if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
    return EntryKind::kOther;
}

// Removes a regular file, killing its holders and trying once more when that
// fails. False when the walk of its directory must stop.
bool removeFile(int dirFd, const char* name, const char* path, int options) {
    RESET_LOG(VESK_LOG_INFO, "unlinking %s ", path);
    int error = unlinkError(dirFd, name, 0);
    if (error == 0) return true;
    if (error != ENOENT) {
        RESET_LOG(VESK_LOG_ERROR, "failed to unlink %s : %s (Try again)", path, strerror(error));
        killHoldersAndWait(path);
        error = unlinkError(dirFd, name, 0);
        if (error == 0) return true;
        if (error != ENOENT) {
            RESET_LOG(VESK_LOG_ERROR, "failed to unlink %s : %s (Try again)", path,
                      strerror(error));
            killHoldersAndWait(path);
        }
    }
    if (options & kBestEffort) return true;
    RESET_LOG(VESK_LOG_ERROR, "Give up to unlink %s", path);
    return false;
}

int removeDirectory(int parentFd, const char* name, const char* path, int options) {
    RESET_LOG(VESK_LOG_ERROR, "rmdir     %s", path);
    const int tries = (options & kBestEffort) ? 2 : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int error = unlinkError(parentFd, name, AT_REMOVEDIR);
        if (error == 0) return 0;
        if (error == ENOENT || error == ENOTEMPTY) {
            // Left in place by the walk (links, FIFOs, newcomers) or gone already.
            RESET_LOG(VESK_LOG_ERROR, "rmdir %s : %s[%d] (Do nothing)", path, strerror(error),
                      error);
            return 0;
        }
        RESET_LOG(VESK_LOG_ERROR, "failed to rmdir %s : %s[%d] (Try again)", path,
                  strerror(error), error);
        killHoldersAndWait(path);
    }
    if (options & kBestEffort) return 0;
    RESET_LOG(VESK_LOG_ERROR, "Give up to rmdir %s", path);
    return -1;
}

int resetDirectory(int parentFd, const char* name, WalkPath& path, int options, bool storageRoot,
                   int openFlags);

// 0, or -1 when the subdirectory's reset failed; the walk of the parent goes on either way.
int resetSubdirectory(int dirFd, const char* name, WalkPath& path, int options,
                      bool storageRoot) {
    if (storageRoot && strcmp(name, kPlatformFolder) == 0) {
        RESET_LOG(VESK_LOG_ERROR, "Don't touch Andoid folder while resetting sdcard");
        return 0;
    }
    int childOptions = options & ~kKeepThis;
    if (storageRoot && (options & kKeepThis) && strcmp(name, kKeptFolder) == 0) {
        RESET_LOG(VESK_LOG_ERROR, "Don't remove Radizez folder while resetting sdcard");
        childOptions = options;
    }
    if (resetDirectory(dirFd, name, path, childOptions, false, O_NOFOLLOW) < 0) {
        RESET_LOG(VESK_LOG_ERROR, "reset() failed");
        return -1;
    }
    return 0;
}

int resetEntries(DIR* dir, WalkPath& path, int options, bool storageRoot) {
    const int dirFd = dirfd(dir);
    int result = 0;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (vesk_walk::isDotOrDotDot(name)) continue;
        size_t mark = 0;
        if (!path.enter(name, &mark)) {
            RESET_LOG(VESK_LOG_ERROR, "path too long, passed over: %s/%s", path.c_str(), name);
            if (!(options & kBestEffort)) result = -1;
            continue;
        }
        bool goOn = true;
        switch (kindOf(dirFd, entry, path.c_str())) {
            case EntryKind::kFile:
                if (!removeFile(dirFd, name, path.c_str(), options)) {
                    result = -1;
                    goOn = false;
                }
                break;
            case EntryKind::kDirectory:
                if (resetSubdirectory(dirFd, name, path, options, storageRoot) < 0) result = -1;
                break;
            case EntryKind::kOther:
            case EntryKind::kUnseen:
                break;
        }
        path.leave(mark);
        if (!goOn) break;
    }
    return result;
}

// `name` is relative to parentFd; `path` holds the directory's full text.
int resetDirectory(int parentFd, const char* name, WalkPath& path, int options, bool storageRoot,
                   int openFlags) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | openFlags);
    UniqueDir dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        int error = errno;
        if (fd >= 0) close(fd);
        RESET_LOG(VESK_LOG_ERROR, "failed to opendir(%s) : %s", path.c_str(), strerror(error));
        return -1;
    }
    int result = resetEntries(dir.get(), path, options, storageRoot);
    dir.close();

    if (!(options & kRemoveEmptied) || result != 0 || storageRoot) return result;
    if (options & kKeepThis) return 0;
    return removeDirectory(parentFd, name, path.c_str(), options);
}

}  // namespace

extern "C" {

int reset(const char* path, int options, bool storageRoot) {
    WalkPath walk;
    if (!walk.start(path)) {
        RESET_LOG(VESK_LOG_ERROR, "path too long, passed over: %s", path);
        return (options & kBestEffort) ? 0 : -1;
    }
    // The top is the caller's own text and may pass through links; below it
    // nothing is followed.
    return resetDirectory(AT_FDCWD, path, walk, options, storageRoot, 0);
}

int resetStorage(const char* path, int options) { return reset(path, options, true); }

}  // extern "C"
