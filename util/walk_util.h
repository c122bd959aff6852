// Helpers for the engines that walk a tree as root over storage that apps can
// write into. Every entry below the top is reached through the descriptor of
// the directory that holds it, so a directory swapped for a symbolic link in
// the middle of a walk can never lead the walk out of the tree.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "util/errno_util.h"
#include "util/path_buffer.h"
#include "util/unique_fd.h"

namespace vesk {

// How a folder's listing ended: read to its end, stopped by the one who
// visits its entries, or cut short by a failed read.
enum class ListingEnd { kComplete, kStopped, kReadFailed };

}  // namespace vesk

namespace vesk::walk {

using vesk::kPathBufferSize;
using vesk::ListingEnd;
using vesk::UniqueDir;
using vesk::UniqueFd;

// Opens `name` below `parentFd` (AT_FDCWD and a path for the top) as a
// directory stream. A symbolic link in its place is refused (ELOOP), and so is
// anything that is not a directory (ENOTDIR). Null with errno on failure.
inline DIR* openDirectoryAt(int parentFd, const char* name) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        android::base::ErrnoRestorer keepErrno;
        ::close(fd);
    }
    return dir;
}

inline bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The text of the path being visited, for messages: the top path, then "/"
// and one entry name per level. One buffer serves the whole walk; each level
// appends its entry's name and cuts it off again when done.
class WalkPath {
public:
    // False with ENAMETOOLONG when the top does not fit.
    bool start(const char* top) {
        size_t length = strlen(top);
        if (length >= kPathBufferSize) return tooLong();
        memcpy(text_, top, length + 1);
        length_ = length;
        return true;
    }
    // Appends "/" and name. False with ENAMETOOLONG, and nothing changed, when
    // the result would not fit the buffer. *mark receives what leave() needs.
    bool enter(const char* name, size_t* mark) {
        size_t nameLength = strlen(name);
        if (length_ + 1 + nameLength >= kPathBufferSize) return tooLong();
        *mark = length_;
        text_[length_] = '/';
        memcpy(text_ + length_ + 1, name, nameLength + 1);
        length_ += 1 + nameLength;
        return true;
    }
    void leave(size_t mark) {
        length_ = mark;
        text_[length_] = '\0';
    }
    const char* c_str() const { return text_; }

private:
    static bool tooLong() {
        errno = ENAMETOOLONG;
        return false;
    }
    char text_[kPathBufferSize];
    size_t length_ = 0;
};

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
        case DT_REG:
            *kind = EntryKind::kFile;
            return true;
        case DT_DIR:
            *kind = EntryKind::kDirectory;
            return true;
        case DT_LNK:
            *kind = EntryKind::kSymlink;
            return true;
        case DT_UNKNOWN:
            return false;
        default:
            *kind = EntryKind::kOther;
            return true;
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
