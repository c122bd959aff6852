// What the cp walk (cp.cpp) shares with its workers (cp_state.cpp,
// cp_copy_file.cpp). Nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <vesk/cp.h>
#include "util/unique_fd.h"

namespace vesk_cp {

constexpr const char* kTag = "tarv";
constexpr size_t kCopyChunk = 65536;
constexpr size_t kMarkerCapacity = 4096;

// Process-wide work areas: the engine copies one entry at a time.
extern char copy_buffer[kCopyChunk];
extern struct timeval time_pair[2];  // access time, then modification time
extern int32_t dir_markers[kMarkerCapacity];
extern int64_t marker_depth;

// Installs the SIGUSR1 handler that asks the running copy for a progress line.
void install_progress_handler();

// warn() that leaves errno as the failing call set it: the walk turns the
// errno of a failed copy into its result after the message is written.
void warn_keeping_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills time_pair with the whole seconds of fs.
void load_time_pair(const struct stat* fs);

// Cuts trailing '/' characters before end, never below one character of
// text; returns the new end (where the NUL now is).
char* trim_trailing_slashes(char* text, char* end);

// Where the workers find their target. Below the top of a walk (the target
// operand) the walk sets `dir` to the open directory that holds the entry and
// `name` to its name there, and every operation acts through that directory
// without following a symbolic link: an app that can write into the target
// tree cannot redirect the copy elsewhere. Otherwise (dir < 0) the workers
// act on to.path, as a direct caller expects.
struct TargetAt {
    int dir = -1;
    const char* name = nullptr;
};
extern TargetAt target_at;

// Whether writes to a target that is no regular file wait for its reader,
// as they do unless a walk says otherwise. The copy between users writes
// into an app's tree, where a FIFO the app planted and opened without ever
// reading would hold the copy, and the copy lock, for good: there such a
// write fails instead.
extern bool target_writes_wait;

int target_stat(struct stat* st, bool follow);
int target_open(int flags, mode_t mode);
int target_unlink();
int target_link(const char* source);
int target_symlink(const char* text);
int target_mkdir(mode_t mode);
int target_mkfifo(mode_t mode);
int target_mknod(mode_t mode, dev_t device);
int target_lchown(uid_t uid, gid_t gid);
int target_chmod(mode_t mode);
int target_utimes(const struct timeval times[2]);

using vesk::UniqueFd;

// How a run treats what an app may have planted in the source trees.
enum class SourceWalk {
    // As the command line asks: the logical walk follows every link.
    kAsAsked,
    // The source operands are followed when they are links, nothing below
    // them is: a link in an app's tree must not make root copy, and hand to
    // the app, a file from outside it. FIFOs below the operands are passed
    // over too, since one whose writer stays open would hold the copy, and
    // the copy lock, for ever.
    kStayInTree,
};

// The sources a recursive walk into the target takes: all of them but the
// directories whose target lies strictly inside them, which would have the
// walk copy its own copies for ever. Each one left out is logged.
struct SourceList {
    explicit SourceList(char** sources) : walked(sources) {}
    char** walked;  // null-terminated
    int refused_count = 0;
    // False when no list could be made (out of memory). follow_roots: the
    // walk follows a source operand that is a link; follow_target: the
    // target operand is examined through a link.
    bool leave_out_nested(char** sources, bool follow_roots, bool follow_target);

private:
    std::unique_ptr<char*[]> own;  // only once a source is left out
};

// cp_tarv with the choice of source walk; cp_tarv itself walks as asked.
int run_cp(int argc, char** argv, int userId, SourceWalk sourceWalk);

}  // namespace vesk_cp
