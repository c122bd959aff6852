// The rm engine: removes files, and with -r whole trees, named in an
// argument vector.
#define LOG_TAG "tarv"

#include <vesk/rm.h>
#include "commands/rm_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "util/call_limits.h"
#include "util/call_record.h"
#include "util/errno_and_eintr.h"
#include "util/path_rule.h"
#include "util/same_mount.h"
#include "util/tree_walk.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"
#include "util/walk_jobs.h"

namespace {

using vesk::UniqueFd;
using vesk::walk::EntryKind;

constexpr uint32_t kRecursive = 0x1;  // -r, -R
constexpr uint32_t kForce = 0x2;      // -f

// Reads the options before the operands as getopt("frR") would, grouped
// letters included, but with its position local to this call: the engine may
// run while another thread scans options of its own. Returns the index of the
// first operand.
int scanOptions(int argc, char** argv, uint32_t* flags) {
    int index = 1;
    for (; index < argc && argv[index]; ++index) {
        const char* word = argv[index];
        if (word[0] != '-' || word[1] == '\0') break;
        if (strcmp(word, "--") == 0) return index + 1;
        if (word[1] == '-') {
            // A long option is one word that this engine does not know. Read
            // as letters, "--verbose" would turn on -r.
            fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0] ? argv[0] : "rm", word);
            continue;
        }
        for (const char* letter = word + 1; *letter; ++letter) {
            switch (*letter) {
                case 'r':
                case 'R': *flags |= kRecursive; break;
                case 'f': *flags |= kForce; break;
                default:
                    fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0] ? argv[0] : "rm",
                            *letter);
                    break;
            }
        }
    }
    return index;
}

// Whether `name` below parentFd is gone, as lstat() would tell. Keeps errno.
bool entryMissing(int parentFd, const char* name) {
    android::base::ErrnoRestorer keepErrno;
    struct stat st;
    return fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// What a failed look at an entry gives: under -f, one that is gone counts
// as removed.
int goneUnderForce(uint32_t flags) {
    return (flags & kForce) && errno == ENOENT ? 0 : -1;
}

// Under -f an entry that is gone counts as removed whatever the failed call
// reported: a read-only file system answers EROFS even for a name it does
// not hold.
int failedUnlessMissing(int parentFd, const char* name, uint32_t flags) {
    return (flags & kForce) && entryMissing(parentFd, name) ? 0 : -1;
}

// "." and ".." name a directory by its place in another one: removing the
// tree they name would empty the directory and then fail to remove it, or
// empty the parent of where the path seems to point.
bool endsInDotOrDotDot(const char* operand) {
    size_t end = strlen(operand);
    while (end > 1 && operand[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && operand[start - 1] != '/') --start;
    size_t length = end - start;
    return (length == 1 || length == 2) && strncmp(operand + start, "..", length) == 0;
}

// Opens the folder `name` of parentFd for the walk, with the message the
// removal has always logged for it: the handle, null when the open failed.
UniqueFd openFolder(int parentFd, const char* name, const char* path, struct stat* st) {
    UniqueFd fd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && fstat(fd.get(), st) != 0) fd.reset();
    android::base::ErrnoRestorer keepErrno;
    ALOGD("system call opendir %s rc=%p", path,
          fd ? reinterpret_cast<void*>(static_cast<intptr_t>(fd.get()) + 1) : nullptr);
    return fd;
}

int unlinkEntry(int parentFd, const char* name, const char* path) {
    int result = unlinkat(parentFd, name, 0);
    android::base::ErrnoRestorer keepErrno;
    ALOGD("system call unlink %s rc=%d %d", path, result, errno);
    return result;
}

// What a move's removal leaves in place because it is not what the copy
// saw: entries added after the walk passed, swapped in, or changed since,
// and the folders that still hold them. Each is named at ERROR, up to a
// limit, so that an app cannot flood the log with its own entries. Workers
// report here too.
class KeptEntries {
public:
    void keep(const char* path, const char* why) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (++count_ <= kShown) ALOGE("Kept %s: %s", path, why);
    }
    // 0 when nothing was kept; else logs how many went unnamed.
    size_t finish() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (count_ > kShown) ALOGE("Kept %zu more entries", count_ - kShown);
        return count_;
    }

private:
    static constexpr size_t kShown = 20;
    std::mutex mutex_;
    size_t count_ = 0;
};

constexpr const char kNotCopied[] = "not the entry that was copied";
constexpr const char kStillHolds[] = "it holds entries that were not copied";
constexpr const char kOtherMount[] = "on another mount";

// What a removal guided by a call's record needs: the record, sealed, and
// where it reports what it kept. Null for a plain removal.
struct Guide {
    const vesk::CallRecord* record;
    KeptEntries* kept;
};

// The entry, as it is now, is one the copy saw unchanged; else it is kept,
// with its reason.
bool mayRemove(const Guide* guide, const struct stat& now, const char* path) {
    if (!guide || guide->record->matches(now)) return true;
    guide->kept->keep(path, kNotCopied);
    return false;
}

// A folder that still holds something after its entries were removed holds
// what the record kept, or what came after: it stays, and so does nothing
// fail.
bool keptNotEmpty(const Guide* guide, int error, const char* path) {
    if (!guide || (error != ENOTEMPTY && error != EEXIST)) return false;
    guide->kept->keep(path, kStillHolds);
    return true;
}

// The identity of the folder the walk has emptied, open at folderFd, for a
// guided removal; none (inode 0) for a plain one or when it cannot be had.
vesk::Identity emptiedFolder(const Guide* guide, int folderFd) {
    struct stat st;
    if (!guide || fstat(folderFd, &st) != 0) return vesk::Identity{};
    return vesk::identityOf(st);
}

// A folder is removed by its name, which an app may have given to another
// folder since the walk emptied it: in a move's removal that one is kept,
// as any entry the copy did not see.
bool stillEmptiedFolder(const Guide* guide, int parentFd, const char* name,
                        const vesk::Identity& emptied, const char* path) {
    struct stat now;
    if (!guide || emptied.ino == 0 || fstatat(parentFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        vesk::identityOf(now) == emptied)
        return true;
    guide->kept->keep(path, kNotCopied);
    return false;
}

int removeTreeBelow(int parentFd, const char* name, const char* shownPath, uint32_t flags,
                    const struct stat* expectedTop, bool onWorkers, const Guide* guide);

// The removal of a folder whose entries went on workers. A failure known by
// then keeps it, as the walk on one thread would have stopped before it.
void removeFolderAfterWorkers(const std::shared_ptr<const vesk::WalkFolder>& holder,
                              const std::string& name, const std::string& path,
                              const vesk::Identity& emptied, uint64_t order, uint32_t flags,
                              const Guide* guide, vesk::OrderedResult* failures) {
    if (failures->recorded()) return;
    const int parentFd = holder->fd.get();
    if (!stillEmptiedFolder(guide, parentFd, name.c_str(), emptied, path.c_str())) return;
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0) return;
    if (keptNotEmpty(guide, errno, path.c_str())) return;
    if (failedUnlessMissing(parentFd, name.c_str(), flags) == 0) return;
    failures->record(order, errno);
}

// The removal over the library's walk. The first failure in walk order ends
// it: its errno is kept, and every folder on the way up stays, with its
// message. With workers, the entries listed as no folder are removed on them
// while the walk goes on, each folder once its entries are gone; a failure
// there ends the walk as soon as it is known.
class Removal : public vesk::WalkVisitor {
public:
    Removal(uint32_t flags, const struct stat* expectedTop, bool onWorkers, const Guide* guide)
        : flags_(flags), expectedTop_(expectedTop), guide_(guide), jobs_(onWorkers) {}

    vesk::WalkStep visit(const vesk::WalkEntry& entry, UniqueFd* descend,
                         struct stat* descendSt) override {
        return jobs_.visit(entry, descend, [&] { return removeEntry(entry, descend, descendSt); });
    }

    vesk::WalkStep leave(const vesk::WalkEntry& entry, int folderFd,
                         vesk::ListingEnd end) override {
        std::shared_ptr<vesk::FolderWhenDone> folder = jobs_.leave(entry);
        if (end == vesk::ListingEnd::kComplete && !jobs_.failed()) {
            const vesk::Identity emptied = emptiedFolder(guide_, folderFd);
            if (folder) {
                std::shared_ptr<const vesk::WalkFolder> holder = entry.holder;
                std::string name = entry.name;
                std::string path = guide_ ? entry.path : "";
                const uint64_t order = jobs_.order();
                const uint32_t flags = flags_;
                const Guide* guide = guide_;
                vesk::OrderedResult* failures = jobs_.failures();
                folder->whenDone([holder, name, path, emptied, order, flags, guide, failures] {
                    removeFolderAfterWorkers(holder, name, path, emptied, order, flags, guide,
                                             failures);
                });
                return vesk::WalkStep::kNext;
            }
            if (!stillEmptiedFolder(guide_, entry.dirFd(), entry.name, emptied, entry.path) ||
                unlinkat(entry.dirFd(), entry.name, AT_REMOVEDIR) == 0 ||
                keptNotEmpty(guide_, errno, entry.path) ||
                failedUnlessMissing(entry.dirFd(), entry.name, flags_) == 0)
                return vesk::WalkStep::kNext;
            jobs_.fail();
            return vesk::WalkStep::kStopFolder;
        }
        if (end == vesk::ListingEnd::kReadFailed) jobs_.fail();
        ALOGD("rm_r final %d %d", end == vesk::ListingEnd::kStopped ? 1 : 0,
              jobs_.failed() ? earliestError() : 0);
        return vesk::WalkStep::kStopFolder;
    }

    // Folders moved meanwhile: what is left is looked at again, unless the
    // removal has failed already and only its way up was left. Folders
    // entered before the restart are never left; their files' workers finish
    // on their own.
    bool restart() override { return !jobs_.failed(); }

    // 0, or -1 with errno of the first failure; every worker has ended.
    int result() { return jobs_.result(); }

private:
    int earliestError() {
        errno = jobs_.failures()->value();
        return errno;
    }

    int lstatFailed() const { return goneUnderForce(flags_); }

    // The top of a move's removal must still be the entry it copied.
    bool isExpectedTop(const vesk::WalkEntry& entry, const struct stat& st) const {
        if (entry.depth != 0 || !expectedTop_) return true;
        if (vesk::sameEntry(st, *expectedTop_)) return true;
        errno = ESTALE;
        return false;
    }

    // As in the chown walk, the listing's type is trusted until acting on it
    // shows that the entry changed; then it is examined afresh.
    int removeEntry(const vesk::WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) {
        ALOGD("unlink_recursive %s", entry.path);
        const int parentFd = entry.dirFd();
        EntryKind kind = EntryKind::kOther;
        bool fromListing = vesk::walk::kindFromListing(entry.listedType, &kind);
        struct stat st;
        const bool toWorker = jobs_.onWorkers() && fromListing && kind != EntryKind::kDirectory;
        const bool guided = guide_ && entry.depth > 0 && !toWorker;
        if ((entry.depth == 0 && expectedTop_) || guided) {
            // Looked at now, whatever it was listed as: a move's source must
            // still be the entry it copied, and below it an entry is removed
            // only as the one the copy saw.
            if (fstatat(parentFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return lstatFailed();
            if (!isExpectedTop(entry, st)) return -1;
            if (guided && !mayRemove(guide_, st, entry.path)) return 0;
            kind = vesk::walk::kindOfMode(st.st_mode);
            fromListing = true;
        } else if (toWorker) {
            handOver(entry);
            return 0;
        } else if (!fromListing && !vesk::walk::kindNow(parentFd, entry.name, &kind)) {
            return lstatFailed();
        }
        for (;;) {
            if (kind != EntryKind::kDirectory) {
                // A link goes itself; what it points to stays.
                if (unlinkEntry(parentFd, entry.name, entry.path) == 0) return 0;
            } else {
                *descend = openFolder(parentFd, entry.name, entry.path, descendSt);
                if (*descend && guided &&
                    !isSeenFolder(parentFd, *descend, st, *descendSt, entry)) {
                    descend->reset();
                    return 0;
                }
                if (*descend) {
                    if (isExpectedTop(entry, *descendSt)) return 0;
                    descend->reset();
                    return -1;
                }
            }
            if (!fromListing || !vesk::walk::changedSinceListing(errno))
                return failedUnlessMissing(parentFd, entry.name, flags_);
            fromListing = false;
            if (!vesk::walk::kindNow(parentFd, entry.name, &kind)) return lstatFailed();
        }
    }

    // A folder the copy saw, opened as the one looked at, on the mount of
    // the folder holding it; else it is kept, and not gone into.
    bool isSeenFolder(int parentFd, const UniqueFd& folder, const struct stat& looked,
                      const struct stat& opened, const vesk::WalkEntry& entry) const {
        if (!vesk::sameMount(parentFd, folder.get())) {
            guide_->kept->keep(entry.path, kOtherMount);
            return false;
        }
        if (vesk::sameEntry(opened, looked)) return true;
        guide_->kept->keep(entry.path, kNotCopied);
        return false;
    }

    // An entry listed as no folder, removed on a worker.
    void handOver(const vesk::WalkEntry& entry) {
        const uint32_t flags = flags_;
        const Guide* guide = guide_;
        // Entries removed from one folder take its lock in turn.
        const uintptr_t lane = reinterpret_cast<uintptr_t>(entry.holder.get());
        jobs_.handOver(
            entry,
            [flags, guide](const vesk::ListedEntry& listed) {
                return removeListedEntry(listed, flags, guide);
            },
            lane);
    }

    // Should the entry have become a folder since it was listed, its tree
    // goes by a walk of its own, as the walk that listed it would have gone
    // down into it.
    static int removeListedEntry(const vesk::ListedEntry& entry, uint32_t flags,
                                 const Guide* guide) {
        const int parentFd = entry.holder->fd.get();
        if (guide) {
            struct stat now;
            if (fstatat(parentFd, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
                return goneUnderForce(flags);
            if (!mayRemove(guide, now, entry.path.c_str())) return 0;
            // The folder's walk goes down only into the one just checked.
            if (S_ISDIR(now.st_mode))
                return removeTreeBelow(parentFd, entry.name.c_str(), entry.path.c_str(), flags,
                                       &now, false, guide);
        }
        if (unlinkEntry(parentFd, entry.name.c_str(), entry.path.c_str()) == 0) return 0;
        if (!vesk::walk::changedSinceListing(errno))
            return failedUnlessMissing(parentFd, entry.name.c_str(), flags);
        EntryKind kind;
        if (!vesk::walk::kindNow(parentFd, entry.name.c_str(), &kind)) return goneUnderForce(flags);
        if (kind == EntryKind::kDirectory)
            return removeTreeBelow(parentFd, entry.name.c_str(), entry.path.c_str(), flags, nullptr,
                                   false, guide);
        if (unlinkEntry(parentFd, entry.name.c_str(), entry.path.c_str()) == 0) return 0;
        return failedUnlessMissing(parentFd, entry.name.c_str(), flags);
    }

    uint32_t flags_;
    const struct stat* expectedTop_;
    const Guide* guide_;
    vesk::WalkJobs jobs_;  // last: its workers end before what their tasks use
};

// 0, or -1 with errno of the first failure; the removal stops there, -f or not.
int removeTreeBelow(int parentFd, const char* name, const char* shownPath, uint32_t flags,
                    const struct stat* expectedTop, bool onWorkers, const Guide* guide) {
    Removal removal(flags, expectedTop, onWorkers, guide);
    return vesk::walkForResult(parentFd, name, shownPath, removal, vesk::kCopyLog,
                               "it was removed");
}

// The operand is resolved under the path rule; below it nothing is followed.
int unlink_recursive(const char* path, uint32_t flags) {
    vesk::ResolvedPath top;
    if (strlen(path) >= vesk::kPathBufferSize) {
        // Longer than any path the kernel takes, so lstat() would refuse it too.
        ALOGD("unlink_recursive %s", path);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!vesk::resolvePath(path, vesk::FinalLink::kKeep, &top)) {
        {
            android::base::ErrnoRestorer keepErrno;
            ALOGD("unlink_recursive %s", path);
        }
        return goneUnderForce(flags);
    }
    return removeTreeBelow(top.dir.get(), top.name, path, flags, nullptr, false, nullptr);
}

// -1 with errno on failure; *missing tells whether the operand is gone,
// whatever the failure reported.
int unlinkOperand(const char* path, bool* missing) {
    vesk::ResolvedPath resolved;
    if (!vesk::resolvePath(path, vesk::FinalLink::kKeep, &resolved)) {
        *missing = errno == ENOENT;
        return -1;
    }
    if (unlinkat(resolved.dir.get(), resolved.name, 0) == 0) return 0;
    *missing = errno == ENOENT || entryMissing(resolved.dir.get(), resolved.name);
    return -1;
}

}  // namespace

namespace vesk::rm {

int removeCopiedSource(int parentFd, const char* name, const char* shownPath,
                       const struct stat& copied, const vesk::CallRecord* record) {
    KeptEntries kept;
    Guide guide{record, &kept};
    // A move's source may be a large tree: its entries go on workers.
    int result = removeTreeBelow(parentFd, name, shownPath, kRecursive | kForce, &copied, true,
                                 record ? &guide : nullptr);
    const int error = errno;
    const size_t keptCount = kept.finish();
    errno = result != 0 || keptCount == 0 ? error : ESTALE;
    return keptCount == 0 ? result : -1;
}

}  // namespace vesk::rm

extern "C" {

int rm_tarv(int argc, char** argv) {
    uint32_t flags = 0;
    // A refused operand fails the run without stopping it; as the first
    // failure, it is what the run returns.
    int refused = 0;
    for (int i = scanOptions(argc, argv, &flags); i < argc && argv[i]; ++i) {
        const char* operand = argv[i];
        if (endsInDotOrDotDot(operand)) {
            ALOGD("rm refused %s: a path ending in . or .. is never removed", operand);
            if (refused == 0) refused = -EINVAL;
            continue;
        }
        int result;
        if (flags & kRecursive) {
            result = unlink_recursive(operand, flags);
        } else {
            bool missing = false;
            result = unlinkOperand(operand, &missing);
            if (result != 0 && missing && (flags & kForce)) {
                // Later operands are not looked at.
                if (refused != 0) return refused;
                ALOGD("rm_main return 0");
                return 0;
            }
        }
        if (result < 0) {
            int error = errno;
            ALOGD("rm failed for %s, %s\n", operand, strerror(error));
            return refused != 0 ? refused : -error;
        }
    }
    return refused;
}

}  // extern "C"
