// The chown engine: gives files, or a whole tree, a new owner and group.
#define LOG_TAG "tarv"

#include <vesk/chown.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "commands/chown_internal.h"
#include "platform/log.h"
#include "platform/multiuser.h"
#include "platform/users.h"
#include "util/arg_vector.h"
#include "util/call_limits.h"
#include "util/errno_and_eintr.h"
#include "util/path_rule.h"
#include "util/tree_walk.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"
#include "util/walk_jobs.h"

namespace {

using vesk::UniqueFd;
using vesk::walk::EntryKind;

// Owner texts longer than this are cut; the buffer keeps room for the NUL.
constexpr size_t kOwnerTextSize = 32;
// chown() leaves the group alone for this gid.
constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

struct Owner {
    uid_t uid;
    gid_t gid;
};

// Splits "user:group" (or, without a colon, "user.group") in place and
// returns the group part, or null when the text has none.
char* splitOwnerText(char* text) {
    char* separator = strchr(text, ':');
    if (!separator) separator = strchr(text, '.');
    if (!separator) return nullptr;
    *separator = '\0';
    return separator + 1;
}

// A number as strtoul() reads it in base 0; what follows the digits is ignored.
bool parseNumericId(const char* text, uint32_t* id) {
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 0);
    if (end == text) return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// A name the user or group database knows, else a number.
template <typename Entry, typename Id>
bool resolveId(Entry* (*lookup)(const char*), Id Entry::*field, const char* name, Id* id) {
    if (const Entry* entry = lookup(name)) {
        *id = entry->*field;
        return true;
    }
    uint32_t number = 0;
    if (!parseNumericId(name, &number)) return false;
    *id = number;
    return true;
}

int lstatFailed(const char* path) {
    {
        android::base::ErrnoRestorer keepErrno;
        ALOGD("failed to lstat %s", path);
    }
    // An entry that vanished before the walk reached it is no failure.
    return errno == ENOENT ? 0 : -1;
}

// Files, FIFOs, sockets and devices are re-owned as they are, by name in
// their folder; only folders are entered and links passed over.
bool isOwnedByName(EntryKind kind) {
    return kind == EntryKind::kFile || kind == EntryKind::kOther;
}

// A second name of a file of root or the system, which an app may make
// where the kernel lets anyone link to any file: re-owning it would hand
// root's file to the app.
bool isLinkedSystemFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink > 1 && vesk::namesNoApp(vesk::appIdOf(st.st_uid));
}

// Re-owns the entry `name` below parentFd that is not a folder, through a
// handle of its own: what is checked is what gets the owner, whatever takes
// the name meanwhile. An entry that turned into a link or a folder fails as
// one that changed since its listing.
// With `expected`, the entry must still be that one (device and inode), or
// the change fails with ESTALE.
int chownNonFolderAt(int parentFd, const char* name, const char* path, Owner owner,
                     const struct stat* expected = nullptr) {
    UniqueFd entry(openat(parentFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry || fstat(entry.get(), &st) != 0) return -1;
    if (expected && !vesk::sameEntry(st, *expected)) {
        errno = ESTALE;
        return -1;
    }
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
        return -1;
    }
    if (isLinkedSystemFile(st)) {
        ALOGE("Not re-owning %s: one of %ju links to a file of uid %u", path,
              static_cast<uintmax_t>(st.st_nlink), static_cast<unsigned>(st.st_uid));
        errno = EPERM;
        return -1;
    }
    return fchownat(entry.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH);
}

int chownOpenedBelow(int parentFd, const char* name, const char* shownPath, Owner owner,
                     UniqueFd top, const struct stat& topSt, bool onWorkers);

// The listing's type spares an fstatat() per entry; when acting on that type
// fails because the entry changed since it was listed, the entry is examined
// afresh and handled by what it is now. A folder is opened into *descend.
int chownEntryAt(int parentFd, const char* name, const char* path, EntryKind kind, bool fromListing,
                 Owner owner, UniqueFd* descend, struct stat* descendSt) {
    for (;;) {
        if (kind == EntryKind::kSymlink) {
            ALOGE("%s :: skip link file", "chown_recursive");
            return 0;
        }
        if (isOwnedByName(kind)) {
            if (chownNonFolderAt(parentFd, name, path, owner) == 0) return 0;
        } else {
            descend->reset(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (*descend && fstat(descend->get(), descendSt) == 0) return 0;
            descend->reset();
        }
        if (!fromListing || !vesk::walk::changedSinceListing(errno)) return -1;
        fromListing = false;
        if (!vesk::walk::kindNow(parentFd, name, &kind)) return lstatFailed(path);
    }
}

// One entry listed as a file, on a worker. Should it have become a folder
// since, its tree is re-owned here by a walk of its own, as the walk that
// listed it would have gone down into it.
int chownListedFile(const vesk::ListedEntry& file, Owner owner) {
    UniqueFd folder;
    struct stat st;
    const int parentFd = file.holder->fd.get();
    int result = chownEntryAt(parentFd, file.name.c_str(), file.path.c_str(), EntryKind::kFile,
                              true, owner, &folder, &st);
    if (result == 0 && folder)
        result = chownOpenedBelow(parentFd, file.name.c_str(), file.path.c_str(), owner,
                                  std::move(folder), st, false);
    return result;
}

// The owner change over the library's walk: contents first, then each
// folder through the descriptor it was entered by, so the walk never
// re-resolves a name it has already opened. The first failure in walk order
// is the result and ends the walk. With workers, the files listed in a
// folder are re-owned on them while the walk goes on; a failure there ends
// the walk as soon as it is known.
class OwnerChange : public vesk::WalkVisitor {
public:
    OwnerChange(Owner owner, bool onWorkers) : owner_(owner), jobs_(onWorkers) {}

    vesk::WalkStep visit(const vesk::WalkEntry& entry, UniqueFd* descend,
                         struct stat* descendSt) override {
        if (entry.depth == 0) reachedTop_ = true;
        return jobs_.visit(entry, descend, [&] { return chownEntry(entry, descend, descendSt); });
    }

    vesk::WalkStep leave(const vesk::WalkEntry& entry, int folderFd,
                         vesk::ListingEnd end) override {
        if (entry.depth == 0) reachedTop_ = true;
        std::shared_ptr<vesk::FolderWhenDone> folder = jobs_.leave(entry);
        if (end == vesk::ListingEnd::kComplete && !jobs_.failed() &&
            ((folder && chownWhenDone(folder.get(), folderFd)) ||
             fchown(folderFd, owner_.uid, owner_.gid) == 0))
            return vesk::WalkStep::kNext;
        if (!jobs_.failed()) jobs_.fail();
        return vesk::WalkStep::kStopFolder;
    }

    // Folders moved meanwhile: the tree is gone over again, which gives
    // nothing a second owner, unless the change has failed already.
    bool restart() override { return !jobs_.failed(); }

    // 0, or -1 with errno of the first failure; every worker has ended. A
    // walk that could not even take up its top (no descriptor left for it)
    // has changed nothing and failed.
    int result() {
        const int error = errno;
        const int result = jobs_.result();
        if (result == 0 && !reachedTop_) {
            errno = error != 0 ? error : EBADF;
            return -1;
        }
        return result;
    }

private:
    // A folder whose files went on workers gets its owner after them, through
    // a descriptor of its own; a failure known by then leaves it as it is, as
    // the walk on one thread would have stopped before it. False when the
    // descriptor cannot be had: the walk's thread does it now.
    bool chownWhenDone(vesk::FolderWhenDone* folder, int folderFd) {
        std::shared_ptr<UniqueFd> fd =
            std::make_shared<UniqueFd>(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
        if (!*fd) return false;
        const Owner owner = owner_;
        const uint64_t order = jobs_.order();
        vesk::OrderedResult* failures = jobs_.failures();
        folder->whenDone([fd, owner, order, failures] {
            if (!failures->recorded() && fchown(fd->get(), owner.uid, owner.gid) != 0)
                failures->record(order, errno);
        });
        return true;
    }

    int chownEntry(const vesk::WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) {
        ALOGD("chown_recursive %s", entry.path);
        const int parentFd = entry.dirFd();
        EntryKind kind;
        bool fromListing = vesk::walk::kindFromListing(entry.listedType, &kind);
        if (jobs_.onWorkers() && fromListing && isOwnedByName(kind) && entry.depth > 0) {
            const Owner owner = owner_;
            jobs_.handOver(entry, [owner](const vesk::ListedEntry& file) {
                return chownListedFile(file, owner);
            });
            return 0;
        }
        if (!fromListing && !vesk::walk::kindNow(parentFd, entry.name, &kind))
            return lstatFailed(entry.path);
        return chownEntryAt(parentFd, entry.name, entry.path, kind, fromListing, owner_, descend,
                            descendSt);
    }

    Owner owner_;
    bool reachedTop_ = false;
    vesk::WalkJobs jobs_;  // last: its workers end before what their tasks use
};

constexpr char kOwnerChanged[] = "its owner was changed";

// A path text longer than any the kernel takes, which lstat() would refuse
// too: the walk fails as over a top it could not examine.
bool tooLongToWalk(const char* shownPath) {
    if (strlen(shownPath) < vesk::kPathBufferSize) return false;
    ALOGD("chown_recursive %s", shownPath);
    errno = ENAMETOOLONG;
    return true;
}

// The walk over `name` below parentFd, shown in messages as shownPath.
// 0, or -1 with errno of the first failure; the walk stops there.
int chownTreeBelow(int parentFd, const char* name, const char* shownPath, Owner owner,
                   bool onWorkers) {
    if (tooLongToWalk(shownPath)) return lstatFailed(shownPath);
    OwnerChange change(owner, onWorkers);
    errno = 0;
    return vesk::walkForResult(parentFd, name, shownPath, change, vesk::kCopyLog, kOwnerChanged);
}

// As chownTreeBelow(), over the folder `top` (of identity topSt) the caller
// opened from `name`: the name is never looked up again, so what an app
// puts there meanwhile is left alone.
int chownOpenedBelow(int parentFd, const char* name, const char* shownPath, Owner owner,
                     UniqueFd top, const struct stat& topSt, bool onWorkers) {
    if (tooLongToWalk(shownPath)) return lstatFailed(shownPath);
    // The walk of an opened folder has no visit of its top, which logs this.
    ALOGD("chown_recursive %s", shownPath);
    OwnerChange change(owner, onWorkers);
    errno = 0;
    return vesk::walkForResult(parentFd, name, shownPath, std::move(top), topSt, change,
                               vesk::kCopyLog, kOwnerChanged);
}

// The operand is resolved under the path rule; a link as its last element is
// passed over as any link of the tree is.
int chown_recursive(const char* path, uid_t uid, gid_t gid) {
    vesk::ResolvedPath top;
    if (!vesk::resolvePath(path, vesk::FinalLink::kKeep, &top)) {
        {
            android::base::ErrnoRestorer keepErrno;
            ALOGD("chown_recursive %s", path);
        }
        return errno == ELOOP ? -1 : lstatFailed(path);
    }
    return chownTreeBelow(top.dir.get(), top.name, path, Owner{uid, gid}, false);
}

// chown() of one operand: a link as its last element is followed, under the
// path rule.
int chownOperand(const char* path, Owner owner) {
    vesk::ResolvedPath resolved;
    if (!vesk::resolvePath(path, vesk::FinalLink::kFollow, &resolved)) return -1;
    return fchownat(resolved.dir.get(), resolved.name, owner.uid, owner.gid,
                    resolved.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW);
}

// Reads the owner text as the command does, with its messages: 0, or -22
// when it names no user or group.
// `quiet` keeps the messages back, for a caller that reads the text ahead
// of the command's own run.
int resolveOwnerText(const char* text, Owner* owner, bool quiet = false) {
    char user[kOwnerTextSize] = {};
    memcpy(user, text, strnlen(text, kOwnerTextSize - 1));
    if (!quiet) ALOGE("chown user=%s", user);

    char* groupName = splitOwnerText(user);
    *owner = Owner{0, kKeepGroup};
    if (!resolveId(vesk_getpwnam, &passwd::pw_uid, user, &owner->uid)) {
        if (!quiet) ALOGE("No such user '%s'\n", user);
        return -EINVAL;
    }
    if (groupName && !resolveId(vesk_getgrnam, &group::gr_gid, groupName, &owner->gid)) {
        if (!quiet) ALOGE("No such group '%s'\n", groupName);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

namespace vesk {

int chownTreeAt(const char* ownerText, int parentFd, const char* name, const char* shownPath,
                bool onWorkers) {
    Owner owner;
    int resolved = resolveOwnerText(ownerText, &owner);
    if (resolved != 0) return resolved;
    return chownTreeBelow(parentFd, name, shownPath, owner, onWorkers);
}

int chownTreeOpenedAt(const char* ownerText, int parentFd, const char* name, const char* shownPath,
                      int folderFd) {
    Owner owner;
    int resolved = resolveOwnerText(ownerText, &owner);
    if (resolved != 0) return resolved;
    return chownOpenedTree(owner.uid, owner.gid, parentFd, name, shownPath, folderFd, false);
}

int ownerFromText(const char* ownerText, uid_t* uid, gid_t* gid, bool quiet) {
    Owner owner;
    int resolved = resolveOwnerText(ownerText, &owner, quiet);
    *uid = owner.uid;
    *gid = owner.gid;
    return resolved;
}

int chownSameEntryAt(uid_t uid, gid_t gid, int parentFd, const char* name, const char* shownPath,
                     const struct stat& expected) {
    ALOGD("chown_recursive %s", shownPath);
    if (S_ISLNK(expected.st_mode)) {
        ALOGE("%s :: skip link file", "chown_recursive");
        return 0;
    }
    if (chownNonFolderAt(parentFd, name, shownPath, Owner{uid, gid}, &expected) == 0) return 0;
    return errno == ENOENT ? lstatFailed(shownPath) : -1;
}

int chownOpenedTree(uid_t uid, gid_t gid, int parentFd, const char* name, const char* shownPath,
                    int folderFd, bool onWorkers) {
    UniqueFd top(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    struct stat st;
    if (!top || fstat(top.get(), &st) != 0) {
        android::base::ErrnoRestorer keepErrno;
        ALOGD("chown_recursive %s", shownPath);
        return -1;
    }
    return chownOpenedBelow(parentFd, name, shownPath, Owner{uid, gid}, std::move(top), st,
                            onWorkers);
}

}  // namespace vesk

extern "C" {

int chown_tarv(int argc, char** argv, int recursive) {
    argc = vesk::countBeforeClosingNull(argc, argv);
    if (argc <= 2) {
        ALOGE("Usage: chown <USER>[:GROUP] <FILE1> [FILE2] ...\n");
        return 10;
    }
    Owner owner;
    int resolved = resolveOwnerText(argv[1], &owner);
    if (resolved != 0) return resolved;

    // Only the first file operand is walked.
    if (recursive) return chown_recursive(argv[2], owner.uid, owner.gid);

    for (int i = 2; i < argc; ++i) {
        if (chownOperand(argv[i], owner) != 0) {
            ALOGE("Unable to chown %s: %s\n", argv[i], strerror(errno));
            return -EINVAL;
        }
    }
    return 0;
}

int chown_migration(const char* path, uid_t uid, gid_t gid) {
    return chown_recursive(path, uid, gid);
}

}  // extern "C"
