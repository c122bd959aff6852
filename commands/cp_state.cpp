// The cp engine's process-wide state and the small per-entry workers: owner,
// mode and times, symbolic links, FIFOs and device nodes.
#define LOG_TAG "tarv"

#include <err.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "commands/cp_internal.h"
#include "platform/log.h"
#include "util/errno_util.h"

namespace {
char empty_base[1];
}  // namespace

extern "C" {

int Hflag, Lflag, Nflag, Pflag, Rflag, fflag, iflag, lflag, pflag, qflag, rflag, vflag;
int myuid;
int myumask;
int pinfo;
TargetPath to = {to.path, empty_base, {}};

}  // extern "C"

namespace vesk::cp {

alignas(4096) char copy_buffer[kCopyChunk];
thread_local EntryWork entry_work;
struct timeval time_pair[2];
int32_t dir_markers[kMarkerCapacity];
int64_t marker_depth;

namespace {

// Runs in signal context: one atomic increment, nothing else.
void progress(int) {
    __atomic_fetch_add(&pinfo, 1, __ATOMIC_RELAXED);
}

// Removes what stands at to.path before a node is made in its place.
bool removeExistingTarget(int target_exists) {
    if (target_exists && targetUnlink() != 0) {
        warnKeepingErrno("unlink: %s", to.path);
        return false;
    }
    return true;
}

int finishNode(struct stat* fs) {
    return pflag ? setfile(fs, 0) : 0;
}

}  // namespace

void installProgressHandler() {
    struct sigaction action = {};
    action.sa_handler = progress;
    sigemptyset(&action.sa_mask);
    // A progress request must never make a read or write of the copy fail.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

void warnKeepingErrno(const char* format, ...) {
    android::base::ErrnoRestorer keepErrno;
    va_list args;
    va_start(args, format);
    // Workers of a walk warn at the same time: each line goes out whole.
    flockfile(stderr);
    vwarn(format, args);
    funlockfile(stderr);
    va_end(args);
}

void loadTimePair(const struct stat* fs) {
    time_pair[0].tv_sec = fs->st_atime;
    time_pair[0].tv_usec = 0;
    time_pair[1].tv_sec = fs->st_mtime;
    time_pair[1].tv_usec = 0;
}

char* trimTrailingSlashes(char* text, char* end) {
    while (end > text + 1 && end[-1] == '/') *--end = '\0';
    return end;
}

}  // namespace vesk::cp

using vesk::cp::warnKeepingErrno;

extern "C" {

int set_utimes(const char* file, struct stat* fs) {
    vesk::cp::loadTimePair(fs);
    if (utimes(file, vesk::cp::time_pair) != 0) {
        warnKeepingErrno("utimes: %s", file);
        return 1;
    }
    return 0;
}

int setfile(struct stat* fs, int fd) {
    constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
    fs->st_mode &= kSetIdBits | ACCESSPERMS;
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);

    int result = 0;
    int owned =
        fd ? fchown(fd, fs->st_uid, fs->st_gid) : vesk::cp::targetLchown(fs->st_uid, fs->st_gid);
    if (owned != 0) {
        // Not being allowed to give a file away is expected for non-root
        // callers; the set-id bits must not survive on a file of another owner.
        if (errno != EPERM) {
            warnKeepingErrno("chown: %s", to.path);
            result = 1;
        }
        fs->st_mode &= ~kSetIdBits;
    }

    if (fd) {
        if (fchmod(fd, fs->st_mode) != 0) {
            ALOGE("chmod: %s", to.path);
            return 1;
        }
        return result;
    }
    if (vesk::cp::targetChmodFollowing(fs->st_mode) != 0) {
        ALOGE("chmod: %s", to.path);
        result = 1;
    }
    vesk::cp::loadTimePair(fs);
    if (vesk::cp::targetUtimes(vesk::cp::time_pair) != 0) {
        warnKeepingErrno("utimes: %s", to.path);
        return 1;
    }
    return result;
}

int copy_link(FTSENT* entry, int target_exists) {
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    char text[CP_PATH_MAX];
    ssize_t length = readlink(entry->fts_path, text, sizeof text - 1);
    if (length < 0) {
        warnKeepingErrno("readlink: %s", entry->fts_path);
        return 1;
    }
    text[length] = '\0';
    if (!vesk::cp::removeExistingTarget(target_exists)) return 1;
    if (vesk::cp::targetSymlink(text) != 0) {
        warnKeepingErrno("symlink: %s", text);
        return 1;
    }
    return vesk::cp::finishNode(entry->fts_statp);
}

int copy_fifo(struct stat* fs, int target_exists) {
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    if (!vesk::cp::removeExistingTarget(target_exists)) return 1;
    if (vesk::cp::targetMkfifo(fs->st_mode) != 0) {
        warnKeepingErrno("mkfifo: %s", to.path);
        return 1;
    }
    return vesk::cp::finishNode(fs);
}

int copy_special(struct stat* fs, int target_exists) {
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    if (!vesk::cp::removeExistingTarget(target_exists)) return 1;
    if (vesk::cp::targetMknod(fs->st_mode, fs->st_rdev) != 0) {
        warnKeepingErrno("mknod: %s", to.path);
        return 1;
    }
    return vesk::cp::finishNode(fs);
}

}  // extern "C"
