#include "util/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/bounded_io.h"
#include "util/errno_and_eintr.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace vesk {
namespace {

// Tries enough names that a folder cluttered with leftovers of killed
// processes still lets one through.
constexpr int kNameAttempts = 64;

std::atomic<unsigned> nameSequence{0};

}  // namespace

int replaceWithNewFile(int dirFd, const char* name, mode_t mode) {
    char temporary[64];
    UniqueFd fd;
    for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
        snprintf(temporary, sizeof temporary, ".vesk-new-%d-%u", static_cast<int>(getpid()),
                 nameSequence.fetch_add(1));
        fd.reset(TEMP_FAILURE_RETRY(openat(
            dirFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777)));
        if (!fd && errno != EEXIST) return -1;
    }
    if (!fd) return -1;
    if (renameat(dirFd, temporary, dirFd, name) != 0) {
        android::base::ErrnoRestorer keepErrno;
        unlinkat(dirFd, temporary, 0);
        return -1;
    }
    // The folder is an app's: between the create and the rename it may have
    // put something else under the temporary name, which the rename then
    // moved into place. Writing on would fill a file no name leads to and
    // report it copied.
    struct stat made, named;
    if (fstat(fd.get(), &made) != 0 || fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameEntry(made, named)) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

Overwrite prepareOverwrite(int fd, struct stat* st) {
    if (fstat(fd, st) != 0) return Overwrite::kFailed;
    if (hasOtherNames(*st)) return Overwrite::kReplace;
    // Emptied only once known to have no other name.
    if (S_ISREG(st->st_mode) && TEMP_FAILURE_RETRY(ftruncate(fd, 0)) != 0)
        return Overwrite::kFailed;
    blockUnlessPolled(fd);
    return Overwrite::kInPlace;
}

}  // namespace vesk
