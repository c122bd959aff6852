// Helpers shared by the cross-user copy, destination preparation and owner
// resolution units. Internal: nothing here is exported.
#pragma once

#include <sys/stat.h>

#include "platform/multiuser.h"
#include "util/call_limits.h"

class CopyFileImpl;

namespace vesk {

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

// The owner text (kOwnerBuffer bytes) that changeUid() would give the copy
// at dstPath once the copy is made, worked out before it, so that the copy
// can give it to every entry as it makes it. topKeepsOwner: the copy leaves
// the top's owner as it is (a folder merged into, a file kept beside under
// a free name); otherwise the copy's top would carry the source's owner.
void receivingOwnerText(CopyFileImpl& impl, const char* dstPath, struct stat* srcStat,
                        bool topKeepsOwner, int containerId, char* owner);

}  // namespace vesk
