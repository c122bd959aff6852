// Getting a destination ready before data lands in another user's storage:
// its missing parents are created with the mode and owner of their nearest
// existing ancestor and labelled for the receiving user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vesk/copy_file_impl.h>
#include <vesk/mkdir.h>
#include "util/walk_util.h"
#include "copy/copy_move_util.h"
#include "platform/log.h"
#include "platform/profile.h"

using vesk_copy::kPathBuffer;
using vesk_copy::kTag;
using vesk_walk::UniqueFd;

namespace {

constexpr unsigned kReplaceFlag = 0x1;
// prepCopyDst looks for parents only this far into the destination.
constexpr size_t kParentScanLimit = 255;

constexpr int kMaxElements = 32;
constexpr size_t kElementMax = kPathBuffer - 1;
// The mode a missing parent would get if no ancestor had been examined.
constexpr mode_t kInitialMode = 0666;

struct Element {
    const char* text;
    size_t length;
};

// Splits path at "/", dropping empty elements, keeping at most kMaxElements.
// False when a kept element is longer than a path buffer can hold.
bool splitElements(const char* path, Element (&elements)[kMaxElements], int* count) {
    *count = 0;
    for (const char* p = path; *p && *count < kMaxElements;) {
        if (*p == '/') {
            ++p;
            continue;
        }
        size_t length = strcspn(p, "/");
        if (length > kElementMax) return false;
        elements[(*count)++] = {p, length};
        p += length;
    }
    return true;
}

// Appends "/" and the element; false when the result would not fit.
bool appendElement(char (&path)[kPathBuffer], size_t* used, const Element& element) {
    if (*used + 1 + element.length >= sizeof path) return false;
    path[(*used)++] = '/';
    memcpy(path + *used, element.text, element.length);
    *used += element.length;
    path[*used] = '\0';
    return true;
}

// Permission bits first, then owner and group; each failure is reported and
// the other step still runs.
template <typename SetMode, typename SetOwner>
int applyModeAndOwner(const char* path, const struct stat* st, SetMode setMode,
                      SetOwner setOwner) {
    int result = 0;
    if (setMode(st->st_mode & 07777) != 0) {
        __android_log_print(VESK_LOG_ERROR, kTag, "chmod(%s) : %s", path, strerror(errno));
        result = -1;
    }
    if (setOwner(st->st_uid, st->st_gid) != 0) {
        __android_log_print(VESK_LOG_ERROR, kTag, "chown(%s) : %s", path, strerror(errno));
        result = -1;
    }
    return result;
}

int labelForUser(const char* path, int containerId) {
    if (!isVeskUser(containerId)) return 0;
    int result = selinux_android_setcategory(path, containerId);
    __android_log_print(result < 0 ? VESK_LOG_ERROR : VESK_LOG_DEBUG, kTag,
                        result < 0 ? "Failed CopyFileImpl SELinux changeFilecon: dstPath=%s, "
                                     "containerId=%d\n"
                                   : "CopyFileImpl SELinux changeFilecon: dstPath=%s, "
                                     "containerId=%d\n",
                        path, containerId);
    return result;
}

// Creates the missing parent `name` inside parentFd with the mode, owner and
// group of the ancestor described by `ancestor`, and labels it. The owner and
// mode go through the new directory's own descriptor, so an entry swapped in
// after the creation is never changed. Returns that descriptor, or -1.
int createParent(int parentFd, const char* name, const char* shownPath, mode_t mode,
                 const struct stat* ancestor, int containerId) {
    __android_log_print(VESK_LOG_DEBUG, kTag, "Creating (%s)\n", shownPath);
    if (mkdirat(parentFd, name, mode & 07777) != 0) {
        __android_log_print(VESK_LOG_DEBUG, kTag, "Failed to create\n");
        return -1;
    }
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    applyModeAndOwner(
        shownPath, ancestor, [fd](mode_t bits) { return fchmod(fd, bits); },
        [fd](uid_t uid, gid_t gid) { return fchown(fd, uid, gid); });
    labelForUser(shownPath, containerId);
    return fd;
}

}  // namespace

// Each parent is reached through the descriptor of the one above it, so the
// directories examined and created are the ones the walk has already seen.
int CopyFileImpl::prepare(const char* dstPath, struct stat* st, int containerId) {
    __android_log_print(VESK_LOG_DEBUG, kTag, "prepareDir(%s)", dstPath);
    Element elements[kMaxElements];
    int count = 0;
    if (!splitElements(dstPath, elements, &count)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (stat("/", st) != 0)
        __android_log_print(VESK_LOG_ERROR, kTag, "Failed to stat(/) : %s", strerror(errno));
    if (count < 2) return 0;

    UniqueFd parent(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -1;
    char accumulated[kPathBuffer];
    size_t used = 0;
    mode_t carriedMode = kInitialMode;
    // The last element names the entry that will be written; it is not made here.
    for (int i = 0; i + 1 < count; ++i) {
        if (!appendElement(accumulated, &used, elements[i])) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const char* name = accumulated + used - elements[i].length;
        UniqueFd next(openat(parent.get(), name, O_PATH | O_CLOEXEC));
        if (next) {
            if (fstat(next.get(), st) != 0) return -1;
            carriedMode = st->st_mode;
        } else if (errno == ENOENT) {
            // st still describes the nearest existing ancestor: the new
            // directory, and any missing one below it, copies that.
            next.reset(createParent(parent.get(), name, accumulated, carriedMode, st,
                                    containerId));
            if (!next) return -1;
        } else {
            return -1;
        }
        if (!S_ISDIR(st->st_mode)) {
            __android_log_print(VESK_LOG_DEBUG, kTag, "%s is not a directory. - finish",
                                accumulated);
            return -ENOENT;
        }
        parent.reset(next.release());
    }
    return 0;
}

// Parents are created by the mkdir engine, owned by the first app found among
// the ancestors (or by the user's system identity when none is an app's).
int CopyFileImpl::prepCopyDst(const char* dstPath, unsigned int flags, bool logged, struct stat*,
                              int) {
    __android_log_print(VESK_LOG_DEBUG, kTag, "prepCopyDst %s %d %d", dstPath, flags,
                        logged ? 1 : 0);
    struct stat st = {};
    int examined = stat(dstPath, &st);
    __android_log_print(VESK_LOG_DEBUG, kTag, "dst st_mode=%x rc=%d", st.st_mode, examined);
    if ((flags & kReplaceFlag) && examined == 0) {
        int removed = removeSrc(dstPath, 0, st.st_mode);
        if (removed < 0) return removed;
    }

    char scan[kPathBuffer];
    snprintf(scan, sizeof scan, "%s", dstPath);
    size_t scanned = strnlen(scan, kParentScanLimit);
    // Nothing examined yet leaves the owner at user 0's system identity.
    unsigned ownerUser = 0, ownerApp = 0;
    for (size_t i = 1; i < scanned; ++i) {
        if (scan[i] != '/') continue;
        scan[i] = '\0';
        if (lstat(scan, &st) == 0) {
            if (vesk_copy::namesNoApp(ownerApp)) {
                ownerUser = static_cast<unsigned>(st.st_uid) / vesk_copy::kPerUserRange;
                ownerApp = static_cast<unsigned>(st.st_uid) % vesk_copy::kPerUserRange;
            }
        } else {
            char owner[vesk_copy::kOwnerBuffer];
            int capacity = sizeof owner;
            getUserNameFromId(ownerUser, ownerApp, owner, &capacity);
            // The mkdir engine writes into its operand.
            char operand[kPathBuffer];
            memcpy(operand, scan, i + 1);
            char* argv[] = {const_cast<char*>("mkdir"), const_cast<char*>("-p"), operand, nullptr};
            int made = mkdir_tarv(3, argv, owner);
            __android_log_print(VESK_LOG_DEBUG, kTag, "mkdir_main rc=%d errno=%d", made, errno);
            if (made < 0) return vesk_copy::removalFailure(made);
        }
        scan[i] = '/';
    }
    return 0;
}

int CopyFileImpl::changePermission(const char* path, struct stat* st) {
    return applyModeAndOwner(
        path, st, [path](mode_t bits) { return chmod(path, bits); },
        [path](uid_t uid, gid_t gid) { return chown(path, uid, gid); });
}

namespace vesk_copy {

int changePermissionOf(int fd, const char* shownPath, const struct stat* st) {
    return applyModeAndOwner(
        shownPath, st, [fd](mode_t bits) { return fchmod(fd, bits); },
        [fd](uid_t uid, gid_t gid) { return fchown(fd, uid, gid); });
}

}  // namespace vesk_copy

int CopyFileImpl::changeFilecon(const char*, const char* dstPath, int containerId) {
    return labelForUser(dstPath, containerId);
}
