// The cp command: options, what the target is, and the walk that hands each
// entry to a worker.
#define LOG_TAG "tarv"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/chown_internal.h"
#include "commands/cp_internal.h"
#include "commands/cp_workers.h"
#include "platform/log.h"
#include "platform/progname.h"
#include "util/arg_vector.h"
#include "util/errno_and_eintr.h"
#include "util/labels.h"
#include "util/path_rule.h"
#include "util/tree_walk.h"
#include "util/walk_entry.h"

namespace vesk::cp {
namespace {

constexpr int kWrongCall = -EINVAL;  // usage text shown, nothing copied
constexpr int kCannotExamine = -77;

enum class WalkKind { kFileToFile, kIntoTarget };

// What a run learns from its options beyond the flags themselves.
struct GivenOptions {
    bool gaveDataRecursion = false, gaveRecreate = false, gaveLinkMode = false;
};

// -H, -L and -P exclude one another: the last one given holds.
void takeLinkMode(int mode, GivenOptions* options) {
    Hflag = mode == 'H';
    Lflag = mode == 'L';
    Pflag = mode == 'P';
    options->gaveLinkMode = true;
}

// Sets the exported flags from the options, as callers read them after a
// run; the run itself works from its copy of them.
bool readOptions(int argc, char** argv, GivenOptions* options) {
    int ch;
    // "+": options end at the first operand, as for any POSIX cp.
    while ((ch = getopt(argc, argv, "+HLNPRfailpqrv")) != -1) {
        switch (ch) {
            case 'H':
            case 'L':
            case 'P': takeLinkMode(ch, options); break;
            case 'R':
                Rflag = 1;
                options->gaveRecreate = true;
                break;
            case 'a':
                Pflag = pflag = Rflag = 1;
                Hflag = Lflag = 0;
                options->gaveRecreate = options->gaveLinkMode = true;
                break;
            case 'f':
                fflag = 1;
                iflag = 0;
                break;
            case 'i':
                iflag = isatty(STDIN_FILENO);
                fflag = 0;
                break;
            case 'l': lflag = 1; break;
            case 'N': Nflag = 1; break;
            case 'p': pflag = 1; break;
            case 'q': qflag = 1; break;
            case 'r':
                rflag = 1;
                options->gaveDataRecursion = true;
                break;
            case 'v': vflag = 1; break;
            default: return false;
        }
    }
    return true;
}

// The conflicts are about this run's options: rflag stays set from earlier
// runs and must not make every later -R run fail.
bool optionsConflict(const GivenOptions& options) {
    if (!options.gaveDataRecursion) return false;
    if (options.gaveRecreate) {
        ALOGD("exit!!! the -R and -r options may not be specified together.");
        return true;
    }
    if (options.gaveLinkMode) {
        ALOGD("exit!!! the -H, -L, and -P options may not be specified with the -r option.");
        return true;
    }
    return false;
}

// Which links the walk follows: the source operands themselves, and the
// links met below them. Every link followed is followed under the path rule.
struct Follow {
    bool top;
    bool below;
};

Follow walkFollow(const Options& options, SourceWalk sourceWalk) {
    Follow follow;
    if (options.recreateNodes)
        follow = options.followAll ? Follow{true, true} : Follow{options.followOperands, false};
    else
        follow = options.followNone ? Follow{false, false} : Follow{true, true};
    // An app's tree: its links are entries like any other, passed over.
    if (sourceWalk == SourceWalk::kStayInTree && follow.below) follow = Follow{true, false};
    return follow;
}

// The operands as the path rule resolved them, and what each resolution
// found.
struct Operand {
    vesk::ResolvedPath resolved;
    bool ok = false;
    int error = 0;
    // A source named by a link that leads nowhere: `resolved` names the link
    // itself, which the walk passes over as a link.
    bool dangling = false;
};

Operand resolveOperand(const char* path, bool follow) {
    Operand operand;
    operand.ok = vesk::resolvePath(path, follow ? vesk::FinalLink::kFollow : vesk::FinalLink::kKeep,
                                   &operand.resolved);
    operand.error = operand.ok ? 0 : errno;
    return operand;
}

// Whether following the operand found nothing at its end.
bool leadsNowhere(const Operand& operand) {
    if (!operand.ok) return operand.error == ENOENT;
    struct stat st;
    return operand.resolved.statAt(&st) != 0 && errno == ENOENT;
}

// A source operand as the walk starts from it. One that is followed but
// whose link leads nowhere is the link itself, as a walk that follows its
// operands reports such a root: a link, passed over, while the other
// operands go on.
Operand resolveSourceOperand(const char* path, bool follow) {
    Operand operand = resolveOperand(path, follow);
    if (!follow || !leadsNowhere(operand)) return operand;
    Operand named = resolveOperand(path, false);
    struct stat st;
    if (!named.ok || named.resolved.statAt(&st) != 0 || !S_ISLNK(st.st_mode)) return operand;
    named.dangling = true;
    return named;
}

// A resolution the caller made already, on a descriptor of the copy's own.
Operand operandFrom(const vesk::ResolvedPath& resolved) {
    Operand operand;
    operand.ok = vesk::duplicateResolved(resolved, &operand.resolved);
    operand.error = operand.ok ? 0 : errno;
    return operand;
}

// The target operand as resolved, for the work at the top of the walk.
TargetAt topTargetAt(const Operand& topTarget, const char* path) {
    return topTarget.ok ? TargetAt{topTarget.resolved.dir.get(),
                                   topTarget.resolved.name,
                                   topTarget.resolved.kernelLink,
                                   0,
                                   false,
                                   path}
                        : TargetAt{-1, nullptr, false, topTarget.error, false, path};
}

bool resolveTopTarget(const char* path, vesk::FinalLink finalLink, Operand* topTarget) {
    Operand operand;
    operand.ok = vesk::resolvePath(path, finalLink, &operand.resolved);
    if (!operand.ok) return false;
    *topTarget = std::move(operand);
    return true;
}

int examine(const Operand& operand, struct stat* st) {
    if (!operand.ok) {
        errno = operand.error;
        return -1;
    }
    return operand.resolved.statAt(st);
}

// Decides the walk kind; false with *result set when there is nothing to
// walk.
bool classifyTarget(const Options& options, const Operand& target, const Operand& firstSource,
                    int sourceCount, bool endsInSlash, WalkKind* kind, int* result) {
    struct stat st;
    bool targetExists = examine(target, &st) == 0;
    if (!targetExists && errno != ENOENT) {
        *result = kCannotExamine;
        return false;
    }
    if (targetExists && S_ISDIR(st.st_mode)) {
        *kind = WalkKind::kIntoTarget;
        return true;
    }
    if (sourceCount > 1) {
        usage();
        *result = kWrongCall;
        return false;
    }
    if (!targetExists) {
        // -r, and -R with -H or -L, look at the first source through a final
        // link; a link that leads nowhere then cannot be examined. The other
        // walks look at the link itself.
        const bool throughLink =
            options.copyNodesAsData ||
            (options.recreateNodes && (options.followOperands || options.followAll));
        struct stat source;
        if ((firstSource.dangling && throughLink) || examine(firstSource, &source) != 0) {
            *result = kCannotExamine;
            return false;
        }
        if (S_ISDIR(source.st_mode) && options.recursive()) {
            *kind = WalkKind::kIntoTarget;
            return true;
        }
    }
    if (endsInSlash) {
        *result = -ENOTDIR;
        return false;
    }
    *kind = WalkKind::kFileToFile;
    return true;
}

// An entry of a source tree as the walk opened it: classified by fstat() of
// what was opened, never by its name.
struct Source {
    const char* path;
    const char* name;
    int level;
    struct stat st;
    bool pathFits;  // false when the walk cut `path` at the buffer's end
};

// The characters a path text of the target buffer holds before its NUL.
constexpr size_t kTargetTextMax = CP_PATH_MAX - 1;

// The entry's path below its root: empty at a root (walk level 0).
const char* relativePart(const Source& entry, size_t rootLength) {
    if (entry.level == 0 || strnlen(entry.path, rootLength) < rootLength) return "";
    return entry.path + rootLength;
}

// Builds the target's text for an entry in the run's target record: the
// base, then the entry's path below its root. Below the top every target is
// reached through the folder that holds it, so the text serves messages, and
// one that outgrows the buffer is cut at its end. *relativeAt is where the
// relative part starts. True when the whole text fit.
bool buildTargetName(TargetPath* target, const Source& entry, size_t rootLength,
                     size_t* relativeAt) {
    const char* relative = relativePart(entry, rootLength);
    char* at = target->base_end;
    size_t used = static_cast<size_t>(at - target->path);
    bool fits = entry.pathFits;
    if (relative[0] != '/' && at[-1] != '/') {
        if (used < kTargetTextMax) {
            *at++ = '/';
            ++used;
        } else {
            fits = false;
        }
    }
    *relativeAt = used;
    const size_t room = used < kTargetTextMax ? kTargetTextMax - used : 0;
    const size_t length = strnlen(relative, room + 1);
    if (length > room) fits = false;
    const size_t kept = length > room ? room : length;
    memcpy(at, relative, kept);
    at[kept] = '\0';
    target->path_end = trimTrailingSlashes(target->path, at + kept);
    return fits;
}

// The directories of the target tree on the way down to the current entry,
// by level, so that each entry is reached through its own parent, and
// whether this run made each of them. Workers copying into a folder share it
// (TargetFolder), so it stays open until the last of them is done. As in the
// source walk, only a bounded number stay open for the walk
// (util/folder_bound.h): past the bound the oldest that no worker holds are
// closed, and each is reached again
// through its child's "..", checked against the identity it had when it was
// held, before the child is given up. One that no longer matches (an app
// moved the target's folders meanwhile) stays lost: the entries below it
// fail with ESTALE instead of landing elsewhere.
class TargetDirs {
public:
    TargetDirs() : bound_(vesk::TreeWalk::descriptorBound(), 0) {}
    TargetDirs(const TargetDirs&) = delete;
    TargetDirs& operator=(const TargetDirs&) = delete;

    // The open directory of a level; -1 with errno ESTALE for one lost.
    int at(long level) const {
        if (!held(level)) return -1;
        const Dir& dir = dirs_[static_cast<size_t>(level)];
        if (!dir.folder) {
            errno = ESTALE;
            return -1;
        }
        return dir.folder->fd();
    }
    // The folder of a level for the workers; null for one lost.
    std::shared_ptr<TargetFolder> folder(long level) const {
        return held(level) ? dirs_[static_cast<size_t>(level)].folder : nullptr;
    }
    bool madeHere(long level) const {
        return held(level) && dirs_[static_cast<size_t>(level)].folder &&
               dirs_[static_cast<size_t>(level)].folder->made();
    }
    bool hold(long level, UniqueFd fd) {
        struct stat st;
        if (level < 0 || fstat(fd.get(), &st) != 0) return false;
        const size_t index = static_cast<size_t>(level);
        if (dirs_.size() <= index) dirs_.resize(index + 1);
        Dir& dir = dirs_[index];
        dir.folder = std::make_shared<TargetFolder>(std::move(fd), false);
        dir.held = true;
        dir.created = false;
        dir.dev = st.st_dev;
        dir.ino = st.st_ino;
        if (index >= depth_) depth_ = index + 1;
        closeOldest();
        return true;
    }
    // Marks the directory just held as made by this run, so that nothing
    // below it needs looking up.
    void markFresh(long level) {
        Dir& dir = dirs_[static_cast<size_t>(level)];
        if (dir.folder) dir.folder->markMade();
        dir.fresh = true;
    }
    // Whether the directory just held is one this run created (now or
    // before the walk started again): once filled, it gets the source's
    // mode.
    void markCreated(long level) { dirs_[static_cast<size_t>(level)].created = true; }
    bool created(long level) const {
        return held(level) && dirs_[static_cast<size_t>(level)].created;
    }
    std::shared_ptr<TargetFolder> take(long level) {
        if (!held(level)) return nullptr;
        const size_t index = static_cast<size_t>(level);
        if (index > 0) reopen(index - 1, dirs_[index].folder ? dirs_[index].folder->fd() : -1);
        Dir& dir = dirs_[index];
        dir.held = false;
        if (index + 1 == depth_) depth_ = index;
        if (index > 1) bound_.reopened(index - 1);
        return std::move(dir.folder);
    }
    // Everything below the top given up, as a walk that starts again needs.
    // The directories this run made and had not finished yet are added to
    // *unfinished: met again, they still get their final mode.
    void dropBelowTop(std::vector<std::pair<dev_t, ino_t>>* unfinished) {
        for (size_t index = 1; index < dirs_.size(); ++index) {
            if (dirs_[index].held && dirs_[index].fresh)
                unfinished->emplace_back(dirs_[index].dev, dirs_[index].ino);
            dirs_[index].folder.reset();
            dirs_[index].held = false;
            dirs_[index].fresh = false;
            dirs_[index].created = false;
        }
        depth_ = dirs_.empty() ? 0 : 1;
        bound_.restart();
    }

private:
    struct Dir {
        std::shared_ptr<TargetFolder> folder;  // null while closed
        bool held = false;
        bool fresh = false;    // made by this run as the walk held it
        bool created = false;  // made by this run, before a restart included
        dev_t dev = 0;
        ino_t ino = 0;
    };

    bool held(long level) const {
        return level >= 0 && static_cast<size_t>(level) < dirs_.size() &&
               dirs_[static_cast<size_t>(level)].held;
    }
    // The top stays open, and so does a directory a worker still writes
    // into. Below the top every directory is opened without following a
    // link, so its child leads back to it unless an app moved the child
    // away: such a directory is closed all the same, and stays lost.
    void closeOldest() {
        bound_.closeOldest(depth_, [this](size_t index) {
            Dir& dir = dirs_[index];
            if (dir.held && dir.folder && dir.folder.use_count() == 1) dir.folder.reset();
        });
    }
    void reopen(size_t index, int childFd) {
        Dir& dir = dirs_[index];
        if (!dir.held || dir.folder || childFd < 0) return;
        UniqueFd parent(vesk::openParentChecked(childFd, dir.dev, dir.ino));
        if (!parent) return;
        dir.folder = std::make_shared<TargetFolder>(std::move(parent), dir.fresh);
    }

    std::vector<Dir> dirs_;
    size_t depth_ = 0;  // levels up to the deepest held
    vesk::FolderBound bound_;
};

// The directory just made or found at the target, opened for the entries
// below it. The top follows links as the caller's path does; in physical
// mode it does not either.
UniqueFd openTargetDirectory(const Options& options, const TargetAt& target) {
    return UniqueFd(targetOpen(
        target, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.followNone ? O_NOFOLLOW : 0), 0));
}

enum class OwnerPass : char { kNone, kTop, kInside };

// The walk of one run over its sources: the run, and what the walk keeps
// from entry to entry.
struct Walk {
    Walk(Run* cpRun, Operand* target, WalkKind walkKind, SourceWalk sourceWalk, Follow walkFollow)
        : run(cpRun),
          topTarget(target),
          kind(walkKind),
          sources(sourceWalk),
          follow(walkFollow),
          workers(&cpRun->settings, &problems, cpRun->buffer) {}
    Run* run;
    const Options& options() const { return run->settings.options; }
    // The target operand as resolved, for the work at the top of the walk.
    Operand* topTarget;
    WalkKind kind;
    SourceWalk sources;
    Follow follow;
    // Where the current entry's work finds its target and its source.
    TargetAt targetAt;
    SourceAt sourceAt;
    // Every problem is recorded at the walk's current place (`order`), so
    // that one a worker reports late does not outrank a later one.
    void problem(int value) { problems.record(order, value); }
    vesk::OrderedResult problems{vesk::OrderedResult::Keep::kLatest};
    uint64_t order = 0;
    // Files go to workers only where the walk needs nothing back from the
    // copy: no -v line or -i prompt waits for it, no -l or -p work follows.
    bool parallel = false;
    size_t rootLength = 0;
    // The current entry's target text: whether it fit in the run's target
    // record, and where its relative part starts there.
    bool targetFits = true;
    size_t relativeAt = 0;
    bool descend = false;  // the directory just visited is to be walked
    TargetDirs dirs;
    std::vector<struct stat> dirStats;  // the source directories being walked, by level
    // Directories made before the walk started again, still without their
    // final mode.
    std::vector<std::pair<dev_t, ino_t>> unfinished;
    // The call's record: target folders the walk never goes into, and, for
    // a caller that keeps them, the source entries seen.
    vesk::CallRecord* record = nullptr;
    // The mount of the current source's top, which the walk stays on.
    vesk::MountIdentity topMount;
    // For a copy between users, by level: whether the folder there is the
    // top of an owner change over a folder that existed before the run, or
    // lies inside one.
    std::vector<OwnerPass> ownerPass;
    // The target operand itself, when it existed: its owner change waits for
    // the workers.
    std::shared_ptr<TargetFolder> mergedTop;
    std::string mergedTopPath;
    // A regular file that the walk examined without opening it, for the
    // workers to open (null name when the entry was opened here).
    int unopenedDir = -1;
    const char* unopenedName = nullptr;
    // The source folder of the latest file handed over unopened.
    std::shared_ptr<const SourceFolder> sourceFolder;
    // Declared last: the workers end before anything they use goes.
    FileWorkers workers;
};

// The job of the current entry on the walk's thread, with the source status
// it hands the work.
Job walkJob(const Walk* walk, const Source& entry, struct stat* st) {
    return Job{&walk->run->settings, walk->targetAt, walk->sourceAt, entry.path, st,
               walk->run->buffer};
}

bool madeBeforeRestart(const Walk* walk, const struct stat& st) {
    for (const auto& made : walk->unfinished)
        if (made.first == st.st_dev && made.second == st.st_ino) return true;
    return false;
}

// Makes the directory at the entry's target. mkdir() never follows a final
// link: where the target operand itself is a link, even one that leads
// nowhere, the link holds the name, and no folder is made through it.
int makeTargetDirectory(const Walk* walk, const Source& entry, mode_t mode) {
    const bool atTop = walk->kind != WalkKind::kIntoTarget || entry.level == 0;
    if (atTop && walk->topTarget->ok && walk->topTarget->resolved.followedFinalLink) {
        errno = EEXIST;
        return -1;
    }
    return targetMkdir(walk->targetAt, mode);
}

// A folder the run merges into holds entries it never made, which the
// receiving user gets as well: the whole folder is re-owned once the walk
// leaves it, unless a folder above it is already to be.
void planOwnerPass(Walk* walk, int level, bool merged) {
    if (!walk->run->settings.owner) return;
    const size_t index = static_cast<size_t>(level);
    if (walk->ownerPass.size() <= index) walk->ownerPass.resize(index + 1, OwnerPass::kNone);
    const bool inside = index > 0 && walk->ownerPass[index - 1] != OwnerPass::kNone;
    walk->ownerPass[index] = inside   ? OwnerPass::kInside
                             : merged ? OwnerPass::kTop
                                      : OwnerPass::kNone;
}

bool ownerPassTop(const Walk* walk, int level) {
    const size_t index = static_cast<size_t>(level);
    return walk->run->settings.owner && index < walk->ownerPass.size() &&
           walk->ownerPass[index] == OwnerPass::kTop;
}

// The owner change of a merged folder, through the descriptor the walk
// entered it by.
void reownMergedFolder(ReceivingOwner* owner, int parentFd, const char* name, const char* shownPath,
                       const TargetFolder& folder) {
    if (vesk::chownOpenedTree(owner->uid(), owner->gid(), parentFd >= 0 ? parentFd : folder.fd(),
                              name, shownPath, folder.fd(), true) != 0)
        owner->fail();
}

// A merged folder below the top is re-owned as the walk leaves it; the top
// once every worker is done with the tree.
void reownWhenLeft(Walk* walk, const Source& entry, std::shared_ptr<TargetFolder> dir) {
    ReceivingOwner* owner = walk->run->settings.owner;
    if (!dir) {
        // Lost to an app's moves: what it holds now is not known to be ours.
        errno = ESTALE;
        owner->fail();
        return;
    }
    if (entry.level == 0) {
        walk->mergedTop = std::move(dir);
        walk->mergedTopPath = walk->run->target.path;
        return;
    }
    reownMergedFolder(owner, walk->dirs.at(entry.level - 1), entry.name, walk->run->target.path,
                      *dir);
}

// Makes the target directory of a directory the target lacks (dne), gives
// it its owner and label, and opens it for the entries below; *failure is
// why it cannot be used (0 when it can), *made whether this run made it.
UniqueFd makeOrOpenTargetDirectory(Walk* walk, const Source& entry, int dne, bool* made,
                                   int* failure) {
    const char* path = walk->run->target.path;
    const RunSettings& settings = walk->run->settings;
    const struct stat* fs = &entry.st;
    *made = false;
    if (dne) {
        ALOGD("mkdir %s", path);
        *made = makeTargetDirectory(walk, entry, (fs->st_mode | S_IRWXU) & 07777) == 0;
        if (!*made) ALOGD("mkdir %s failed", path);
    }
    UniqueFd dir = openTargetDirectory(settings.options, walk->targetAt);
    *failure = dir ? 0 : errno;
    // The folder opened under the name just made is the one made only while
    // it is empty: a folder of the receiving app's could have been exchanged
    // with another of the same folder between the mkdir and the open, and
    // what the open found is about to be given to the receiving user; one
    // that holds something was there before, with data that is not the
    // copy's to hand over.
    if (*made && dir && !vesk::isEmptyFolder(dir.get())) {
        // Never given the receiving user's owner, nor filled.
        dir.reset();
        *failure = EEXIST;
    }
    if (dne) {
        ReceivingOwner* owner = settings.owner;
        const uid_t uid = owner ? owner->uid() : fs->st_uid;
        const gid_t gid = owner ? owner->gid() : fs->st_gid;
        if (!dir || fchown(dir.get(), uid, gid) != 0) {
            if (dir && owner) owner->fail();
            ALOGD("chown %s failed", path);
        }
        if (vesk::setCategoryOf({dir.get(), walk->targetAt.dir, walk->targetAt.name, path},
                                settings.containerId) != 0)
            ALOGD("s %s failed", path);
    }
    return dir;
}

// Pre-order visit of a directory. True when nothing went wrong.
bool enterDirectory(Walk* walk, const Source& entry, int dne, const struct stat* existing) {
    if (!walk->options().recursive()) {
        ALOGE("%s is a directory (not copied).", entry.path);
        walk->problem(1);
        return false;
    }
    if (!dne && !S_ISDIR(existing->st_mode)) {
        // Everything below would land on, or under, a file that is not ours
        // to replace.
        errno = ENOTDIR;
        ALOGD("ENOTDIR");
        walk->problem(1);
        return false;
    }
    bool made = false;
    int failure = 0;
    UniqueFd dir = makeOrOpenTargetDirectory(walk, entry, dne, &made, &failure);
    struct stat target;
    if (dir && fstat(dir.get(), &target) == 0) walk->record->addTargetFolder(target);
    if (dir && !walk->dirs.hold(entry.level, std::move(dir))) failure = errno;
    if (failure == 0 && made) walk->dirs.markFresh(entry.level);
    // Without the directory itself nothing can be put below it safely.
    if (failure != 0) {
        ALOGE("%s: %s", walk->run->target.path, strerror(failure));
        walk->problem(1);
        return false;
    }
    const bool madeBefore = !dne && madeBeforeRestart(walk, *existing);
    planOwnerPass(walk, entry.level, !(made || madeBefore));
    // Kept with the folder held at its level: an unreadable directory, which
    // gets no post-order visit, leaves nothing behind for the ones after it.
    if (dne || madeBefore) walk->dirs.markCreated(entry.level);
    walk->descend = true;
    return true;
}

// Post-order visit: the directory gets its final mode once it is filled,
// when the last worker copying into it is done.
bool leaveDirectory(Walk* walk, Source& entry) {
    const bool created = walk->dirs.created(entry.level);
    std::shared_ptr<TargetFolder> dir = walk->dirs.take(entry.level);
    // The folder the walk holds is the one it made or entered, whatever its
    // name leads to by now; one lost to an app's moves is reached by name.
    const int held = dir ? dir->fd() : -1;
    if (ownerPassTop(walk, entry.level)) reownWhenLeft(walk, entry, dir);
    if (walk->options().preserve &&
        setFile(walkJob(walk, entry, &entry.st), &entry.st, held, FileTimes::kSet) != 0) {
        walk->problem(1);
        return false;
    }
    if (created && dir) dir->setModeWhenDone(entry.st.st_mode & 07777);
    return true;
}

void recordCopyFailure(Walk* walk) {
    if (errno != 0) walk->problem(-errno);
}

// copy_file()'s work on the current entry; -p narrows the mode in its
// status as setfile() does.
int copySource(const Walk* walk, const Source& entry, int dne) {
    return copyFile(walkJob(walk, entry, const_cast<struct stat*>(&entry.st)), dne);
}

// A free name found for the top target: it is resolved afresh, under the
// rule, as the name the copy now creates.
bool retargetTop(Walk* walk) {
    if (!resolveTopTarget(walk->run->target.path, vesk::FinalLink::kKeep, walk->topTarget))
        return false;
    walk->targetAt = topTargetAt(*walk->topTarget, walk->run->target.path);
    return true;
}

// The source folder holding the unopened file at `level`, held for the
// workers: one descriptor a folder, shared by its files' copies, duplicated
// again only when the walk has moved to another folder.
std::shared_ptr<const SourceFolder> heldSourceFolder(Walk* walk, int level) {
    const struct stat& holder = walk->dirStats[static_cast<size_t>(level - 1)];
    const std::shared_ptr<const SourceFolder>& held = walk->sourceFolder;
    if (held && held->dev == holder.st_dev && held->ino == holder.st_ino) return held;
    UniqueFd fd(fcntl(walk->unopenedDir, F_DUPFD_CLOEXEC, 0));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return nullptr;
    walk->sourceFolder =
        std::make_shared<const SourceFolder>(SourceFolder{std::move(fd), st.st_dev, st.st_ino});
    return walk->sourceFolder;
}

// Hands a regular file below the top to the workers, which report its
// problems themselves. With -q a folder this run did not make may get free
// names, which the search must see as the files before it left them: its
// files are copied on the walk's thread.
bool copyOnWorker(Walk* walk, const Source& entry, int dne) {
    const bool unopened = walk->unopenedName != nullptr;
    const SourceAt& sourceAt = walk->sourceAt;
    if (!walk->parallel || !S_ISREG(entry.st.st_mode) || entry.level == 0 ||
        (sourceAt.fd < 0 && !unopened))
        return false;
    if (walk->options().keepExisting && !walk->dirs.madeHere(entry.level - 1)) return false;
    const std::shared_ptr<TargetFolder>& folder = walk->dirs.folder(entry.level - 1);
    if (!folder) return false;
    std::shared_ptr<const SourceFolder> sourceFolder;
    UniqueFd fd;
    if (unopened) {
        sourceFolder = heldSourceFolder(walk, entry.level);
        if (!sourceFolder) return false;
    } else {
        // The walk's source always has the handle that owns it.
        fd = std::move(*sourceAt.owner);
        if (!fd) return false;
    }
    walk->workers.copy(std::make_shared<FileCopy>(
        FileCopy{walk->order, folder, walk->targetAt.name, walk->run->target.path, entry.path,
                 entry.st, std::move(fd), sourceAt.readable, dne, std::move(sourceFolder),
                 unopened ? walk->unopenedName : ""}));
    return true;
}

// A file handed over unopened that stays on the walk's thread after all is
// opened here, as a worker would open it; the failure is reported as the
// walk reports an entry it cannot open.
bool openIfUnopened(Walk* walk, const Source& entry, OpenedSource* opened) {
    if (!walk->unopenedName) return true;
    if (!openExaminedFile(walk->unopenedDir, walk->unopenedName, entry.st, opened)) {
        ALOGE("%s: %s", entry.path, strerror(errno));
        walk->problem(1);
        return false;
    }
    walk->sourceAt =
        SourceAt{opened->fd.get(), opened->readable, opened->dir, opened->name, &opened->fd};
    return true;
}

// With -q, an existing target gives way to its first free name, which the
// entry is then copied to. False when the entry is not to be copied, its
// problem recorded.
bool takeFreeName(Walk* walk, const Source& entry) {
    TargetPath& target = walk->run->target;
    if (!walk->targetFits) {
        // The free-name search probes candidate names by their path text; a
        // text cut at the buffer's end would probe other names than this
        // entry's.
        target.path[walk->relativeAt] = '\0';
        target.path_end = target.path + walk->relativeAt;
        ALOGE("%s%s: name too long (not copied)", target.path,
              relativePart(entry, walk->rootLength));
        walk->problem(1);
        return false;
    }
    // A dot in a directory name near the end of the path puts the suffix
    // into that directory's name. Below the top such a name is not in the
    // directory the walk holds for the entry, and it rewrites the part of
    // the target text that later entries' names are built on: the entry
    // fails as a target in a missing directory would, and the text is put
    // back.
    char original[CP_PATH_MAX + 1];
    memcpy(original, target.path, strlen(target.path) + 1);
    int found = rename_extra(target.path, CP_PATH_MAX);
    const bool belowTop = walk->kind == WalkKind::kIntoTarget && entry.level > 0;
    bool elsewhere = false;
    if (found == 0 && belowTop) {
        size_t parentLength = static_cast<size_t>(strrchr(original, '/') - original) + 1;
        elsewhere = strncmp(original, target.path, parentLength) != 0;
        if (elsewhere) ALOGD("fd=-1 %s", target.path);
    }
    if (found == 0 && !belowTop && !retargetTop(walk)) {
        elsewhere = true;
        ALOGD("fd=-1 %s", target.path);
    }
    if (found != 0 || elsewhere) {
        memcpy(target.path, original, strlen(original) + 1);
        if (found != 0) {
            walk->problem(1);
        } else {
            errno = ENOENT;
            recordCopyFailure(walk);
        }
        return false;
    }
    target.path_end = target.path + strlen(target.path);
    if (belowTop) walk->targetAt.name = strrchr(target.path, '/') + 1;
    return true;
}

bool copyDataEntry(Walk* walk, const Source& entry, int dne) {
    if (walk->options().keepExisting && !dne) {
        if (!takeFreeName(walk, entry)) return false;
        dne = 1;
    }
    if (copyOnWorker(walk, entry, dne)) return true;
    OpenedSource opened;
    if (!openIfUnopened(walk, entry, &opened)) return false;
    if (copySource(walk, entry, dne) == 0) return true;
    recordCopyFailure(walk);
    return false;
}

// FIFOs and device nodes: recreated as such with -R, else read as data.
bool copyNode(Walk* walk, const Source& entry, int dne) {
    const bool recreate = walk->options().recreateNodes;
    if (walk->sources == SourceWalk::kStayInTree && !recreate && entry.level > 0) {
        ALOGE("skip special file %s", entry.path);
        return false;
    }
    if (recreate) {
        struct stat node = entry.st;
        const Job job = walkJob(walk, entry, &node);
        int failed =
            S_ISFIFO(node.st_mode) ? copyFifo(job, &node, !dne) : copySpecial(job, &node, !dne);
        if (failed) walk->problem(1);
        return !failed;
    }
    if (copySource(walk, entry, dne) == 0) return true;
    recordCopyFailure(walk);
    return false;
}

// Acts on one entry by the type of what the walk opened. True when the
// entry went through without a recorded problem.
bool copyEntry(Walk* walk, const Source& entry, int dne, const struct stat* existing) {
    switch (entry.st.st_mode & S_IFMT) {
        case S_IFDIR: return enterDirectory(walk, entry, dne, existing);
        case S_IFLNK: ALOGE("skip link files"); return false;
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK: return copyNode(walk, entry, dne);
        default: return copyDataEntry(walk, entry, dne);
    }
}

// Points the entry work at the entry's target: through the target directory
// that holds it below the top, at the resolved target operand for the top.
void aimAtTarget(Walk* walk, const Source& entry) {
    TargetPath* target = &walk->run->target;
    walk->targetFits = true;
    if (walk->kind == WalkKind::kIntoTarget)
        walk->targetFits = buildTargetName(target, entry, walk->rootLength, &walk->relativeAt);
    const bool belowTop = walk->kind == WalkKind::kIntoTarget && entry.level > 0;
    if (!belowTop) {
        walk->targetAt = topTargetAt(*walk->topTarget, target->path);
        return;
    }
    // A lost directory is never replaced by the path text.
    const int dir = walk->dirs.at(entry.level - 1);
    walk->targetAt = dir >= 0 ? TargetAt{dir, entry.name, false, 0, false, target->path}
                              : TargetAt{-1, nullptr, false, ESTALE, false, target->path};
}

// The pre-order work on one entry, as the walker's visit of it.
void visitSource(Walk* walk, const Source& entry) {
    aimAtTarget(walk, entry);
    const bool belowTop = walk->kind == WalkKind::kIntoTarget && entry.level > 0;

    // A directory this run has just made holds only what the run put there,
    // so no target below it needs looking up; each is still created
    // exclusively, should anything appear under its name meanwhile.
    const char* path = walk->run->target.path;
    struct stat existing = {};
    int dne = belowTop && walk->dirs.madeHere(entry.level - 1)
                  ? 1
                  : targetStat(walk->targetAt, &existing) != 0;
    if (!dne) {
        const struct stat* source = &entry.st;
        if (vesk::sameEntry(existing, *source)) {
            ALOGE("%s and %s are identical (not copied).", path, entry.path);
            return;
        }
        if (!S_ISDIR(source->st_mode) && S_ISDIR(existing.st_mode)) {
            ALOGE("cannot overwrite directory %s with non-directory %s", path, entry.path);
            walk->problem(1);
            return;
        }
    }
    if (copyEntry(walk, entry, dne, &existing) && walk->options().verbose)
        printf("%s -> %s\n", entry.path, path);
}

// The cp engine over the library's walk. Each entry is opened relative to
// the directory that holds it and classified by what was opened; the workers
// read it through that descriptor.
class CopyWalk : public vesk::WalkVisitor {
public:
    CopyWalk(Walk* walk, vesk::TreeWalk* tree, bool topKernelLink)
        : walk_(walk), tree_(tree), topKernelLink_(topKernelLink) {}

    vesk::WalkStep visit(const vesk::WalkEntry& entry, UniqueFd* descend,
                         struct stat* descendSt) override {
        ++walk_->order;
        visited_ = true;
        Source source{entry.path, entry.name, entry.depth, {}, entry.pathFits};
        vesk::MountIdentity examinedMount;
        if (examinedOnly(entry, &source.st, &examinedMount)) {
            if (passedOver(entry, source.st, examinedMount)) return vesk::WalkStep::kNext;
            walk_->record->addSeen(source.st);
            walk_->unopenedDir = entry.dirFd();
            walk_->unopenedName = entry.name;
            walk_->sourceAt = SourceAt{};
            visitSource(walk_, source);
            walk_->sourceAt = SourceAt{};
            walk_->unopenedName = nullptr;
            return vesk::WalkStep::kNext;
        }
        OpenedSource opened;
        const bool follow = entry.depth == 0 ? walk_->follow.top : walk_->follow.below;
        const bool kernelLink = entry.depth == 0 && topKernelLink_;
        if (!openWalkedSource(entry.dirFd(), entry.name, entry.listedType, follow, kernelLink,
                              &opened)) {
            ALOGE("%s: %s", entry.path, strerror(errno));
            walk_->problem(1);
            return vesk::WalkStep::kNext;
        }
        source.st = opened.st;
        if (entry.depth == 0)
            walk_->topMount = opened.mount;
        else if (passedOver(entry, source.st, opened.mount))
            return vesk::WalkStep::kNext;
        if (S_ISDIR(source.st.st_mode) &&
            tree_->onCurrentPath(source.st.st_dev, source.st.st_ino)) {
            ALOGE("%s: directory causes a cycle", entry.path);
            walk_->problem(1);
            return vesk::WalkStep::kNext;
        }
        walk_->record->addSeen(source.st);
        walk_->sourceAt =
            SourceAt{opened.fd.get(), opened.readable, opened.dir, opened.name, &opened.fd};
        walk_->descend = false;
        visitSource(walk_, source);
        walk_->sourceAt = SourceAt{};
        if (!walk_->descend) return vesk::WalkStep::kNext;
        if (walk_->dirStats.size() <= static_cast<size_t>(entry.depth))
            walk_->dirStats.resize(static_cast<size_t>(entry.depth) + 1);
        walk_->dirStats[static_cast<size_t>(entry.depth)] = source.st;
        if (!opened.readable) {
            // Made at the target, never filled: as a listing that failed.
            errno = opened.unreadable;
            unreadableDirectory(entry);
            return vesk::WalkStep::kNext;
        }
        *descendSt = source.st;
        *descend = std::move(opened.fd);
        return vesk::WalkStep::kNext;
    }

    // Source folders moved meanwhile: the copy goes over the tree again from
    // its top, into the target directories it holds from there, so that
    // every entry lands where its source now is; what was copied already is
    // copied over.
    bool restart() override {
        walk_->dirs.dropBelowTop(&walk_->unfinished);
        return true;
    }

    bool followsLinks() const override { return walk_->follow.below; }

    vesk::WalkStep leave(const vesk::WalkEntry& entry, int, vesk::ListingEnd end) override {
        ++walk_->order;
        Source source{entry.path, entry.name, entry.depth,
                      walk_->dirStats[static_cast<size_t>(entry.depth)], entry.pathFits};
        if (end == vesk::ListingEnd::kReadFailed) {
            unreadableDirectory(entry);
            return vesk::WalkStep::kNext;
        }
        aimAtTarget(walk_, source);
        if (leaveDirectory(walk_, source) && walk_->options().verbose)
            printf("%s -> %s\n", entry.path, walk_->run->target.path);
        return vesk::WalkStep::kNext;
    }

private:
    // Entries below the top the walk must not take: a folder of this call's
    // own target, moved into the source (its copy would be copied again,
    // without end), and, where the walk stays in the app's tree, anything
    // on another mount, a file mounted over an entry included.
    bool passedOver(const vesk::WalkEntry& entry, const struct stat& st,
                    const vesk::MountIdentity& mount) {
        if (S_ISDIR(st.st_mode) && walk_->record->isTargetFolder(st)) {
            ALOGE("%s is a folder this copy made (not copied).", entry.path);
            walk_->problem(1);
            return true;
        }
        if (walk_->sources == SourceWalk::kStayInTree &&
            !vesk::sameMountIdentity(mount, walk_->topMount)) {
            ALOGE("%s is on another mount (not copied).", entry.path);
            walk_->problem(1);
            return true;
        }
        return false;
    }

    // A file listed as regular below the top, in a walk that hands files to
    // workers, is only examined here, without following a link; the worker
    // opens it. Anything else, a regular file that changed since it was
    // listed included, is opened and classified by the walk.
    bool examinedOnly(const vesk::WalkEntry& entry, struct stat* st,
                      vesk::MountIdentity* mount) const {
        if (!walk_->parallel || entry.depth == 0 || entry.listedType != DT_REG) return false;
        return vesk::statEntryWithMount(entry.dirFd(), entry.name, st, mount) == 0 &&
               S_ISREG(st->st_mode);
    }

    // A directory whose entries cannot be read gets no post-order visit;
    // errno tells why.
    void unreadableDirectory(const vesk::WalkEntry& entry) {
        ALOGE("%s: %s", entry.path, strerror(errno));
        walk_->dirs.take(entry.depth).reset();
        walk_->problem(1);
    }

public:
    // Whether the walk reached its top at all: one that could not take up
    // the folder holding it has copied nothing.
    bool visited() const { return visited_; }

private:
    Walk* walk_;
    vesk::TreeWalk* tree_;
    bool topKernelLink_;
    bool visited_ = false;
};

void walkSource(Walk* walk, const char* path, const Operand& operand) {
    walk->rootLength = strlen(path);
    if (!operand.ok) {
        // The walker's report of a top it cannot examine.
        ALOGE("%s: %s", path, strerror(operand.error));
        walk->problem(1);
        return;
    }
    vesk::TreeWalk tree;
    CopyWalk visitor(walk, &tree, operand.resolved.kernelLink);
    errno = 0;
    tree.run(operand.resolved.dir.get(), operand.resolved.name, path, visitor);
    if (!visitor.visited()) {
        ALOGE("%s: %s", path, strerror(errno != 0 ? errno : EBADF));
        walk->problem(1);
    }
    if (tree.gaveUp()) ALOGE("%s kept changing while it was copied: given up", path);
}

// The mask as the kernel reports it for this process. Setting it to 0 and
// back would leave an instant in which whatever another thread of the daemon
// creates gets no mask at all: world-writable, in an app's storage.
bool umaskFromStatus(mode_t* mask) {
    UniqueFd fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char text[4096];
    size_t used = 0;
    while (used < sizeof text - 1) {
        ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), text + used, sizeof text - 1 - used));
        if (n < 0) return false;
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    text[used] = '\0';
    const char* line = strstr(text, "\nUmask:");
    if (!line) return false;
    const char* digits = line + strlen("\nUmask:");
    char* end = nullptr;
    unsigned long value = strtoul(digits, &end, 8);
    if (end == digits || value > 0777) return false;
    *mask = static_cast<mode_t>(value);
    return true;
}

int currentUmask() {
    android::base::ErrnoRestorer keepErrno;
    mode_t mask = 0;
    if (!umaskFromStatus(&mask)) {
        // Without /proc the only way left is to set the mask and put it back.
        mask = umask(0);
        umask(mask);
    }
    return static_cast<int>(mask);
}

// Process-wide set-up and the options: the exported flags as the run's
// options set them. False with *result when there is nothing to copy.
bool startRun(int argc, char** argv, int* result) {
    setprogname(argv[0]);
    setlocale(LC_ALL, "");
    qflag = Rflag = Pflag = Lflag = Hflag = 0;
    optind = 0;  // 0, not 1: also forgets a group of letters left half read
    GivenOptions given;
    if (!readOptions(argc, argv, &given)) {
        usage();
        *result = kWrongCall;
        return false;
    }
    if (optionsConflict(given)) {
        *result = -1;
        return false;
    }
    return true;
}

// The run's settings, from the flags as this run left them; myuid and
// myumask are written as callers read them after the run.
void settleRun(Run* run, int containerId, SourceWalk sourceWalk, ReceivingOwner* owner) {
    myuid = static_cast<int>(getuid());
    myumask = currentUmask();
    RunSettings& settings = run->settings;
    settings.options = Options::fromFlags();
    settings.containerId = containerId;
    settings.uid = myuid;
    settings.umask = myumask;
    settings.owner = owner;
    settings.targetWritesWait = sourceWalk == SourceWalk::kAsAsked;
}

// The target operand becomes the base of the run's target record; its slot
// in argv is cleared, so that the sources form a list of their own. False
// with *result when there is nothing to copy.
bool takeTargetOperand(Run* run, int argc, char** argv, bool* endsInSlash, int* result) {
    if (argc - optind < 2) {
        usage();
        *result = kWrongCall;
        return false;
    }
    const char* operand = argv[argc - 1];
    const size_t length = strlen(operand);
    // An empty base would put every entry under "/".
    *result = length == 0 ? -ENOENT : ENAMETOOLONG;
    if (length == 0 || length > CP_PATH_MAX) return false;
    *endsInSlash = operand[length - 1] == '/';
    TargetPath& target = run->target;
    memcpy(target.path, operand, length + 1);
    target.path_end = trimTrailingSlashes(target.path, target.path + length);
    target.base_end = target.path_end;
    run->targetTaken = true;
    argv[argc - 1] = nullptr;
    return true;
}

// Every operand is resolved once, under the path rule; from here on the
// copy acts only from the descriptors that gave.
void resolveOperands(const Run& run, const Resolved* resolved, char** sources, int sourceCount,
                     Follow follow, Operand* topTarget, std::vector<Operand>* sourceOperands) {
    *topTarget = resolved && resolved->target
                     ? operandFrom(*resolved->target)
                     : resolveOperand(run.target.path, !run.settings.options.followNone);
    sourceOperands->resize(static_cast<size_t>(sourceCount));
    for (int i = 0; i < sourceCount; ++i) {
        trimTrailingSlashes(sources[i], sources[i] + strlen(sources[i]));
        Operand& operand = (*sourceOperands)[static_cast<size_t>(i)];
        operand = i == 0 && resolved && resolved->source
                      ? operandFrom(*resolved->source)
                      : resolveSourceOperand(sources[i], follow.top);
    }
}

// A directory source that holds the target would have the walk copy its
// own copies for ever; such sources are left out before anything is
// written, as the run's first problem.
std::vector<char> leaveOutNestingSources(Walk* walk, char** sources,
                                         const std::vector<Operand>& sourceOperands) {
    std::vector<char> leftOut(sourceOperands.size(), 0);
    if (walk->kind != WalkKind::kIntoTarget || !walk->options().recursive()) return leftOut;
    const Operand& target = *walk->topTarget;
    const bool targetKnown = target.ok || target.error == ENOENT;
    for (size_t i = 0; i < sourceOperands.size(); ++i) {
        const Operand& source = sourceOperands[i];
        if (!source.ok || !targetKnown ||
            !sourceHoldsTarget(sources[i], source.resolved, target.ok ? &target.resolved : nullptr,
                               walk->run->target.path))
            continue;
        leftOut[i] = 1;
        walk->problem(1);
    }
    return leftOut;
}

// Walks every source not left out, then waits for the workers and gives
// the merged top its owner. The run's result.
int walkSources(Walk* walk, char** sources, const std::vector<Operand>& sourceOperands,
                const Resolved* resolved) {
    const std::vector<char> leftOut = leaveOutNestingSources(walk, sources, sourceOperands);
    vesk::CallRecord ownRecord(false);
    walk->record = resolved && resolved->record ? resolved->record : &ownRecord;
    const Options& options = walk->options();
    walk->parallel = walk->sources == SourceWalk::kStayInTree &&
                     walk->kind == WalkKind::kIntoTarget && !options.verbose && !options.ask &&
                     !options.hardLinks && !options.preserve;
    for (size_t i = 0; i < sourceOperands.size(); ++i)
        if (!leftOut[i]) walkSource(walk, sources[i], sourceOperands[i]);
    walk->workers.finish();
    const Operand& target = *walk->topTarget;
    if (walk->mergedTop)
        reownMergedFolder(walk->run->settings.owner, target.resolved.dir.get(),
                          target.resolved.name, walk->mergedTopPath.c_str(), *walk->mergedTop);
    walk->mergedTop.reset();
    return walk->problems.value();
}

// The run from its target operand on: the operands, the target's kind and
// the walk of every source. The run's result.
int copyWithRun(Run* run, int argc, char** argv, SourceWalk sourceWalk, const Resolved* resolved) {
    const Follow follow = walkFollow(run->settings.options, sourceWalk);
    bool endsInSlash = false;
    int result = 0;
    if (!takeTargetOperand(run, argc, argv, &endsInSlash, &result)) return result;
    char** sources = argv + optind;
    const int sourceCount = argc - optind - 1;

    installProgressHandler();

    Operand topTarget;
    std::vector<Operand> sourceOperands;
    resolveOperands(*run, resolved, sources, sourceCount, follow, &topTarget, &sourceOperands);
    WalkKind kind;
    if (!classifyTarget(run->settings.options, topTarget, sourceOperands[0], sourceCount,
                        endsInSlash, &kind, &result))
        return result;

    Walk walk(run, &topTarget, kind, sourceWalk, follow);
    const int resultOfWalk = walkSources(&walk, sources, sourceOperands, resolved);
    if (resultOfWalk < 0) return resultOfWalk;
    ALOGE("copy : any_failed(warning:%d)\n", resultOfWalk);
    return resultOfWalk;
}

}  // namespace
}  // namespace vesk::cp

extern "C" {

int usage(void) {
    const char* name = getprogname();
    return fprintf(stderr,
                   "usage: %s [-R [-H | -L | -P]] [-f | -i] [-alNpv] src target\n"
                   "       %s [-R [-H | -L | -P]] [-f | -i] [-alNpv] src1 ... srcN directory\n",
                   name, name);
}

int cp_tarv(int argc, char** argv, int containerId) {
    return vesk::cp::runCp(argc, argv, containerId, vesk::cp::SourceWalk::kAsAsked);
}

}  // extern "C"

int vesk::cp::runCp(int argc, char** argv, int containerId, SourceWalk sourceWalk,
                    const Resolved* resolved, ReceivingOwner* owner) {
    if (argc < 1 || !argv || !argv[0]) return kWrongCall;
    vesk::LabelScope labels;  // for the entries labelled on this thread
    argc = vesk::countBeforeClosingNull(argc, argv);
    int result = 0;
    if (!startRun(argc, argv, &result)) return result;

    Run run(copyBuffer);
    settleRun(&run, containerId, sourceWalk, owner);
    result = copyWithRun(&run, argc, argv, sourceWalk, resolved);
    // The run's target record, beside its result, is what callers read in
    // `to` after the run: the last entry's target, with -q the free name
    // the run chose for it.
    if (run.targetTaken) run.publishTarget();
    return result;
}
