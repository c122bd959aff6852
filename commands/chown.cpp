// The chown engine: gives files, or a whole tree, a new owner and group.
#include <vesk/chown.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/chown_internal.h"
#include "util/argv_util.h"
#include "platform/log.h"
#include "platform/users.h"
#include "util/path_rule.h"
#include "util/tree_walk.h"
#include "util/walk_util.h"

namespace {

using vesk_walk::EntryKind;
using vesk::UniqueFd;

constexpr char kTag[] = "tarv";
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
    int error = errno;
    __android_log_print(VESK_LOG_DEBUG, kTag, "failed to lstat %s", path);
    errno = error;
    // An entry that vanished before the walk reached it is no failure.
    return error == ENOENT ? 0 : -1;
}

// The owner change over the library's walk: contents first, then each
// folder through the descriptor it was entered by, so the walk never
// re-resolves a name it has already opened. The first failure ends it.
class OwnerChange : public vesk::WalkVisitor, public vesk::FirstFailure {
public:
    explicit OwnerChange(Owner owner) : owner_(owner) {}

    vesk::WalkStep visit(const vesk::WalkEntry& entry, UniqueFd* descend,
                         struct stat* descendSt) override {
        if (chownEntry(entry, descend, descendSt) == 0) return vesk::WalkStep::kNext;
        fail();
        return vesk::WalkStep::kStopFolder;
    }

    vesk::WalkStep leave(const vesk::WalkEntry&, int folderFd, vesk::ListingEnd end) override {
        if (end == vesk::ListingEnd::kComplete && !failed() &&
            fchown(folderFd, owner_.uid, owner_.gid) == 0)
            return vesk::WalkStep::kNext;
        fail();
        return vesk::WalkStep::kStopFolder;
    }

    // Folders moved meanwhile: the tree is gone over again, which gives
    // nothing a second owner, unless the change has failed already.
    bool restart() override { return !failed(); }

private:
    // The listing's type spares an fstatat() per entry; when acting on that
    // type fails because the entry changed since it was listed, the entry is
    // examined afresh and handled by what it is now.
    int chownEntry(const vesk::WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) {
        __android_log_print(VESK_LOG_DEBUG, kTag, "chown_recursive %s", entry.path);
        const int parentFd = entry.dirFd();
        EntryKind kind;
        bool fromListing = vesk_walk::kindFromListing(entry.listedType, &kind);
        if (!fromListing && !vesk_walk::kindNow(parentFd, entry.name, &kind))
            return lstatFailed(entry.path);
        for (;;) {
            if (kind == EntryKind::kSymlink) {
                __android_log_print(VESK_LOG_ERROR, kTag, "%s :: skip link file",
                                    "chown_recursive");
                return 0;
            }
            if (kind == EntryKind::kOther) {
                if (fchownat(parentFd, entry.name, owner_.uid, owner_.gid, AT_SYMLINK_NOFOLLOW) ==
                    0)
                    return 0;
            } else {
                descend->reset(openat(parentFd, entry.name,
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (*descend && fstat(descend->get(), descendSt) == 0) return 0;
                descend->reset();
            }
            if (!fromListing || !vesk_walk::changedSinceListing(errno)) return -1;
            fromListing = false;
            if (!vesk_walk::kindNow(parentFd, entry.name, &kind)) return lstatFailed(entry.path);
        }
    }

    Owner owner_;
};

// The walk over `name` below parentFd, shown in messages as shownPath.
// 0, or -1 with errno of the first failure; the walk stops there.
int chownTreeBelow(int parentFd, const char* name, const char* shownPath, Owner owner) {
    if (strlen(shownPath) >= vesk::kWalkPathSize) {
        // Longer than any path the kernel takes, so lstat() would refuse it too.
        __android_log_print(VESK_LOG_DEBUG, kTag, "chown_recursive %s", shownPath);
        errno = ENAMETOOLONG;
        return lstatFailed(shownPath);
    }
    OwnerChange change(owner);
    vesk::TreeWalk walk;
    walk.run(parentFd, name, shownPath, change);
    return change.result();
}

// The operand is resolved under the path rule; a link as its last element is
// passed over as any link of the tree is.
int chown_recursive(const char* path, uid_t uid, gid_t gid) {
    vesk::ResolvedPath top;
    if (!vesk::resolvePath(path, vesk::FinalLink::kKeep, &top)) {
        int error = errno;
        __android_log_print(VESK_LOG_DEBUG, kTag, "chown_recursive %s", path);
        errno = error;
        return error == ELOOP ? -1 : lstatFailed(path);
    }
    return chownTreeBelow(top.dir.get(), top.name, path, Owner{uid, gid});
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
int resolveOwnerText(const char* text, Owner* owner) {
    char user[kOwnerTextSize] = {};
    memcpy(user, text, strnlen(text, kOwnerTextSize - 1));
    __android_log_print(VESK_LOG_ERROR, kTag, "chown user=%s", user);

    char* groupName = splitOwnerText(user);
    *owner = Owner{0, kKeepGroup};
    if (!resolveId(vesk_getpwnam, &passwd::pw_uid, user, &owner->uid)) {
        __android_log_print(VESK_LOG_ERROR, kTag, "No such user '%s'\n", user);
        return -EINVAL;
    }
    if (groupName && !resolveId(vesk_getgrnam, &group::gr_gid, groupName, &owner->gid)) {
        __android_log_print(VESK_LOG_ERROR, kTag, "No such group '%s'\n", groupName);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

namespace vesk_chown {

int chownTreeAt(const char* ownerText, int parentFd, const char* name, const char* shownPath) {
    Owner owner;
    int resolved = resolveOwnerText(ownerText, &owner);
    if (resolved != 0) return resolved;
    return chownTreeBelow(parentFd, name, shownPath, owner);
}

}  // namespace vesk_chown

extern "C" {

int chown_tarv(int argc, char** argv, int recursive) {
    argc = vesk_argv::countBeforeClosingNull(argc, argv);
    if (argc <= 2) {
        __android_log_print(VESK_LOG_ERROR, kTag,
                            "Usage: chown <USER>[:GROUP] <FILE1> [FILE2] ...\n");
        return 10;
    }
    Owner owner;
    int resolved = resolveOwnerText(argv[1], &owner);
    if (resolved != 0) return resolved;

    // Only the first file operand is walked.
    if (recursive) return chown_recursive(argv[2], owner.uid, owner.gid);

    for (int i = 2; i < argc; ++i) {
        if (chownOperand(argv[i], owner) != 0) {
            __android_log_print(VESK_LOG_ERROR, kTag, "Unable to chown %s: %s\n", argv[i],
                                strerror(errno));
            return -EINVAL;
        }
    }
    return 0;
}

int chown_migration(const char* path, uid_t uid, gid_t gid) {
    return chown_recursive(path, uid, gid);
}

}  // extern "C"
