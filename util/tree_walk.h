// The library's one walk over a tree, shared by the copy, rm, chown and
// storage reset engines. It runs as root over storage that apps can write
// into, so it never acts on a path text: every entry is handed over as the
// open folder that holds it and its name there, and every folder is entered
// only through the descriptor its engine opened from that pair (O_DIRECTORY|
// O_NOFOLLOW). A folder swapped for a link meanwhile fails to open instead of
// leading the walk out of the tree.
//
// A folder's names are read in full before any of them is visited, as fts
// does: a copy that writes into its own source sees a fixed listing, and a
// folder's listing no longer needs its descriptor once read. Folders are
// shared (reference counted) by the entries they hold, so an entry can
// outlive the visit that handed it over, in another thread.
//
// A tree may be deeper than the descriptors a process may hold (an app can
// build one in its own storage to stop a wipe). The walk keeps a bounded
// number of the folders above the current one open: past the bound the
// oldest are closed, and on the way back up each is reached again through
// "..", opened relative to its child and checked against the device and
// inode it had when the walk went down. A folder that no longer matches (an
// app moved folders meanwhile) makes the walk start again from its top's
// listing, a bounded number of times; nothing is ever reached by path text.
// A folder is closed for the bound even when an app has moved its child out
// of it: holding it open instead would let the app pin one descriptor per
// level it moves, until the process has none left. Only a folder entered
// through a link the walk followed, whose "..", is another folder by
// nature, stays open.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/call_limits.h"
#include "util/folder_bound.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace vesk {

// The folder above childFd, reached through its "..", when it still has the
// identity recorded on the way down; -1 with errno (ESTALE when it has
// another) otherwise.
int openParentChecked(int childFd, dev_t dev, ino_t ino);

// An open folder of the walk, with the identity it had when it was entered.
struct WalkFolder {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// One entry handed to a visitor.
struct WalkEntry {
    std::shared_ptr<const WalkFolder> holder;  // the folder that holds the entry
    const char* name;                          // its name in that folder
    unsigned char listedType;                  // the listing's d_type (DT_UNKNOWN for the top)
    int depth;                                 // 0 for the top
    const char* path;                          // the path text, for messages
    bool pathFits;                             // false when `path` was cut at the buffer's end

    int dirFd() const { return holder->fd.get(); }
};

// What a visitor asks of the walk after an entry.
enum class WalkStep {
    kNext,        // go on with the next entry of the same folder
    kStopFolder,  // leave the rest of the holding folder's entries alone
};

class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // Pre-order visit of every entry. To go down into a folder, the visitor
    // puts the descriptor it opened from the entry's holder and name into
    // *descend (opened O_RDONLY|O_DIRECTORY|O_NOFOLLOW, or followed under
    // the path rule where the engine follows links) and that folder's fstat
    // into *descendSt.
    virtual WalkStep visit(const WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) = 0;
    // Post-order visit of every folder gone down into, with its descriptor
    // still open. The step returned applies to the folder that holds it.
    // After kReadFailed errno is the listing's error.
    virtual WalkStep leave(const WalkEntry& entry, int folderFd, ListingEnd end) = 0;
    // The way back up met a folder that is no longer the one the walk went
    // down through. Every level below the top was dropped without leave(),
    // and a visitor that keeps state by level drops what it kept below the
    // top. True: the walk starts again with the top's listing or, once it
    // has started again kMaxRestarts times, ends with the top's leave()
    // telling ListingEnd::kReadFailed and errno ESTALE. False: the walk ends
    // with the top's leave() telling ListingEnd::kStopped.
    virtual bool restart() { return true; }
    // Whether the visitor may go down through links it follows. Only then
    // can a folder's ".." be another folder than the one the walk went down
    // from without anybody having moved it.
    virtual bool followsLinks() const { return false; }
};

class TreeWalk {
public:
    TreeWalk();
    ~TreeWalk();
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    // Walks the tree whose top is `name` in the open folder topDirFd
    // (AT_FDCWD counts), shown in messages as topPath. The walk owns no
    // result: visitors keep their own.
    void run(int topDirFd, const char* name, const char* topPath, WalkVisitor& visitor);

    // As run(), for a top folder the caller has opened already: the walk
    // starts with its listing, and visit() is not called for the top.
    void runOpened(int topDirFd, const char* name, const char* topPath, UniqueFd top,
                   const struct stat& topSt, WalkVisitor& visitor);

    // Whether a folder of this identity is the one being walked or one of
    // those above it: a walk that follows links uses it to refuse cycles.
    bool onCurrentPath(dev_t dev, ino_t ino) const;

    // How many descriptors the walk holds at most for the folders above the
    // current one: a quarter of the soft RLIMIT_NOFILE, at most 256.
    static size_t descriptorBound();

    // How often a walk starts again from its top before it gives up.
    static constexpr int kMaxRestarts = 8;

    // Whether the last run gave up because the tree kept changing under it:
    // folders were moved faster than it could start again. Its top's leave()
    // then told ListingEnd::kReadFailed with ESTALE.
    bool gaveUp() const { return gaveUp_; }

private:
    struct Level;
    void walkFrom(const std::shared_ptr<WalkFolder>& topHolder, const char* name, UniqueFd top,
                  const struct stat& topSt, WalkVisitor& visitor);
    void push(UniqueFd fd, const struct stat& st, std::shared_ptr<const WalkFolder> holder,
              const char* folderName, unsigned char type, int folderDepth, size_t mark,
              bool throughLink);
    bool readListing(Level& level);
    void closeOldestLevels();
    bool reopenParentOf(size_t child);
    void restartFromTop(WalkVisitor& visitor);
    void startPath(const char* top);
    void enter(const char* name, size_t* mark);
    void leavePath(size_t mark);

    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<char> direntBuffer_;
    char path_[kPathBufferSize];
    size_t pathLength_ = 0;  // may pass the buffer: the text is then cut
    size_t depth_ = 0;       // levels in use
    size_t topPathLength_ = 0;
    // Which levels hold their folder open; the others (never the top) may
    // have been closed for the bound.
    FolderBound bound_;
    int restarts_ = 0;
    bool gaveUp_ = false;
};

struct LogTarget;

// Says on `log`, at ERROR and with errno kept, that the walk over topPath
// gave up because the tree kept changing while `doing` ("it was removed").
void sayGaveUp(const LogTarget& log, const char* topPath, const char* doing);

// Starts `walk` with `start` and takes the visitor's result() once the walk
// is over, its workers joined; a walk that gave up is said so after that.
template <typename Visitor, typename Start>
int resultOfWalk(Start&& start, const char* topPath, Visitor& visitor, const LogTarget& log,
                 const char* doing) {
    TreeWalk walk;
    start(walk);
    const int result = visitor.result();
    if (walk.gaveUp()) sayGaveUp(log, topPath, doing);
    return result;
}

// Runs `visitor` over `name` in topDirFd as TreeWalk::run() does and takes
// its result() once the walk is over, its workers joined; a walk that gave up
// is said so after that, on `log`.
template <typename Visitor>
int walkForResult(int topDirFd, const char* name, const char* topPath, Visitor& visitor,
                  const LogTarget& log, const char* doing) {
    return resultOfWalk([&](TreeWalk& walk) { walk.run(topDirFd, name, topPath, visitor); },
                        topPath, visitor, log, doing);
}

// As above, over the top folder the caller has opened already, as
// TreeWalk::runOpened() walks it.
template <typename Visitor>
int walkForResult(int topDirFd, const char* name, const char* topPath, UniqueFd top,
                  const struct stat& topSt, Visitor& visitor, const LogTarget& log,
                  const char* doing) {
    return resultOfWalk(
        [&](TreeWalk& walk) {
            walk.runOpened(topDirFd, name, topPath, std::move(top), topSt, visitor);
        },
        topPath, visitor, log, doing);
}

}  // namespace vesk
