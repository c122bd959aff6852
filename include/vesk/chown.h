// The chown engine. Its state is per call: runs may overlap on several threads.
#pragma once

#include <sys/types.h>

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// argv: name, owner text ("user", "user:group" or "user.group"; names or
// numbers), paths..., NULL. Results: 0, 10 (usage), -22 (unknown user or
// group, or a failed change of a listed path); recursive: the walk's 0, or -1
// with errno.
VESK_EXPORT int chown_tarv(int argc, char** argv, int recursive);
// Gives the whole tree at path the numeric owner uid:gid, links passed over.
// 0, or -1 with errno.
VESK_EXPORT int chown_migration(const char* path, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
