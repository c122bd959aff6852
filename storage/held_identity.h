// What the process killer decides by identity where it cannot by text: a
// link in /proc whose text cannot be read, because the path it names is
// longer than the kernel or the path buffer will give back. An app can put
// its working directory or an open file as deep as it likes in its own
// storage; the holder must be found all the same.
// Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <vector>

#include "util/entry_identity.h"

namespace vesk {

// The entry a scan is about, known by identity: a path's top (resolved
// once a scan first needs it) or the entry whose removal failed.
struct HeldTop {
    Identity identity;
    bool directory = false;
    // The scan's path ends in "/": the top itself is not "under" it, only
    // what lies below.
    bool strictlyBelow = false;
};

// What the climbs of one scan have learnt: for each folder passed, whether
// the top lies above it. An app may hold a thousand descriptors of one deep
// chain; each climb then stops where an earlier one passed, so a scan costs
// one climb of each folder rather than one of each descriptor.
class ClimbMemo {
public:
    static constexpr size_t kMostFolders = 1u << 16;
    // The answer known for `folder`: 1 below the top, 0 not, -1 not known.
    int below(const Identity& folder) const;
    void learn(const std::vector<Identity>& folders, bool below);

private:
    std::map<Identity, bool> known_;
};

// Whether the folder open at dirFd is the top or lies below it, found by
// climbing "..", one folder at a time, until the top, the root or a folder
// an earlier climb of the same scan passed is met.
bool climbsTo(int dirFd, const HeldTop& top, ClimbMemo* memo);

// The identities of the tree's entries, other than folders, whose paths are
// too long for a /proc link to give back: the only ones that a holder's
// unreadable link can name. Collected by one walk of the tree, made the
// first time a scan asks, and only then. At most kMaxDeepEntries are kept.
class DeepEntries {
public:
    static constexpr size_t kMaxDeepEntries = 1u << 16;

    // The tree is `name` in the open folder topDirFd (AT_FDCWD and a path
    // for a path given to the scan), shown as topPath.
    DeepEntries(int topDirFd, const char* name, const char* topPath, const HeldTop& top)
        : topDirFd_(topDirFd), name_(name), topPath_(topPath), top_(top) {}

    bool contains(const Identity& identity);

private:
    void collect();

    int topDirFd_;
    const char* name_;
    const char* topPath_;
    HeldTop top_;
    bool collected_ = false;
    std::vector<Identity> entries_;
};

}  // namespace vesk
