// Helpers shared by the cross-user copy, destination preparation and owner
// resolution units. Internal: nothing here is exported.
#pragma once

#include <sys/stat.h>

#include "util/path_buffer.h"
#include "util/request_flags.h"

class CopyFileImpl;

namespace vesk {

// uid = user id * kPerUserRange + app id.
constexpr unsigned kPerUserRange = 100000;
constexpr unsigned kRootAppId = 0;
constexpr unsigned kSystemAppId = 1000;

// Root and the system are no app: they stand for the user's system identity.
constexpr bool namesNoApp(unsigned appId) { return appId == kRootAppId || appId == kSystemAppId; }

// Owner texts such as "1010055:1010055" or "u10_system:u10_system".
constexpr int kOwnerBuffer = 64;

// Turns the result of a failed removal or creation into the value the
// caller gets: a negated errno passes through; -1 means "see errno", which
// is logged and negated. Never reports success for a failure.
int removalFailure(int result);

// changePermission through an open descriptor: the file changed is the one
// held open, whatever its name has come to mean meanwhile. `shownPath` names
// it in the messages.
int changePermissionOf(int fd, const char* shownPath, const struct stat* st);

// changeUid() of the entry `name` in the open folder dirFd, which `path`
// names for the owner lookup and the messages: the owner change acts from
// that descriptor, never from the text. containerId is the receiving user.
int changeUidAt(CopyFileImpl& impl, int dirFd, const char* name, const char* path,
                struct stat* srcStat, int containerId);

}  // namespace vesk
