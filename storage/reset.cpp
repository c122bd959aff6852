#include "storage/reset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "storage/ProcessKiller.h"
#include "util/path_rule.h"
#include "util/sleep_util.h"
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

constexpr vesk::LogTarget kResetLog = {VESK_LOG_BUF_SYSTEM, nullptr};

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
    vesk::sleepFully(kRetrySleepMicros);
}

int unlinkError(int dirFd, const char* name, int flags) {
    return unlinkat(dirFd, name, flags) == 0 ? 0 : errno;
}

EntryKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::kFile;
    if (S_ISDIR(mode)) return EntryKind::kDirectory;
    return EntryKind::kOther;
}

// The entry as the file system shows it now, without following a link.
EntryKind examine(int dirFd, const char* name, const char* path) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        RESET_LOG(VESK_LOG_ERROR, "cant stat(%s) : %s -> continue\n", path, strerror(errno));
        return EntryKind::kUnseen;
    }
    return kindOfMode(st.st_mode);
}

// The listing's type where the file system gives one, so that a plain file
// costs one system call: its removal.
bool kindFromListing(unsigned char type, EntryKind* kind) {
    switch (type) {
        case DT_REG: *kind = EntryKind::kFile; return true;
        case DT_DIR: *kind = EntryKind::kDirectory; return true;
        case DT_UNKNOWN: return false;
        default: *kind = EntryKind::kOther; return true;
    }
}

// kChanged: the entry is no longer what the listing said (gone, or swapped
// for another type) and nothing was done to it; the walk looks again.
enum class Outcome { kDone, kFailed, kStop, kChanged };

// Removes a regular file, killing its holders and trying once more when that
// fails. kStop when the walk of its directory must end.
Outcome removeFile(int dirFd, const char* name, const char* path, int options,
                   bool typeFromListing) {
    int error = unlinkError(dirFd, name, 0);
    if (error != 0 && typeFromListing && vesk_walk::changedSinceListing(error))
        return Outcome::kChanged;
    RESET_LOG(VESK_LOG_INFO, "unlinking %s ", path);
    if (error == 0) return Outcome::kDone;
    if (error != ENOENT) {
        RESET_LOG(VESK_LOG_ERROR, "failed to unlink %s : %s (Try again)", path, strerror(error));
        killHoldersAndWait(path);
        error = unlinkError(dirFd, name, 0);
        if (error == 0) return Outcome::kDone;
        if (error != ENOENT) {
            RESET_LOG(VESK_LOG_ERROR, "failed to unlink %s : %s (Try again)", path,
                      strerror(error));
            killHoldersAndWait(path);
        }
    }
    if (options & kBestEffort) return Outcome::kDone;
    RESET_LOG(VESK_LOG_ERROR, "Give up to unlink %s", path);
    return Outcome::kStop;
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

// The directory `name` of parentFd, opened for its listing; null with errno.
DIR* openDirectory(int parentFd, const char* name, int openFlags) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | openFlags);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return dir;
}

int resetDirectory(UniqueDir& dir, int parentFd, const char* name, WalkPath& path, int options,
                   bool storageRoot);

Outcome resetSubdirectory(int dirFd, const char* name, WalkPath& path, int options,
                          bool storageRoot, bool typeFromListing) {
    if (storageRoot && strcmp(name, kPlatformFolder) == 0) {
        RESET_LOG(VESK_LOG_ERROR, "Don't touch Andoid folder while resetting sdcard");
        return Outcome::kDone;
    }
    int childOptions = options & ~kKeepThis;
    if (storageRoot && (options & kKeepThis) && strcmp(name, kKeptFolder) == 0) {
        RESET_LOG(VESK_LOG_ERROR, "Don't remove Radizez folder while resetting sdcard");
        childOptions = options;
    }
    UniqueDir dir(openDirectory(dirFd, name, O_NOFOLLOW));
    if (!dir) {
        int error = errno;
        if (typeFromListing && vesk_walk::changedSinceListing(error)) return Outcome::kChanged;
        RESET_LOG(VESK_LOG_ERROR, "failed to opendir(%s) : %s", path.c_str(), strerror(error));
        RESET_LOG(VESK_LOG_ERROR, "reset() failed");
        return Outcome::kFailed;
    }
    if (resetDirectory(dir, dirFd, name, path, childOptions, false) < 0) {
        RESET_LOG(VESK_LOG_ERROR, "reset() failed");
        return Outcome::kFailed;
    }
    return Outcome::kDone;
}

Outcome resetEntry(int dirFd, const char* name, EntryKind kind, WalkPath& path, int options,
                   bool storageRoot, bool typeFromListing) {
    switch (kind) {
        case EntryKind::kFile:
            return removeFile(dirFd, name, path.c_str(), options, typeFromListing);
        case EntryKind::kDirectory:
            return resetSubdirectory(dirFd, name, path, options, storageRoot, typeFromListing);
        case EntryKind::kOther:
        case EntryKind::kUnseen:
            break;
    }
    return Outcome::kDone;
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
        EntryKind kind;
        const bool typeFromListing = kindFromListing(entry->d_type, &kind);
        if (!typeFromListing) kind = examine(dirFd, name, path.c_str());
        Outcome outcome =
            resetEntry(dirFd, name, kind, path, options, storageRoot, typeFromListing);
        if (outcome == Outcome::kChanged)
            outcome = resetEntry(dirFd, name, examine(dirFd, name, path.c_str()), path, options,
                                 storageRoot, false);
        path.leave(mark);
        if (outcome == Outcome::kFailed || outcome == Outcome::kStop) result = -1;
        if (outcome == Outcome::kStop) break;
    }
    return result;
}

// Empties the open directory `dir` (`name` of parentFd, whose full text
// `path` holds) and, as the options ask, removes it.
int resetDirectory(UniqueDir& dir, int parentFd, const char* name, WalkPath& path, int options,
                   bool storageRoot) {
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
    // The top is the caller's own text: it passes only through links that no
    // app could have placed, and is then held by the folder holding it.
    // Below it nothing is followed.
    vesk::ResolvedPath resolved;
    const bool found = vesk::resolvePath(path, vesk::FinalLink::kFollow, &resolved, kResetLog);
    UniqueDir top(found ? openDirectory(resolved.dir.get(), resolved.name,
                                        resolved.kernelLink ? 0 : O_NOFOLLOW)
                        : nullptr);
    if (!top) {
        RESET_LOG(VESK_LOG_ERROR, "failed to opendir(%s) : %s", path, strerror(errno));
        return -1;
    }
    return resetDirectory(top, resolved.dir.get(), resolved.name, walk, options, storageRoot);
}

int resetStorage(const char* path, int options) { return reset(path, options, true); }

}  // extern "C"
