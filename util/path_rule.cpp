#include "util/path_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

// The rule logs its refusals where its caller logs, with the caller's buffer
// and tag (a LogTarget), which the ALOG and SLOG macros cannot take: those
// records are written with the log call itself. The tag named here is the
// copy engines', for kCopyLog.
#define LOG_TAG "tarv"
#include "platform/log.h"
#include "platform/multiuser.h"
#include "util/errno_and_eintr.h"
#include "util/walk_entry.h"

namespace vesk {

const LogTarget kCopyLog = {VESK_LOG_BUF_MAIN, LOG_TAG};

namespace {

constexpr long kFuseMagic = 0x65735546;
constexpr long kProcMagic = 0x9fa0;
// The path given plus one link text (each at most PATH_MAX) that replaces an
// element of it.
constexpr size_t kPendingSize = 2 * PATH_MAX;

bool onFileSystem(int fd, long magic) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

// An access ACL can grant write to a uid that the mode bits do not show.
// Where the folder's ACLs cannot be read, the folder counts as having one.
bool hasAccessAcl(int dirFd) {
    char procPath[kFdPathSize];
    if (getxattr(fdPath(dirFd, procPath), "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
}

bool fail(int error) {
    errno = error;
    return false;
}

bool refuse(const char* path, const LogTarget& log, const char* why) {
    __android_log_buf_print(log.buffer, VESK_LOG_ERROR, log.tag, "Refusing %s: %s", path, why);
    return fail(ELOOP);
}

// The text still to resolve, element by element. Following a link puts the
// link's text in place of the element that named it.
class PendingPath {
public:
    bool start(const char* path) {
        size_t length = strlen(path);
        if (length >= PATH_MAX) return fail(ENAMETOOLONG);
        memcpy(text_, path, length + 1);
        at_ = 0;
        return true;
    }
    bool absolute() const { return text_[at_] == '/'; }
    // The next element, or false at the end. *last tells whether nothing but
    // slashes follows it, *trailingSlash whether slashes do.
    bool next(char* name, bool* last, bool* trailingSlash) {
        while (text_[at_] == '/') ++at_;
        if (text_[at_] == '\0') return false;
        size_t end = at_;
        while (text_[end] != '\0' && text_[end] != '/') ++end;
        size_t length = end - at_;
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            *name = '\0';
            return true;
        }
        memcpy(name, text_ + at_, length);
        name[length] = '\0';
        at_ = end;
        while (text_[end] == '/') ++end;
        *last = text_[end] == '\0';
        *trailingSlash = *last && end != at_;
        return true;
    }
    // Replaces the element just read with `target`. False with ENAMETOOLONG
    // when the result would not fit.
    bool substitute(const char* target) {
        size_t targetLength = strlen(target);
        size_t restLength = strlen(text_ + at_);
        if (targetLength + restLength >= kPendingSize) return fail(ENAMETOOLONG);
        memmove(text_ + targetLength, text_ + at_, restLength + 1);
        memcpy(text_, target, targetLength);
        at_ = 0;
        return true;
    }

private:
    char text_[kPendingSize];
    size_t at_ = 0;
};

int openStart(bool absolute) {
    return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Who may own a link that is followed, and the folder holding it: a system
// owner, or the process's own effective uid, which could follow the link
// anyway. For root that adds nothing; an ordinary user is not kept from the
// links it made in its own folders.
bool isTrustedLinkOwner(uid_t uid) {
    return isSystemOwner(uid) || uid == geteuid();
}

bool finish(ResolvedPath* out, UniqueFd dir, const char* name, bool kernelLink,
            bool followedFinalLink) {
    out->dir = std::move(dir);
    snprintf(out->name, sizeof out->name, "%s", name);
    out->kernelLink = kernelLink;
    out->followedFinalLink = followedFinalLink;
    return true;
}

}  // namespace

bool isSystemOwner(uid_t uid) {
    return uid == 0 || appIdOf(uid) == kSystemAppId;
}

bool linkMayBeFollowed(int dirFd, const struct stat& linkSt) {
    android::base::ErrnoRestorer keepErrno;
    struct stat dirSt;
    return isTrustedLinkOwner(linkSt.st_uid) && fstat(dirFd, &dirSt) == 0 &&
           isTrustedLinkOwner(dirSt.st_uid) && (dirSt.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           !onFileSystem(dirFd, kFuseMagic) && !hasAccessAcl(dirFd);
}

const char* fdPath(int fd, char* buffer) {
    snprintf(buffer, kFdPathSize, "/proc/thread-self/fd/%d", fd);
    return buffer;
}

namespace {

// The resolution from `dir` of what `pending` holds, `links` links already
// followed on the way there. `path` names the whole in refusals.
bool resolveFrom(UniqueFd dir, PendingPath& pending, int links, bool finalFollowed,
                 const char* path, FinalLink finalLink, ResolvedPath* out, const LogTarget& log) {
    // finalFollowed: set once the path's own last element proves to be a
    // link: every element after that comes from link texts.
    char name[NAME_MAX + 1];
    bool last = false, trailingSlash = false;
    for (;;) {
        if (!pending.next(name, &last, &trailingSlash))
            return finish(out, std::move(dir), ".", false, finalFollowed);
        if (!*name) return false;  // an element longer than NAME_MAX
        const bool follow = !last || trailingSlash || finalLink == FinalLink::kFollow;
        if (last && !follow) return finish(out, std::move(dir), name, false, finalFollowed);
        if (strcmp(name, ".") == 0) {
            if (last) return finish(out, std::move(dir), ".", false, finalFollowed);
            continue;
        }
        UniqueFd entry(openat(dir.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) {
            if (errno == ENOENT && last)
                return finish(out, std::move(dir), name, false, finalFollowed);
            return false;
        }
        struct stat st;
        if (fstat(entry.get(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            if (onFileSystem(dir.get(), kProcMagic)) {
                if (last) return finish(out, std::move(dir), name, true, finalFollowed);
                UniqueFd target(openat(dir.get(), name, O_PATH | O_CLOEXEC));
                if (!target) return false;
                dir = std::move(target);
                continue;
            }
            if (++links > kMaxLinks) return refuse(path, log, "too many symbolic links");
            if (!linkMayBeFollowed(dir.get(), st))
                return refuse(path, log,
                              "a symbolic link on the way could have been placed by an app");
            char target[PATH_MAX];
            ssize_t length = readlinkat(entry.get(), "", target, sizeof target - 1);
            if (length < 0) return false;
            if (length == 0) return fail(ENOENT);
            target[length] = '\0';
            if (last) finalFollowed = true;
            if (!pending.substitute(target)) return false;
            if (pending.absolute()) {
                dir.reset(openStart(true));
                if (!dir) return false;
            }
            continue;
        }
        if (last) {
            if (trailingSlash && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
            return finish(out, std::move(dir), name, false, finalFollowed);
        }
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        dir = std::move(entry);
    }
}

// A link found below a folder the caller holds, which the rule lets be
// followed: its text resolved from that folder, so that no element above it
// is looked up again.
bool resolveLinkAt(int dirFd, int linkFd, const struct stat& linkSt, const char* path,
                   ResolvedPath* out, const LogTarget& log) {
    if (!linkMayBeFollowed(dirFd, linkSt))
        return refuse(path, log, "a symbolic link on the way could have been placed by an app");
    char target[PATH_MAX];
    const ssize_t length = readlinkat(linkFd, "", target, sizeof target - 1);
    if (length < 0) return false;
    if (length == 0) return fail(ENOENT);
    target[length] = '\0';
    PendingPath pending;
    if (!pending.start(target)) return false;
    UniqueFd start(pending.absolute() ? openStart(true) : fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!start) return false;
    return resolveFrom(std::move(start), pending, 1, true, path, FinalLink::kFollow, out, log);
}

// An O_PATH descriptor of the resolution's entry. O_PATH|O_NOFOLLOW opens a
// link instead of failing on it: one swapped in after the resolution must
// not pass for what the caller asked to follow.
int openFollowedPath(const ResolvedPath& resolved, int flags, FinalLink finalLink, mode_t mode) {
    UniqueFd fd(resolved.openAt(flags, mode));
    if (!fd) return -1;
    if ((flags & O_PATH) && finalLink == FinalLink::kFollow && !resolved.kernelLink) {
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
    }
    return fd.release();
}

}  // namespace

bool resolvePath(const char* path, FinalLink finalLink, ResolvedPath* out, const LogTarget& log) {
    if (!path || !*path) return fail(ENOENT);
    PendingPath pending;
    if (!pending.start(path)) return false;
    UniqueFd dir(openStart(pending.absolute()));
    if (!dir) return false;
    return resolveFrom(std::move(dir), pending, 0, false, path, finalLink, out, log);
}

int ResolvedPath::openAt(int flags, mode_t mode) const {
    return static_cast<int>(TEMP_FAILURE_RETRY(
        openat(dir.get(), name, flags | O_CLOEXEC | (kernelLink ? 0 : O_NOFOLLOW), mode)));
}

int ResolvedPath::statAt(struct stat* st) const {
    return fstatat(dir.get(), name, st, kernelLink ? 0 : AT_SYMLINK_NOFOLLOW);
}

int openUnderRule(const char* path, int flags, FinalLink finalLink, const LogTarget& log,
                  mode_t mode) {
    ResolvedPath resolved;
    if (!resolvePath(path, finalLink, &resolved, log)) return -1;
    return openFollowedPath(resolved, flags, finalLink, mode);
}

bool duplicateResolved(const ResolvedPath& from, ResolvedPath* to) {
    to->dir.reset(fcntl(from.dir.get(), F_DUPFD_CLOEXEC, 0));
    memcpy(to->name, from.name, sizeof to->name);
    to->kernelLink = from.kernelLink;
    to->followedFinalLink = from.followedFinalLink;
    return to->dir.valid();
}

bool namesOpenEntry(const ResolvedPath& name, int fd) {
    struct stat named, opened;
    return fstat(fd, &opened) == 0 && name.statAt(&named) == 0 && sameEntry(named, opened);
}

int openEntryUnderRule(int dirFd, const char* name, const char* path, struct stat* own,
                       const LogTarget& log) {
    UniqueFd fd(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fstat(fd.get(), own) != 0) return -1;
    if (!S_ISLNK(own->st_mode)) return fd.release();
    // A kernel link of /proc is followed by the kernel itself.
    if (onFileSystem(dirFd, kProcMagic))
        return static_cast<int>(TEMP_FAILURE_RETRY(openat(dirFd, name, O_PATH | O_CLOEXEC)));
    ResolvedPath resolved;
    if (!resolveLinkAt(dirFd, fd.get(), *own, path, &resolved, log)) return -1;
    return openFollowedPath(resolved, O_PATH, FinalLink::kFollow, 0);
}

}  // namespace vesk
