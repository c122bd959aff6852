// Copying or moving a file or a tree into another user's storage, under the
// process-wide copy lock: the parents are prepared, the cp engine copies,
// the chown engine gives the receiving user the copy, and a move removes the
// source once the copy is safely on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vesk/cp.h>
#include "commands/cp_internal.h"
#include <vesk/rm.h>
#include "util/walk_util.h"
#include <vesk/copy_file_impl.h>
#include "copy/copy_move_util.h"
#include "platform/log.h"

using vesk_copy::kKeepExistingFlag;
using vesk_copy::kMoveFlag;
using vesk_copy::kPathBuffer;
using vesk_copy::kTag;

namespace {

struct CopyVector {
    char* argv[5];
    int argc;
};

// The cp engine's arguments for a source of this type; false for a type it
// is not asked to copy (FIFO, socket, device).
bool buildCopyVector(mode_t sourceMode, bool keepExisting, char* src, char* dst,
                     CopyVector* vector) {
    // The engine never writes into these.
    char* cp = const_cast<char*>("cp");
    char* recursive = const_cast<char*>("-r");
    char* recursiveKeep = const_cast<char*>("-rq");
    if (!S_ISDIR(sourceMode) && !S_ISREG(sourceMode)) return false;
    if (S_ISDIR(sourceMode) || keepExisting)
        *vector = {{cp, keepExisting ? recursiveKeep : recursive, src, dst, nullptr}, 4};
    else
        *vector = {{cp, src, dst, nullptr, nullptr}, 3};
    __android_log_print(VESK_LOG_DEBUG, kTag,
                        S_ISDIR(sourceMode) ? "cp_main dir %s %s" : "cp_main file %s %s", src,
                        dst);
    return true;
}

// One syncfs() of the destination's file system puts every file and
// directory entry of the copy on stable storage, far cheaper than an fsync()
// of each. A move must not remove its source before that.
int flushToStableStorage(const char* dst) {
    vesk_walk::UniqueFd fd(open(dst, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) != 0) {
        int error = errno;
        __android_log_print(VESK_LOG_ERROR, kTag, "Failed to sync(%s) : %s", dst,
                            strerror(error));
        return -error;
    }
    return 0;
}

// True when the destination is the source itself under another name (a link
// in its path, a doubled "/"): the cp engine leaves such an entry as it is,
// and removing the source would remove the only copy.
bool sourceIsTheCopy(const char* src, const char* dst) {
    struct stat source, copy;
    return lstat(src, &source) == 0 && stat(dst, &copy) == 0 && source.st_dev == copy.st_dev &&
           source.st_ino == copy.st_ino;
}

}  // namespace

namespace vesk_copy {

int removalFailure(int result) {
    if (result != -1) return result;
    int error = errno;
    __android_log_print(VESK_LOG_DEBUG, kTag, "remove error %d %d", -1, error);
    return error > 0 ? -error : -1;
}

}  // namespace vesk_copy

int CopyFileImpl::CopyCommand(char* srcPath, int, char* dstPath, int containerId,
                              unsigned int flags) {
    Lock hold(mCopyMutex);
    struct stat source;
    if (stat(srcPath, &source) != 0) {
        int error = errno;
        __android_log_print(VESK_LOG_ERROR, kTag, "Failed to stat(%s) : %s", srcPath,
                            strerror(error));
        return -error;
    }
    struct stat scratch;
    prepare(dstPath, &scratch, containerId);

    // The cp engine trims the source operand in place; the caller's text stays
    // as it was. stat() accepted it, so it fits. The move removes the trimmed
    // text: "link/" would lead the rm engine through a link to a directory
    // and empty what it points to.
    char src[kPathBuffer];
    snprintf(src, sizeof src, "%s", srcPath);
    const bool keepExisting = flags & kKeepExistingFlag;
    CopyVector vector;
    if (!buildCopyVector(source.st_mode, keepExisting, src, dstPath, &vector)) return -EINVAL;
    // The source belongs to an app: links and FIFOs it planted below the
    // source stay behind.
    int result =
        vesk_cp::run_cp(vector.argc, vector.argv, containerId, vesk_cp::SourceWalk::kStayInTree);
    __android_log_print(VESK_LOG_DEBUG, kTag, "cp_main rc=%d %d", result, errno);
    if (result < 0) return result;
    if (result > 0) {
        __android_log_print(VESK_LOG_DEBUG, kTag, "%d warnings from cp", result);
        return -1;
    }

    result = changeUid(dstPath, &source, 0, containerId);
    if (result < 0) return result;
    // A file kept beside an existing one went under a free name, which the
    // cp engine leaves in its target record: that copy is the receiving
    // user's too.
    if (keepExisting && S_ISREG(source.st_mode) && strcmp(to.path, dstPath) != 0) {
        char freeName[sizeof to.path];
        snprintf(freeName, sizeof freeName, "%s", to.path);
        result = changeUid(freeName, &source, 0, containerId);
        if (result < 0) return result;
    }

    if (flags & kMoveFlag) {
        result = flushToStableStorage(dstPath);
        if (result < 0) return result;
        if (sourceIsTheCopy(src, dstPath)) return 0;
        result = removeSrc(src, 0, source.st_mode);
        if (result < 0) return result;
    }
    return 0;
}

// The type comes from stat(): a link counts as what it points to, and the
// rm engine and remove() then delete the link itself.
int CopyFileImpl::removeSrc(const char* path, unsigned int, unsigned int mode) {
    int result = 0;
    if (S_ISDIR(mode)) {
        // "link/" would lead the rm engine through a link to a directory and
        // empty what it points to; the entry named is what goes.
        char entry[kPathBuffer];
        if (snprintf(entry, sizeof entry, "%s", path) >= static_cast<int>(sizeof entry))
            return -ENAMETOOLONG;
        for (size_t n = strlen(entry); n > 1 && entry[n - 1] == '/';) entry[--n] = '\0';
        char* argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), entry, nullptr};
        result = rm_tarv(3, argv);
        __android_log_print(VESK_LOG_DEBUG, kTag, "rm_main rc=%d errno=%d", result, errno);
    } else if (S_ISREG(mode)) {
        result = remove(path);
    }
    return result < 0 ? vesk_copy::removalFailure(result) : 0;
}

Mutex::Mutex() {
    mLocked = false;
    pthread_mutex_init(&mMutex, nullptr);
}

Mutex::~Mutex() {
    mLocked = false;
    pthread_mutex_destroy(&mMutex);
}

// The flag is set before the wait and cleared after the release: it is a
// hint for onlookers, never a statement about who holds the mutex.
void Mutex::lock() {
    mLocked = true;
    pthread_mutex_lock(&mMutex);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mMutex);
    mLocked = false;
}

bool Mutex::isLock() { return mLocked; }

Lock::Lock(Mutex& mutex) : mMutex(mutex), mOwned(true) { mMutex.lock(); }

Lock::~Lock() {
    mMutex.unlock();
    mOwned = false;
}

Lock::operator bool() const { return mOwned; }

// Serialises copy and move requests: the cp engine keeps its flags, target
// path and buffers process-wide. Constructed at load, destroyed at unload.
Mutex CopyFileImpl::mCopyMutex;
