#pragma once

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Splits text in place at separator into a NULL-terminated array of copies.
VESK_EXPORT char** get_path_elements(char* text, char separator);
VESK_EXPORT void free_path_elements(char** elements);
// 1 when name is the first field of a line of the installed-package list.
VESK_EXPORT int is_valid_package(const char* name);

#ifdef __cplusplus
}
#endif
