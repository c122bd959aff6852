/*
 * C-callable wipe of a directory tree.
 */
#pragma once

#include <stdbool.h>

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Options bit 0x1 also removes emptied folders. */
VESK_EXPORT int reset(const char* path, int options, bool storageRoot);
/* Keeps path itself, even with bit 0x1. */
VESK_EXPORT int resetStorage(const char* path, int options);

#ifdef __cplusplus
}
#endif
