// What the cp walk (cp.cpp) shares with the work it hands each entry: the
// entry work (cp_state.cpp, cp_copy_file.cpp), its workers
// (cp_workers.cpp), its sources (cp_source.cpp), its targets
// (cp_target.cpp) and the nesting check (cp_nesting.cpp). Nothing here is
// exported.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <vesk/cp.h>
#include "commands/cp_entry.h"
#include "commands/cp_run.h"
#include "util/call_limits.h"
#include "util/path_rule.h"
#include "util/same_mount.h"
#include "util/unique_fd.h"

namespace vesk::cp {

static_assert(CP_PATH_MAX == vesk::kPathBufferSize, "the public path size is the library's");

constexpr size_t kCopyChunk = 65536;

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The walk's own thread copies through this buffer; workers that copy files
// beside it bring their own.
extern char copyBuffer[kCopyChunk];

// Installs the SIGUSR1 handler that asks the running copy for a progress line.
void installProgressHandler();

// warn() that leaves errno as the failing call set it: the walk turns the
// errno of a failed copy into its result after the message is written.
void warnKeepingErrno(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The whole seconds of fs's access and modification times.
struct TimePair {
    struct timeval times[2];  // access time, then modification time
};
TimePair timePairOf(const struct stat* fs);

// Cuts trailing '/' characters before end, never below one character of
// text; returns the new end (where the NUL now is).
char* trimTrailingSlashes(char* text, char* end);

// chmod() of the target as setfile() gives it: through a final link only
// in a direct call, and only under the path rule.
int targetChmodFollowing(const TargetAt& target, mode_t mode);

using vesk::UniqueFd;

// A descriptor of its own to read the walked source from: blocking for a
// regular file, non-blocking (read through poll()) for anything else; -1
// with errno.
int sourceOpen(const SourceAt& source);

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

int targetStat(const TargetAt& target, struct stat* st);
int targetOpen(const TargetAt& target, int flags, mode_t mode);
int targetUnlink(const TargetAt& target);
// A hard link at the target to the job's source: the entry the walk opened,
// or the source's path text in a direct call.
int targetLink(const Job& job);
int targetSymlink(const TargetAt& target, const char* text);
int targetMkdir(const TargetAt& target, mode_t mode);
// A new regular file that has taken the target's name (util/replace_file.h):
// its descriptor, open for writing, or -1 with errno.
int targetReplace(const TargetAt& target, mode_t mode);
int targetMkfifo(const TargetAt& target, mode_t mode);
int targetMknod(const TargetAt& target, mode_t mode, dev_t device);
int targetLchown(const TargetAt& target, uid_t uid, gid_t gid);
int targetChmod(const TargetAt& target, mode_t mode);
int targetUtimes(const TargetAt& target, const struct timeval times[2]);

// Whether the directory `source`, as the operand's resolution names it (the
// walk's root), holds the target strictly inside it, which is then logged
// with `shownSource`. `target` is the target operand's resolution, or null
// when a folder on its way is missing (`targetPath` is then climbed, under the
// path rule, to the nearest folder that exists). `targetPath` is the
// target operand's text. Keeps errno.
bool sourceHoldsTarget(const char* shownSource, const vesk::ResolvedPath& source,
                       const vesk::ResolvedPath* target, const char* targetPath);

}  // namespace vesk::cp
