// One cp run and the work it does on each entry: what the walk hands its
// entry work and its workers explicitly, in place of process-wide state.
// The exported state (the option flags, `to`, myuid, myumask) is written at
// the run's edges, for the callers that read it, and read only where an
// exported entry worker is called directly; pinfo stays the one way a
// progress request reaches the copy under way. Nothing here is exported.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include <vesk/cp.h>
#include "util/path_rule.h"
#include "util/unique_fd.h"

namespace vesk::cp {

class ReceivingOwner;

// The option flags as the entry work reads them: those of the run, or, for
// an exported worker called directly, the exported flags as they stand.
struct Options {
    bool followOperands = false;   // -H
    bool followAll = false;        // -L
    bool followNone = false;       // -P
    bool recreateNodes = false;    // -R
    bool copyNodesAsData = false;  // -r
    bool force = false;            // -f
    bool ask = false;              // -i on a terminal
    bool hardLinks = false;        // -l
    bool preserve = false;         // -p
    bool keepExisting = false;     // -q
    int keepExistingFlag = 0;      // qflag's own value, as copy_file logs it
    bool verbose = false;          // -v

    static Options fromFlags();
    bool recursive() const { return copyNodesAsData || recreateNodes; }
    // Examines targets without following a final link.
    bool physical() const { return (recreateNodes && !followOperands && !followAll) || followNone; }
};

// What one run gives every entry it copies, on the walk's thread and on
// its workers alike; none of it changes while the walk goes on.
struct RunSettings {
    Options options;
    int containerId = 0;  // the destination user, for the labels
    int uid = 0;          // the caller's, as the run read it
    int umask = 0;        // the process's, as the run read it
    // The receiving owner of a copy between users, null when the source's
    // owner is given (every run but the copy between users).
    ReceivingOwner* owner = nullptr;
    // Whether writes to a target that is no regular file wait for its reader
    // (within the idle bound, vesk::kIdleLimitMillis), as they do unless a
    // walk says otherwise. The copy between users writes into an app's tree,
    // where a FIFO the app planted has no business receiving another user's
    // data, and every second of waiting holds the copy lock: there such a
    // write fails at once.
    bool targetWritesWait = true;

    // The settings of an exported worker called directly: the exported
    // flags and values as they stand.
    static RunSettings fromExported(int containerId);
};

// Where the entry work finds its target: `dir` is the open directory that
// holds the entry and `name` its name there, and every operation acts
// through that directory without following a symbolic link (but a kernel
// link of /proc): an app that can write into the target tree cannot
// redirect the copy elsewhere. Below the top of a walk `dir` is the target
// folder the walk holds; at the top, and for a worker called directly, the
// folder the target operand's resolution (or to.path's) ended in.
// A target whose folder could not be had (a failed resolution, a folder
// lost to an app's moves) keeps the errno in `error`, and dir is -1: every
// operation on it fails with that errno; none falls back to the path text.
struct TargetAt {
    int dir = -1;
    const char* name = nullptr;
    bool kernelLink = false;  // a /proc link the kernel follows itself
    int error = 0;
    bool direct = false;  // resolved from to.path for a worker called directly
    // The target's path text: for messages and the label.
    const char* path = nullptr;
};

// The source entry the walk has opened for the entry work, which reads it
// through `fd` (opened for reading when `readable`, else a handle only) and
// never by its path text. `dir` and `name` are the entry in the directory
// that holds it, for a hard link to it. fd < 0 outside a walk: direct
// callers of copy_file() are served from the entry's path.
struct SourceAt {
    int fd = -1;
    bool readable = false;
    int dir = -1;
    const char* name = nullptr;
    vesk::UniqueFd* owner = nullptr;  // the handle that owns fd, for the copy to take over
};

// One entry's work: which source (its path text, for messages, and its
// walk-time status, which setfile narrows in place), which target, which
// buffer of at least kCopyChunk bytes, under which settings.
struct Job {
    const RunSettings* settings;
    TargetAt target;
    SourceAt source;
    const char* sourcePath;
    struct stat* st;
    char* buffer;

    const Options& options() const { return settings->options; }
};

// One cp run: the settings its entry work gets, the target record in which
// it builds each entry's target text, and the walk's thread's buffer. Once
// the run ends, its target record is its result beside the status: the
// last entry's target, with -q the free name the run chose, which runCp
// alone writes to `to` (laid out alike), for the callers that read it after
// the run.
struct Run {
    explicit Run(char* walkBuffer) : buffer(walkBuffer) {
        target.path_end = target.path;
        target.base_end = target.path;
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Writes the target record to `to`, its pointers moved into to.path.
    void publishTarget() const;

    RunSettings settings;
    TargetPath target = {};
    bool targetTaken = false;  // the target operand is in `target`
    char* buffer;
};

// Resolves to.path once under the path rule for an exported worker called
// directly, for as long as the worker runs: the worker then acts from the
// folder that holds the last element. `finalLink` says whether a link as
// the last element is followed (under the rule), as where the worker's own
// step would follow one.
class DirectTarget {
public:
    explicit DirectTarget(vesk::FinalLink finalLink);
    DirectTarget(const DirectTarget&) = delete;
    DirectTarget& operator=(const DirectTarget&) = delete;

    const TargetAt& target() const { return target_; }

private:
    vesk::ResolvedPath resolved_;
    TargetAt target_;
};

// The entry work behind the exported workers, on an explicit job; each
// returns as its exported worker does (0 or 1, errno as the calls left it).
int copyFile(const Job& job, int dne);
// setFile() acts through fd, or with fd < 0 on the job's target. A copied
// file's times are set by copyFile() itself, once its data is written.
enum class FileTimes { kSet, kLeftToCaller };
int setFile(const Job& job, struct stat* fs, int fd, FileTimes times);
int copyLink(const Job& job, int targetExists);
int copyFifo(const Job& job, struct stat* fs, int targetExists);
int copySpecial(const Job& job, struct stat* fs, int targetExists);

}  // namespace vesk::cp
