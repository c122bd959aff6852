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
#include "util/errno_util.h"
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
struct Options {
    bool gave_r = false, gave_R = false, gave_HLP = false;
};

bool readOptions(int argc, char** argv, Options* options) {
    int ch;
    // "+": options end at the first operand, as for any POSIX cp.
    while ((ch = getopt(argc, argv, "+HLNPRfailpqrv")) != -1) {
        switch (ch) {
            case 'H':
                Hflag = 1;
                Lflag = Pflag = 0;
                options->gave_HLP = true;
                break;
            case 'L':
                Lflag = 1;
                Hflag = Pflag = 0;
                options->gave_HLP = true;
                break;
            case 'P':
                Pflag = 1;
                Hflag = Lflag = 0;
                options->gave_HLP = true;
                break;
            case 'R':
                Rflag = 1;
                options->gave_R = true;
                break;
            case 'a':
                Pflag = pflag = Rflag = 1;
                Hflag = Lflag = 0;
                options->gave_R = options->gave_HLP = true;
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
                options->gave_r = true;
                break;
            case 'v': vflag = 1; break;
            default: return false;
        }
    }
    return true;
}

// The conflicts are about this run's options: rflag stays set from earlier
// runs and must not make every later -R run fail.
bool optionsConflict(const Options& options) {
    if (!options.gave_r) return false;
    if (options.gave_R) {
        ALOGD("exit!!! the -R and -r options may not be specified together.");
        return true;
    }
    if (options.gave_HLP) {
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

Follow walkFollow(SourceWalk sourceWalk) {
    Follow follow;
    if (Rflag)
        follow = Lflag ? Follow{true, true} : Follow{Hflag != 0, false};
    else
        follow = Pflag ? Follow{false, false} : Follow{true, true};
    // An app's tree: its links are entries like any other, passed over.
    if (sourceWalk == SourceWalk::kStayInTree && follow.below) follow = Follow{true, false};
    return follow;
}

bool recursive() {
    return rflag || Rflag;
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
    operand.resolved.dir.reset(fcntl(resolved.dir.get(), F_DUPFD_CLOEXEC, 0));
    memcpy(operand.resolved.name, resolved.name, sizeof operand.resolved.name);
    operand.resolved.kernelLink = resolved.kernelLink;
    operand.resolved.followedFinalLink = resolved.followedFinalLink;
    operand.ok = static_cast<bool>(operand.resolved.dir);
    operand.error = operand.ok ? 0 : errno;
    return operand;
}

// The target operand as resolved, for the workers at the top of the walk.
Operand top_target;

void setTopTarget() {
    target_at = top_target.ok ? TargetAt{top_target.resolved.dir.get(), top_target.resolved.name,
                                         top_target.resolved.kernelLink, 0}
                              : TargetAt{-1, nullptr, false, top_target.error};
}

bool resolveTopTarget(const char* path, vesk::FinalLink finalLink) {
    Operand operand;
    operand.ok = vesk::resolvePath(path, finalLink, &operand.resolved);
    if (!operand.ok) return false;
    top_target = std::move(operand);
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
bool classifyTarget(const Operand& target, const Operand& first_source, int source_count,
                    bool ends_in_slash, WalkKind* kind, int* result) {
    struct stat st;
    bool target_exists = examine(target, &st) == 0;
    if (!target_exists && errno != ENOENT) {
        *result = kCannotExamine;
        return false;
    }
    if (target_exists && S_ISDIR(st.st_mode)) {
        *kind = WalkKind::kIntoTarget;
        return true;
    }
    if (source_count > 1) {
        usage();
        *result = kWrongCall;
        return false;
    }
    if (!target_exists) {
        // -r, and -R with -H or -L, look at the first source through a final
        // link; a link that leads nowhere then cannot be examined. The other
        // walks look at the link itself.
        const bool through_link = rflag || (Rflag && (Hflag || Lflag));
        struct stat source;
        if ((first_source.dangling && through_link) || examine(first_source, &source) != 0) {
            *result = kCannotExamine;
            return false;
        }
        if (S_ISDIR(source.st_mode) && recursive()) {
            *kind = WalkKind::kIntoTarget;
            return true;
        }
    }
    if (ends_in_slash) {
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
    bool path_fits;  // false when the walk cut `path` at the buffer's end
};

// The characters a path text of the target buffer holds before its NUL.
constexpr size_t kTargetTextMax = CP_PATH_MAX - 1;

// The entry's path below its root: empty at a root (walk level 0).
const char* relativePart(const Source& entry, size_t root_length) {
    if (entry.level == 0 || strnlen(entry.path, root_length) < root_length) return "";
    return entry.path + root_length;
}

// Builds the target's text for an entry in to.path: the base, then the
// entry's path below its root. Below the top every target is reached through
// the folder that holds it, so the text serves messages, and one that
// outgrows the buffer is cut at its end. *relative_at is where the relative
// part starts. True when the whole text fit.
bool buildTargetName(const Source& entry, size_t root_length, size_t* relative_at) {
    const char* relative = relativePart(entry, root_length);
    char* at = to.base_end;
    size_t used = static_cast<size_t>(at - to.path);
    bool fits = entry.path_fits;
    if (relative[0] != '/' && at[-1] != '/') {
        if (used < kTargetTextMax) {
            *at++ = '/';
            ++used;
        } else {
            fits = false;
        }
    }
    *relative_at = used;
    const size_t room = used < kTargetTextMax ? kTargetTextMax - used : 0;
    const size_t length = strnlen(relative, room + 1);
    if (length > room) fits = false;
    const size_t kept = length > room ? room : length;
    memcpy(at, relative, kept);
    at[kept] = '\0';
    to.path_end = trimTrailingSlashes(to.path, at + kept);
    return fits;
}

// The directories of the target tree on the way down to the current entry,
// by level, so that each entry is reached through its own parent, and
// whether this run made each of them. Workers copying into a folder share it
// (TargetFolder), so it stays open until the last of them is done. As in the
// source walk, only a bounded number stay open for the walk: past the bound
// the oldest that no worker holds are closed, and each is reached again
// through its child's "..", checked against the identity it had when it was
// held, before the child is given up. One that no longer matches (an app
// moved the target's folders meanwhile) stays lost: the entries below it
// fail with ESTALE instead of landing elsewhere.
class TargetDirs {
public:
    TargetDirs() : bound_(vesk::TreeWalk::descriptorBound()) {}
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
    bool made_here(long level) const {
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
        dir.dev = st.st_dev;
        dir.ino = st.st_ino;
        if (index >= depth_) depth_ = index + 1;
        close_oldest();
        return true;
    }
    // Marks the directory just held as made by this run, so that nothing
    // below it needs looking up.
    void mark_fresh(long level) {
        Dir& dir = dirs_[static_cast<size_t>(level)];
        if (dir.folder) dir.folder->markMade();
        dir.fresh = true;
    }
    std::shared_ptr<TargetFolder> take(long level) {
        if (!held(level)) return nullptr;
        const size_t index = static_cast<size_t>(level);
        if (index > 0) reopen(index - 1, dirs_[index].folder ? dirs_[index].folder->fd() : -1);
        Dir& dir = dirs_[index];
        dir.held = false;
        if (index + 1 == depth_) depth_ = index;
        if (index <= first_open_ && index > 1) first_open_ = index - 1;
        return std::move(dir.folder);
    }
    // Everything below the top given up, as a walk that starts again needs.
    // The directories this run made and had not finished yet are added to
    // *unfinished: met again, they still get their final mode.
    void drop_below_top(std::vector<std::pair<dev_t, ino_t>>* unfinished) {
        for (size_t index = 1; index < dirs_.size(); ++index) {
            if (dirs_[index].held && dirs_[index].fresh)
                unfinished->emplace_back(dirs_[index].dev, dirs_[index].ino);
            dirs_[index].folder.reset();
            dirs_[index].held = false;
            dirs_[index].fresh = false;
        }
        depth_ = dirs_.empty() ? 0 : 1;
        first_open_ = 1;
    }

private:
    struct Dir {
        std::shared_ptr<TargetFolder> folder;  // null while closed
        bool held = false;
        bool fresh = false;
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
    void close_oldest() {
        while (depth_ - first_open_ + 1 > bound_ && first_open_ + 1 < depth_) {
            Dir& dir = dirs_[first_open_];
            ++first_open_;
            if (dir.held && dir.folder && dir.folder.use_count() == 1) dir.folder.reset();
        }
    }
    void reopen(size_t index, int childFd) {
        Dir& dir = dirs_[index];
        if (!dir.held || dir.folder || childFd < 0) return;
        UniqueFd parent(vesk::openParentChecked(childFd, dir.dev, dir.ino));
        if (!parent) return;
        dir.folder = std::make_shared<TargetFolder>(std::move(parent), dir.fresh);
    }

    std::vector<Dir> dirs_;
    size_t depth_ = 0;       // levels up to the deepest held
    size_t first_open_ = 1;  // levels from here on are open
    size_t bound_;
};

// The directory just made or found at the target, opened for the entries
// below it. The top follows links as the caller's path does; in physical
// mode it does not either.
UniqueFd openTargetDirectory() {
    return UniqueFd(targetOpen(O_RDONLY | O_DIRECTORY | O_CLOEXEC | (Pflag ? O_NOFOLLOW : 0), 0));
}

// Whether the folder opened under the name just made is the one made: a
// folder of the receiving app's could have been exchanged with another of
// the same folder between the mkdir and the open, and what the open found
// is about to be given to the receiving user. The one made is still empty;
// a folder that holds something was there before, with data that is not
// the copy's to hand over.
bool isFolderJustMade(int fd) {
    alignas(struct dirent64) char listing[512];
    const ssize_t n = TEMP_FAILURE_RETRY(getdents64(fd, listing, sizeof listing));
    bool empty = n >= 0;
    for (ssize_t at = 0; empty && at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing + at);
        empty = vesk::walk::isDotOrDotDot(entry->d_name);
        at += entry->d_reclen;
    }
    return empty && lseek(fd, 0, SEEK_SET) == 0;
}

void pushMarker(const Source& entry, int created) {
    if (entry.level < static_cast<int>(kMarkerCapacity)) dir_markers[entry.level] = created;
    marker_depth = entry.level + 1;
}

// Every post-order visit takes the marker its own pre-order visit left: the
// stack is indexed by level, so an unreadable directory, which gets no
// post-order visit, cannot shift the markers of the directories after it.
int popMarker(const Source& entry) {
    marker_depth = entry.level;
    return entry.level < static_cast<int>(kMarkerCapacity) ? dir_markers[entry.level] : 0;
}

enum class OwnerPass : char { kNone, kTop, kInside };

struct Walk {
    Walk(WalkKind walk_kind, int container, SourceWalk source_walk, Follow walkFollow)
        : kind(walk_kind), containerId(container), sources(source_walk), follow(walkFollow) {}
    WalkKind kind;
    int containerId;
    SourceWalk sources;
    Follow follow;
    // Every problem is recorded at the walk's current place (`order`), so
    // that one a worker reports late does not outrank a later one.
    void problem(int value) { problems.record(order, value); }
    vesk::OrderedResult problems{vesk::OrderedResult::Keep::kLatest};
    uint64_t order = 0;
    // Files go to workers only where the walk needs nothing back from the
    // copy: no -v line or -i prompt waits for it, no -l or -p work follows.
    bool parallel = false;
    size_t root_length = 0;
    // The current entry's target text: whether it fit in to.path, and where
    // its relative part starts there.
    bool target_fits = true;
    size_t relative_at = 0;
    bool descend = false;  // the directory just visited is to be walked
    TargetDirs dirs;
    std::vector<struct stat> dir_stats;  // the source directories being walked, by level
    // Directories made before the walk started again, still without their
    // final mode.
    std::vector<std::pair<dev_t, ino_t>> unfinished;
    // The call's record: target folders the walk never goes into, and, for
    // a caller that keeps them, the source entries seen.
    vesk::CallRecord* record = nullptr;
    // The mount of the current source's top, which the walk stays on.
    vesk::MountIdentity top_mount;
    // For a copy between users, by level: whether the folder there is the
    // top of an owner change over a folder that existed before the run, or
    // lies inside one.
    std::vector<OwnerPass> owner_pass;
    // The target operand itself, when it existed: its owner change waits for
    // the workers.
    std::shared_ptr<TargetFolder> merged_top;
    std::string merged_top_path;
    // A regular file that the walk examined without opening it, for the
    // workers to open (null name when the entry was opened here).
    int unopened_dir = -1;
    const char* unopened_name = nullptr;
    // The source folder of the latest file handed over unopened.
    std::shared_ptr<const SourceFolder> source_folder;
    // Declared last: the workers end before anything they use goes.
    FileWorkers workers{&problems};
};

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
    if (atTop && top_target.ok && top_target.resolved.followedFinalLink) {
        errno = EEXIST;
        return -1;
    }
    return targetMkdir(mode);
}

// A folder the run merges into holds entries it never made, which the
// receiving user gets as well: the whole folder is re-owned once the walk
// leaves it, unless a folder above it is already to be.
void planOwnerPass(Walk* walk, int level, bool merged) {
    if (!receiving_owner) return;
    const size_t index = static_cast<size_t>(level);
    if (walk->owner_pass.size() <= index) walk->owner_pass.resize(index + 1, OwnerPass::kNone);
    const bool inside = index > 0 && walk->owner_pass[index - 1] != OwnerPass::kNone;
    walk->owner_pass[index] = inside   ? OwnerPass::kInside
                              : merged ? OwnerPass::kTop
                                       : OwnerPass::kNone;
}

bool ownerPassTop(const Walk* walk, int level) {
    const size_t index = static_cast<size_t>(level);
    return receiving_owner && index < walk->owner_pass.size() &&
           walk->owner_pass[index] == OwnerPass::kTop;
}

// The owner change of a merged folder, through the descriptor the walk
// entered it by.
void reownMergedFolder(int parentFd, const char* name, const char* shownPath,
                       const TargetFolder& folder) {
    if (vesk::chownOpenedTree(receiving_owner->uid(), receiving_owner->gid(),
                              parentFd >= 0 ? parentFd : folder.fd(), name, shownPath, folder.fd(),
                              true) != 0)
        receiving_owner->fail();
}

// A merged folder below the top is re-owned as the walk leaves it; the top
// once every worker is done with the tree.
void reownWhenLeft(Walk* walk, const Source& entry, std::shared_ptr<TargetFolder> dir) {
    if (!dir) {
        // Lost to an app's moves: what it holds now is not known to be ours.
        errno = ESTALE;
        receiving_owner->fail();
        return;
    }
    if (entry.level == 0) {
        walk->merged_top = std::move(dir);
        walk->merged_top_path = to.path;
        return;
    }
    reownMergedFolder(walk->dirs.at(entry.level - 1), entry.name, to.path, *dir);
}

// Pre-order visit of a directory. True when nothing went wrong.
bool enterDirectory(Walk* walk, const Source& entry, int dne, const struct stat* existing) {
    if (!recursive()) {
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
    const struct stat* fs = &entry.st;
    bool made = false;
    if (dne) {
        ALOGD("mkdir %s", to.path);
        made = makeTargetDirectory(walk, entry, (fs->st_mode | S_IRWXU) & 07777) == 0;
        if (!made) ALOGD("mkdir %s failed", to.path);
    }
    UniqueFd dir = openTargetDirectory();
    int failure = dir ? 0 : errno;
    if (made && dir && !isFolderJustMade(dir.get())) {
        // Never given the receiving user's owner, nor filled.
        dir.reset();
        failure = EEXIST;
    }
    if (dne) {
        const uid_t uid = receiving_owner ? receiving_owner->uid() : fs->st_uid;
        const gid_t gid = receiving_owner ? receiving_owner->gid() : fs->st_gid;
        if (!dir || fchown(dir.get(), uid, gid) != 0) {
            if (dir && receiving_owner) receiving_owner->fail();
            ALOGD("chown %s failed", to.path);
        }
        if (vesk::setCategoryOf({dir.get(), target_at.dir, target_at.name, to.path},
                                walk->containerId) != 0)
            ALOGD("s %s failed", to.path);
    }
    struct stat target;
    if (dir && fstat(dir.get(), &target) == 0) walk->record->addTargetFolder(target);
    if (dir && !walk->dirs.hold(entry.level, std::move(dir))) failure = errno;
    if (failure == 0 && made) walk->dirs.mark_fresh(entry.level);
    // Without the directory itself nothing can be put below it safely.
    if (failure != 0) {
        ALOGE("%s: %s", to.path, strerror(failure));
        walk->problem(1);
        return false;
    }
    const bool ours = made || (!dne && madeBeforeRestart(walk, *existing));
    planOwnerPass(walk, entry.level, !ours);
    pushMarker(entry, dne || madeBeforeRestart(walk, *existing));
    walk->descend = true;
    return true;
}

// Post-order visit: the directory gets its final mode once it is filled,
// when the last worker copying into it is done.
bool leaveDirectory(Walk* walk, Source& entry) {
    int created = popMarker(entry);
    std::shared_ptr<TargetFolder> dir = walk->dirs.take(entry.level);
    if (ownerPassTop(walk, entry.level)) reownWhenLeft(walk, entry, dir);
    if (pflag && setfile(&entry.st, 0) != 0) {
        walk->problem(1);
        return false;
    }
    if (created && dir) dir->setModeWhenDone(entry.st.st_mode & 07777);
    return true;
}

void recordCopyFailure(Walk* walk) {
    if (errno != 0) walk->problem(-errno);
}

// copy_file() takes the walker's entry record; the copy fills in what it
// reads.
int copySource(const Source& entry, int dne, int containerId) {
    FTSENT record = {};
    record.fts_path = const_cast<char*>(entry.path);
    record.fts_pathlen = static_cast<decltype(record.fts_pathlen)>(strlen(entry.path));
    record.fts_level = static_cast<short>(entry.level);
    record.fts_statp = const_cast<struct stat*>(&entry.st);
    return copy_file(&record, dne, containerId);
}

// A free name found for the top target: it is resolved afresh, under the
// rule, as the name the copy now creates.
bool retargetTop() {
    if (!resolveTopTarget(to.path, vesk::FinalLink::kKeep)) return false;
    setTopTarget();
    return true;
}

// The source folder holding the unopened file at `level`, held for the
// workers: one descriptor a folder, shared by its files' copies, duplicated
// again only when the walk has moved to another folder.
std::shared_ptr<const SourceFolder> heldSourceFolder(Walk* walk, int level) {
    const struct stat& holder = walk->dir_stats[static_cast<size_t>(level - 1)];
    const std::shared_ptr<const SourceFolder>& held = walk->source_folder;
    if (held && held->dev == holder.st_dev && held->ino == holder.st_ino) return held;
    UniqueFd fd(fcntl(walk->unopened_dir, F_DUPFD_CLOEXEC, 0));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return nullptr;
    walk->source_folder =
        std::make_shared<const SourceFolder>(SourceFolder{std::move(fd), st.st_dev, st.st_ino});
    return walk->source_folder;
}

// Hands a regular file below the top to the workers, which report its
// problems themselves. With -q a folder this run did not make may get free
// names, which the search must see as the files before it left them: its
// files are copied on the walk's thread.
bool copyOnWorker(Walk* walk, const Source& entry, int dne) {
    const bool unopened = walk->unopened_name != nullptr;
    if (!walk->parallel || !S_ISREG(entry.st.st_mode) || entry.level == 0 ||
        (source_at.fd < 0 && !unopened))
        return false;
    if (qflag && !walk->dirs.made_here(entry.level - 1)) return false;
    const std::shared_ptr<TargetFolder>& folder = walk->dirs.folder(entry.level - 1);
    if (!folder) return false;
    std::shared_ptr<const SourceFolder> sourceFolder;
    UniqueFd fd;
    if (unopened) {
        sourceFolder = heldSourceFolder(walk, entry.level);
        if (!sourceFolder) return false;
    } else {
        fd = source_at.owner ? std::move(*source_at.owner)
                             : UniqueFd(fcntl(source_at.fd, F_DUPFD_CLOEXEC, 0));
        if (!fd) return false;
    }
    walk->workers.copy(std::make_shared<FileCopy>(
        FileCopy{walk->order, folder, target_at.name, to.path, entry.path, entry.st, std::move(fd),
                 source_at.readable, dne, entry.level, walk->containerId, std::move(sourceFolder),
                 unopened ? walk->unopened_name : ""}));
    return true;
}

// A file handed over unopened that stays on the walk's thread after all is
// opened here, as a worker would open it; the failure is reported as the
// walk reports an entry it cannot open.
bool openIfUnopened(Walk* walk, const Source& entry, OpenedSource* opened) {
    if (!walk->unopened_name) return true;
    if (!openExaminedFile(walk->unopened_dir, walk->unopened_name, entry.st, opened)) {
        ALOGE("%s: %s", entry.path, strerror(errno));
        walk->problem(1);
        return false;
    }
    source_at =
        SourceAt{opened->fd.get(), opened->readable, opened->dir, opened->name, &opened->fd};
    return true;
}

bool copyDataEntry(Walk* walk, const Source& entry, int dne) {
    if (qflag && !dne && !walk->target_fits) {
        // The free-name search probes candidate names by their path text; a
        // text cut at the buffer's end would probe other names than this
        // entry's.
        to.path[walk->relative_at] = '\0';
        to.path_end = to.path + walk->relative_at;
        ALOGE("%s%s: name too long (not copied)", to.path, relativePart(entry, walk->root_length));
        walk->problem(1);
        return false;
    }
    if (qflag && !dne) {
        // A dot in a directory name near the end of the path puts the suffix
        // into that directory's name. Below the top such a name is not in the
        // directory the walk holds for the entry, and it rewrites the part of
        // to.path that later entries' names are built on: the entry fails as
        // a target in a missing directory would, and to.path is put back.
        char original[CP_PATH_MAX + 1];
        memcpy(original, to.path, strlen(to.path) + 1);
        int found = rename_extra(to.path, CP_PATH_MAX);
        const bool belowTop = walk->kind == WalkKind::kIntoTarget && entry.level > 0;
        bool elsewhere = false;
        if (found == 0 && belowTop) {
            size_t parent_length = static_cast<size_t>(strrchr(original, '/') - original) + 1;
            elsewhere = strncmp(original, to.path, parent_length) != 0;
            if (elsewhere) ALOGD("fd=-1 %s", to.path);
        }
        if (found == 0 && !belowTop && !retargetTop()) {
            elsewhere = true;
            ALOGD("fd=-1 %s", to.path);
        }
        if (found != 0 || elsewhere) {
            memcpy(to.path, original, strlen(original) + 1);
            if (found != 0) {
                walk->problem(1);
            } else {
                errno = ENOENT;
                recordCopyFailure(walk);
            }
            return false;
        }
        to.path_end = to.path + strlen(to.path);
        if (belowTop) target_at.name = strrchr(to.path, '/') + 1;
        dne = 1;
    }
    if (copyOnWorker(walk, entry, dne)) return true;
    OpenedSource opened;
    if (!openIfUnopened(walk, entry, &opened)) return false;
    if (copySource(entry, dne, walk->containerId) == 0) return true;
    recordCopyFailure(walk);
    return false;
}

// Acts on one entry by the type of what the walk opened. True when the
// entry went through without a recorded problem.
bool copyEntry(Walk* walk, const Source& entry, int dne, const struct stat* existing) {
    const struct stat* fs = &entry.st;
    switch (fs->st_mode & S_IFMT) {
        case S_IFDIR: return enterDirectory(walk, entry, dne, existing);
        case S_IFLNK: ALOGE("skip link files"); return false;
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK:
            if (walk->sources == SourceWalk::kStayInTree && !Rflag && entry.level > 0) {
                ALOGE("skip special file %s", entry.path);
                return false;
            }
            if (Rflag) {
                struct stat node = *fs;
                int failed =
                    S_ISFIFO(node.st_mode) ? copy_fifo(&node, !dne) : copy_special(&node, !dne);
                if (failed) walk->problem(1);
                return !failed;
            }
            if (copySource(entry, dne, walk->containerId) == 0) return true;
            recordCopyFailure(walk);
            return false;
        default: return copyDataEntry(walk, entry, dne);
    }
}

// Points the workers at the entry's target: through the target directory
// that holds it below the top, at the resolved target operand for the top.
void aimAtTarget(Walk* walk, const Source& entry) {
    walk->target_fits = true;
    if (walk->kind == WalkKind::kIntoTarget)
        walk->target_fits = buildTargetName(entry, walk->root_length, &walk->relative_at);
    const bool belowTop = walk->kind == WalkKind::kIntoTarget && entry.level > 0;
    if (!belowTop) {
        setTopTarget();
        return;
    }
    // A lost directory is never replaced by the path text.
    const int dir = walk->dirs.at(entry.level - 1);
    target_at = dir >= 0 ? TargetAt{dir, entry.name} : TargetAt{-1, nullptr, false, ESTALE};
}

// The pre-order work on one entry, as the walker's visit of it.
void visitSource(Walk* walk, const Source& entry) {
    aimAtTarget(walk, entry);
    const bool belowTop = walk->kind == WalkKind::kIntoTarget && entry.level > 0;

    // A directory this run has just made holds only what the run put there,
    // so no target below it needs looking up; each is still created
    // exclusively, should anything appear under its name meanwhile.
    struct stat existing = {};
    int dne =
        belowTop && walk->dirs.made_here(entry.level - 1) ? 1 : targetStat(&existing, !Pflag) != 0;
    if (!dne) {
        const struct stat* source = &entry.st;
        if (vesk::sameEntry(existing, *source)) {
            ALOGE("%s and %s are identical (not copied).", to.path, entry.path);
            return;
        }
        if (!S_ISDIR(source->st_mode) && S_ISDIR(existing.st_mode)) {
            ALOGE("cannot overwrite directory %s with non-directory %s", to.path, entry.path);
            walk->problem(1);
            return;
        }
    }
    if (copyEntry(walk, entry, dne, &existing) && vflag) printf("%s -> %s\n", entry.path, to.path);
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
            walk_->unopened_dir = entry.dirFd();
            walk_->unopened_name = entry.name;
            source_at = SourceAt{};
            visitSource(walk_, source);
            source_at = SourceAt{};
            walk_->unopened_name = nullptr;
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
            walk_->top_mount = opened.mount;
        else if (passedOver(entry, source.st, opened.mount))
            return vesk::WalkStep::kNext;
        if (S_ISDIR(source.st.st_mode) &&
            tree_->onCurrentPath(source.st.st_dev, source.st.st_ino)) {
            ALOGE("%s: directory causes a cycle", entry.path);
            walk_->problem(1);
            return vesk::WalkStep::kNext;
        }
        walk_->record->addSeen(source.st);
        source_at = SourceAt{opened.fd.get(), opened.readable, opened.dir, opened.name, &opened.fd};
        walk_->descend = false;
        visitSource(walk_, source);
        source_at = SourceAt{};
        if (!walk_->descend) return vesk::WalkStep::kNext;
        if (walk_->dir_stats.size() <= static_cast<size_t>(entry.depth))
            walk_->dir_stats.resize(static_cast<size_t>(entry.depth) + 1);
        walk_->dir_stats[static_cast<size_t>(entry.depth)] = source.st;
        if (!opened.readable) {
            // Made at the target, never filled: as a listing that failed.
            errno = opened.unreadable;
            unreadable_directory(entry);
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
        walk_->dirs.drop_below_top(&walk_->unfinished);
        marker_depth = 1;
        return true;
    }

    bool followsLinks() const override { return walk_->follow.below; }

    vesk::WalkStep leave(const vesk::WalkEntry& entry, int, vesk::ListingEnd end) override {
        ++walk_->order;
        Source source{entry.path, entry.name, entry.depth,
                      walk_->dir_stats[static_cast<size_t>(entry.depth)], entry.pathFits};
        if (end == vesk::ListingEnd::kReadFailed) {
            unreadable_directory(entry);
            return vesk::WalkStep::kNext;
        }
        aimAtTarget(walk_, source);
        if (leaveDirectory(walk_, source) && vflag) printf("%s -> %s\n", entry.path, to.path);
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
            !vesk::sameMountIdentity(mount, walk_->top_mount)) {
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
    void unreadable_directory(const vesk::WalkEntry& entry) {
        ALOGE("%s: %s", entry.path, strerror(errno));
        Source source{entry.path, entry.name, entry.depth, {}, entry.pathFits};
        (void)popMarker(source);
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
    walk->root_length = strlen(path);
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
    setprogname(argv[0]);
    setlocale(LC_ALL, "");
    qflag = Rflag = Pflag = Lflag = Hflag = 0;
    optind = 0;  // 0, not 1: also forgets a group of letters left half read

    Options options;
    if (!readOptions(argc, argv, &options)) {
        usage();
        return kWrongCall;
    }
    if (optionsConflict(options)) return -1;

    const Follow follow = walkFollow(sourceWalk);
    myuid = static_cast<int>(getuid());
    myumask = currentUmask();

    const int operands = argc - optind;
    if (operands < 2) {
        usage();
        return kWrongCall;
    }
    char** sources = argv + optind;
    const int source_count = operands - 1;
    const char* target = argv[argc - 1];
    const size_t target_length = strlen(target);
    // An empty base would put every entry under "/".
    if (target_length == 0) return -ENOENT;
    if (target_length > CP_PATH_MAX) return ENAMETOOLONG;
    const bool ends_in_slash = target[target_length - 1] == '/';
    memcpy(to.path, target, target_length + 1);
    to.path_end = trimTrailingSlashes(to.path, to.path + target_length);
    to.base_end = to.path_end;
    argv[argc - 1] = nullptr;

    installProgressHandler();

    // Every operand is resolved once, under the path rule; from here on the
    // copy acts only from the descriptors that gave.
    top_target = resolved && resolved->target ? operandFrom(*resolved->target)
                                              : resolveOperand(to.path, !Pflag);
    std::vector<Operand> source_operands(static_cast<size_t>(source_count));
    for (int i = 0; i < source_count; ++i) {
        trimTrailingSlashes(sources[i], sources[i] + strlen(sources[i]));
        Operand& operand = source_operands[static_cast<size_t>(i)];
        operand = i == 0 && resolved && resolved->source
                      ? operandFrom(*resolved->source)
                      : resolveSourceOperand(sources[i], follow.top);
    }

    WalkKind kind;
    int result = 0;
    if (!classifyTarget(top_target, source_operands[0], source_count, ends_in_slash, &kind,
                        &result)) {
        top_target = Operand();
        return result;
    }

    // A directory source that holds the target would have the walk copy its
    // own copies for ever; such sources are left out before anything is
    // written, as the run's first problem.
    std::vector<char> left_out(static_cast<size_t>(source_count), 0);
    Walk walk(kind, containerId, sourceWalk, follow);
    if (kind == WalkKind::kIntoTarget && recursive()) {
        for (int i = 0; i < source_count; ++i) {
            const Operand& source = source_operands[static_cast<size_t>(i)];
            const bool target_known = top_target.ok || top_target.error == ENOENT;
            if (!source.ok || !target_known ||
                !sourceHoldsTarget(sources[i], source.resolved,
                                   top_target.ok ? &top_target.resolved : nullptr))
                continue;
            left_out[static_cast<size_t>(i)] = 1;
            walk.problem(1);
        }
    }
    vesk::CallRecord own_record(false);
    walk.record = resolved && resolved->record ? resolved->record : &own_record;
    marker_depth = 0;
    receiving_owner = owner;
    target_writes_wait = sourceWalk == SourceWalk::kAsAsked;
    walk.parallel = sourceWalk == SourceWalk::kStayInTree && kind == WalkKind::kIntoTarget &&
                    !vflag && !iflag && !lflag && !pflag;
    for (int i = 0; i < source_count; ++i)
        if (!left_out[static_cast<size_t>(i)])
            walkSource(&walk, sources[i], source_operands[static_cast<size_t>(i)]);
    walk.workers.finish();
    if (walk.merged_top)
        reownMergedFolder(top_target.resolved.dir.get(), top_target.resolved.name,
                          walk.merged_top_path.c_str(), *walk.merged_top);
    walk.merged_top.reset();
    receiving_owner = nullptr;
    target_writes_wait = true;
    target_at = TargetAt{};
    top_target = Operand();
    marker_depth = 0;

    const int result_of_walk = walk.problems.value();
    if (result_of_walk < 0) return result_of_walk;
    ALOGE("copy : any_failed(warning:%d)\n", result_of_walk);
    return result_of_walk;
}
