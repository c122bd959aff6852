// The copy between users copies the files of a tree on worker threads while
// its walk goes on: the walk decides what each entry becomes, the workers do
// the per-file work. Nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "commands/cp_run.h"
#include "util/lazy_pool.h"
#include "util/ordered_result.h"
#include "util/unique_fd.h"

namespace vesk::cp {

// A folder of the target tree, open for the entries below it. Workers still
// filling it hold it as the walk does; it gets its final mode when the last
// of them lets go, so no entry is created in a folder already made read-only.
class TargetFolder {
public:
    TargetFolder(vesk::UniqueFd fd, bool made) : fd_(std::move(fd)), made_(made) {}
    ~TargetFolder();
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    int fd() const { return fd_.get(); }
    bool made() const { return made_; }
    // Set once the walk knows it made the folder.
    void markMade() { made_ = true; }
    // Asked for once the walk has left the folder.
    void setModeWhenDone(mode_t mode) {
        finalMode_ = mode;
        setMode_ = true;
    }

private:
    vesk::UniqueFd fd_;
    bool made_;
    bool setMode_ = false;
    mode_t finalMode_ = 0;
};

// A folder of the source tree, held for the workers that open its files
// after the walk has gone on.
struct SourceFolder {
    vesk::UniqueFd fd;
    dev_t dev;
    ino_t ino;
};

// One regular file for a worker: everything it needs is its own, since the
// walk moves on to the next entry at once. The walk has either opened the
// source (`fd`) or only examined it without following a link; the worker
// then opens `sourceName` in `sourceFolder` itself and copies it only when
// it is still the regular file of `st`'s device and inode. Opening on the
// workers keeps the walk's thread to one system call per file.
struct FileCopy {
    uint64_t order;                        // the entry's place in the walk
    std::shared_ptr<TargetFolder> folder;  // holds the target
    std::string name;                      // the target's name there
    std::string target;                    // the target's path text
    std::string source;                    // the source's path text
    struct stat st;                        // the source as the walk found it
    vesk::UniqueFd fd;                     // the source, when the walk opened it
    bool readable;
    int dne;
    std::shared_ptr<const SourceFolder> sourceFolder;  // when the walk did not
    std::string sourceName;
};

// Copies files as the walk's thread would, under the run's `settings`,
// results reported to `problems`; a file copied on the walk's thread goes
// through `walkBuffer`. Workers are started only once the walk has
// found more than a few files: a small tree is copied on the caller's thread.
class FileWorkers {
public:
    FileWorkers(const RunSettings* settings, vesk::OrderedResult* problems, char* walkBuffer);
    FileWorkers(const FileWorkers&) = delete;
    FileWorkers& operator=(const FileWorkers&) = delete;

    // The file comes from std::make_shared, one allocation for it and its
    // count, freed by the worker: each allocation costs the walk's thread
    // time in the allocator's lock that the workers' frees take. The task
    // holds no more than the file and this, which libc++'s std::function
    // keeps in place without one of its own.
    void copy(std::shared_ptr<FileCopy> file);
    // Returns once every file is copied and every worker has ended.
    void finish() { pool_.finish(); }

private:
    const RunSettings* settings_;
    vesk::OrderedResult* problems_;
    char* walkBuffer_;
    vesk::LazyPool pool_;
};

}  // namespace vesk::cp
