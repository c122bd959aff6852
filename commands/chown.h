#pragma once

#include <sys/types.h>

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// argv: name, owner text ("user", "user:group", ":group"), paths..., NULL.
VESK_EXPORT int chown_tarv(int argc, char** argv, int recursive);
VESK_EXPORT int chown_migration(const char* path, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
