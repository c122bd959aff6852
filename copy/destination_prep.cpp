// Getting a destination ready before data lands in another user's storage:
// its missing parents are created with the mode and owner of their nearest
// existing ancestor and labelled for the receiving user.
#define LOG_TAG "tarv"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy/destination_prep.h"

#include "commands/mkdir_internal.h"
#include "copy/owner_resolution.h"
#include "copy/source_removal.h"
#include "platform/log.h"
#include "platform/multiuser.h"
#include "platform/profile.h"
#include "util/call_limits.h"
#include "util/labels.h"
#include "util/path_rule.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

using vesk::kPathBufferSize;
using vesk::UniqueFd;

namespace {

constexpr unsigned kReplaceFlag = 0x1;
// prepareDestination() looks for parents only this far into the destination.
constexpr size_t kParentScanLimit = 255;

constexpr int kMaxElements = 32;
constexpr size_t kElementMax = kPathBufferSize - 1;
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
bool appendElement(char (&path)[kPathBufferSize], size_t* used, const Element& element) {
    if (*used + 1 + element.length >= sizeof path) return false;
    path[(*used)++] = '/';
    memcpy(path + *used, element.text, element.length);
    *used += element.length;
    path[*used] = '\0';
    return true;
}

// Permission bits first, then owner and group; each failure is reported and
// the other step still runs. fd may be a handle only (O_PATH): the mode goes
// through its /proc name, which the kernel resolves to the open entry. An
// invalid fd fails both steps, with errno as the failed open left it.
int applyModeAndOwner(int fd, const char* shownPath, const struct stat* st) {
    int result = 0;
    char procPath[vesk::kFdPathSize];
    if (fd < 0 || chmod(vesk::fdPath(fd, procPath), st->st_mode & 07777) != 0) {
        ALOGE("chmod(%s) : %s", shownPath, strerror(errno));
        result = -1;
    }
    if (fd < 0 || fchownat(fd, "", st->st_uid, st->st_gid, AT_EMPTY_PATH) != 0) {
        ALOGE("chown(%s) : %s", shownPath, strerror(errno));
        result = -1;
    }
    return result;
}

// The caller has asked isVeskUser already.
int labelForUser(const vesk::HeldEntry& entry, int containerId) {
    const char* shownPath = entry.shownPath;
    int result = vesk::setSelinuxCategoryOf(entry, containerId);
    if (result < 0)
        ALOGE("Failed CopyFileImpl SELinux changeFilecon: dstPath=%s, containerId=%d\n", shownPath,
              containerId);
    else
        ALOGD("CopyFileImpl SELinux changeFilecon: dstPath=%s, containerId=%d\n", shownPath,
              containerId);
    return result;
}

// Creates the missing parent `name` inside parentFd with the mode, owner and
// group of the ancestor described by `ancestor`, and labels it. The owner and
// mode go through the new directory's own descriptor, so an entry swapped in
// after the creation is never changed. Returns that descriptor, or -1.
int createParent(int parentFd, const char* name, const char* shownPath, mode_t mode,
                 const struct stat* ancestor, int containerId) {
    ALOGD("Creating (%s)\n", shownPath);
    if (mkdirat(parentFd, name, mode & 07777) != 0) {
        ALOGD("Failed to create\n");
        return -1;
    }
    UniqueFd fd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    // What the name holds after mkdirat() passes for the folder just made
    // only while it is empty: an app that writes the parent could have
    // renamed a folder of its own, or one of root's holding others, onto the
    // name meanwhile. As if that had stood there before the creation.
    if (!vesk::isEmptyFolder(fd.get())) {
        errno = EEXIST;
        ALOGD("Failed to create\n");
        return -1;
    }
    applyModeAndOwner(fd.get(), shownPath, ancestor);
    if (isVeskUser(containerId)) labelForUser({fd.get(), parentFd, name, shownPath}, containerId);
    return fd.release();
}

// A parent that exists as something other than a folder is what mkdir -p
// meets first on the way to the missing one: it fails as already there.
int makeParentAt(int parentFd, const char* name, const char* shownPath, const char* owner,
                 UniqueFd* created) {
    struct stat parent;
    if (fstat(parentFd, &parent) == 0 && !S_ISDIR(parent.st_mode)) {
        errno = EEXIST;
        return vesk::mkdirFailed(shownPath);
    }
    return vesk::makeOwnedDirectoryAt(parentFd, name, shownPath, owner, created);
}

}  // namespace

namespace vesk {

// Each parent is reached through the descriptor of the one above it, so the
// directories examined and created are the ones the walk has already seen; a
// link on the way is followed only where no app could have placed it.
int prepareParents(const char* dstPath, struct stat* st, int containerId) {
    ALOGD("prepareDir(%s)", dstPath);
    vesk::LabelScope labels;  // each parent made is labelled
    Element elements[kMaxElements];
    int count = 0;
    if (!splitElements(dstPath, elements, &count)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (stat("/", st) != 0) ALOGE("Failed to stat(/) : %s", strerror(errno));
    if (count < 2) return 0;

    UniqueFd parent(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -1;
    char accumulated[kPathBufferSize];
    size_t used = 0;
    mode_t carriedMode = kInitialMode;
    // The last element names the entry that will be written; it is not made here.
    for (int i = 0; i + 1 < count; ++i) {
        if (!appendElement(accumulated, &used, elements[i])) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const char* name = accumulated + used - elements[i].length;
        struct stat own;
        UniqueFd next(vesk::openEntryUnderRule(parent.get(), name, accumulated, &own));
        if (next) {
            if (fstat(next.get(), st) != 0) return -1;
            carriedMode = st->st_mode;
        } else if (errno == ENOENT) {
            // st still describes the nearest existing ancestor: the new
            // directory, and any missing one below it, copies that.
            next.reset(createParent(parent.get(), name, accumulated, carriedMode, st, containerId));
            if (!next) return -1;
        } else {
            return -1;
        }
        if (!S_ISDIR(st->st_mode)) {
            ALOGD("%s is not a directory. - finish", accumulated);
            return -ENOENT;
        }
        parent.reset(next.release());
    }
    return 0;
}

// Parents are created by the mkdir engine, owned by the first app found among
// the ancestors (or by the user's system identity when none is an app's).
// They are walked through descriptors, each created below the one before, so
// a folder of the receiving app's swapped for a link meanwhile cannot lead the
// creation, or the owner change after it, into another folder.
int prepareDestination(const char* dstPath, unsigned int flags, bool logged) {
    ALOGD("prepCopyDst %s %d %d", dstPath, flags, logged ? 1 : 0);
    struct stat st = {};
    vesk::ResolvedPath dst;
    int examined = -1;
    if (vesk::resolvePath(dstPath, vesk::FinalLink::kFollow, &dst)) {
        examined = dst.statAt(&st);
    } else if (errno == ELOOP) {
        return -ELOOP;
    }
    ALOGD("dst st_mode=%x rc=%d", st.st_mode, examined);
    if ((flags & kReplaceFlag) && examined == 0) {
        int removed = removeSource(dstPath, st.st_mode);
        if (removed < 0) return removed;
    }

    char scan[kPathBufferSize];
    snprintf(scan, sizeof scan, "%s", dstPath);
    size_t scanned = strnlen(scan, kParentScanLimit);
    if (scanned < 2) return 0;
    UniqueFd parent(open(scan[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return vesk::removalFailure(-1);
    // Nothing examined yet leaves the owner at user 0's system identity.
    unsigned ownerUser = 0, ownerApp = 0;
    size_t elementStart = 0;
    for (size_t i = 1; i < scanned; ++i) {
        if (scan[i] != '/') continue;
        // A doubled "/" names the folder just handled again.
        if (i == elementStart) {
            elementStart = i + 1;
            continue;
        }
        scan[i] = '\0';
        const char* name = scan + elementStart;
        UniqueFd entry(vesk::openEntryUnderRule(parent.get(), name, scan, &st));
        if (!entry && errno == ELOOP) return -ELOOP;
        if (entry) {
            if (vesk::namesNoApp(ownerApp)) {
                ownerUser = vesk::userIdOf(st.st_uid);
                ownerApp = vesk::appIdOf(st.st_uid);
            }
        } else {
            char owner[vesk::kOwnerBuffer];
            int capacity = sizeof owner;
            ownerTextOf(ownerUser, ownerApp, owner, &capacity);
            int made = makeParentAt(parent.get(), name, scan, owner, &entry);
            ALOGD("mkdir_main rc=%d errno=%d", made, errno);
            if (made < 0) return vesk::removalFailure(made);
        }
        parent.reset(entry.release());
        scan[i] = '/';
        elementStart = i + 1;
    }
    return 0;
}

// A path the rule refuses, or that names nothing, fails both steps.
int changePermission(const char* path, const struct stat* st) {
    UniqueFd fd(vesk::openUnderRule(path, O_PATH, vesk::FinalLink::kFollow));
    return applyModeAndOwner(fd.get(), path, st);
}

int changePermissionOf(int fd, const char* shownPath, const struct stat* st) {
    return applyModeAndOwner(fd, shownPath, st);
}

int labelDestination(const char* dstPath, int containerId) {
    if (!isVeskUser(containerId)) return 0;
    vesk::ResolvedPath dst;
    UniqueFd fd;
    if (vesk::resolvePath(dstPath, vesk::FinalLink::kFollow, &dst)) fd.reset(dst.openAt(O_PATH));
    return labelForUser({fd.get(), dst.dir.get(), dst.name, dstPath}, containerId);
}

}  // namespace vesk
