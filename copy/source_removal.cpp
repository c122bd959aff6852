// Removing a moved source once its copy is safely on disk, and the
// exported removal of a source by its path: the entry named goes, a link
// itself and not what it points to, and only while it is what was copied.
#define LOG_TAG "tarv"

#include "copy/source_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/rm_internal.h"
#include "platform/log.h"
#include "util/call_limits.h"
#include "util/entry_identity.h"
#include "util/private_folder.h"

namespace vesk {

void trimmedSource(const char* srcPath, char* out) {
    snprintf(out, kPathBufferSize, "%s", srcPath);
    for (size_t n = strlen(out); n > 1 && out[n - 1] == '/';) out[--n] = '\0';
}

int removeCopiedSource(const ResolvedPath& named, const struct stat& namedSt, const char* shownPath,
                       const CallRecord* record) {
    const int dir = named.dir.get();
    int result;
    if (S_ISDIR(namedSt.st_mode)) {
        result = rm::removeCopiedSource(dir, named.name, shownPath, namedSt, record);
        // As the rm command reports it: the negated errno.
        if (result < 0) result = -errno;
        ALOGD("rm_main rc=%d errno=%d", result, errno);
    } else {
        struct stat now;
        result = fstatat(dir, named.name, &now, AT_SYMLINK_NOFOLLOW);
        // A file rewritten after it was copied keeps its inode; its size or
        // change time tell. Asked before the removal, which changes the
        // change time as it moves the entry aside.
        const bool rewritten =
            result == 0 && record && S_ISREG(now.st_mode) && !record->matches(now);
        if (result == 0 && (!sameEntry(now, namedSt) || rewritten)) {
            errno = ESTALE;
            result = -1;
        }
        if (result == 0) result = removeIfStill(dir, named.name, namedSt);
    }
    if (result == 0) return 0;
    if (errno == ESTALE) {
        ALOGE("Source %s changed after it was copied: kept, move failed", shownPath);
        return -ESTALE;
    }
    return removalFailure(result);
}

// The folders of the entry are reached through the path rule.
int removeSource(const char* path, unsigned int mode) {
    if (strlen(path) >= kPathBufferSize) return -ENAMETOOLONG;
    char entry[kPathBufferSize];
    trimmedSource(path, entry);
    if (!S_ISDIR(mode) && !S_ISREG(mode)) return 0;
    ResolvedPath named;
    struct stat namedSt;
    if (!resolvePath(entry, FinalLink::kKeep, &named) || named.statAt(&namedSt) != 0) {
        // Gone already: rm -rf finds nothing to do.
        if (errno == ENOENT && S_ISDIR(mode)) {
            ALOGD("rm_main rc=%d errno=%d", 0, errno);
            return 0;
        }
        return removalFailure(-1);
    }
    if (S_ISDIR(mode) && S_ISDIR(namedSt.st_mode))
        return removeCopiedSource(named, namedSt, entry, nullptr);
    // rm -rf and remove() of anything else: the entry itself. A directory's
    // mode names what a link pointed to; rm -rf removes the link, and reports
    // as it does for a tree.
    int result = unlinkat(named.dir.get(), named.name, S_ISDIR(namedSt.st_mode) ? AT_REMOVEDIR : 0);
    if (S_ISDIR(mode)) {
        if (result < 0) result = -errno;
        ALOGD("rm_main rc=%d errno=%d", result, errno);
    }
    return result < 0 ? removalFailure(result) : 0;
}

int removalFailure(int result) {
    if (result != -1) return result;
    int error = errno;
    ALOGD("remove error %d %d", -1, error);
    return error > 0 ? -error : -1;
}

}  // namespace vesk
