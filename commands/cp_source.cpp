// The cp walk's sources: each entry opened relative to the directory that
// holds it, never by its path text, and classified by what was opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "commands/cp_internal.h"
#include "util/errno_and_eintr.h"
#include "util/walk_entry.h"

namespace vesk::cp {
namespace {

// How an entry is opened, by what it is believed to be. Directories and
// regular files are opened for reading, without waiting (a FIFO swapped in
// meanwhile must not hold the copy, nor a lease its owner holds); anything
// else only as a handle, so that no device is opened by a walk. A regular
// file is made blocking again once its fstat says what it is.
int openFlagsFor(mode_t type) {
    if (S_ISDIR(type)) return O_RDONLY | O_DIRECTORY | O_NONBLOCK;
    if (S_ISREG(type)) return O_RDONLY | O_NONBLOCK | O_NOCTTY;
    return O_PATH;
}

mode_t typeOfListing(unsigned char type) {
    switch (type) {
        case DT_DIR: return S_IFDIR;
        case DT_REG: return S_IFREG;
        default: return 0;
    }
}

int openAt(int dirFd, const char* name, int flags, bool kernelLink) {
    return TEMP_FAILURE_RETRY(
        openat(dirFd, name, flags | O_CLOEXEC | (kernelLink ? 0 : O_NOFOLLOW)));
}

// A handle to a directory or regular file (the entry changed since it was
// listed, or may not be read) becomes a descriptor to read it through the
// kernel's own link to the very file opened. One that may not be read stays
// a handle, with the reason in `unreadable`: the copy reports it as it
// would any file it cannot open.
void makeReadable(OpenedSource* out) {
    const bool directory = S_ISDIR(out->st.st_mode);
    if (!directory && !S_ISREG(out->st.st_mode)) return;
    char path[vesk::kFdPathSize];
    const int fd = TEMP_FAILURE_RETRY(
        open(vesk::fdPath(out->fd.get(), path),
             (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NOCTTY) | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        out->unreadable = errno;
        return;
    }
    out->fd.reset(fd);
    out->readable = true;
}

bool openEntry(int dirFd, const char* name, unsigned char listedType, bool kernelLink,
               OpenedSource* out) {
    mode_t believed = typeOfListing(listedType);
    if (listedType == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirFd, name, &st, kernelLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
        believed = st.st_mode & S_IFMT;
    }
    int flags = openFlagsFor(believed);
    out->fd.reset(openAt(dirFd, name, flags, kernelLink));
    if (!out->fd && flags != O_PATH && errno != ENOENT) {
        // Not what the listing said (a link, a FIFO): looked at as it is now.
        flags = O_PATH;
        out->fd.reset(openAt(dirFd, name, flags, kernelLink));
    }
    if (!out->fd || vesk::statWithMount(out->fd.get(), &out->st, &out->mount) != 0) return false;
    out->readable = flags != O_PATH;
    out->dir = dirFd;
    out->name = name;
    if (!out->readable) makeReadable(out);
    // Opened without waiting, but read as usual once known to be a regular
    // file: a file system that honoured O_NONBLOCK there would fail the
    // copy with EAGAIN (util/bounded_io.h).
    if (out->readable && S_ISREG(out->st.st_mode)) vesk::makeBlocking(out->fd.get());
    return true;
}

// A link the path rule lets be followed, replaced by what it leads to. A
// link that leads nowhere, or that the rule refuses on the way, stays the
// entry it is: a link, passed over.
bool followLink(int dirFd, OpenedSource* out) {
    char text[PATH_MAX];
    ssize_t length = readlinkat(out->fd.get(), "", text, sizeof text - 1);
    if (length <= 0) return true;
    text[length] = '\0';
    // A relative text is read from the directory holding the link.
    char path[vesk::kFdPathSize + PATH_MAX];
    if (text[0] == '/') {
        snprintf(path, sizeof path, "%s", text);
    } else {
        char holder[vesk::kFdPathSize];
        snprintf(path, sizeof path, "%s/%s", vesk::fdPath(dirFd, holder), text);
    }
    if (!vesk::resolvePath(path, vesk::FinalLink::kFollow, &out->followed)) return true;
    OpenedSource target;
    if (!openEntry(out->followed.dir.get(), out->followed.name, DT_UNKNOWN,
                   out->followed.kernelLink, &target)) {
        return errno == ENOENT || errno == ELOOP;
    }
    out->fd = std::move(target.fd);
    out->readable = target.readable;
    out->unreadable = target.unreadable;
    out->st = target.st;
    out->mount = target.mount;
    out->dir = out->followed.dir.get();
    out->name = out->followed.name;
    return true;
}

}  // namespace

bool openExaminedFile(int dirFd, const char* name, const struct stat& examined, OpenedSource* out) {
    if (!openEntry(dirFd, name, DT_REG, false, out)) return false;
    if (S_ISREG(out->st.st_mode) && vesk::sameEntry(out->st, examined)) return true;
    // Swapped since the walk looked: what the name holds now was never
    // classified, so none of it is copied.
    out->fd.reset();
    errno = ESTALE;
    return false;
}

bool openWalkedSource(int dirFd, const char* name, unsigned char listedType, bool follow,
                      bool kernelLink, OpenedSource* out) {
    if (!openEntry(dirFd, name, listedType, kernelLink, out)) return false;
    if (follow && S_ISLNK(out->st.st_mode) && vesk::linkMayBeFollowed(dirFd, out->st))
        return followLink(dirFd, out);
    return true;
}

int sourceOpen(const SourceAt& source) {
    int fd;
    if (source.readable && source.owner && source.owner->get() == source.fd) {
        // The walk or worker that opened the source has no further use for
        // it once its data is read.
        fd = source.owner->release();
    } else if (source.readable) {
        fd = fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
    } else {
        // A handle only (a FIFO or device read as data): opened for reading
        // through the kernel's own link to it, without waiting for a writer.
        // It stays non-blocking: its data is read through poll(), within
        // the idle bound.
        char path[vesk::kFdPathSize];
        fd = TEMP_FAILURE_RETRY(
            open(vesk::fdPath(source.fd, path), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    return fd;
}

}  // namespace vesk::cp
