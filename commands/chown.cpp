// The chown engine: gives files, or a whole tree, a new owner and group.
#include "commands/chown.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/chown_internal.h"
#include "util/argv_util.h"
#include "util/walk_util.h"
#include "platform/log.h"
#include "platform/users.h"

namespace {

using vesk_walk::EntryKind;
using vesk_walk::ListingEnd;
using vesk_walk::UniqueDir;
using vesk_walk::WalkPath;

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

int chownEntry(int parentFd, const char* name, unsigned char listedType, WalkPath& path,
               Owner owner);

// Contents first, then the directory itself through its descriptor, so the
// walk never re-resolves a name it has already opened.
int chownDirectory(DIR* opened, WalkPath& path, Owner owner) {
    UniqueDir dir(opened);
    int fd = dir.fd();
    ListingEnd end = vesk_walk::forEachEntry(dir.get(), [&](const dirent* entry) {
        size_t mark = 0;
        if (!path.enter(entry->d_name, &mark)) return -1;
        int result = chownEntry(fd, entry->d_name, entry->d_type, path, owner);
        path.leave(mark);
        return result;
    });
    if (end != ListingEnd::kComplete) return -1;
    if (fchown(fd, owner.uid, owner.gid) != 0) return -1;
    return dir.close() == 0 ? 0 : -1;
}

// One entry of the walk: `name` below parentFd (the top is its whole path
// below AT_FDCWD). The listing's type spares an fstatat() per entry; when
// acting on that type fails because the entry changed since it was listed,
// the entry is examined afresh and handled by what it is now.
int chownEntry(int parentFd, const char* name, unsigned char listedType, WalkPath& path,
               Owner owner) {
    __android_log_print(VESK_LOG_DEBUG, kTag, "chown_recursive %s", path.c_str());
    EntryKind kind;
    bool fromListing = vesk_walk::kindFromListing(listedType, &kind);
    if (!fromListing && !vesk_walk::kindNow(parentFd, name, &kind))
        return lstatFailed(path.c_str());
    for (;;) {
        if (kind == EntryKind::kSymlink) {
            __android_log_print(VESK_LOG_ERROR, kTag, "%s :: skip link file", "chown_recursive");
            return 0;
        }
        if (kind == EntryKind::kOther) {
            if (fchownat(parentFd, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) == 0) return 0;
        } else if (DIR* dir = vesk_walk::openDirectoryAt(parentFd, name)) {
            return chownDirectory(dir, path, owner);
        }
        if (!fromListing || !vesk_walk::changedSinceListing(errno)) return -1;
        fromListing = false;
        if (!vesk_walk::kindNow(parentFd, name, &kind)) return lstatFailed(path.c_str());
    }
}

// The walk over `name` below parentFd, shown in messages as shownPath.
// 0, or -1 with errno of the first failure; the walk stops there.
int chownTreeBelow(int parentFd, const char* name, const char* shownPath, Owner owner) {
    WalkPath walk;
    if (!walk.start(shownPath)) {
        // Longer than any path the kernel takes, so lstat() would refuse it too.
        __android_log_print(VESK_LOG_DEBUG, kTag, "chown_recursive %s", shownPath);
        errno = ENAMETOOLONG;
        return lstatFailed(shownPath);
    }
    return chownEntry(parentFd, name, DT_UNKNOWN, walk, owner);
}

int chown_recursive(const char* path, uid_t uid, gid_t gid) {
    return chownTreeBelow(AT_FDCWD, path, path, Owner{uid, gid});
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
        if (chown(argv[i], owner.uid, owner.gid) != 0) {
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
