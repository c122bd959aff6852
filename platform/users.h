// The user and group database the chown engine consults. On a device the C
// library answers Android's names ("system", "u10_system", "u10_a55") itself;
// the host layer answers them in its own functions so that the host
// program's getpwnam()/getgrnam() stay untouched.
#pragma once

#include <grp.h>
#include <pwd.h>

#ifdef VESK_PLATFORM_DEVICE
static inline struct passwd* vesk_getpwnam(const char* name) {
    return getpwnam(name);
}
static inline struct group* vesk_getgrnam(const char* name) {
    return getgrnam(name);
}
#else
#ifdef __cplusplus
extern "C" {
#endif
struct passwd* vesk_getpwnam(const char* name);
struct group* vesk_getgrnam(const char* name);
#ifdef __cplusplus
}
#endif
#endif
