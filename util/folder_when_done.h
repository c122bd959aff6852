// Folders of a walk whose own step waits for the workers acting on their
// entries, so that a tree handed to workers is finished from its leaves up.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vesk {

// A folder of a walk whose own step (its new owner, its removal) waits for
// the workers acting on its entries: it is taken when the walk has left the
// folder and the last worker has let go of it, and only then is the folder
// that holds it let go of, so a tree is finished from its leaves up.
class FolderWhenDone {
public:
    explicit FolderWhenDone(std::shared_ptr<FolderWhenDone> parent) : parent_(std::move(parent)) {}
    ~FolderWhenDone() {
        if (step_) step_();
    }
    FolderWhenDone(const FolderWhenDone&) = delete;
    FolderWhenDone& operator=(const FolderWhenDone&) = delete;

    // Set at most once, by the walk as it leaves the folder; the step must
    // not throw.
    void whenDone(std::function<void()> step) { step_ = std::move(step); }

private:
    std::shared_ptr<FolderWhenDone> parent_;
    std::function<void()> step_;
};

// The folders a walk is in, by depth, for the engines that act on entries
// on workers.
class FoldersWhenDone {
public:
    void enter(int depth) {
        const size_t level = static_cast<size_t>(depth);
        if (folders_.size() <= level) folders_.resize(level + 1);
        folders_[level] =
            std::make_shared<FolderWhenDone>(level > 0 ? folders_[level - 1] : nullptr);
    }
    // The folder being left, null when it was never entered.
    std::shared_ptr<FolderWhenDone> leave(int depth) {
        const size_t level = static_cast<size_t>(depth);
        return level < folders_.size() ? std::move(folders_[level]) : nullptr;
    }
    // The folder that holds an entry of this depth.
    std::shared_ptr<FolderWhenDone> holding(int depth) const {
        const size_t level = static_cast<size_t>(depth - 1);
        return depth > 0 && level < folders_.size() ? folders_[level] : nullptr;
    }
    void clear() { folders_.clear(); }

private:
    std::vector<std::shared_ptr<FolderWhenDone>> folders_;
};

}  // namespace vesk
