// Extensions of the host platform layer for tests and the command-line tool.
// Not part of the device's platform: nothing in the library calls them.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives every log record, whatever its priority, after it is formatted.
typedef void (*vesk_log_hook_fn)(int bufID, int prio, const char* tag, const char* text,
                                 void* context);
void vesk_log_set_hook(vesk_log_hook_fn hook, void* context);
// The same for the records from lowestPriority up; the others are not even
// formatted for the hook. A null hook removes it.
void vesk_log_set_hook_from(vesk_log_hook_fn hook, void* context, int lowestPriority);

// Forgets every value set with property_set().
void vesk_property_clear(void);

// Copies the label of path (without a trailing NUL byte) into buf.
// Returns its length, or -1 with errno set.
int vesk_get_label(const char* path, char* buf, size_t size);
// The same for path itself when it is a symbolic link: the link's own label.
int vesk_get_own_label(const char* path, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
