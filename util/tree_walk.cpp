// The walk's records carry the buffer and tag of the engine that walks (a
// LogTarget), not a tag of its own.
#define LOG_TAG nullptr
#include "util/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "util/errno_and_eintr.h"
#include "util/path_rule.h"

namespace vesk {

namespace {

// One read of a listing takes this much: a few hundred names at a time.
constexpr size_t kDirentBufferSize = 32 * 1024;

constexpr size_t kMaxHeldFolders = 256;
// The top's holder, the top, the current folder and its parent: fewer would
// leave nothing to close.
constexpr size_t kMinHeldFolders = 4;

using walk::isDotOrDotDot;

// The folder that holds the top, as a descriptor of the walk's own: the
// caller's may be AT_FDCWD, or closed before the walk's entries are done.
std::shared_ptr<WalkFolder> holderOfTop(int topDirFd) {
    auto folder = std::make_shared<WalkFolder>();
    if (topDirFd == AT_FDCWD)
        folder->fd.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    else
        folder->fd.reset(fcntl(topDirFd, F_DUPFD_CLOEXEC, 0));
    return folder;
}

// Whether childFd's ".." is the folder of this identity: false for a folder
// entered through a followed link, or moved since.
bool parentIs(int childFd, dev_t dev, ino_t ino) {
    struct stat up;
    return fstatat(childFd, "..", &up, AT_SYMLINK_NOFOLLOW) == 0 && up.st_dev == dev &&
           up.st_ino == ino;
}

// Whether the folder the visitor opened for an entry listed as `type` was
// reached through a link it followed. Where the listing gives no type, only
// its ".." can tell.
bool enteredThroughLink(const WalkVisitor& visitor, unsigned char type, int fd,
                        const WalkFolder& holder) {
    if (!visitor.followsLinks() || type == DT_DIR) return false;
    return type == DT_LNK || !parentIs(fd, holder.dev, holder.ino);
}

}  // namespace

int openParentChecked(int childFd, dev_t dev, ino_t ino) {
    UniqueFd up(openat(childFd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!up || fstat(up.get(), &st) != 0) return -1;
    if (st.st_dev != dev || st.st_ino != ino) {
        errno = ESTALE;
        return -1;
    }
    return up.release();
}

// A folder gone down into: its descriptor, the entry that named it, and its
// listing, read once in full and handed out one name at a time.
struct TreeWalk::Level {
    std::shared_ptr<WalkFolder> folder;
    std::shared_ptr<const WalkFolder> holder;
    std::string name;
    unsigned char listedType = DT_UNKNOWN;
    int depth = 0;
    size_t pathMark = 0;
    // Entered through a followed link: its ".." is not the folder above it.
    bool throughLink = false;

    bool listed = false;
    bool done = false;
    ListingEnd end = ListingEnd::kComplete;
    int error = 0;
    std::string names;                                    // the names, each ended by its NUL
    std::vector<std::pair<size_t, unsigned char>> items;  // offset in names, d_type
    size_t next = 0;

    void reset() {
        folder.reset();
        holder.reset();
        listed = done = false;
        end = ListingEnd::kComplete;
        error = 0;
        names.clear();
        items.clear();
        next = 0;
    }
};

// Besides its levels the walk holds the folder that holds the top.
TreeWalk::TreeWalk() : direntBuffer_(kDirentBufferSize), bound_(descriptorBound(), 1) {
    path_[0] = '\0';
}

size_t TreeWalk::descriptorBound() {
    struct rlimit limit;
    size_t bound = kMaxHeldFolders;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur / 4 < bound)
        bound = static_cast<size_t>(limit.rlim_cur / 4);
    return bound < kMinHeldFolders ? kMinHeldFolders : bound;
}

TreeWalk::~TreeWalk() = default;

bool TreeWalk::readListing(Level& level) {
    const int fd = level.folder->fd.get();
    for (;;) {
        const ssize_t got =
            TEMP_FAILURE_RETRY(getdents64(fd, direntBuffer_.data(), direntBuffer_.size()));
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(direntBuffer_.data() + at);
            at += entry->d_reclen;
            if (isDotOrDotDot(entry->d_name)) continue;
            level.items.emplace_back(level.names.size(), entry->d_type);
            level.names.append(entry->d_name, strlen(entry->d_name) + 1);
        }
    }
}

// The text grows past the buffer only in its length: what is shown is cut
// at the buffer's end, and leaving restores the text as it was.
void TreeWalk::enter(const char* name, size_t* mark) {
    *mark = pathLength_;
    const size_t nameLength = strlen(name);
    if (pathLength_ + 1 < kPathBufferSize) {
        path_[pathLength_] = '/';
        const size_t room = kPathBufferSize - 1 - (pathLength_ + 1);
        const size_t copied = nameLength < room ? nameLength : room;
        memcpy(path_ + pathLength_ + 1, name, copied);
        path_[pathLength_ + 1 + copied] = '\0';
    }
    pathLength_ += 1 + nameLength;
}

void TreeWalk::startPath(const char* top) {
    const size_t length = strlen(top);
    const size_t shown = length < kPathBufferSize - 1 ? length : kPathBufferSize - 1;
    memcpy(path_, top, shown);
    path_[shown] = '\0';
    pathLength_ = length;
}

void TreeWalk::leavePath(size_t mark) {
    pathLength_ = mark;
    if (mark < kPathBufferSize) path_[mark] = '\0';
}

bool TreeWalk::onCurrentPath(dev_t dev, ino_t ino) const {
    for (const auto& level : levels_) {
        if (!level->folder) break;
        if (level->folder->dev == dev && level->folder->ino == ino) return true;
    }
    return false;
}

// Makes the level for a folder the visitor opened; levels are kept for the
// next folder at the same depth, with their buffers.
void TreeWalk::push(UniqueFd fd, const struct stat& st, std::shared_ptr<const WalkFolder> holder,
                    const char* folderName, unsigned char type, int folderDepth, size_t mark,
                    bool throughLink) {
    if (depth_ == levels_.size()) levels_.push_back(std::make_unique<Level>());
    Level& level = *levels_[depth_++];
    level.reset();
    level.folder = std::make_shared<WalkFolder>();
    level.folder->fd = std::move(fd);
    level.folder->dev = st.st_dev;
    level.folder->ino = st.st_ino;
    level.holder = std::move(holder);
    level.name.assign(folderName);
    level.listedType = type;
    level.depth = folderDepth;
    level.pathMark = mark;
    level.throughLink = throughLink;
    closeOldestLevels();
}

// Keeps the walk's own descriptors within the bound: the top's holder, the
// top, and the open levels the bound keeps. A level is closed when the
// walk alone holds its folder (an entry in flight keeps it open), whether or
// not its child still leads back to it: one whose child an app moved away
// is dropped, and the way back up, failing to reach it, starts the walk
// again from the top. A folder entered through a followed link has another
// parent by nature; its holder stays open instead.
void TreeWalk::closeOldestLevels() {
    bound_.closeOldest(depth_, [this](size_t index) {
        Level& level = *levels_[index];
        const Level& child = *levels_[index + 1];
        // The level's folder and its child's holder.
        if (level.folder.use_count() != 2 || child.throughLink) return;
        level.folder->fd.reset();
    });
}

// Opens the closed folder above levels_[child] again through the child's
// "..", and only if it is still the folder the walk went down through.
bool TreeWalk::reopenParentOf(size_t child) {
    WalkFolder& parent = *levels_[child - 1]->folder;
    if (parent.fd) return true;
    parent.fd.reset(openParentChecked(levels_[child]->folder->fd.get(), parent.dev, parent.ino));
    return static_cast<bool>(parent.fd);
}

// Drops every level below the top and lists the top afresh, unless the
// visitor would rather end there (the top's listing then ends as stopped)
// or the walk has started again kMaxRestarts times already (it then ends as
// failed, with ESTALE).
void TreeWalk::restartFromTop(WalkVisitor& visitor) {
    while (depth_ > 1) levels_[--depth_]->reset();
    bound_.restart();
    leavePath(topPathLength_);
    Level& top = *levels_[0];
    top.names.clear();
    top.items.clear();
    top.next = 0;
    top.listed = false;
    const bool again = visitor.restart();
    if (!again) {
        top.listed = top.done = true;
        top.end = ListingEnd::kStopped;
    } else if (restarts_ >= kMaxRestarts || lseek(top.folder->fd.get(), 0, SEEK_SET) < 0) {
        top.listed = top.done = true;
        top.end = ListingEnd::kReadFailed;
        top.error = ESTALE;
        gaveUp_ = true;
    } else {
        ++restarts_;
    }
}

void TreeWalk::run(int topDirFd, const char* name, const char* topPath, WalkVisitor& visitor) {
    startPath(topPath);
    std::shared_ptr<WalkFolder> topHolder = holderOfTop(topDirFd);
    if (!topHolder->fd) return;
    WalkEntry top{topHolder, name, DT_UNKNOWN, 0, path_, pathLength_ < kPathBufferSize};
    UniqueFd descend;
    struct stat st = {};
    errno = 0;
    visitor.visit(top, &descend, &st);
    if (descend) walkFrom(topHolder, name, std::move(descend), st, visitor);
}

void TreeWalk::runOpened(int topDirFd, const char* name, const char* topPath, UniqueFd top,
                         const struct stat& topSt, WalkVisitor& visitor) {
    startPath(topPath);
    std::shared_ptr<WalkFolder> topHolder = holderOfTop(topDirFd);
    if (!topHolder->fd) return;
    walkFrom(topHolder, name, std::move(top), topSt, visitor);
}

void TreeWalk::walkFrom(const std::shared_ptr<WalkFolder>& topHolder, const char* name,
                        UniqueFd top, const struct stat& topSt, WalkVisitor& visitor) {
    depth_ = 0;
    bound_.restart();
    restarts_ = 0;
    gaveUp_ = false;
    topPathLength_ = pathLength_;
    push(std::move(top), topSt, topHolder, name, DT_UNKNOWN, 0, pathLength_, false);

    while (depth_ > 0) {
        Level& level = *levels_[depth_ - 1];
        if (!level.listed) {
            level.listed = true;
            if (!readListing(level)) {
                level.error = errno;
                level.end = ListingEnd::kReadFailed;
                level.done = true;
            }
        }
        if (!level.done && level.next < level.items.size()) {
            const auto& item = level.items[level.next++];
            const char* entryName = level.names.c_str() + item.first;
            size_t mark = 0;
            enter(entryName, &mark);
            WalkEntry entry{level.folder,    entryName, item.second,
                            level.depth + 1, path_,     pathLength_ < kPathBufferSize};
            UniqueFd descend;
            struct stat st = {};
            // As after readdir(): a visitor that reports errno after a call
            // that succeeded reports 0.
            errno = 0;
            WalkStep step = visitor.visit(entry, &descend, &st);
            if (descend) {
                const bool throughLink =
                    enteredThroughLink(visitor, item.second, descend.get(), *level.folder);
                push(std::move(descend), st, level.folder, entryName, item.second, level.depth + 1,
                     mark, throughLink);
                continue;
            }
            leavePath(mark);
            if (step == WalkStep::kStopFolder) {
                level.done = true;
                level.end = ListingEnd::kStopped;
            }
            continue;
        }

        if (depth_ > 1) {
            if (!reopenParentOf(depth_ - 1)) {
                restartFromTop(visitor);
                continue;
            }
            bound_.reopened(depth_ - 2);
        }
        WalkEntry entry{level.holder, level.name.c_str(),           level.listedType, level.depth,
                        path_,        pathLength_ < kPathBufferSize};
        errno = level.error;
        WalkStep step = visitor.leave(entry, level.folder->fd.get(), level.end);
        const size_t mark = level.pathMark;
        const bool top = level.depth == 0;
        level.reset();
        --depth_;
        if (!top) leavePath(mark);
        if (step == WalkStep::kStopFolder && depth_ > 0) {
            Level& parent = *levels_[depth_ - 1];
            parent.done = true;
            parent.end = ListingEnd::kStopped;
        }
    }
}

void sayGaveUp(const LogTarget& log, const char* topPath, const char* doing) {
    android::base::ErrnoRestorer keepErrno;
    __android_log_buf_print(log.buffer, VESK_LOG_ERROR, log.tag,
                            "%s kept changing while %s: given up", topPath, doing);
}

}  // namespace vesk
