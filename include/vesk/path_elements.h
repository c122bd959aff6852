// Path splitting and the installed-package check.
#pragma once

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// Splits text in place at separator into a NULL-terminated array of copies,
// or NULL when it cannot be allocated. Free it with free_path_elements.
VESK_EXPORT char** get_path_elements(char* text, char separator);
VESK_EXPORT void free_path_elements(char** elements);
// 1 when name is the first field of a line of /data/system/packages.list,
// else 0.
VESK_EXPORT int is_valid_package(const char* name);

#ifdef __cplusplus
}
#endif
