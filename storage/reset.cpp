// The wipe's records carry no tag.
#define LOG_TAG nullptr

#include <vesk/reset.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "storage/process_killer_internal.h"
#include "util/same_mount.h"
#include "util/path_rule.h"
#include "util/sleep_util.h"
#include "util/path_buffer.h"
#include "util/unique_fd.h"
#include "util/tree_walk.h"
#include "util/walk_util.h"

using vesk::UniqueFd;
using vesk::walk::EntryKind;

namespace {

constexpr int kRemoveEmptied = 0x1;
constexpr int kBestEffort = 0x2;
constexpr int kKeepThis = 0x4;
constexpr int kKillAction = 2;  // SIGKILL
constexpr useconds_t kRetrySleepMicros = 500000;

constexpr const char kPlatformFolder[] = "Android";
constexpr const char kKeptFolder[] = "Radizez";

constexpr vesk::LogTarget kResetLog = {VESK_LOG_BUF_SYSTEM, LOG_TAG};

// The path texts of the walk serve only its messages and the kill scans:
// every entry is reached through the descriptor of the directory holding it,
// so a directory swapped for a link meanwhile cannot lead the walk out of
// the tree.

// The holders are found by the entry itself, not by its path alone: one
// whose links are too long to read back is found all the same.
void killHoldersAndWait(int dirFd, const char* name, const char* path) {
    vesk::killHoldersOfEntry(dirFd, name, path, kKillAction);
    vesk::sleepFully(kRetrySleepMicros);
}

int unlinkError(int dirFd, const char* name, int flags) {
    return unlinkat(dirFd, name, flags) == 0 ? 0 : errno;
}

// The entry as the file system shows it now, without following a link. One
// that cannot be seen is passed over, as the kinds the wipe leaves alone are.
EntryKind examine(int dirFd, const char* name, const char* path) {
    EntryKind kind;
    if (vesk::walk::kindNow(dirFd, name, &kind)) return kind;
    SLOGE("cant stat(%s) : %s -> continue\n", path, strerror(errno));
    return EntryKind::kOther;
}

// kChanged: the entry is no longer what the listing said (gone, or swapped
// for another type) and nothing was done to it; the walk looks again.
enum class Outcome { kDone, kFailed, kStop, kChanged };

// Storage mounted inside the tree (an app's obb image, a bind mount of
// another user's files) is not the tree's to wipe: the walk never goes in,
// nor kills the users of a file mounted over one of its own.
Outcome leaveMountPoint(const char* path, int options) {
    SLOGE("Don't touch mount point %s while resetting", path);
    return (options & kBestEffort) ? Outcome::kDone : Outcome::kFailed;
}

// A file mounted over an entry cannot be unlinked (EBUSY); its holders are
// not the tree's.
bool isMountedFile(int dirFd, const char* name) {
    UniqueFd file(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return file.valid() && !vesk::sameMount(dirFd, file.get());
}

// Removes a regular file, killing its holders and trying once more when that
// fails. kStop when the walk of its directory must end.
Outcome removeFile(int dirFd, const char* name, const char* path, int options,
                   bool typeFromListing) {
    int error = unlinkError(dirFd, name, 0);
    if (error != 0 && typeFromListing && vesk::walk::changedSinceListing(error))
        return Outcome::kChanged;
    SLOGI("unlinking %s ", path);
    if (error == 0) return Outcome::kDone;
    if (error == EBUSY && isMountedFile(dirFd, name)) return leaveMountPoint(path, options);
    if (error != ENOENT) {
        SLOGE("failed to unlink %s : %s (Try again)", path, strerror(error));
        killHoldersAndWait(dirFd, name, path);
        error = unlinkError(dirFd, name, 0);
        if (error == 0) return Outcome::kDone;
        if (error != ENOENT) {
            SLOGE("failed to unlink %s : %s (Try again)", path,
                      strerror(error));
            killHoldersAndWait(dirFd, name, path);
        }
    }
    if (options & kBestEffort) return Outcome::kDone;
    SLOGE("Give up to unlink %s", path);
    return Outcome::kStop;
}

int removeDirectory(int parentFd, const char* name, const char* path, int options) {
    SLOGE("rmdir     %s", path);
    const int tries = (options & kBestEffort) ? 2 : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int error = unlinkError(parentFd, name, AT_REMOVEDIR);
        if (error == 0) return 0;
        if (error == ENOENT || error == ENOTEMPTY) {
            // Left in place by the walk (links, FIFOs, newcomers) or gone already.
            SLOGE("rmdir %s : %s[%d] (Do nothing)", path, strerror(error),
                      error);
            return 0;
        }
        SLOGE("failed to rmdir %s : %s[%d] (Try again)", path,
                  strerror(error), error);
        killHoldersAndWait(parentFd, name, path);
    }
    if (options & kBestEffort) return 0;
    SLOGE("Give up to rmdir %s", path);
    return -1;
}

// The reset over the library's walk. Each folder gone down into keeps the
// options it is reset with and whether anything in it failed; a folder
// that fails fails its parent, which goes on with its other entries.
class ResetWalk : public vesk::WalkVisitor {
public:
    ResetWalk(int options, bool storageRoot) : storageRoot_(storageRoot) {
        folders_.push_back(Folder{options, 0});
    }

    int result() const { return topResult_; }

    vesk::WalkStep visit(const vesk::WalkEntry& entry, UniqueFd* descend,
                         struct stat* descendSt) override {
        Folder& folder = folders_[static_cast<size_t>(entry.depth) - 1];
        const bool atRoot = storageRoot_ && entry.depth == 1;
        EntryKind kind;
        // The listing's type where the file system gives one, so that a plain
        // file costs one system call: its removal.
        const bool typeFromListing = vesk::walk::kindFromListing(entry.listedType, &kind);
        if (!typeFromListing) kind = examine(entry.dirFd(), entry.name, entry.path);
        Outcome outcome = resetEntry(entry, kind, folder.options, atRoot, typeFromListing,
                                     descend, descendSt);
        if (outcome == Outcome::kChanged)
            outcome = resetEntry(entry, examine(entry.dirFd(), entry.name, entry.path),
                                 folder.options, atRoot, false, descend, descendSt);
        if (outcome == Outcome::kFailed || outcome == Outcome::kStop) folder.result = -1;
        return outcome == Outcome::kStop ? vesk::WalkStep::kStopFolder : vesk::WalkStep::kNext;
    }

    vesk::WalkStep leave(const vesk::WalkEntry& entry, int, vesk::ListingEnd) override {
        const Folder folder = folders_.back();
        folders_.pop_back();
        int result = folder.result;
        if (result == 0 && (folder.options & kRemoveEmptied) && !(entry.depth == 0 && storageRoot_) &&
            !(folder.options & kKeepThis))
            result = removeDirectory(entry.dirFd(), entry.name, entry.path, folder.options);
        if (entry.depth == 0) {
            topResult_ = result;
        } else if (result < 0) {
            SLOGE("reset() failed");
            folders_.back().result = -1;
        }
        return vesk::WalkStep::kNext;
    }

    // Folders moved meanwhile: the wipe goes over what is left from the top
    // again, so that renaming cannot keep anything from it. A walk that gave
    // up after too many of them is told by the walk itself (gaveUp()).
    bool restart() override {
        folders_.resize(1);
        return true;
    }

private:
    struct Folder {
        int options;
        int result;
    };

    Outcome resetEntry(const vesk::WalkEntry& entry, EntryKind kind, int options, bool atRoot,
                       bool typeFromListing, UniqueFd* descend, struct stat* descendSt) {
        switch (kind) {
            case EntryKind::kFile:
                return removeFile(entry.dirFd(), entry.name, entry.path, options, typeFromListing);
            case EntryKind::kDirectory:
                return enterSubdirectory(entry, options, atRoot, typeFromListing, descend,
                                         descendSt);
            case EntryKind::kSymlink:
            case EntryKind::kOther:
                break;
        }
        return Outcome::kDone;
    }

    Outcome enterSubdirectory(const vesk::WalkEntry& entry, int options, bool atRoot,
                              bool typeFromListing, UniqueFd* descend, struct stat* descendSt) {
        if (atRoot && strcmp(entry.name, kPlatformFolder) == 0) {
            SLOGE("Don't touch Andoid folder while resetting sdcard");
            return Outcome::kDone;
        }
        int childOptions = options & ~kKeepThis;
        if (atRoot && (options & kKeepThis) && strcmp(entry.name, kKeptFolder) == 0) {
            SLOGE("Don't remove Radizez folder while resetting sdcard");
            childOptions = options;
        }
        descend->reset(openat(entry.dirFd(), entry.name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!*descend || fstat(descend->get(), descendSt) != 0) {
            int error = errno;
            descend->reset();
            if (typeFromListing && vesk::walk::changedSinceListing(error)) return Outcome::kChanged;
            SLOGE("failed to opendir(%s) : %s", entry.path, strerror(error));
            SLOGE("reset() failed");
            return Outcome::kFailed;
        }
        if (!vesk::sameMount(entry.dirFd(), descend->get())) {
            descend->reset();
            Outcome outcome = leaveMountPoint(entry.path, options);
            if (outcome == Outcome::kFailed) SLOGE("reset() failed");
            return outcome;
        }
        folders_.push_back(Folder{childOptions, 0});
        return Outcome::kDone;
    }

    std::vector<Folder> folders_;
    bool storageRoot_;
    int topResult_ = 0;
};

// One walk over the tree from its resolved top. *keptChanging tells that it
// gave up because folders kept being moved faster than it could start again.
int resetOnce(const vesk::ResolvedPath& resolved, const char* path, int options, bool storageRoot,
              bool* keptChanging) {
    UniqueFd top(resolved.openAt(O_RDONLY | O_DIRECTORY));
    struct stat topSt;
    if (!top || fstat(top.get(), &topSt) != 0) {
        SLOGE("failed to opendir(%s) : %s", path, strerror(errno));
        return -1;
    }
    ResetWalk reset(options, storageRoot);
    vesk::TreeWalk walk;
    walk.runOpened(resolved.dir.get(), resolved.name, path, std::move(top), topSt, reset);
    *keptChanging = walk.gaveUp();
    return reset.result();
}

}  // namespace

extern "C" {

int reset(const char* path, int options, bool storageRoot) {
    if (strlen(path) >= vesk::kPathBufferSize) {
        SLOGE("path too long, passed over: %s", path);
        return (options & kBestEffort) ? 0 : -1;
    }
    // The top is the caller's own text: it passes only through links that no
    // app could have placed, and is then held by the folder holding it.
    // Below it nothing is followed.
    vesk::ResolvedPath resolved;
    if (!vesk::resolvePath(path, vesk::FinalLink::kFollow, &resolved, kResetLog)) {
        SLOGE("failed to opendir(%s) : %s", path, strerror(errno));
        return -1;
    }
    // A tree whose folders keep moving under the walk is being moved by some
    // process that holds it: as for a file that cannot be removed, its
    // holders are killed and the wipe tried once more. One that still keeps
    // changing fails the reset, best effort or not: its files are not gone,
    // and a silent success would say they were.
    bool keptChanging = false;
    int result = resetOnce(resolved, path, options, storageRoot, &keptChanging);
    if (!keptChanging) return result;
    SLOGE("%s kept changing while it was reset (Try again)", path);
    killHoldersAndWait(resolved.dir.get(), resolved.name, path);
    result = resetOnce(resolved, path, options, storageRoot, &keptChanging);
    if (!keptChanging) return result;
    SLOGE("Give up to reset %s : it kept changing", path);
    return -1;
}

int resetStorage(const char* path, int options) { return reset(path, options, true); }

}  // extern "C"
