// The per-file work of a tree copy on worker threads: each worker points the
// cp engine's per-thread state at its own file and buffer and calls the same
// copy_file() the walk's thread calls.
#define LOG_TAG "tarv"

#include "commands/cp_workers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "commands/cp_internal.h"
#include "platform/log.h"

namespace vesk::cp {
namespace {

// Opens a file the walk only examined, as the walk would have opened it;
// a failure is reported as the walk reports an entry it cannot open.
bool openSourceHere(FileCopy* file, vesk::OrderedResult* problems) {
    if (file->fd || !file->sourceFolder) return true;
    OpenedSource opened;
    if (!openExaminedFile(file->sourceFolder->fd.get(), file->sourceName.c_str(), file->st,
                          &opened)) {
        ALOGE("%s: %s", file->source.c_str(), strerror(errno));
        problems->record(file->order, 1);
        return false;
    }
    file->fd = std::move(opened.fd);
    file->readable = opened.readable;
    return true;
}

void copyOne(FileCopy& file, vesk::OrderedResult* problems, char* buffer) {
    if (!openSourceHere(&file, problems)) return;
    target_at = TargetAt{file.folder->fd(), file.name.c_str()};
    // copy_file() takes the descriptor over instead of duplicating it.
    source_at = SourceAt{file.fd.get(), file.readable, -1, nullptr, &file.fd};
    entry_work = EntryWork{file.target.c_str(), buffer};
    FTSENT record = {};
    record.fts_path = const_cast<char*>(file.source.c_str());
    record.fts_pathlen = static_cast<decltype(record.fts_pathlen)>(file.source.size());
    record.fts_level = static_cast<short>(file.level);
    struct stat st = file.st;
    record.fts_statp = &st;
    // As the walk records a failed copy: its errno, when it left one.
    if (copy_file(&record, file.dne, file.containerId) != 0 && errno != 0)
        problems->record(file.order, -errno);
    target_at = TargetAt{};
    source_at = SourceAt{};
    entry_work = EntryWork{};
}

}  // namespace

TargetFolder::~TargetFolder() {
    if (setMode_ && fd_) (void)fchmod(fd_.get(), finalMode_);
}

FileWorkers::FileWorkers(vesk::OrderedResult* problems) : problems_(problems), pool_(kCopyChunk) {}

void FileWorkers::copy(std::shared_ptr<FileCopy> file) {
    // Files created in one folder take its lock in turn: workers spread
    // over folders where they can.
    const uintptr_t lane = reinterpret_cast<uintptr_t>(file->folder.get());
    std::shared_ptr<FileCopy> shared(std::move(file));
    vesk::OrderedResult* problems = problems_;
    pool_.submit(
        [shared, problems](vesk::WorkerPool::Worker& worker) {
            // Workers have a buffer each; on the walk's own thread the copy uses
            // the process-wide one, which only that thread touches.
            copyOne(*shared, problems, worker.bufferSize >= kCopyChunk ? worker.buffer : nullptr);
        },
        lane);
}

}  // namespace vesk::cp
