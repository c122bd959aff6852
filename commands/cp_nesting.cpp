// Directory sources whose target lies inside them. Copying such a source
// would walk into the copies the walk itself makes, level after level, until
// the names outgrow the path limit; such a source is left out before anything
// is written.
#define LOG_TAG "tarv"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "commands/cp_internal.h"
#include "platform/log.h"
#include "util/errno_and_eintr.h"
#include "util/walk_entry.h"

namespace vesk::cp {
namespace {

// Far more levels than any path the walk can build; only a guard against a
// file system whose ".." never reaches a root.
constexpr int kMaxClimb = 1 << 16;

constexpr int kDirectoryAsIs = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Cuts the last element off `path`: "a/b" becomes "a", "b" becomes ".",
// "/b" becomes "/". False when nothing is left to cut.
bool cutLastElement(char* path) {
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash == 0) {
        if (strcmp(path, ".") == 0) return false;
        strcpy(path, ".");
        return true;
    }
    if (end == 1) return false;  // the root
    while (slash > 1 && path[slash - 1] == '/') --slash;
    path[slash] = '\0';
    return true;
}

// A folder on the target's way is missing, so its resolution holds no
// folder: the nearest that exists is found by resolving ever shorter
// prefixes of the target's text, each under the path rule.
UniqueFd openNearestExistingAncestor(const char* targetPath) {
    char path[CP_PATH_MAX + 1];
    memcpy(path, targetPath, strlen(targetPath) + 1);
    UniqueFd dir;
    while (!dir) {
        if (!cutLastElement(path)) return UniqueFd();
        dir.reset(vesk::openUnderRule(path, kDirectoryAsIs));
        if (!dir && errno != ENOENT) return UniqueFd();
    }
    return dir;
}

// The directory the walk writes into or below: the target itself when it
// is a directory, else the folder its resolution holds it in, which exists.
// Invalid when that cannot be told.
UniqueFd openNearestExistingDirectory(const vesk::ResolvedPath* target, const char* targetPath,
                                      bool* isTarget) {
    *isTarget = false;
    if (!target) return openNearestExistingAncestor(targetPath);
    UniqueFd dir(target->openAt(kDirectoryAsIs));
    *isTarget = dir.valid();
    if (dir || errno != ENOENT) return dir;
    return UniqueFd(fcntl(target->dir.get(), F_DUPFD_CLOEXEC, 0));
}

// Whether the directory `dir`, whose status is `here`, or a directory above
// it is `source`. ".." is followed as the kernel resolves it, so links and
// relative names in the target's text change nothing: what counts is where
// the data would land.
bool atOrBelow(UniqueFd dir, struct stat here, const struct stat& source) {
    for (int level = 0; level < kMaxClimb; ++level) {
        if (vesk::sameEntry(here, source)) return true;
        UniqueFd parent(openat(dir.get(), "..", kDirectoryAsIs));
        struct stat above;
        if (!parent || fstat(parent.get(), &above) != 0 || vesk::sameEntry(above, here))
            return false;
        dir = std::move(parent);
        here = above;
    }
    return false;
}

// A target that is the source itself is not inside it: the walk reports the
// two as identical and copies nothing.
bool targetLiesInside(const struct stat& source, const vesk::ResolvedPath* target,
                      const char* targetPath) {
    bool isTarget = false;
    UniqueFd dir = openNearestExistingDirectory(target, targetPath, &isTarget);
    struct stat start;
    if (!dir || fstat(dir.get(), &start) != 0) return false;
    if (isTarget && vesk::sameEntry(start, source)) return false;
    return atOrBelow(std::move(dir), start, source);
}

}  // namespace

bool sourceHoldsTarget(const char* shownSource, const vesk::ResolvedPath& source,
                       const vesk::ResolvedPath* target, const char* targetPath) {
    android::base::ErrnoRestorer keepErrno;
    struct stat st;
    bool inside =
        source.statAt(&st) == 0 && S_ISDIR(st.st_mode) && targetLiesInside(st, target, targetPath);
    if (inside) ALOGE("%s lies inside %s (not copied).", targetPath, shownSource);
    return inside;
}

}  // namespace vesk::cp
