// What the engines that walk a tree as root over storage that apps can
// write into need to know of each listed entry. Every entry below the top is
// reached through the descriptor of the directory that holds it, so a
// directory swapped for a symbolic link in the middle of a walk can never
// lead the walk out of the tree.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "util/call_limits.h"
#include "util/entry_identity.h"
#include "util/unique_fd.h"

namespace vesk {

// How a folder's listing ended: read to its end, stopped by the one who
// visits its entries, or cut short by a failed read.
enum class ListingEnd { kComplete, kStopped, kReadFailed };

}  // namespace vesk

namespace vesk::walk {

// For the callers that name the listing's handle through this namespace.
using vesk::UniqueDir;

inline bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What a walker needs to know of an entry before it acts on it. kOther is
// every kind a walker leaves to its default handling: FIFOs, sockets,
// devices.
enum class EntryKind { kFile, kDirectory, kSymlink, kOther };

inline EntryKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::kFile;
    if (S_ISDIR(mode)) return EntryKind::kDirectory;
    if (S_ISLNK(mode)) return EntryKind::kSymlink;
    return EntryKind::kOther;
}

// The kind the listing reported, so that a walker spends no system call on
// it; false when it did not say (DT_UNKNOWN).
inline bool kindFromListing(unsigned char type, EntryKind* kind) {
    switch (type) {
        case DT_REG: *kind = EntryKind::kFile; return true;
        case DT_DIR: *kind = EntryKind::kDirectory; return true;
        case DT_LNK: *kind = EntryKind::kSymlink; return true;
        case DT_UNKNOWN: return false;
        default: *kind = EntryKind::kOther; return true;
    }
}

// The kind as the file system says it now, without following a final link.
// False with errno when fstatat() fails.
inline bool kindNow(int parentFd, const char* name, EntryKind* kind) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *kind = kindOfMode(st.st_mode);
    return true;
}

// The failures an action on an entry meets when the entry was replaced or
// removed after the listing named it: the walk then looks at it afresh.
inline bool changedSinceListing(int error) {
    return error == ENOENT || error == ELOOP || error == ENOTDIR || error == EISDIR;
}

// Hands every entry of dir except "." and ".." to visit(const dirent*), in
// the order the listing yields them, and stops at the first negative result
// (kStopped; errno is then the visitor's). kReadFailed leaves readdir()'s
// errno.
template <typename Visit>
ListingEnd forEachEntry(DIR* dir, Visit&& visit) {
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        if (isDotOrDotDot(entry->d_name)) continue;
        if (visit(entry) < 0) return ListingEnd::kStopped;
        errno = 0;
    }
    return errno == 0 ? ListingEnd::kComplete : ListingEnd::kReadFailed;
}

}  // namespace vesk::walk

namespace vesk {

// Whether the folder open at fd (for reading) holds nothing but "." and
// "..", its offset then back at the start for whoever lists it next. False
// also when it cannot be listed.
inline bool isEmptyFolder(int fd) {
    alignas(struct dirent64) char listing[512];
    const ssize_t n = TEMP_FAILURE_RETRY(getdents64(fd, listing, sizeof listing));
    bool empty = n >= 0;
    for (ssize_t at = 0; empty && at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing + at);
        empty = walk::isDotOrDotDot(entry->d_name);
        at += entry->d_reclen;
    }
    return empty && lseek(fd, 0, SEEK_SET) == 0;
}

}  // namespace vesk
