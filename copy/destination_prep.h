// Getting a destination ready before data lands in another user's storage:
// its missing parents, the permissions and owner of an entry, and its label
// for a container user. Internal: nothing here is exported.
#pragma once

#include <sys/stat.h>

namespace vesk {

// Creates the missing parents of dstPath (never its last element) like
// their nearest existing ancestor, labelled for containerId; st receives
// that ancestor's record. 0; -1 with errno when a directory cannot be made
// or the last parent not examined; -2 when a parent is not a directory.
int prepareParents(const char* dstPath, struct stat* st, int containerId);

// Creates the missing parents of dstPath through the mkdir engine, owned
// like the first app-owned ancestor (or by the user's system identity);
// flags 0x1 first removes what stands at dstPath. 0, a negated errno, or the
// mkdir engine's result.
int prepareDestination(const char* dstPath, unsigned int flags, bool logged);

// Applies st_mode, st_uid and st_gid of st to path, resolved under the path
// rule. 0, or -1.
int changePermission(const char* path, const struct stat* st);

// changePermission through an open descriptor: the file changed is the one
// held open, whatever its name has come to mean meanwhile. `shownPath` names
// it in the messages.
int changePermissionOf(int fd, const char* shownPath, const struct stat* st);

// Labels dstPath for a container user: 0 when containerId is none,
// otherwise the labelling call's result (negative on failure).
int labelDestination(const char* dstPath, int containerId);

}  // namespace vesk
