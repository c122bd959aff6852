#include "storage/held_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/path_rule.h"
#include "util/tree_walk.h"
#include "util/unique_fd.h"

namespace vesk {
namespace {

// Deeper than any tree a climb could be asked about; a guard, not a limit
// anyone meets.
constexpr int kMaxClimb = 1 << 20;

// The longest path a /proc link gives back: the kernel's PATH_MAX with its
// NUL, and the scan's 4096-byte buffer with its own.
constexpr size_t kReadableLinkMax = kPathBufferSize - 2;

class DeepEntryCollector : public WalkVisitor {
public:
    DeepEntryCollector(dev_t dev, size_t topTextLength, size_t canonicalTopLength,
                       std::vector<Identity>* entries)
        : dev_(dev),
          topTextLength_(topTextLength),
          canonicalTopLength_(canonicalTopLength),
          entries_(entries) {}

    WalkStep visit(const WalkEntry& entry, UniqueFd* descend, struct stat* descendSt) override {
        if (entries_->size() >= DeepEntries::kMaxDeepEntries) return WalkStep::kStopFolder;
        // Only folders and the entries too deep to read back need a look.
        if (entry.listedType != DT_DIR && entry.listedType != DT_UNKNOWN &&
            !tooLongToReadBack(entry))
            return WalkStep::kNext;
        struct stat st;
        if (fstatat(entry.dirFd(), entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return WalkStep::kNext;
        if (S_ISDIR(st.st_mode)) {
            // A link's identity is that of the file system it names: other
            // mounts hold nothing the scan is after.
            if (st.st_dev != dev_) return WalkStep::kNext;
            descend->reset(
                openat(entry.dirFd(), entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (*descend && fstat(descend->get(), descendSt) != 0) descend->reset();
            return WalkStep::kNext;
        }
        if (tooLongToReadBack(entry)) entries_->push_back(identityOf(st));
        return WalkStep::kNext;
    }

    WalkStep leave(const WalkEntry&, int, ListingEnd) override { return WalkStep::kNext; }

private:
    // The entry's path as /proc shows it: the top's canonical text and the
    // names below it.
    bool tooLongToReadBack(const WalkEntry& entry) const {
        if (!entry.pathFits) return true;
        const size_t below = strlen(entry.path) - std::min(strlen(entry.path), topTextLength_);
        return canonicalTopLength_ + below > kReadableLinkMax;
    }

    dev_t dev_;
    size_t topTextLength_;
    size_t canonicalTopLength_;
    std::vector<Identity>* entries_;
};

}  // namespace

int ClimbMemo::below(const Identity& folder) const {
    auto found = known_.find(folder);
    return found == known_.end() ? -1 : found->second;
}

void ClimbMemo::learn(const std::vector<Identity>& folders, bool below) {
    for (const Identity& folder : folders) {
        if (known_.size() >= kMostFolders) return;
        known_.emplace(folder, below);
    }
}

bool climbsTo(int dirFd, const HeldTop& top, ClimbMemo* memo) {
    if (!top.directory) return false;
    struct stat st;
    if (fstat(dirFd, &st) != 0) return false;
    // The folders passed strictly below where the climb starts, all of
    // which share its answer.
    std::vector<Identity> passed;
    UniqueFd current;
    int at = dirFd;
    bool below = false;
    for (int level = 0; level < kMaxClimb; ++level) {
        if (identityOf(st) == top.identity) {
            if (level == 0) return !top.strictlyBelow;
            below = true;
            break;
        }
        const int known = memo->below(identityOf(st));
        if (known >= 0) {
            below = known == 1;
            break;
        }
        passed.push_back(identityOf(st));
        UniqueFd up(openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt;
        if (!up || fstat(up.get(), &upSt) != 0) return false;
        // The root is its own "..": the top was not above.
        if (identityOf(upSt) == identityOf(st)) break;
        current = std::move(up);
        at = current.get();
        st = upSt;
    }
    memo->learn(passed, below);
    return below;
}

bool DeepEntries::contains(const Identity& identity) {
    if (!top_.directory || identity.dev != top_.identity.dev) return false;
    if (!collected_) collect();
    return std::binary_search(entries_.begin(), entries_.end(), identity);
}

void DeepEntries::collect() {
    collected_ = true;
    UniqueFd top(openat(topDirFd_, name_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat topSt;
    if (!top || fstat(top.get(), &topSt) != 0 || !(identityOf(topSt) == top_.identity)) return;
    // How /proc writes the top: its text may name it through links or "..".
    char canonical[kPathBufferSize];
    char self[kFdPathSize];
    const ssize_t canonicalLength =
        readlink(fdPath(top.get(), self), canonical, sizeof canonical - 1);
    if (canonicalLength <= 0) return;
    DeepEntryCollector collector(topSt.st_dev, strlen(topPath_),
                                 static_cast<size_t>(canonicalLength), &entries_);
    TreeWalk walk;
    walk.runOpened(topDirFd_, name_, topPath_, std::move(top), topSt, collector);
    std::sort(entries_.begin(), entries_.end());
}

}  // namespace vesk
