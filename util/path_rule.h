// The one rule by which the library turns a path text it is given into a
// descriptor. The library runs as root on paths inside storage that apps can
// write into, so a path is never handed to the kernel whole: it is resolved
// one element at a time, each opened relative to the folder before it with
// O_PATH|O_NOFOLLOW, and a symbolic link met on the way is followed only when
// no app could have placed it there:
//   - the link and the folder holding it belong to root, to a system uid
//     (1000, or N * 100000 + 1000) or to the process's own effective uid,
//     which could follow such a link anyway;
//   - that folder has no group or other write bit and no access ACL;
//   - that folder is not on a FUSE file system, whose server reports owners
//     as it likes.
// The link's text is resolved under the same rule, at most kMaxLinks times in
// one resolution. Links that the kernel keeps in /proc (/proc/self/fd/1,
// which /dev/stdout names) are followed by the kernel itself, not by their
// text. Hard links are the kernel's matter (fs.protected_hardlinks).
//
// Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>

#include "util/unique_fd.h"

namespace vesk {

constexpr int kMaxLinks = 40;

// Whether a symbolic link as the path's last element is followed (under the
// rule) or is itself what the path names. A trailing "/" always follows.
enum class FinalLink { kKeep, kFollow };

// Where a refusal is logged: the buffer and tag of the caller's messages.
struct LogTarget {
    int buffer;
    const char* tag;
};
extern const LogTarget kCopyLog;  // main buffer, "tarv"

// A resolved path: the folder holding its last element, opened, and that
// element's name in it. The last element itself is not opened, so a caller
// can create, open, examine or remove it relative to `dir`, where a link
// swapped in meanwhile fails with ELOOP instead of being followed.
struct ResolvedPath {
    UniqueFd dir;             // O_PATH descriptor of the holding folder
    char name[NAME_MAX + 1];  // the last element ("." when the path names a folder by "/" or ".")
    bool kernelLink = false;  // the last element is a /proc link the kernel follows
    // The path's own last element was a link, followed to `name`: that link,
    // not `name`, is what holds the path's last name.
    bool followedFinalLink = false;

    // openat(dir, name, flags) with O_CLOEXEC, and O_NOFOLLOW unless the
    // last element is a kernel link. -1 with errno on failure.
    int openAt(int flags, mode_t mode = 0) const;
    // fstatat() of the last element, without following a final link unless
    // the kernel follows it.
    int statAt(struct stat* st) const;
};

// Resolves `path` (relative paths from the working directory). False with
// errno on failure: ELOOP when a link breaks the rule or more than kMaxLinks
// links were met (an ERROR record naming the path goes to `log` then),
// otherwise the errno of the element that could not be opened. A missing
// last element is no failure: the caller may be about to create it.
bool resolvePath(const char* path, FinalLink finalLink, ResolvedPath* out,
                 const LogTarget& log = kCopyLog);

// A copy of `from` with a descriptor of its own for the holding folder, for
// a caller that keeps a resolution beside the one it was given. False with
// errno when the descriptor could not be duplicated.
bool duplicateResolved(const ResolvedPath& from, ResolvedPath* to);

// The descriptor of what `path` names, opened with `flags` (O_PATH for a
// handle only). -1 with errno as resolvePath() and openat() leave it.
int openUnderRule(const char* path, int flags, FinalLink finalLink = FinalLink::kFollow,
                  const LogTarget& log = kCopyLog, mode_t mode = 0);

// A handle (O_PATH) on the entry `name` of the open folder dirFd, for walks
// that hold each folder open already. A symbolic link there is followed only
// under the rule, its text resolved from dirFd (never the whole path again);
// `path` names the entry in the log, where a refused one is reported and
// fails with ELOOP. *own receives the entry's own
// status (the link's, when it is one). -1 with errno on failure.
int openEntryUnderRule(int dirFd, const char* name, const char* path, struct stat* own,
                       const LogTarget& log = kCopyLog);

// True when `name` still names the entry open at fd (same device and
// inode), without following a final link unless the kernel follows it.
bool namesOpenEntry(const ResolvedPath& name, int fd);

// True when root or a system identity of some user owns uid: 0, 1000, and
// N * 100000 + 1000.
bool isSystemOwner(uid_t uid);

// The rule for one link: `linkSt` is the link's own lstat, `dirFd` the
// folder holding it.
bool linkMayBeFollowed(int dirFd, const struct stat& linkSt);

// The path text that names an open descriptor for calls that take only a
// path: "/proc/thread-self/fd/N". `buffer` must hold kFdPathSize bytes.
constexpr size_t kFdPathSize = 40;
const char* fdPath(int fd, char* buffer);

}  // namespace vesk
