// A container user's standard media folders, and inheritance marking.
#pragma once

#include <stdbool.h>

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates and labels the ten standard media folders of userId in baseDir.
// 0, or -1 when userId is no container user or a folder cannot be labelled.
VESK_EXPORT int makeDefaultDirectories(int userId, const char* baseDir);
// Marks each of the caller's descriptors open on path close-on-exec
// (closeOnExec true) or inheritable.
VESK_EXPORT void changeInheritTypeForFile(const char* path, bool closeOnExec);

#ifdef __cplusplus
}
#endif
