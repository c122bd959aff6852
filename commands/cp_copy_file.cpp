// copy_file's work: one entry's data, with the source's owner, mode and
// label, into the target its job names.
#define LOG_TAG "tarv"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/cp_internal.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "util/bounded_io.h"
#include "util/data_copy.h"
#include "util/errno_and_eintr.h"
#include "util/labels.h"
#include "util/replace_file.h"

namespace vesk::cp {
namespace {

// The source is opened without waiting: a lease its owner holds fails the
// open at once, and a FIFO read as data cannot hold the caller in open()
// for a writer. What is no regular file stays non-blocking and is read
// through poll(), within the idle bound (util/data_copy.h). Within a walk
// the source is read through the descriptor the walk opened.
int openSource(const Job& job) {
    if (job.source.fd >= 0) return sourceOpen(job.source);
    const int fd = open(job.sourcePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    vesk::blockUnlessPolled(fd);
    return fd;
}

// The mode a target is made with before it has its owner: no set-id bit
// may stand on it while it is not yet the owner's.
mode_t modeWithoutSetId(const Job& job) {
    return job.st->st_mode & ~kSetIdBits & 07777;
}

// A target believed missing is created exclusively: whatever appeared under
// the name meanwhile, a dangling symbolic link included, is never written
// through.
int createTarget(const Job& job) {
    return targetOpen(job.target, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC,
                      modeWithoutSetId(job));
}

bool userConfirmsOverwrite(const Job& job) {
    fprintf(stderr, "overwrite %s? ", job.target.path);
    int first = getchar();
    for (int ch = first; ch != '\n' && ch != EOF;) ch = getchar();
    return first == 'y' || first == 'Y';
}

// The target usually has the source's mode already (a new file that lost
// nothing to the umask or a default ACL and had no set-id bits held back);
// reading the mode is cheaper than rewriting the inode for nothing.
// `made` keeps the target's fstat for the data copy, which needs its type.
bool hasMode(int fd, mode_t mode, struct stat* made) {
    return fstat(fd, made) == 0 && (made->st_mode & 07777) == mode;
}

// An existing target is opened without waiting: a FIFO left under the
// target's name with nobody reading fails the open (ENXIO), and so does a
// lease on the file. Once a reader is there, a FIFO or pipe that fills up is
// a reader slower than the copy, and a write that gave up would lose the
// rest of the data, so writes wait for it through poll() where the walk
// lets them, as long as it keeps reading (util/data_copy.h).
// A regular file that has other names is not written in place: a new file
// made beside it takes its name, and the others keep the old one (see
// util/replace_file.h). So the target is truncated only once it is known to
// have no other name.
UniqueFd openExistingTarget(const Job& job) {
    UniqueFd fd(targetOpen(job.target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    struct stat st;
    switch (fd ? vesk::prepareOverwrite(fd.get(), &st) : vesk::Overwrite::kFailed) {
        case vesk::Overwrite::kInPlace: return fd;
        case vesk::Overwrite::kReplace:
            return UniqueFd(targetReplace(job.target, modeWithoutSetId(job)));
        case vesk::Overwrite::kFailed: break;
    }
    return UniqueFd();
}

enum class TargetOpen { kOpen, kDeclined, kFailed };

// Creates or opens the target for writing, as -i, -q, -f and the walk's
// link mode ask. Failures are reported here.
TargetOpen openTarget(const Job& job, int dne, UniqueFd* target) {
    const Options& options = job.options();
    const bool physical = options.physical();
    if (dne) {
        *target = UniqueFd(createTarget(job));
    } else {
        if (options.ask && !userConfirmsOverwrite(job)) return TargetOpen::kDeclined;
        struct stat existing;
        if (targetStat(job.target, &existing) != 0) {
            warnKeepingErrno("stat: %s", job.target.path);
            return TargetOpen::kFailed;
        }
        if (options.keepExisting)
            errno = EEXIST;  // -q never truncates an existing target in place
        else if (vesk::hasOtherNames(existing))
            *target = UniqueFd(targetReplace(job.target, modeWithoutSetId(job)));
        else if (!(physical && S_ISLNK(existing.st_mode)))
            *target = openExistingTarget(job);
    }
    if (!*target && (options.force || physical)) {
        targetUnlink(job.target);  // whether a new file can be made decides
        *target = UniqueFd(createTarget(job));
    }
    if (!*target) {
        ALOGD("fd=-1 %s", job.target.path);
        return TargetOpen::kFailed;
    }
    return TargetOpen::kOpen;
}

// The mode a regular file keeps once the receiving user owns it. Set-id
// bits are not handed to another owner; S_ISUID never outlives a change of
// owner, and S_ISGID goes with it where the group may execute.
mode_t modeForReceivingOwner(const struct stat* fs, const ReceivingOwner& owner) {
    mode_t mode = fs->st_mode & 07777;
    if (!S_ISREG(fs->st_mode)) return mode;
    mode &= ~static_cast<mode_t>(S_ISUID);
    if ((mode & S_IXGRP) || owner.uid() != fs->st_uid || owner.gid() != fs->st_gid)
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

// Owner, mode and label come before the data, so nobody else can read it
// in between. For a copy between users the owner is the receiving user's,
// and a failure to give it fails the copy's owner change; otherwise it is
// the source's, and failures are only logged.
// `made` gets the target's fstat (st_mode 0 when it failed).
void giveSourceIdentity(const Job& job, int fd, struct stat* made) {
    const struct stat* fs = job.st;
    const char* path = job.target.path;
    ReceivingOwner* owner = job.settings->owner;
    const uid_t uid = owner ? owner->uid() : fs->st_uid;
    const gid_t gid = owner ? owner->gid() : fs->st_gid;
    if (fchown(fd, uid, gid) != 0) {
        if (owner) owner->fail();
        ALOGD("%s :: chown %s failed", path, "copy_file");
    }
    const mode_t mode = owner ? modeForReceivingOwner(fs, *owner) : fs->st_mode & 07777;
    *made = {};
    if (!hasMode(fd, mode, made) && fchmod(fd, mode) != 0)
        ALOGD("%s :: chmod %s failed", path, "copy_file");
    if (vesk::setCategoryOf({fd, job.target.dir, job.target.name, path},
                            job.settings->containerId) != 0)
        ALOGD("%s :: setCategory %s failed", path, "copy_file");
}

void reportProgressIfAsked(const Job& job, size_t written, size_t size) {
    // One line per request, whichever worker takes it. The plain load keeps
    // the flag's cache line shared between the workers while no request is
    // pending; only a pending one is taken with a write.
    if (__atomic_load_n(&pinfo, __ATOMIC_RELAXED) == 0) return;
    if (__atomic_exchange_n(&pinfo, 0, __ATOMIC_RELAXED) == 0) return;
    int percent =
        size == 0
            ? 0
            : static_cast<int>(static_cast<double>(written) * 100.0 / static_cast<double>(size));
    fprintf(stderr, "%s => %s %zu/%zu bytes %d%% written\n", job.sourcePath, job.target.path,
            written, size, percent);
}

// How the data of each end moves: both descriptors are non-blocking, and
// one that is no regular file is waited for through poll(), within the idle
// bound. A target the walk may not wait for fails at the first full write.
struct DataEnds {
    bool sourcePolls;
    bool targetPolls;
};

// A type already known from an fstat of the very descriptor saves asking
// again: the walk classified its source by the descriptor it opened, and
// the target was looked at as its mode was given. A mode of 0 is unknown.
bool pollsByType(mode_t type, int fd) {
    if (type == 0) return vesk::movesThroughPoll(fd);
    return !(S_ISREG(type) || S_ISDIR(type));
}

DataEnds dataEndsOf(const Job& job, int from, mode_t fromType, int into, mode_t intoType) {
    return DataEnds{pollsByType(fromType, from),
                    job.settings->targetWritesWait && pollsByType(intoType, into)};
}

// Files up to this size are copied as the snapshot their walk-time size
// describes; larger ones are streamed to end of input, and so are files of
// walk-time size 0, whose size says nothing of what they hold.
constexpr size_t kSnapshotMax = 8u << 20;

// A progress request is served after the next chunk (or hole) the copy
// passes.
class ProgressLine final : public vesk::DataProgress {
public:
    ProgressLine(const Job& job, size_t size) : job_(job), size_(size) {}
    void moved(long long, long long total) override {
        reportProgressIfAsked(job_, static_cast<size_t>(total), size_);
    }

private:
    const Job& job_;
    const size_t size_;
};
// A source that ends before its walk-time size has shrunk under the copy:
// that is a failure, not a short success.
// `intoType` is the target's type where known, else 0; so is the source's
// when it was read through the walk's descriptor, whose fstat `fs` is.
bool copyData(const Job& job, int from, int into, mode_t intoType) {
    const struct stat* fs = job.st;
    const size_t size = static_cast<size_t>(fs->st_size);
    const bool snapshot = S_ISREG(fs->st_mode) && size > 0 && size <= kSnapshotMax;
    const mode_t fromType = job.source.fd >= 0 ? fs->st_mode & S_IFMT : 0;
    const DataEnds ends = dataEndsOf(job, from, fromType, into, intoType);
    if (S_ISREG(fs->st_mode) && !snapshot) posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
    ProgressLine progress(job, size);
    vesk::DataCopyOptions options(job.buffer, kCopyChunk, &progress);
    // The kernel moves a chunk at a time, so that a progress request is
    // served within one chunk.
    options.kernelCopy = S_ISREG(fs->st_mode) && size > 0;
    options.kernelBlock = kCopyChunk;
    options.keepHoles = vesk::holesCanStay(*fs, into, intoType);
    options.sourcePolls = ends.sourcePolls;
    options.targetPolls = ends.targetPolls;
    options.zeroWrite = vesk::ZeroWrite::kFailsWithEio;
    options.length = snapshot ? static_cast<long long>(size) : vesk::kWholeInput;
    options.sourceSize = static_cast<long long>(size);
    const vesk::DataCopyResult copied = vesk::transferData(from, into, options);
    if (!copied.ok()) {
        warnKeepingErrno("%s",
                         copied.failed == vesk::DataSide::kRead ? job.sourcePath : job.target.path);
        return false;
    }
    if (static_cast<size_t>(copied.moved) < size) {
        errno = ENODATA;
        warnKeepingErrno("%s", job.sourcePath);
        return false;
    }
    return true;
}

// Without -p a new file made by its own owner keeps its set-id bits, within
// the umask, when its group came out as the source's.
int restoreSetIdBits(const Job& job, int fd) {
    const struct stat* fs = job.st;
    struct stat made;
    if (fstat(fd, &made) != 0) {
        warnKeepingErrno("%s", job.target.path);
        return 1;
    }
    if (made.st_gid == fs->st_gid &&
        fchmod(fd, fs->st_mode & ~static_cast<mode_t>(job.settings->umask) & 07777) != 0) {
        warnKeepingErrno("%s", job.target.path);
        return 1;
    }
    return 0;
}

// -l: the target's name becomes a hard link to the source instead.
int linkInsteadOfCopy(const Job& job, UniqueFd* from, UniqueFd* target) {
    from->reset();
    target->reset();
    targetUnlink(job.target);
    if (targetLink(job) != 0) {
        warnKeepingErrno("%s", job.target.path);
        return 1;
    }
    return 0;
}

// After the data: -p's owner, mode and times, or the set-id bits a new file
// of its own owner keeps; then the target is closed.
int finishCopiedFile(const Job& job, int dne, UniqueFd* target) {
    const struct stat* fs = job.st;
    const Options& options = job.options();
    int result = 0;
    if (options.preserve && setFile(job, job.st, target->get(), FileTimes::kLeftToCaller) != 0)
        result = 1;
    if (dne && !options.preserve && !job.settings->owner && (fs->st_mode & kSetIdBits) &&
        fs->st_uid == static_cast<uid_t>(job.settings->uid) &&
        restoreSetIdBits(job, target->get()) != 0)
        result = 1;
    bool timesFailed = false;
    if (options.preserve) {
        const TimePair pair = timePairOf(fs);
        timesFailed = futimes(target->get(), pair.times) != 0;
        if (timesFailed) warnKeepingErrno("utimes: %s", job.target.path);
    }
    if (target->close() != 0) {
        warnKeepingErrno("%s", job.target.path);
        result = 1;
    }
    return timesFailed ? 1 : result;
}

}  // namespace

int copyFile(const Job& job, int dne) {
    ALOGD("copy_file %s %s dne=%d qflag=%d\n", job.sourcePath, job.target.path, dne,
          job.options().keepExistingFlag);

    UniqueFd from(openSource(job));
    if (!from) {
        warnKeepingErrno("%s", job.sourcePath);
        ALOGD("copy_file open fail %d\n", errno);
        return 1;
    }

    UniqueFd target;
    switch (openTarget(job, dne, &target)) {
        case TargetOpen::kDeclined: return 0;
        case TargetOpen::kFailed: return 1;
        case TargetOpen::kOpen: break;
    }
    if (job.options().hardLinks) return linkInsteadOfCopy(job, &from, &target);

    struct stat made;
    giveSourceIdentity(job, target.get(), &made);
    if (!copyData(job, from.get(), target.get(), made.st_mode & S_IFMT)) return 1;
    from.reset();
    return finishCopiedFile(job, dne, &target);
}

}  // namespace vesk::cp
