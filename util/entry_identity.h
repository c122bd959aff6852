// The identity a call keeps of what it opened, made or copied: device and
// inode, never a name, since an app may give a name to another entry at any
// moment. Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vesk {

// Whether two records describe one entry: the identity a call keeps of what
// it opened, made or copied, against what a name holds now.
inline bool sameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// That identity on its own, for what a call keeps of many entries.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity& other) const { return dev == other.dev && ino == other.ino; }
    bool operator<(const Identity& other) const {
        return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
};

inline Identity identityOf(const struct stat& st) {
    return Identity{st.st_dev, st.st_ino};
}

}  // namespace vesk
