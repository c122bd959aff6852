// The wipe's records carry no tag.
#define LOG_TAG nullptr

#include <vesk/reset.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "storage/process_killer_internal.h"
#include "util/call_limits.h"
#include "util/folder_when_done.h"
#include "util/full_sleep.h"
#include "util/lazy_pool.h"
#include "util/path_rule.h"
#include "util/same_mount.h"
#include "util/tree_walk.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace vesk {
namespace {

using walk::EntryKind;

constexpr int kRemoveEmptied = 0x1;
constexpr int kBestEffort = 0x2;
constexpr int kKeepThis = 0x4;
constexpr int kKillAction = 2;  // SIGKILL
constexpr useconds_t kRetrySleepMicros = 500000;
constexpr unsigned kRemovalWorkersPerCpu = 2;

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
            SLOGE("failed to unlink %s : %s (Try again)", path, strerror(error));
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
            SLOGE("rmdir %s : %s[%d] (Do nothing)", path, strerror(error), error);
            return 0;
        }
        SLOGE("failed to rmdir %s : %s[%d] (Try again)", path, strerror(error), error);
        killHoldersAndWait(parentFd, name, path);
    }
    if (options & kBestEffort) return 0;
    SLOGE("Give up to rmdir %s", path);
    return -1;
}

// What the walk and the workers share about one folder being reset.
struct FolderState {
    FolderState(int folderOptions, const char* folderPath)
        : options(folderOptions), path(folderPath) {}
    const int options;
    const std::string path;  // the text its entries' messages start with
    std::atomic<bool> failed{false};
    // A file given up on (without 0x2) ended the walk of this folder: its
    // later entries stay.
    std::atomic<bool> stopped{false};
};

// The entry's text in messages, as the walk shows it: the folder's text and
// the name, cut at the buffer's end.
void showPath(const std::string& folder, const char* name, char* out) {
    size_t used =
        folder.size() < vesk::kPathBufferSize - 1 ? folder.size() : vesk::kPathBufferSize - 1;
    memcpy(out, folder.data(), used);
    if (used + 1 < vesk::kPathBufferSize) {
        out[used++] = '/';
        size_t length = strnlen(name, vesk::kPathBufferSize - 1 - used);
        memcpy(out + used, name, length);
        used += length;
    }
    out[used] = '\0';
}

// Opens a folder of the tree to go down into: kDone with *fd set to go in,
// kDone without it for a folder the reset leaves alone, kFailed, or kChanged
// when it is no longer the folder the listing named. *childOptions are the
// options its entries are reset with.
Outcome openSubfolder(int dirFd, const char* name, const char* path, int options, bool atRoot,
                      bool typeFromListing, UniqueFd* fd, struct stat* st, int* childOptions) {
    if (atRoot && strcmp(name, kPlatformFolder) == 0) {
        SLOGE("Don't touch Andoid folder while resetting sdcard");
        return Outcome::kDone;
    }
    *childOptions = options & ~kKeepThis;
    if (atRoot && (options & kKeepThis) && strcmp(name, kKeptFolder) == 0) {
        SLOGE("Don't remove Radizez folder while resetting sdcard");
        *childOptions = options;
    }
    fd->reset(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*fd || fstat(fd->get(), st) != 0) {
        int error = errno;
        fd->reset();
        if (typeFromListing && vesk::walk::changedSinceListing(error)) return Outcome::kChanged;
        SLOGE("failed to opendir(%s) : %s", path, strerror(error));
        SLOGE("reset() failed");
        return Outcome::kFailed;
    }
    if (!vesk::sameMount(dirFd, fd->get())) {
        fd->reset();
        Outcome outcome = leaveMountPoint(path, options);
        if (outcome == Outcome::kFailed) SLOGE("reset() failed");
        return outcome;
    }
    return Outcome::kDone;
}

Outcome resetFolderOnItsOwn(int dirFd, const char* name, const char* path, int options, bool atRoot,
                            std::mutex* ownWalks);

// The files of one folder met since the walk last went down from it, in
// listing order, removed by one thread at a time.
struct FileRun {
    std::shared_ptr<const vesk::WalkFolder> holder;
    std::shared_ptr<FolderState> folder;
    // The folder's own step (its removal) waits until the run is done.
    std::shared_ptr<vesk::FolderWhenDone> done;
    bool atRoot = false;
    std::string names;                           // each ended by its NUL
    std::vector<std::pair<size_t, bool>> items;  // offset in names, type from the listing

    void add(const char* name, bool typeFromListing) {
        items.emplace_back(names.size(), typeFromListing);
        names.append(name, strlen(name) + 1);
    }
    bool empty() const { return items.empty(); }

    // False when a file given up on stopped the folder's walk.
    bool removeAll(std::mutex* ownWalks) {
        if (empty()) return !folder->stopped;
        char path[vesk::kPathBufferSize];
        const int dirFd = holder->fd.get();
        const int options = folder->options;
        for (const auto& item : items) {
            const char* name = names.c_str() + item.first;
            showPath(folder->path, name, path);
            Outcome outcome = removeFile(dirFd, name, path, options, item.second);
            if (outcome == Outcome::kChanged) outcome = resetAsItIsNow(dirFd, name, path, ownWalks);
            if (outcome == Outcome::kFailed || outcome == Outcome::kStop) folder->failed = true;
            if (outcome == Outcome::kStop) {
                folder->stopped = true;
                break;
            }
        }
        items.clear();
        names.clear();
        return !folder->stopped;
    }

private:
    // A file that is something else by now: a folder goes by a walk of its
    // own, as the walk that listed it would have gone down into it.
    Outcome resetAsItIsNow(int dirFd, const char* name, const char* path, std::mutex* ownWalks) {
        switch (examine(dirFd, name, path)) {
            case EntryKind::kFile: return removeFile(dirFd, name, path, folder->options, false);
            case EntryKind::kDirectory:
                return resetFolderOnItsOwn(dirFd, name, path, folder->options, atRoot, ownWalks);
            case EntryKind::kSymlink:
            case EntryKind::kOther: break;
        }
        return Outcome::kDone;
    }
};

// The reset over the library's walk. The walk lists and opens folders on
// the caller's thread; the files of different folders are removed on
// workers at once, each folder's in listing order by one thread at a time.
// Before the walk goes down into a subfolder, the files listed before it
// are removed on the walk's thread, so that a file given up on still stops
// its folder before any later entry is touched. A folder is removed (0x1)
// once its files and subfolders are done; a folder that fails fails its
// parent, which goes on with its other entries. On one thread (the walk of
// a file that became a folder) each file goes as the walk meets it.
class ResetWalk : public vesk::WalkVisitor {
public:
    ResetWalk(int options, bool storageRoot, const char* topPath, bool onWorkers)
        : storageRoot_(storageRoot),
          onWorkers_(onWorkers),
          descriptorBound_(vesk::TreeWalk::descriptorBound()) {
        levels_.emplace_back();
        levels_.back().enter(options, topPath, nullptr, storageRoot);
    }
    ~ResetWalk() override { finish(); }

    // Every worker has ended. -1 as well when the walk never reached the
    // top's end.
    int result() {
        finish();
        return topResult_;
    }

    vesk::WalkStep visit(const vesk::WalkEntry& entry, UniqueFd* descend,
                         struct stat* descendSt) override {
        // An index, not a reference: going down adds a level.
        const size_t level = static_cast<size_t>(entry.depth) - 1;
        EntryKind kind;
        // The listing's type where the file system gives one, so that a plain
        // file costs one system call: its removal.
        const bool typeFromListing = vesk::walk::kindFromListing(entry.listedType, &kind);
        if (!typeFromListing) kind = examine(entry.dirFd(), entry.name, entry.path);
        Outcome outcome = visitAs(level, entry, kind, typeFromListing, descend, descendSt);
        if (outcome == Outcome::kChanged)
            outcome = visitAs(level, entry, examine(entry.dirFd(), entry.name, entry.path), false,
                              descend, descendSt);
        if (outcome == Outcome::kFailed || outcome == Outcome::kStop)
            levels_[level].state->failed = true;
        return outcome == Outcome::kStop ? vesk::WalkStep::kStopFolder : vesk::WalkStep::kNext;
    }

    vesk::WalkStep leave(const vesk::WalkEntry& entry, int, vesk::ListingEnd) override {
        Level level = std::move(levels_.back());
        levels_.pop_back();
        const bool top = entry.depth == 0;
        std::shared_ptr<FolderState> state = level.state;
        std::shared_ptr<FolderState> parent = top ? nullptr : levels_.back().state;
        const bool removable = (state->options & kRemoveEmptied) && !(top && storageRoot_) &&
                               !(state->options & kKeepThis);
        std::shared_ptr<const vesk::WalkFolder> holder = entry.holder;
        std::string name = entry.name;
        std::string path = entry.path;
        ++foldersWaiting_;
        level.done->whenDone([this, state, parent, removable, holder, name, path] {
            int result = state->failed ? -1 : 0;
            if (result == 0 && removable)
                result =
                    removeDirectory(holder->fd.get(), name.c_str(), path.c_str(), state->options);
            if (!parent) {
                topResult_ = result;
            } else if (result < 0) {
                SLOGE("reset() failed");
                parent->failed = true;
            }
            --foldersWaiting_;
        });
        handOverRun(&level);
        level.done.reset();
        // Folders waiting on workers hold the folders that hold them open,
        // to be removed from there: past the walk's own bound on
        // descriptors, the walk lets the workers catch up.
        if (foldersWaiting_ > descriptorBound_) pool_.wait();
        return vesk::WalkStep::kNext;
    }

    // Folders moved meanwhile: the wipe goes over what is left from the top
    // again, so that renaming cannot keep anything from it. The files the
    // dropped levels had listed are removed first, as the walk had reached
    // them. A walk that gave up after too many restarts is told by the walk
    // itself (gaveUp()).
    bool restart() override {
        for (size_t depth = levels_.size(); depth-- > 0;) levels_[depth].run.removeAll(&ownWalks_);
        pool_.wait();
        levels_.resize(1);
        return true;
    }

private:
    struct Level {
        std::shared_ptr<FolderState> state;
        std::shared_ptr<vesk::FolderWhenDone> done;
        FileRun run;

        // The run's holder is the folder itself, known from its first entry.
        void enter(int options, const char* path, const Level* parent, bool atRoot) {
            state = std::make_shared<FolderState>(options, path);
            done = std::make_shared<vesk::FolderWhenDone>(parent ? parent->done : nullptr);
            run.folder = state;
            run.done = done;
            run.atRoot = atRoot;
        }
    };

    Outcome visitAs(size_t index, const vesk::WalkEntry& entry, EntryKind kind,
                    bool typeFromListing, UniqueFd* descend, struct stat* descendSt) {
        const bool atRoot = storageRoot_ && entry.depth == 1;
        Level& level = levels_[index];
        switch (kind) {
            case EntryKind::kFile:
                // On one thread a file goes at once, and one that turned
                // into a folder is gone down into by this same walk.
                if (!onWorkers_)
                    return removeFile(entry.dirFd(), entry.name, entry.path, level.state->options,
                                      typeFromListing);
                if (!level.run.holder) level.run.holder = entry.holder;
                level.run.add(entry.name, typeFromListing);
                return Outcome::kDone;
            case EntryKind::kDirectory: {
                if (!level.run.removeAll(&ownWalks_)) return Outcome::kStop;
                int childOptions = 0;
                Outcome outcome =
                    openSubfolder(entry.dirFd(), entry.name, entry.path, level.state->options,
                                  atRoot, typeFromListing, descend, descendSt, &childOptions);
                if (*descend) {
                    Level child;
                    child.enter(childOptions, entry.path, &level, false);
                    levels_.push_back(std::move(child));  // `level` is stale from here on
                }
                return outcome;
            }
            case EntryKind::kSymlink:
            case EntryKind::kOther: break;
        }
        return Outcome::kDone;
    }

    // The files the walk listed last in a folder it leaves go to a worker.
    void handOverRun(Level* level) {
        if (level->run.empty()) return;
        const size_t files = level->run.items.size();
        auto run = std::make_shared<FileRun>(std::move(level->run));
        std::mutex* ownWalks = &ownWalks_;
        pool_.submitAlone([run, ownWalks](vesk::WorkerPool::Worker&) { run->removeAll(ownWalks); },
                          files);
    }

    void finish() {
        levels_.clear();
        pool_.finish();
    }

    bool storageRoot_;
    bool onWorkers_;
    size_t descriptorBound_;
    std::atomic<int> topResult_{-1};
    std::atomic<size_t> foldersWaiting_{0};
    // Files that became folders after the listing are reset by walks of
    // their own, one at a time, so that their descriptors stay within what
    // the reset's own walk leaves free.
    std::mutex ownWalks_;
    std::vector<Level> levels_;
    // Two workers a CPU: an unlink spends most of its time asleep while the
    // disk discards the file's blocks, so more removals in flight than
    // CPUs keep the disk busier (with 16 workers on 15 CPUs the reset took
    // 0.75 of eight rm side by side, with 8 workers 0.9).
    vesk::LazyPool pool_{
        0, kRemovalWorkersPerCpu};  // last: its workers end before what their tasks use
};

Outcome resetFolderOnItsOwn(int dirFd, const char* name, const char* path, int options, bool atRoot,
                            std::mutex* ownWalks) {
    UniqueFd fd;
    struct stat st;
    int childOptions = 0;
    Outcome outcome =
        openSubfolder(dirFd, name, path, options, atRoot, false, &fd, &st, &childOptions);
    if (!fd) return outcome;
    std::lock_guard<std::mutex> oneAtATime(*ownWalks);
    ResetWalk reset(childOptions, false, path, false);
    vesk::TreeWalk walk;
    walk.runOpened(dirFd, name, path, std::move(fd), st, reset);
    if (walk.gaveUp())
        SLOGE("Give up to reset %s : it kept changing", path);
    else if (reset.result() == 0)
        return Outcome::kDone;
    SLOGE("reset() failed");
    return Outcome::kFailed;
}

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
    ResetWalk reset(options, storageRoot, path, true);
    vesk::TreeWalk walk;
    walk.runOpened(resolved.dir.get(), resolved.name, path, std::move(top), topSt, reset);
    *keptChanging = walk.gaveUp();
    return reset.result();
}

}  // namespace
}  // namespace vesk

extern "C" {

int reset(const char* path, int options, bool storageRoot) {
    if (strlen(path) >= vesk::kPathBufferSize) {
        SLOGE("path too long, passed over: %s", path);
        return (options & vesk::kBestEffort) ? 0 : -1;
    }
    // The top is the caller's own text: it passes only through links that no
    // app could have placed, and is then held by the folder holding it.
    // Below it nothing is followed.
    vesk::ResolvedPath resolved;
    if (!vesk::resolvePath(path, vesk::FinalLink::kFollow, &resolved, vesk::kResetLog)) {
        SLOGE("failed to opendir(%s) : %s", path, strerror(errno));
        return -1;
    }
    // A tree whose folders keep moving under the walk is being moved by some
    // process that holds it: as for a file that cannot be removed, its
    // holders are killed and the wipe tried once more. One that still keeps
    // changing fails the reset, best effort or not: its files are not gone,
    // and a silent success would say they were.
    bool keptChanging = false;
    int result = vesk::resetOnce(resolved, path, options, storageRoot, &keptChanging);
    if (!keptChanging) return result;
    SLOGE("%s kept changing while it was reset (Try again)", path);
    vesk::killHoldersAndWait(resolved.dir.get(), resolved.name, path);
    result = vesk::resetOnce(resolved, path, options, storageRoot, &keptChanging);
    if (!keptChanging) return result;
    SLOGE("Give up to reset %s : it kept changing", path);
    return -1;
}

int resetStorage(const char* path, int options) {
    return reset(path, options, true);
}

}  // extern "C"
