// The cp command: options, what the target is, and the walk that hands each
// entry to a worker.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "commands/cp_internal.h"
#include "platform/log.h"
#include "util/labels.h"
#include "platform/progname.h"

#define CP_LOG(prio, ...) __android_log_print(prio, vesk_cp::kTag, __VA_ARGS__)

namespace vesk_cp {
namespace {

constexpr int kWrongCall = -EINVAL;  // usage text shown, nothing copied
constexpr int kCannotExamine = -77;
constexpr long kSkippedHere = 1;  // fts_number of a directory whose subtree was skipped

enum class WalkKind { kFileToFile, kIntoTarget };

// What a run learns from its options beyond the flags themselves.
struct Options {
    bool gave_r = false, gave_R = false, gave_HLP = false;
};

bool read_options(int argc, char** argv, Options* options) {
    int ch;
    // "+": options end at the first operand, as for any POSIX cp.
    while ((ch = getopt(argc, argv, "+HLNPRfailpqrv")) != -1) {
        switch (ch) {
            case 'H': Hflag = 1; Lflag = Pflag = 0; options->gave_HLP = true; break;
            case 'L': Lflag = 1; Hflag = Pflag = 0; options->gave_HLP = true; break;
            case 'P': Pflag = 1; Hflag = Lflag = 0; options->gave_HLP = true; break;
            case 'R': Rflag = 1; options->gave_R = true; break;
            case 'a':
                Pflag = pflag = Rflag = 1;
                Hflag = Lflag = 0;
                options->gave_R = options->gave_HLP = true;
                break;
            case 'f': fflag = 1; iflag = 0; break;
            case 'i': iflag = isatty(STDIN_FILENO); fflag = 0; break;
            case 'l': lflag = 1; break;
            case 'N': Nflag = 1; break;
            case 'p': pflag = 1; break;
            case 'q': qflag = 1; break;
            case 'r': rflag = 1; options->gave_r = true; break;
            case 'v': vflag = 1; break;
            default: return false;
        }
    }
    return true;
}

// The conflicts are about this run's options: rflag stays set from earlier
// runs and must not make every later -R run fail.
bool options_conflict(const Options& options) {
    if (!options.gave_r) return false;
    if (options.gave_R) {
        CP_LOG(VESK_LOG_DEBUG, "exit!!! the -R and -r options may not be specified together.");
        return true;
    }
    if (options.gave_HLP) {
        CP_LOG(VESK_LOG_DEBUG,
               "exit!!! the -H, -L, and -P options may not be specified with the -r option.");
        return true;
    }
    return false;
}

int walk_options() {
    if (Rflag) {
        if (Lflag) return FTS_LOGICAL | FTS_NOCHDIR;
        return FTS_NOCHDIR | FTS_PHYSICAL | (Hflag ? FTS_COMFOLLOW : 0);
    }
    if (Pflag) return FTS_NOCHDIR | FTS_PHYSICAL;
    return FTS_COMFOLLOW | FTS_LOGICAL | FTS_NOCHDIR;
}

int examine(const char* path, struct stat* st, bool follow) {
    return follow ? stat(path, st) : lstat(path, st);
}

bool recursive() { return rflag || Rflag; }

// Decides the walk kind; false with *result set when there is nothing to
// walk.
bool classify_target(char* const* sources, int source_count, bool ends_in_slash, WalkKind* kind,
                     int* result) {
    struct stat st;
    bool target_exists = examine(to.path, &st, !Pflag) == 0;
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
        struct stat source;
        if (examine(sources[0], &source, rflag || (Rflag && (Hflag || Lflag))) != 0) {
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

// Builds the target name of an entry in to.path. False (with the message
// logged) when it would not fit.
bool build_target_name(const FTSENT* entry, size_t root_length) {
    size_t base_length = static_cast<size_t>(to.base_end - to.path);
    if (base_length + entry->fts_namelen >= CP_PATH_MAX) {
        CP_LOG(VESK_LOG_ERROR, "%s/%s: name too long (not copied)", to.path, entry->fts_name);
        return false;
    }
    const char* relative = entry->fts_level == FTS_ROOTLEVEL ? "" : entry->fts_path + root_length;
    size_t relative_length = strlen(relative);
    char* at = to.base_end;
    if (relative[0] != '/' && at[-1] != '/') *at++ = '/';
    if (static_cast<size_t>(at - to.path) + relative_length >= CP_PATH_MAX) {
        *at = '\0';
        CP_LOG(VESK_LOG_ERROR, "%s%s: name too long (not copied)", to.path, relative);
        return false;
    }
    memcpy(at, relative, relative_length + 1);
    to.path_end = trim_trailing_slashes(to.path, at + relative_length);
    return true;
}

// The directories of the target tree on the way down to the current entry,
// open by level, so that each entry is reached through its own parent, and
// whether this run made each of them.
class TargetDirs {
public:
    TargetDirs() {
        for (int& fd : fds_) fd = -1;
        for (bool& made : made_) made = false;
    }
    ~TargetDirs() {
        for (size_t level = 0; level < kMarkerCapacity; ++level) close(level);
    }
    TargetDirs(const TargetDirs&) = delete;
    TargetDirs& operator=(const TargetDirs&) = delete;

    int at(long level) const { return in_range(level) ? fds_[level] : -1; }
    bool made_here(long level) const {
        return in_range(level) && fds_[level] >= 0 && made_[level];
    }
    bool hold(long level, UniqueFd fd, bool made) {
        if (!in_range(level)) return false;
        close(static_cast<size_t>(level));
        fds_[level] = fd.release();
        made_[level] = made;
        return true;
    }
    UniqueFd take(long level) {
        if (!in_range(level)) return UniqueFd();
        UniqueFd fd(fds_[level]);
        fds_[level] = -1;
        return fd;
    }

private:
    static bool in_range(long level) {
        return level >= 0 && static_cast<size_t>(level) < kMarkerCapacity;
    }
    void close(size_t level) { UniqueFd(fds_[level]).reset(); fds_[level] = -1; }
    int fds_[kMarkerCapacity];
    bool made_[kMarkerCapacity];
};

// The directory just made or found at the target, opened for the entries
// below it. The top follows links as the caller's path does; in physical
// mode it does not either.
UniqueFd open_target_directory() {
    return UniqueFd(target_open(O_RDONLY | O_DIRECTORY | O_CLOEXEC | (Pflag ? O_NOFOLLOW : 0), 0));
}

void push_marker(const FTSENT* entry, int created) {
    if (entry->fts_level < static_cast<short>(kMarkerCapacity))
        dir_markers[entry->fts_level] = created;
    marker_depth = entry->fts_level + 1;
}

// Every post-order visit takes the marker its own pre-order visit left: the
// stack is indexed by level, so an unreadable directory, which gets no
// post-order visit, cannot shift the markers of the directories after it.
int pop_marker(const FTSENT* entry) {
    marker_depth = entry->fts_level;
    return entry->fts_level < static_cast<short>(kMarkerCapacity) ? dir_markers[entry->fts_level]
                                                                   : 0;
}

struct Walk {
    Walk(FTS* walker, WalkKind walk_kind, int user, SourceWalk source_walk)
        : fts(walker), kind(walk_kind), userId(user), sources(source_walk) {}
    FTS* fts;
    WalkKind kind;
    int userId;
    SourceWalk sources;
    int result = 0;
    size_t root_length = 0;
    TargetDirs dirs;
};

void skip_subtree(Walk* walk, FTSENT* entry) {
    fts_set(walk->fts, entry, FTS_SKIP);
    entry->fts_number = kSkippedHere;
}

// Pre-order visit of a directory. True when nothing went wrong.
bool enter_directory(Walk* walk, FTSENT* entry, int dne, const struct stat* existing) {
    if (!recursive()) {
        CP_LOG(VESK_LOG_ERROR, "%s is a directory (not copied).", entry->fts_path);
        skip_subtree(walk, entry);
        walk->result = 1;
        return false;
    }
    if (!dne && !S_ISDIR(existing->st_mode)) {
        // Everything below would land on, or under, a file that is not ours
        // to replace.
        errno = ENOTDIR;
        CP_LOG(VESK_LOG_DEBUG, "ENOTDIR");
        skip_subtree(walk, entry);
        walk->result = 1;
        return false;
    }
    const struct stat* fs = entry->fts_statp;
    bool made = false;
    if (dne) {
        CP_LOG(VESK_LOG_DEBUG, "mkdir %s", to.path);
        made = target_mkdir((fs->st_mode | S_IRWXU) & 07777) == 0;
        if (!made) CP_LOG(VESK_LOG_DEBUG, "mkdir %s failed", to.path);
    }
    UniqueFd dir = open_target_directory();
    int failure = dir ? 0 : errno;
    if (dne) {
        if (!dir || fchown(dir.get(), fs->st_uid, fs->st_gid) != 0)
            CP_LOG(VESK_LOG_DEBUG, "chown %s failed", to.path);
        if (vesk::setCategoryOf(dir.get(), to.path, walk->userId) != 0)
            CP_LOG(VESK_LOG_DEBUG, "s %s failed", to.path);
    }
    if (dir && !walk->dirs.hold(entry->fts_level, std::move(dir), made)) failure = ENAMETOOLONG;
    // Without the directory itself nothing can be put below it safely.
    if (failure != 0) {
        CP_LOG(VESK_LOG_ERROR, "%s: %s", to.path, strerror(failure));
        skip_subtree(walk, entry);
        walk->result = 1;
        return false;
    }
    push_marker(entry, dne);
    return true;
}

// Post-order visit: the directory gets its final mode once it is filled.
bool leave_directory(Walk* walk, FTSENT* entry) {
    int created = pop_marker(entry);
    UniqueFd dir = walk->dirs.take(entry->fts_level);
    if (pflag && setfile(entry->fts_statp, 0) != 0) {
        walk->result = 1;
        return false;
    }
    if (created && dir) (void)fchmod(dir.get(), entry->fts_statp->st_mode & 07777);
    return true;
}

bool copy_directory_entry(Walk* walk, FTSENT* entry, int dne, const struct stat* existing) {
    if (!recursive() && entry->fts_info != FTS_D) return false;
    switch (entry->fts_info) {
        case FTS_D: return enter_directory(walk, entry, dne, existing);
        case FTS_DP: return leave_directory(walk, entry);
        default:
            CP_LOG(VESK_LOG_ERROR, "directory %s encountered when not expected.",
                   entry->fts_path);
            walk->result = 1;
            return false;
    }
}

void record_copy_failure(Walk* walk) {
    if (errno != 0) walk->result = -errno;
}

bool copy_data_entry(Walk* walk, FTSENT* entry, int dne) {
    if (qflag && !dne) {
        // A dot in a directory name near the end of the path puts the suffix
        // into that directory's name. Below the top such a name is not in the
        // directory the walk holds for the entry, and it rewrites the part of
        // to.path that later entries' names are built on: the entry fails as
        // a target in a missing directory would, and to.path is put back.
        char original[CP_PATH_MAX + 1];
        memcpy(original, to.path, strlen(to.path) + 1);
        int found = rename_extra(to.path, CP_PATH_MAX);
        bool elsewhere = false;
        if (found == 0 && target_at.dir >= 0) {
            size_t parent_length = static_cast<size_t>(strrchr(original, '/') - original) + 1;
            elsewhere = strncmp(original, to.path, parent_length) != 0;
            if (elsewhere) CP_LOG(VESK_LOG_DEBUG, "fd=-1 %s", to.path);
        }
        if (found != 0 || elsewhere) {
            memcpy(to.path, original, strlen(original) + 1);
            if (found != 0) {
                walk->result = 1;
            } else {
                errno = ENOENT;
                record_copy_failure(walk);
            }
            return false;
        }
        to.path_end = to.path + strlen(to.path);
        if (target_at.dir >= 0) target_at.name = strrchr(to.path, '/') + 1;
        dne = 1;
    }
    if (copy_file(entry, dne, walk->userId) == 0) return true;
    record_copy_failure(walk);
    return false;
}

// Acts on one entry by the type of its walk-time status. True when the
// entry went through without a recorded problem.
bool copy_entry(Walk* walk, FTSENT* entry, int dne, const struct stat* existing) {
    struct stat* fs = entry->fts_statp;
    switch (fs->st_mode & S_IFMT) {
        case S_IFDIR: return copy_directory_entry(walk, entry, dne, existing);
        case S_IFLNK:
            CP_LOG(VESK_LOG_ERROR, "skip link files");
            return false;
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK:
            if (walk->sources == SourceWalk::kStayInTree && !Rflag &&
                entry->fts_level > FTS_ROOTLEVEL) {
                CP_LOG(VESK_LOG_ERROR, "skip special file %s", entry->fts_path);
                return false;
            }
            if (Rflag) {
                int failed = S_ISFIFO(fs->st_mode) ? copy_fifo(fs, !dne) : copy_special(fs, !dne);
                if (failed) walk->result = 1;
                return !failed;
            }
            if (copy_file(entry, dne, walk->userId) == 0) return true;
            record_copy_failure(walk);
            return false;
        default: return copy_data_entry(walk, entry, dne);
    }
}

// The walker's own reports of entries it could not use.
bool entry_unusable(Walk* walk, const FTSENT* entry) {
    switch (entry->fts_info) {
        case FTS_DC:
            CP_LOG(VESK_LOG_ERROR, "%s: directory causes a cycle", entry->fts_path);
            break;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            CP_LOG(VESK_LOG_ERROR, "%s: %s", entry->fts_path, strerror(entry->fts_errno));
            if (entry->fts_info == FTS_DNR) {
                (void)pop_marker(entry);
                walk->dirs.take(entry->fts_level).reset();
            }
            break;
        default: return false;
    }
    walk->result = 1;
    return true;
}

void visit(Walk* walk, FTSENT* entry) {
    if (entry->fts_level == FTS_ROOTLEVEL) walk->root_length = entry->fts_pathlen;
    // The post-order visit of a skipped directory has nothing left to do.
    if (entry->fts_info == FTS_DP && entry->fts_number == kSkippedHere) return;
    if (entry_unusable(walk, entry)) return;
    if (walk->kind == WalkKind::kIntoTarget && !build_target_name(entry, walk->root_length)) {
        walk->result = 1;
        return;
    }

    // Below the top, every entry is reached through its target parent.
    const bool below_top =
        walk->kind == WalkKind::kIntoTarget && entry->fts_level > FTS_ROOTLEVEL;
    target_at = below_top ? TargetAt{walk->dirs.at(entry->fts_level - 1), entry->fts_name}
                          : TargetAt{};

    // A directory this run has just made holds only what the run put there,
    // so no target below it needs looking up; each is still created
    // exclusively, should anything appear under its name meanwhile.
    struct stat existing = {};
    int dne = below_top && walk->dirs.made_here(entry->fts_level - 1)
                  ? 1
                  : target_stat(&existing, !Pflag) != 0;
    if (!dne) {
        const struct stat* source = entry->fts_statp;
        if (existing.st_dev == source->st_dev && existing.st_ino == source->st_ino) {
            CP_LOG(VESK_LOG_ERROR, "%s and %s are identical (not copied).", to.path,
                   entry->fts_path);
            if (S_ISDIR(source->st_mode)) skip_subtree(walk, entry);
            return;
        }
        if (!S_ISDIR(source->st_mode) && S_ISDIR(existing.st_mode)) {
            CP_LOG(VESK_LOG_ERROR, "cannot overwrite directory %s with non-directory %s",
                   to.path, entry->fts_path);
            walk->result = 1;
            return;
        }
    }
    if (copy_entry(walk, entry, dne, &existing) && vflag)
        printf("%s -> %s\n", entry->fts_path, to.path);
}

// The mask as the kernel reports it for this process. Setting it to 0 and
// back would leave an instant in which whatever another thread of the daemon
// creates gets no mask at all: world-writable, in an app's storage.
bool umask_from_status(mode_t* mask) {
    UniqueFd fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char text[4096];
    size_t used = 0;
    while (used < sizeof text - 1) {
        ssize_t n = read(fd.get(), text + used, sizeof text - 1 - used);
        if (n < 0 && errno == EINTR) continue;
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

int current_umask() {
    const int saved = errno;
    mode_t mask = 0;
    if (!umask_from_status(&mask)) {
        // Without /proc the only way left is to set the mask and put it back.
        mask = umask(0);
        umask(mask);
    }
    errno = saved;
    return static_cast<int>(mask);
}

}  // namespace
}  // namespace vesk_cp

extern "C" {

int usage(void) {
    const char* name = getprogname();
    return fprintf(stderr,
                   "usage: %s [-R [-H | -L | -P]] [-f | -i] [-alNpv] src target\n"
                   "       %s [-R [-H | -L | -P]] [-f | -i] [-alNpv] src1 ... srcN directory\n",
                   name, name);
}

int cp_tarv(int argc, char** argv, int userId) {
    return vesk_cp::run_cp(argc, argv, userId, vesk_cp::SourceWalk::kAsAsked);
}

}  // extern "C"

int vesk_cp::run_cp(int argc, char** argv, int userId, SourceWalk sourceWalk) {
    if (argc < 1 || !argv || !argv[0]) return kWrongCall;
    setprogname(argv[0]);
    setlocale(LC_ALL, "");
    qflag = Rflag = Pflag = Lflag = Hflag = 0;
    optind = 0;  // 0, not 1: also forgets a group of letters left half read

    Options options;
    if (!read_options(argc, argv, &options)) {
        usage();
        return kWrongCall;
    }
    if (options_conflict(options)) return -1;

    int fts_options = walk_options();
    if (sourceWalk == SourceWalk::kStayInTree && (fts_options & FTS_LOGICAL))
        fts_options = FTS_NOCHDIR | FTS_PHYSICAL | FTS_COMFOLLOW;
    myuid = static_cast<int>(getuid());
    myumask = current_umask();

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
    to.path_end = trim_trailing_slashes(to.path, to.path + target_length);
    to.base_end = to.path_end;
    argv[argc - 1] = nullptr;

    install_progress_handler();

    WalkKind kind;
    int result = 0;
    if (!classify_target(sources, source_count, ends_in_slash, &kind, &result)) return result;

    for (char** source = sources; *source; ++source)
        trim_trailing_slashes(*source, *source + strlen(*source));

    FTS* fts = fts_open(sources, fts_options, nullptr);
    if (!fts) {
        CP_LOG(VESK_LOG_DEBUG, "exit!!!! %s", strerror(errno));
        return -1;
    }
    Walk walk(fts, kind, userId, sourceWalk);
    marker_depth = 0;
    while (FTSENT* entry = fts_read(fts)) visit(&walk, entry);
    target_at = TargetAt{};
    fts_close(fts);
    marker_depth = 0;

    if (walk.result < 0) return walk.result;
    CP_LOG(VESK_LOG_ERROR, "copy : any_failed(warning:%d)\n", walk.result);
    return walk.result;
}
