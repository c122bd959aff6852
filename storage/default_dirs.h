/*
 * Makes and labels a container user's default folders, and sets or clears close-on-exec on this
 * process's descriptors by path.
 */
#pragma once

#include <stdbool.h>

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

VESK_EXPORT int makeDefaultDirectories(int userId, const char* baseDir);
VESK_EXPORT void changeInheritTypeForFile(const char* path, bool closeOnExec);

#ifdef __cplusplus
}
#endif
