// The platform's labelling calls take a path only, yet the library labels
// entries it has already opened through the path rule: a path text handed
// over again could be re-resolved by the platform through a link an app has
// swapped in since. These wrappers label the entry open at `fd`; `shownPath`
// is its real path, for messages.
//
// On the host layer the platform is given /proc/thread-self/fd/N, which the
// kernel resolves to the open entry itself. On the device it is unknown
// whether the platform follows a final link, so it is given a name of one
// element, looked up from a working directory the library holds, where no
// app can exchange anything for that name: a directory is named "." in
// itself; a file by a second name (a hard link) in a folder of root's own
// made for the label beside it, gone afterwards. Only where no second name
// can be made does a file go by its own name in its folder. The name is
// checked by device and inode, without following a link, before and after
// the call; a mismatch is logged at ERROR and fails the call with ESTALE. A
// link is never handed over.
//
// A working directory of its own is a matter of the whole thread
// (unshare(CLONE_FS)) and cannot be given back, so it is never taken on the
// caller's thread: the call's workers take it on themselves, and requests
// made on the caller's thread go to one short-lived thread of the call's
// own (LabelScope), joined before the call returns.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <memory>

#include "util/path_rule.h"

namespace vesk {

// The entry to label: open at `fd` (a handle is enough); `dirFd` and `name`
// are the folder that holds it and its name there, needed for anything but
// a directory; `shownPath` is its real path, for messages.
struct HeldEntry {
    int fd;
    int dirFd;
    const char* name;
    const char* shownPath;
};

// setCategory(userId, ...): 0, or non-zero with errno set.
int setCategoryOf(const HeldEntry& entry, int userId, const LogTarget& log = kCopyLog);
// selinux_android_setcategory(..., userId): 0, or a negative value.
int setSelinuxCategoryOf(const HeldEntry& entry, int userId, const LogTarget& log = kCopyLog);
// selinux_android_restorecon_internal(..., userId, flags): 0, or a negative value.
int restoreconOf(const HeldEntry& entry, int userId, int flags, const LogTarget& log);

// One platform call on a path text.
struct PathCall {
    int (*call)(const char* path, const void* arguments);
    const void* arguments;
};

// The device's way: `call` on a one-element name from a working directory
// of the thread's own, only while the name is the entry held. -1 with
// ESTALE on a mismatch (ELOOP for a link), else the call's result. Compiled
// in every build so that it can be tried on the host too.
int callInHeldFolder(const HeldEntry& entry, const PathCall& call, const LogTarget& log);

class LabelThread;

// For one exported call: the labels its caller's thread asks for are made
// on one thread of the scope's own, started at the first request (only on
// the device's way) and joined when the scope ends. Requests made on a
// thread without a scope get a thread each. Scopes nest: an inner one on
// the same thread leaves the work to the outer one.
class LabelScope {
public:
    LabelScope();
    ~LabelScope();
    LabelScope(const LabelScope&) = delete;
    LabelScope& operator=(const LabelScope&) = delete;

    int run(const HeldEntry& entry, const PathCall& call, const LogTarget& log);

private:
    LabelScope* outer_;
    std::unique_ptr<LabelThread> thread_;
};

// Called first on every thread the library starts for a call (a worker): such
// a thread may take a working directory of its own for the labels it makes.
void mayTakeOwnWorkingDirectory();

}  // namespace vesk
