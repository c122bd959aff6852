// What one copy or move call knows of the entries it handled, by device and
// inode, for the whole call: the folders it made or merged into at its
// target, and every source entry its walk saw. An app may rename entries of
// either tree at any moment, so names tell nothing about them; identities
// do. The record holds no path texts. Internal to the library: nothing here
// is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "util/entry_identity.h"

namespace vesk {

class CallRecord {
public:
    // A record that keeps the seen entries (a move's, which removes them
    // later) or only the target folders (a copy's).
    explicit CallRecord(bool keepsSeen) : keepsSeen_(keepsSeen) {}
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    // A folder of the target that this call made or merged into, its top
    // included. The source walk never goes into one: an app that moves it
    // into the source would have the copy copy its own copies for ever.
    void addTargetFolder(const struct stat& st);
    bool isTargetFolder(const struct stat& st) const;

    // A source entry the walk saw: copied, merged, or passed over. For a
    // regular file its size and change time as the copy opened it: a file
    // rewritten after that keeps its inode but no longer matches. Nothing,
    // for a record that keeps no seen entries.
    void addSeen(const struct stat& st);

    // Makes the seen entries ready for lookups, once the walk is over; from
    // then on matches() may run on several threads at once.
    void seal();
    // Whether the entry, as it is now, is one the walk saw and unchanged
    // since. Only after seal().
    bool matches(const struct stat& now) const;

private:
    struct IdentityHash {
        size_t operator()(const Identity& id) const {
            return static_cast<size_t>(id.ino * 0x9E3779B97F4A7C15ull) ^
                   static_cast<size_t>(id.dev);
        }
    };
    // 40 bytes an entry: a tree of 100,000 files costs 4 MB.
    struct Seen {
        dev_t dev;
        ino_t ino;
        int64_t size;
        int64_t ctimeSeconds;
        uint32_t ctimeNanos;
        uint32_t order;  // later sightings (a walk started again) win
    };
    static bool before(const Seen& a, const Seen& b);
    const Seen* find(const struct stat& st) const;

    std::unordered_set<Identity, IdentityHash> targetFolders_;
    std::vector<Seen> seen_;
    bool keepsSeen_;
    bool sealed_ = false;
};

}  // namespace vesk
