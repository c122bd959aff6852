// vesk-fm copy --progress. The library reports nothing about a tree copy
// while it runs, except the cp engine's DEBUG record "copy_file SRC TARGET
// ..." at the start of every regular file, on the thread that copies it.
// The tool counts from those records: a file is handled once the thread
// that started it starts the next one (or the copy ends), and the bytes of
// a file in flight are what its target holds so far. That counts what the
// copy itself did, whatever stood at the destination before, and measures
// a file by its size, holes included, as the source's totals do. The
// process's I/O counters would also count log writes, would miss the holes
// a sparse copy keeps, and could not tell files apart.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tools/library_log.h"

namespace vesk::tool {

struct TreeSize {
    long long files = 0;  // regular files
    long long bytes = 0;
};

// The size of the tree at path: the top is followed when it is a link, the
// entries below never are. Parts that cannot be read count as empty.
TreeSize sizeOfTree(const char* path);

// The files and bytes a copy has handled, from the cp engine's records.
class CopyTally {
public:
    explicit CopyTally(std::string destination) : destination_(std::move(destination)) {}
    void take(int prio, const char* tag, const char* text);
    // Files done, and bytes done including those of the files in flight.
    TreeSize handled();
    // Once the copy has returned, every file it started is done.
    TreeSize finish();

private:
    struct Running {
        std::string target;
        long long size = 0;
        long long seen = 0;  // never shown as less than once shown
    };
    void complete(std::thread::id thread);

    const std::string destination_;
    std::mutex mutex_;
    std::map<std::thread::id, Running> running_;
    TreeSize done_;
};

// One moment of the display.
struct ProgressState {
    TreeSize done, total;
    double elapsed = 0;  // seconds
    double rate = 0;     // bytes a second, 0 when not known yet
    bool final = false;
};
// The terminal's line, at most width - 3 columns: fields that do not fit
// are left out, least needed first, and the bar takes what is left.
std::string terminalLine(const ProgressState& state, int width);
// The line written when standard error is no terminal: exact numbers.
std::string plainLine(const ProgressState& state);

// Shows the progress of one copy on standard error until it is destroyed:
// a line redrawn in place on a terminal (fitted to its width, redrawn when
// it changes), otherwise a line every 2 s and a final one. SIGINT and
// SIGTERM end the tool at once with 130 and 143, after saying how far the
// copy got and what it leaves: the copy cannot be stopped half-way.
class CopyProgress {
public:
    struct Request {
        std::string source, destination;
        int user = 0;
        bool move = false, keep = false;
    };
    CopyProgress(Request request, TreeSize total);
    // Stops the display, joins its thread and shows the final line.
    ~CopyProgress();
    CopyProgress(const CopyProgress&) = delete;
    CopyProgress& operator=(const CopyProgress&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    static void tap(int bufID, int prio, const char* tag, const char* text, void* context);
    static void hide(void* context);
    static void show(void* context);
    static void* runPainter(void* progress);
    void run();
    ProgressState now(bool final);
    [[noreturn]] void interrupted(int signal);
    void readWidth();

    const Request request_;
    const TreeSize total_;
    const bool onTerminal_;
    const Clock::time_point start_ = Clock::now();
    CopyTally tally_;
    std::atomic<int> width_{80};
    std::atomic<bool> stopping_{false};
    std::mutex samplesMutex_;
    std::deque<std::pair<double, long long>> samples_;  // (seconds, bytes) of the last seconds
    StatusLine line_;
    sigset_t watched_;
    sigset_t savedMask_;
    LibraryLogTap logTap_;
    pthread_t painter_{};
    bool painting_ = false;
};

}  // namespace vesk::tool
