// What the cp walk (cp.cpp) shares with its workers (cp_state.cpp,
// cp_copy_file.cpp). Nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <vesk/cp.h>
#include "commands/cp_entry.h"
#include "util/call_limits.h"
#include "util/path_rule.h"
#include "util/same_mount.h"
#include "util/unique_fd.h"

namespace vesk::cp {

static_assert(CP_PATH_MAX == vesk::kPathBufferSize, "the public path size is the library's");

constexpr size_t kCopyChunk = 65536;
constexpr size_t kMarkerCapacity = 4096;

// Process-wide work areas of the walk's own thread. Workers that copy files
// beside it bring their own (entry_work).
extern char copy_buffer[kCopyChunk];
extern struct timeval time_pair[2];  // access time, then modification time
extern int32_t dir_markers[kMarkerCapacity];
extern int64_t marker_depth;

// Installs the SIGUSR1 handler that asks the running copy for a progress line.
void installProgressHandler();

// warn() that leaves errno as the failing call set it: the walk turns the
// errno of a failed copy into its result after the message is written.
void warnKeepingErrno(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills time_pair with the whole seconds of fs.
void loadTimePair(const struct stat* fs);

// Cuts trailing '/' characters before end, never below one character of
// text; returns the new end (where the NUL now is).
char* trimTrailingSlashes(char* text, char* end);

// Where the workers find their target. Below the top of a walk (the target
// operand) the walk sets `dir` to the open directory that holds the entry and
// `name` to its name there, and every operation acts through that directory
// without following a symbolic link: an app that can write into the target
// tree cannot redirect the copy elsewhere. Otherwise (dir < 0) the workers
// act on to.path, as a direct caller expects.
// A top whose resolution failed keeps its errno in `error`: every operation
// on it fails with that errno instead of falling back to the path text.
struct TargetAt {
    int dir = -1;
    const char* name = nullptr;
    bool kernelLink = false;  // a /proc link the kernel follows itself
    int error = 0;
    bool direct = false;  // set up by DirectTarget for a worker called directly
};
extern thread_local TargetAt target_at;

// The exported workers are as safe called directly as inside the walk: a
// direct call (no walk has set target_at) resolves to.path once under the
// path rule, for as long as the worker runs, and the worker acts from the
// folder that holds the last element. `finalLink` says whether a link as the
// last element is followed (under the rule), as where the worker's own
// step would follow one. Inside a walk, or a worker called by a worker,
// nothing changes.
class DirectTarget {
public:
    explicit DirectTarget(vesk::FinalLink finalLink);
    ~DirectTarget();
    DirectTarget(const DirectTarget&) = delete;
    DirectTarget& operator=(const DirectTarget&) = delete;

private:
    bool active_ = false;
    vesk::ResolvedPath resolved_;
};

// chmod() of the target as setfile() gives it: through a final link only
// in a direct call, and only under the path rule.
int targetChmodFollowing(mode_t mode);

// What a worker copying one file beside the walk uses instead of the
// process-wide state, which belongs to the walk's thread: the target's path
// text (for messages and the label) and a buffer of at least kCopyChunk
// bytes. Null members mean to.path and copy_buffer.
struct EntryWork {
    const char* target_path = nullptr;
    char* buffer = nullptr;
};
extern thread_local EntryWork entry_work;

inline const char* targetText() {
    return entry_work.target_path ? entry_work.target_path : to.path;
}
inline char* chunkBuffer() {
    return entry_work.buffer ? entry_work.buffer : copy_buffer;
}

using vesk::UniqueFd;

// The source entry the walk has opened for the workers, who read it through
// `fd` (opened for reading when `readable`, else a handle only) and never
// by its path text. `dir` and `name` are the entry in the directory that
// holds it, for a hard link to it. fd < 0 outside a walk: direct callers of
// copy_file() are served from the entry's path.
struct SourceAt {
    int fd = -1;
    bool readable = false;
    int dir = -1;
    const char* name = nullptr;
    UniqueFd* owner = nullptr;  // the handle that owns fd, for the copy or a worker to take over
};
extern thread_local SourceAt source_at;

// A descriptor of its own to read the walked source from, non-blocking
// like every source the workers read; -1 with errno.
int sourceOpen();

// An entry of a source tree opened for the walk: `fd` (readable for
// directories and regular files) and its fstat. A link followed under the
// path rule leaves the entry it led to in `followed`; `dir` and `name` are
// where the opened entry is found.
struct OpenedSource {
    UniqueFd fd;
    bool readable = false;
    int unreadable = 0;  // why a directory or file could not be opened for reading
    struct stat st = {};
    vesk::MountIdentity mount;  // the mount what was opened lies on
    int dir = -1;
    const char* name = nullptr;
    vesk::ResolvedPath followed;
};

// Opens `name` below dirFd without following a link (unless the entry is a
// kernel link of /proc) and classifies it by fstat() of what was opened.
// With `follow`, a link that the path rule lets be followed is replaced by
// what it leads to; any other link stays the entry. False with errno.
bool openWalkedSource(int dirFd, const char* name, unsigned char listedType, bool follow,
                      bool kernelLink, OpenedSource* out);

// Opens a regular file that the walk examined (fstatat() without following
// a link) but did not open, as openWalkedSource() would, from the folder
// that holds it. False with errno, ESTALE when `name` no longer holds the
// regular file of `examined`'s device and inode.
bool openExaminedFile(int dirFd, const char* name, const struct stat& examined, OpenedSource* out);

int targetStat(struct stat* st, bool follow);
int targetOpen(int flags, mode_t mode);
int targetUnlink();
int targetLink(const char* source);
int targetSymlink(const char* text);
int targetMkdir(mode_t mode);
// A new regular file that has taken the target's name (util/replace_file.h):
// its descriptor, open for writing, or -1 with errno.
int targetReplace(mode_t mode);
int targetMkfifo(mode_t mode);
int targetMknod(mode_t mode, dev_t device);
int targetLchown(uid_t uid, gid_t gid);
int targetChmod(mode_t mode);
int targetUtimes(const struct timeval times[2]);

// The receiving owner of the run under way, null when the source's owner
// is given (every run but the copy between users). Set before the walk and
// its workers start, cleared after they end.
extern ReceivingOwner* receiving_owner;

// Whether writes to a target that is no regular file wait for its reader
// (within the idle bound, vesk::kIdleLimitMillis), as they do unless a walk
// says otherwise. The copy between users writes into an app's tree, where
// a FIFO the app planted has no business receiving another user's data,
// and every second of waiting holds the copy lock: there such a write fails
// at once.
extern bool target_writes_wait;

// Whether the directory `source`, as the operand's resolution names it (the
// walk's root), holds the target strictly inside it, which is then logged
// with `shown_source`. `target` is the target operand's resolution, or null
// when a folder on its way is missing (to.path is then climbed, under the
// path rule, to the nearest folder that exists). Keeps errno.
bool sourceHoldsTarget(const char* shown_source, const vesk::ResolvedPath& source,
                       const vesk::ResolvedPath* target);

}  // namespace vesk::cp
