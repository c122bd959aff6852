// vesk-fm copy --progress: the library reports nothing while a tree copies,
// so the tool sizes the source first and watches the destination grow.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace vesk::tool {

struct TreeSize {
    long long files = 0;  // regular files
    long long bytes = 0;
};

// The size of the tree at path: the top is followed when it is a link, the
// entries below never are. Parts that cannot be read count as empty.
TreeSize sizeOfTree(const char* path);

// Shows how much of `total` has arrived below `destination` (beyond what was
// there already) on standard error until it is destroyed: a bar redrawn in
// place on a terminal, plain lines otherwise. When no thread can be started
// for the watcher, only the final count is shown.
class CopyProgress {
public:
    CopyProgress(std::string destination, TreeSize total);
    // Stops the watcher, joins it and shows the final count.
    ~CopyProgress();
    CopyProgress(const CopyProgress&) = delete;
    CopyProgress& operator=(const CopyProgress&) = delete;

private:
    static void* runWatcher(void* progress);
    void watch();
    void show(const TreeSize& done, bool last);

    const std::string destination_;
    const TreeSize total_;
    const TreeSize before_;
    const bool onTerminal_;
    TreeSize shown_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    pthread_t watcher_{};
    bool watching_ = false;
};

}  // namespace vesk::tool
