// The chown engine's entry for the mkdir engine, which holds the directory it
// has just created open and must not let a name swapped meanwhile redirect
// the owner change. Internal: not exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vesk {

// chown_tarv(4, {"chown", ownerText, shownPath, NULL}, 1), except that the
// walk starts at `name` below the open directory parentFd; shownPath is that
// entry's path text for the messages. Same results and messages. With
// onWorkers, files are re-owned on worker threads, joined before the return.
int chownTreeAt(const char* ownerText, int parentFd, const char* name, const char* shownPath,
                bool onWorkers = false);

// As chownTreeAt(), over the folder the caller made and holds open as
// folderFd (`name` below parentFd): the name is never looked up again.
int chownTreeOpenedAt(const char* ownerText, int parentFd, const char* name, const char* shownPath,
                      int folderFd);

// The ids an owner text names, as chown_tarv reads it, with its messages
// unless `quiet`: 0, or -22 when it names no user or group.
int ownerFromText(const char* ownerText, uid_t* uid, gid_t* gid, bool quiet = false);

// The owner change of one entry that is no folder, `name` below parentFd,
// known to the caller as `expected`: a link is passed over, and an entry
// that is no longer that one (device and inode) is left alone with ESTALE.
// 0 (also for an entry gone meanwhile), or -1 with errno.
int chownSameEntryAt(uid_t uid, gid_t gid, int parentFd, const char* name, const char* shownPath,
                     const struct stat& expected);

// The owner change of the tree whose top folder the caller holds open as
// folderFd (`name` below parentFd, shown as shownPath): everything below it,
// then the folder itself, through that descriptor; the name is never looked
// up again. 0, or -1 with errno of the first failure.
int chownOpenedTree(uid_t uid, gid_t gid, int parentFd, const char* name, const char* shownPath,
                    int folderFd, bool onWorkers);

}  // namespace vesk
