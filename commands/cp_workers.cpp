// The per-file work of a tree copy on worker threads: each worker gives the
// same copy the walk's thread does a job of its own file and buffer.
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

void copyOne(FileCopy& file, const RunSettings* settings, vesk::OrderedResult* problems,
             char* buffer) {
    if (!openSourceHere(&file, problems)) return;
    struct stat st = file.st;
    // The copy takes the descriptor over instead of duplicating it.
    const Job job{
        settings,
        TargetAt{file.folder->fd(), file.name.c_str(), false, 0, false, file.target.c_str()},
        SourceAt{file.fd.get(), file.readable, -1, nullptr, &file.fd},
        file.source.c_str(),
        &st,
        buffer};
    // As the walk records a failed copy: its errno, when it left one.
    if (copyFile(job, file.dne) != 0 && errno != 0) problems->record(file.order, -errno);
}

}  // namespace

TargetFolder::~TargetFolder() {
    if (setMode_ && fd_) (void)fchmod(fd_.get(), finalMode_);
}

FileWorkers::FileWorkers(const RunSettings* settings, vesk::OrderedResult* problems,
                         char* walkBuffer)
    : settings_(settings), problems_(problems), walkBuffer_(walkBuffer), pool_(kCopyChunk) {}

void FileWorkers::copy(std::shared_ptr<FileCopy> file) {
    // Files created in one folder take its lock in turn: workers spread
    // over folders where they can.
    const uintptr_t lane = reinterpret_cast<uintptr_t>(file->folder.get());
    pool_.submit(
        [file = std::move(file), this](vesk::WorkerPool::Worker& worker) {
            // Workers have a buffer each; on the walk's own thread the copy uses
            // the walk's, which only that thread touches.
            copyOne(*file, settings_, problems_,
                    worker.bufferSize >= kCopyChunk ? worker.buffer : walkBuffer_);
        },
        lane);
}

}  // namespace vesk::cp
