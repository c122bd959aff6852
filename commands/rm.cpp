// The rm engine: removes files, and with -r whole trees, named in an
// argument vector.
#include <vesk/rm.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/walk_util.h"
#include "platform/log.h"

namespace {

using vesk_walk::EntryKind;
using vesk_walk::ListingEnd;
using vesk_walk::UniqueDir;
using vesk_walk::WalkPath;

constexpr char kTag[] = "tarv";
constexpr uint32_t kRecursive = 0x1;  // -r, -R
constexpr uint32_t kForce = 0x2;      // -f

// Reads the options before the operands as getopt("frR") would, grouped
// letters included, but with its position local to this call: the engine may
// run while another thread scans options of its own. Returns the index of the
// first operand.
int scanOptions(int argc, char** argv, uint32_t* flags) {
    int index = 1;
    for (; index < argc && argv[index]; ++index) {
        const char* word = argv[index];
        if (word[0] != '-' || word[1] == '\0') break;
        if (strcmp(word, "--") == 0) return index + 1;
        if (word[1] == '-') {
            // A long option is one word that this engine does not know. Read
            // as letters, "--verbose" would turn on -r.
            fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0] ? argv[0] : "rm", word);
            continue;
        }
        for (const char* letter = word + 1; *letter; ++letter) {
            switch (*letter) {
                case 'r':
                case 'R':
                    *flags |= kRecursive;
                    break;
                case 'f':
                    *flags |= kForce;
                    break;
                default:
                    fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0] ? argv[0] : "rm",
                            *letter);
                    break;
            }
        }
    }
    return index;
}

int lstatFailed(uint32_t flags) { return (flags & kForce) && errno == ENOENT ? 0 : -1; }

// Whether `name` below parentFd is gone, as lstat() would tell. Keeps errno.
bool entryMissing(int parentFd, const char* name) {
    int error = errno;
    struct stat st;
    bool missing = fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    errno = error;
    return missing;
}

// Under -f an entry that is gone counts as removed whatever the failed call
// reported: a read-only file system answers EROFS even for a name it does
// not hold.
int failedUnlessMissing(int parentFd, const char* name, uint32_t flags) {
    return (flags & kForce) && entryMissing(parentFd, name) ? 0 : -1;
}

// "." and ".." name a directory by its place in another one: removing the
// tree they name would empty the directory and then fail to remove it, or
// empty the parent of where the path seems to point.
bool endsInDotOrDotDot(const char* operand) {
    size_t end = strlen(operand);
    while (end > 1 && operand[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && operand[start - 1] != '/') --start;
    size_t length = end - start;
    return (length == 1 || length == 2) && strncmp(operand + start, "..", length) == 0;
}

int removeEntry(int parentFd, const char* name, unsigned char listedType, WalkPath& path,
                uint32_t flags);

int removeContents(DIR* dir, WalkPath& path, uint32_t flags) {
    int fd = dirfd(dir);
    ListingEnd end = vesk_walk::forEachEntry(dir, [&](const dirent* entry) {
        size_t mark = 0;
        if (!path.enter(entry->d_name, &mark)) return -1;
        int result = removeEntry(fd, entry->d_name, entry->d_type, path, flags);
        path.leave(mark);
        return result;
    });
    if (end == ListingEnd::kComplete) return 0;
    int error = errno;
    __android_log_print(VESK_LOG_DEBUG, kTag, "rm_r final %d %d",
                        end == ListingEnd::kEntryFailed ? 1 : 0, error);
    errno = error;
    return -1;
}

// Empties the directory `name` below parentFd through the stream opened on
// it, then removes it from its parent.
int removeDirectory(int parentFd, const char* name, DIR* opened, WalkPath& path, uint32_t flags) {
    UniqueDir dir(opened);
    if (removeContents(dir.get(), path, flags) != 0) return -1;
    if (dir.close() != 0) return -1;
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0
                                                       : failedUnlessMissing(parentFd, name, flags);
}

int unlinkEntry(int parentFd, const char* name, const WalkPath& path) {
    int result = unlinkat(parentFd, name, 0);
    int error = errno;
    __android_log_print(VESK_LOG_DEBUG, kTag, "system call unlink %s rc=%d %d", path.c_str(),
                        result, error);
    errno = error;
    return result;
}

// One entry of the removal: `name` below parentFd (the top is its whole path
// below AT_FDCWD). As in the chown walk, the listing's type is trusted until
// acting on it shows that the entry changed; then it is examined afresh.
int removeEntry(int parentFd, const char* name, unsigned char listedType, WalkPath& path,
                uint32_t flags) {
    __android_log_print(VESK_LOG_DEBUG, kTag, "unlink_recursive %s", path.c_str());
    EntryKind kind;
    bool fromListing = vesk_walk::kindFromListing(listedType, &kind);
    if (!fromListing && !vesk_walk::kindNow(parentFd, name, &kind)) return lstatFailed(flags);
    for (;;) {
        if (kind != EntryKind::kDirectory) {
            // A link goes itself; what it points to stays.
            if (unlinkEntry(parentFd, name, path) == 0) return 0;
        } else {
            DIR* dir = vesk_walk::openDirectoryAt(parentFd, name);
            int error = errno;
            __android_log_print(VESK_LOG_DEBUG, kTag, "system call opendir %s rc=%p", path.c_str(),
                                static_cast<void*>(dir));
            errno = error;
            if (dir) return removeDirectory(parentFd, name, dir, path, flags);
        }
        if (!fromListing || !vesk_walk::changedSinceListing(errno))
            return failedUnlessMissing(parentFd, name, flags);
        fromListing = false;
        if (!vesk_walk::kindNow(parentFd, name, &kind)) return lstatFailed(flags);
    }
}

// 0, or -1 with errno of the first failure; the removal stops there, -f or not.
int unlink_recursive(const char* path, uint32_t flags) {
    WalkPath walk;
    if (!walk.start(path)) {
        // Longer than any path the kernel takes, so lstat() would refuse it too.
        __android_log_print(VESK_LOG_DEBUG, kTag, "unlink_recursive %s", path);
        errno = ENAMETOOLONG;
        return -1;
    }
    return removeEntry(AT_FDCWD, path, DT_UNKNOWN, walk, flags);
}

}  // namespace

extern "C" {

int rm_tarv(int argc, char** argv) {
    uint32_t flags = 0;
    // A refused operand fails the run without stopping it; as the first
    // failure, it is what the run returns.
    int refused = 0;
    for (int i = scanOptions(argc, argv, &flags); i < argc && argv[i]; ++i) {
        const char* operand = argv[i];
        if (endsInDotOrDotDot(operand)) {
            __android_log_print(VESK_LOG_DEBUG, kTag,
                                "rm refused %s: a path ending in . or .. is never removed",
                                operand);
            if (refused == 0) refused = -EINVAL;
            continue;
        }
        int result;
        if (flags & kRecursive) {
            result = unlink_recursive(operand, flags);
        } else {
            result = unlink(operand);
            if (result != 0 && (flags & kForce) &&
                (errno == ENOENT || entryMissing(AT_FDCWD, operand))) {
                // Later operands are not looked at.
                if (refused != 0) return refused;
                __android_log_print(VESK_LOG_DEBUG, kTag, "rm_main return 0");
                return 0;
            }
        }
        if (result < 0) {
            int error = errno;
            __android_log_print(VESK_LOG_DEBUG, kTag, "rm failed for %s, %s\n", operand,
                                strerror(error));
            return refused != 0 ? refused : -error;
        }
    }
    return refused;
}

}  // extern "C"
