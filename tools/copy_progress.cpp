#include "tools/copy_progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "util/thread_util.h"
#include "util/walk_util.h"

namespace vesk::tool {

namespace {

using vesk::walk::UniqueDir;

constexpr auto kInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;

void addEntry(const struct stat& st, TreeSize* size);

// Through the descriptor of each directory, links never followed: the
// destination belongs to an app, which may swap a directory for a link
// while the copy runs.
void addDirectory(int fd, TreeSize* size) {
    UniqueDir dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return;
    }
    vesk::walk::forEachEntry(dir.get(), [&](const dirent* entry) {
        struct stat st;
        if (fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        if (!S_ISDIR(st.st_mode)) {
            addEntry(st, size);
            return 0;
        }
        int child = openat(dir.fd(), entry->d_name,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) addDirectory(child, size);
        return 0;
    });
}

// Only regular files count: the copy passes over the links and FIFOs an
// app left below the source.
void addEntry(const struct stat& st, TreeSize* size) {
    if (!S_ISREG(st.st_mode)) return;
    ++size->files;
    size->bytes += st.st_size;
}

double mebibytes(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

TreeSize sizeOfTree(const char* path) {
    TreeSize size;
    struct stat st;
    if (stat(path, &st) != 0) return size;
    if (!S_ISDIR(st.st_mode)) {
        addEntry(st, &size);
        return size;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) addDirectory(fd, &size);
    return size;
}

CopyProgress::CopyProgress(std::string destination, TreeSize total)
    : destination_(std::move(destination)),
      total_(total),
      before_(sizeOfTree(destination_.c_str())),
      onTerminal_(isatty(STDERR_FILENO) == 1) {
    vesk::AllSignalsBlocked blocked;
    watching_ = pthread_create(&watcher_, nullptr, &CopyProgress::runWatcher, this) == 0;
}

void* CopyProgress::runWatcher(void* progress) {
    static_cast<CopyProgress*>(progress)->watch();
    return nullptr;
}

CopyProgress::~CopyProgress() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (watching_) pthread_join(watcher_, nullptr);
    TreeSize now = sizeOfTree(destination_.c_str());
    show({now.files - before_.files, now.bytes - before_.bytes}, true);
}

void CopyProgress::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; })) {
        lock.unlock();
        TreeSize now = sizeOfTree(destination_.c_str());
        show({now.files - before_.files, now.bytes - before_.bytes}, false);
        lock.lock();
    }
}

void CopyProgress::show(const TreeSize& done, bool last) {
    bool changed = done.files != shown_.files || done.bytes != shown_.bytes;
    if (!changed && !last) return;
    shown_ = done;
    if (onTerminal_) {
        double share = total_.bytes > 0 ? static_cast<double>(done.bytes) / total_.bytes
                       : total_.files > 0 ? static_cast<double>(done.files) / total_.files
                                          : 1.0;
        if (share > 1.0) share = 1.0;
        if (share < 0.0) share = 0.0;
        int filled = static_cast<int>(share * kBarWidth);
        char bar[kBarWidth + 1];
        for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kBarWidth] = '\0';
        fprintf(stderr, "\r[%s] %lld/%lld files, %.1f/%.1f MiB%s", bar, done.files, total_.files,
                mebibytes(done.bytes), mebibytes(total_.bytes), last ? "\n" : "");
    } else {
        fprintf(stderr, "progress: %lld/%lld files, %lld/%lld bytes\n", done.files, total_.files,
                done.bytes, total_.bytes);
    }
    fflush(stderr);
}

}  // namespace vesk::tool
