// Which folders of a walk's stack stay open within a descriptor bound. A
// tree may be deeper than the descriptors a process may hold, so a walk
// keeps the top (level 0) and only the deepest levels open: past the bound
// the oldest open level below the top is given up, and on the way back up
// each one closed is reached again through its child's "..", checked
// against the identity it had on the way down (openParentChecked,
// util/tree_walk.h). The walk over the source (util/tree_walk) and the cp
// engine's stack of target folders keep their levels this way.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <cstddef>

namespace vesk {

class FolderBound {
public:
    // `bound`: the descriptors the walk may hold (TreeWalk::descriptorBound());
    // `others`: those it holds besides its levels.
    FolderBound(size_t bound, size_t others) : bound_(bound), others_(others) {}

    // With `depth` levels in use, gives up the oldest open levels below the
    // top while they hold more than the bound, deepest and its parent
    // excepted; close(level) closes one (or keeps one still in use).
    template <typename Close>
    void closeOldest(size_t depth, Close close) {
        while (depth - firstOpen_ + 1 + others_ > bound_ && firstOpen_ + 1 < depth)
            close(firstOpen_++);
    }
    // The walk is back at `level`, whose folder is open again.
    void reopened(size_t level) {
        if (level < firstOpen_) firstOpen_ = level > 1 ? level : 1;
    }
    // Every level below the top given up, or a walk that starts afresh.
    void restart() { firstOpen_ = 1; }

private:
    size_t bound_;
    size_t others_;
    size_t firstOpen_ = 1;  // levels from here on are open; the top always is
};

}  // namespace vesk
