// The platform's labelling calls take a path only, yet the library labels
// entries it has already opened through the path rule: a path text handed
// over again could be re-resolved by the platform through a link an app has
// swapped in since. These wrappers label the entry open at `fd`; `shownPath`
// is its real path, for messages and for the platform where only a path will
// do.
//
// On the host layer the platform is given /proc/thread-self/fd/N, which the
// kernel resolves to the open entry itself. On the device it is unknown
// whether the platform follows a final link, so it is given the real path,
// and the path is checked before and after the call, by device and inode, to
// still name the opened entry; a mismatch is logged at ERROR and fails the
// call.
//
// Internal to the library: nothing here is exported.
#pragma once

#include "util/path_rule.h"

namespace vesk {

// setCategory(userId, ...): 0, or non-zero with errno set.
int setCategoryOf(int fd, const char* shownPath, int userId, const LogTarget& log = kCopyLog);
// selinux_android_setcategory(..., userId): 0, or a negative value.
int setSelinuxCategoryOf(int fd, const char* shownPath, int userId,
                         const LogTarget& log = kCopyLog);
// selinux_android_restorecon_internal(..., userId, flags): 0, or a negative value.
int restoreconOf(int fd, const char* shownPath, int userId, int flags, const LogTarget& log);

// One platform call on a path text.
struct PathCall {
    int (*call)(const char* path, const void* arguments);
    const void* arguments;
};

// The device's way: `call` on `path` only while `path` names the entry open
// at `fd`, checked before and after. -1 with ESTALE on a mismatch, else the
// call's result. Declared here so that it can be tried on the host too.
int callOnCheckedPath(int fd, const char* path, const PathCall& call, const LogTarget& log);

}  // namespace vesk
