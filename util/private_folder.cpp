#include "util/private_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "util/entry_identity.h"
#include "util/errno_and_eintr.h"

namespace vesk {

namespace {

constexpr int kNameTries = 8;
constexpr char kMovedName[] = "entry";

bool namesEntry(int dirFd, const char* name, const struct stat& expected) {
    struct stat named;
    return fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(named, expected);
}

}  // namespace

// The names are predictable, so an app may take one first: another is tried.
PrivateFolder::PrivateFolder(int parentFd) : parentFd_(parentFd) {
    static std::atomic<unsigned> sequence{0};
    for (int i = 0; i < kNameTries; ++i) {
        snprintf(name_, sizeof name_, ".vesk-private-%d-%u", static_cast<int>(getpid()),
                 sequence.fetch_add(1, std::memory_order_relaxed));
        if (mkdirat(parentFd, name_, 0700) == 0) break;
        if (errno != EEXIST) return;
        if (i + 1 == kNameTries) return;
    }
    fd_.reset(openat(parentFd, name_, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd_ && fstat(fd_.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        return;
    // Not the folder just made: an app put another one under its name.
    fd_.reset();
    errno = EPERM;
}

PrivateFolder::~PrivateFolder() {
    if (!fd_) return;
    android::base::ErrnoRestorer keepErrno;
    struct stat held;
    if (fstat(fd_.get(), &held) == 0 && namesEntry(parentFd_, name_, held))
        unlinkat(parentFd_, name_, AT_REMOVEDIR);
    fd_.reset();  // within the errno the caller reads
}

int removeIfStill(int dirFd, const char* name, const struct stat& expected) {
    PrivateFolder folder(dirFd);
    if (!folder.valid()) {
        if (!namesEntry(dirFd, name, expected)) {
            if (errno != ENOENT) errno = EPERM;
            return -1;
        }
        return unlinkat(dirFd, name, 0);
    }
    if (renameat(dirFd, name, folder.fd(), kMovedName) != 0) return -1;
    if (namesEntry(folder.fd(), kMovedName, expected)) return unlinkat(folder.fd(), kMovedName, 0);
    // Another entry: back under its name, unless the app has taken the name
    // meanwhile; then it stays in the private folder, which is kept.
    renameat2(folder.fd(), kMovedName, dirFd, name, RENAME_NOREPLACE);
    errno = EPERM;
    return -1;
}

}  // namespace vesk
