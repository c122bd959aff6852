// The cp engine's exported state, the small per-entry work (owner, mode and
// times, symbolic links, FIFOs and device nodes) and the exported entry
// workers, which build a job from to.path and the flags.
#define LOG_TAG "tarv"

#include <err.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "commands/cp_internal.h"
#include "platform/log.h"
#include "util/errno_and_eintr.h"

namespace {
char emptyBase[1];
}  // namespace

extern "C" {

int Hflag, Lflag, Nflag, Pflag, Rflag, fflag, iflag, lflag, pflag, qflag, rflag, vflag;
int myuid;
int myumask;
int pinfo;
TargetPath to = {to.path, emptyBase, {}};

}  // extern "C"

namespace vesk::cp {

alignas(4096) char copyBuffer[kCopyChunk];

Options Options::fromFlags() {
    Options options;
    options.followOperands = Hflag != 0;
    options.followAll = Lflag != 0;
    options.followNone = Pflag != 0;
    options.recreateNodes = Rflag != 0;
    options.copyNodesAsData = rflag != 0;
    options.force = fflag != 0;
    options.ask = iflag != 0;
    options.hardLinks = lflag != 0;
    options.preserve = pflag != 0;
    options.keepExisting = qflag != 0;
    options.keepExistingFlag = qflag;
    options.verbose = vflag != 0;
    return options;
}

void Run::publishTarget() const {
    memcpy(to.path, target.path, sizeof to.path);
    to.path_end = to.path + (target.path_end - target.path);
    to.base_end = to.path + (target.base_end - target.path);
}

RunSettings RunSettings::fromExported(int containerId) {
    RunSettings settings;
    settings.options = Options::fromFlags();
    settings.containerId = containerId;
    settings.uid = myuid;
    settings.umask = myumask;
    return settings;
}

namespace {

// Runs in signal context: one atomic increment, nothing else.
void progress(int) {
    __atomic_fetch_add(&pinfo, 1, __ATOMIC_RELAXED);
}

// Removes what stands at the target before a node is made in its place.
bool removeExistingTarget(const TargetAt& target, int targetExists) {
    if (targetExists && targetUnlink(target) != 0) {
        warnKeepingErrno("unlink: %s", target.path);
        return false;
    }
    return true;
}

int finishNode(const Job& job, struct stat* fs) {
    return job.options().preserve ? setFile(job, fs, -1, FileTimes::kSet) : 0;
}

// A job for an exported worker called directly: the target is to.path,
// resolved for the call, and the walk's buffer serves it.
Job directJob(const RunSettings& settings, const DirectTarget& direct, const char* sourcePath,
              struct stat* st) {
    return Job{&settings, direct.target(), SourceAt{}, sourcePath, st, copyBuffer};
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

TimePair timePairOf(const struct stat* fs) {
    TimePair pair = {};
    pair.times[0].tv_sec = fs->st_atime;
    pair.times[1].tv_sec = fs->st_mtime;
    return pair;
}

char* trimTrailingSlashes(char* text, char* end) {
    while (end > text + 1 && end[-1] == '/') *--end = '\0';
    return end;
}

int setFile(const Job& job, struct stat* fs, int fd, FileTimes times) {
    fs->st_mode &= kSetIdBits | ACCESSPERMS;
    const TargetAt& target = job.target;
    const bool held = fd >= 0;
    const bool setTimes = times == FileTimes::kSet;

    int result = 0;
    int owned =
        held ? fchown(fd, fs->st_uid, fs->st_gid) : targetLchown(target, fs->st_uid, fs->st_gid);
    if (owned != 0) {
        // Not being allowed to give a file away is expected for non-root
        // callers; the set-id bits must not survive on a file of another owner.
        if (errno != EPERM) {
            warnKeepingErrno("chown: %s", target.path);
            result = 1;
        }
        fs->st_mode &= ~kSetIdBits;
    }

    const int moded = held ? fchmod(fd, fs->st_mode) : targetChmodFollowing(target, fs->st_mode);
    if (moded != 0) {
        ALOGE("chmod: %s", target.path);
        if (!setTimes) return 1;
        result = 1;
    }
    if (!setTimes) return result;
    const TimePair pair = timePairOf(fs);
    const int timed = held ? futimes(fd, pair.times) : targetUtimes(target, pair.times);
    if (timed != 0) {
        warnKeepingErrno("utimes: %s", target.path);
        return 1;
    }
    return result;
}

int copyLink(const Job& job, int targetExists) {
    char text[CP_PATH_MAX];
    ssize_t length = readlink(job.sourcePath, text, sizeof text - 1);
    if (length < 0) {
        warnKeepingErrno("readlink: %s", job.sourcePath);
        return 1;
    }
    text[length] = '\0';
    if (!removeExistingTarget(job.target, targetExists)) return 1;
    if (targetSymlink(job.target, text) != 0) {
        warnKeepingErrno("symlink: %s", text);
        return 1;
    }
    return finishNode(job, job.st);
}

int copyFifo(const Job& job, struct stat* fs, int targetExists) {
    if (!removeExistingTarget(job.target, targetExists)) return 1;
    if (targetMkfifo(job.target, fs->st_mode) != 0) {
        warnKeepingErrno("mkfifo: %s", job.target.path);
        return 1;
    }
    return finishNode(job, fs);
}

int copySpecial(const Job& job, struct stat* fs, int targetExists) {
    if (!removeExistingTarget(job.target, targetExists)) return 1;
    if (targetMknod(job.target, fs->st_mode, fs->st_rdev) != 0) {
        warnKeepingErrno("mknod: %s", job.target.path);
        return 1;
    }
    return finishNode(job, fs);
}

}  // namespace vesk::cp

using vesk::cp::warnKeepingErrno;

// The exported entry workers, for a caller that fills to.path itself: each
// resolves it once, builds the job and does the work the walk does.
extern "C" {

int set_utimes(const char* file, struct stat* fs) {
    const vesk::cp::TimePair pair = vesk::cp::timePairOf(fs);
    if (utimes(file, pair.times) != 0) {
        warnKeepingErrno("utimes: %s", file);
        return 1;
    }
    return 0;
}

int setfile(struct stat* fs, int fd) {
    const vesk::cp::RunSettings settings = vesk::cp::RunSettings::fromExported(0);
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    // A caller's 0 is no descriptor: the target is found by to.path. A
    // caller's descriptor is a copied file's, whose times copy_file() sets.
    const vesk::cp::Job job = vesk::cp::directJob(settings, direct, nullptr, fs);
    if (fd == 0) return vesk::cp::setFile(job, fs, -1, vesk::cp::FileTimes::kSet);
    return vesk::cp::setFile(job, fs, fd, vesk::cp::FileTimes::kLeftToCaller);
}

int copy_link(FTSENT* entry, int target_exists) {
    const vesk::cp::RunSettings settings = vesk::cp::RunSettings::fromExported(0);
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    return vesk::cp::copyLink(
        vesk::cp::directJob(settings, direct, entry->fts_path, entry->fts_statp), target_exists);
}

int copy_fifo(struct stat* fs, int target_exists) {
    const vesk::cp::RunSettings settings = vesk::cp::RunSettings::fromExported(0);
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    return vesk::cp::copyFifo(vesk::cp::directJob(settings, direct, nullptr, fs), fs,
                              target_exists);
}

int copy_special(struct stat* fs, int target_exists) {
    const vesk::cp::RunSettings settings = vesk::cp::RunSettings::fromExported(0);
    vesk::cp::DirectTarget direct(vesk::FinalLink::kKeep);
    return vesk::cp::copySpecial(vesk::cp::directJob(settings, direct, nullptr, fs), fs,
                                 target_exists);
}

int copy_file(FTSENT* entry, int dne, int containerId) {
    const vesk::cp::RunSettings settings = vesk::cp::RunSettings::fromExported(containerId);
    // The target's create and open follow a final link only where the walk's
    // logical mode would.
    vesk::cp::DirectTarget direct(settings.options.physical() ? vesk::FinalLink::kKeep
                                                              : vesk::FinalLink::kFollow);
    return vesk::cp::copyFile(
        vesk::cp::directJob(settings, direct, entry->fts_path, entry->fts_statp), dne);
}

}  // extern "C"
