// Storage wipes that kill the processes still holding files and try again.
#pragma once

#include <stdbool.h>

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes the files below path. options: 0x1 removes each emptied directory,
// 0x2 best effort, 0x4 keeps path itself (at the storage root: keeps
// "Radizez"). storageRoot spares the platform's folder at the root.
// 0, or -1 when a failure that counts happened.
VESK_EXPORT int reset(const char* path, int options, bool storageRoot);
// reset(path, options, true).
VESK_EXPORT int resetStorage(const char* path, int options);

#ifdef __cplusplus
}
#endif
