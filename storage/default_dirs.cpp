// The default folders' records carry no tag.
#define LOG_TAG nullptr

#include <vesk/default_dirs.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/profile.h"
#include "util/call_limits.h"
#include "util/labels.h"
#include "util/path_rule.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace vesk {
namespace {

constexpr mode_t kFolderMode = 0771;
constexpr int kRestoreconFlags = 0x90;
constexpr vesk::LogTarget kStorageLog = {VESK_LOG_BUF_SYSTEM, LOG_TAG};

constexpr const char* kDefaultFolders[] = {
    "Alarms", "DCIM",          "Documents", "Download", "Movies",
    "Music",  "Notifications", "Pictures",  "Podcasts", "Ringtones",
};

}  // namespace
}  // namespace vesk

using vesk::kPathBufferSize;
using vesk::UniqueDir;
using vesk::UniqueFd;
using vesk::walk::isDotOrDotDot;

extern "C" {

// The base lies in the user's storage: it is resolved once under the path
// rule, and each folder is made and labelled through it, so a link an app
// placed on the way or under a folder's name leads nowhere. A base refused
// by the rule ends the call at once; one that cannot be opened otherwise (a
// missing base) is neither created nor checked: its first folder is not
// made and cannot be labelled, and both are logged.
int makeDefaultDirectories(int userId, const char* baseDir) {
    if (isVeskUser(userId) == 0) return -1;
    UniqueFd base(vesk::openUnderRule(baseDir, O_PATH | O_DIRECTORY, vesk::FinalLink::kFollow,
                                      vesk::kStorageLog));
    if (!base && errno == ELOOP) return -1;
    vesk::LabelScope labels;
    for (const char* name : vesk::kDefaultFolders) {
        char path[kPathBufferSize];
        snprintf(path, sizeof path, "%s/%s", baseDir, name);
        // An existing folder is logged too, and labelled again below.
        if (mkdirat(base.get(), name, vesk::kFolderMode) != 0)
            SLOGE("Error to make DIR[%s]\n", name);
        struct stat own;
        UniqueFd folder(
            base ? vesk::openEntryUnderRule(base.get(), name, path, &own, vesk::kStorageLog) : -1);
        if (vesk::restoreconOf({folder.get(), base.get(), name, path}, userId,
                               vesk::kRestoreconFlags, vesk::kStorageLog) < 0) {
            SLOGE("Error makeDirectory SELinux restorecon path(%s) userId(%d)\n", path, userId);
            return -1;
        }
    }
    return 0;
}

void changeInheritTypeForFile(const char* path, bool closeOnExec) {
    ALOGD("changeInheritTypeForFile::Entering\n");
    if (!path || path[0] == '\0') return;

    char fdDirPath[kPathBufferSize] = {};
    snprintf(fdDirPath, sizeof fdDirPath, "/proc/%d/fd", getpid());
    UniqueDir dir(opendir(fdDirPath));
    if (!dir) return;
    const int dirFd = dirfd(dir.get());
    while (struct dirent* entry = readdir(dir.get())) {
        if (isDotOrDotDot(entry->d_name) || entry->d_type != DT_LNK) continue;
        char target[kPathBufferSize] = {};
        ssize_t n = readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
        if (n < 1) continue;
        // The text the kernel gives, byte for byte: no normalisation.
        if (strcmp(target, path) != 0) continue;
        int fd = atoi(entry->d_name);
        fcntl(fd, F_SETFD, closeOnExec ? FD_CLOEXEC : 0);
    }
}

}  // extern "C"
