#include "util/call_record.h"

#include <algorithm>

namespace vesk {

namespace {

// Non-regular entries are told by identity alone: a folder's change time
// moves with every entry made or removed in it, the walk's own included.
bool comparesContents(mode_t mode) {
    return S_ISREG(mode);
}

}  // namespace

void CallRecord::addTargetFolder(const struct stat& st) {
    targetFolders_.insert(identityOf(st));
}

bool CallRecord::isTargetFolder(const struct stat& st) const {
    return !targetFolders_.empty() && targetFolders_.count(identityOf(st)) != 0;
}

void CallRecord::addSeen(const struct stat& st) {
    if (!keepsSeen_) return;
    const bool file = comparesContents(st.st_mode);
    seen_.push_back(Seen{st.st_dev, st.st_ino, file ? static_cast<int64_t>(st.st_size) : -1,
                         file ? static_cast<int64_t>(st.st_ctim.tv_sec) : 0,
                         file ? static_cast<uint32_t>(st.st_ctim.tv_nsec) : 0,
                         static_cast<uint32_t>(seen_.size())});
    sealed_ = false;
}

bool CallRecord::before(const Seen& a, const Seen& b) {
    if (a.dev != b.dev) return a.dev < b.dev;
    if (a.ino != b.ino) return a.ino < b.ino;
    return a.order < b.order;
}

void CallRecord::seal() {
    if (sealed_) return;
    std::sort(seen_.begin(), seen_.end(), before);
    // Of an entry seen more than once, the last sighting is what was copied.
    auto last = std::unique(seen_.rbegin(), seen_.rend(), [](const Seen& a, const Seen& b) {
        return a.dev == b.dev && a.ino == b.ino;
    });
    // Not shrunk to fit: a second array beside the first would only raise
    // the peak.
    seen_.erase(seen_.begin(), last.base());
    sealed_ = true;
}

const CallRecord::Seen* CallRecord::find(const struct stat& st) const {
    const Seen key{st.st_dev, st.st_ino, 0, 0, 0, 0};
    auto it = std::lower_bound(seen_.begin(), seen_.end(), key, [](const Seen& a, const Seen& b) {
        return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    return it != seen_.end() && it->dev == st.st_dev && it->ino == st.st_ino ? &*it : nullptr;
}

bool CallRecord::matches(const struct stat& now) const {
    if (!sealed_) return false;
    const Seen* seen = find(now);
    if (!seen) return false;
    const bool file = comparesContents(now.st_mode);
    // A name that held a folder when it was copied and a file now, or the
    // other way round, is another entry whatever its inode number says.
    if (file != (seen->size >= 0)) return false;
    if (!file) return true;
    return seen->size == static_cast<int64_t>(now.st_size) &&
           seen->ctimeSeconds == static_cast<int64_t>(now.st_ctim.tv_sec) &&
           seen->ctimeNanos == static_cast<uint32_t>(now.st_ctim.tv_nsec);
}

}  // namespace vesk
