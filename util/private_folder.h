// Steps that must name an entry no app can exchange, inside folders that
// apps can write: a folder of root's own (0700), made beside the entry for
// the one step and held open. An app may rename or remove the folder
// itself, but can neither create, rename nor exchange anything inside it.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>

#include <climits>

#include "util/unique_fd.h"

namespace vesk {

class PrivateFolder {
public:
    // Made inside the folder open at parentFd; valid() is false, with errno,
    // when none could be made (a read-only or immutable folder, say).
    explicit PrivateFolder(int parentFd);
    // Removed while its name still names it and it is empty.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

private:
    int parentFd_;
    UniqueFd fd_;
    char name_[NAME_MAX + 1] = {};
};

// Removes `name` from the folder open at dirFd only if it is the entry with
// the device and inode of `expected`. The entry is first moved into a
// private folder, where nothing can be exchanged for it, and is put back
// under its name when it is another; an app exchanging names meanwhile
// makes the removal fail, never take the other entry. Where no private
// folder can be made, the name is checked just before its removal. 0, or -1
// with errno (EPERM: the name held another entry, which stays).
int removeIfStill(int dirFd, const char* name, const struct stat& expected);

}  // namespace vesk
