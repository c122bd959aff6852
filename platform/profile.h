// Container (profile) users and their file labels.
//
// setCategory and selinux_android_setcategory take their arguments in
// opposite orders; both are the platform's, so the orders stay as they are.
#pragma once

#ifdef VESK_PLATFORM_ANDROID_HEADERS
// The vendor's two labelling calls extend the platform's SELinux library;
// its own declarations come first so that a clash would not compile.
#include <selinux/selinux.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when userId is a container user.
int isVeskUser(int userId);

// Gives path the categories of userId. 0, or non-zero with errno set.
int setCategory(int userId, const char* path);

// Gives path the categories of userId. 0, or a negative value.
int selinux_android_setcategory(const char* path, int userId);

// Puts the default media label of userId on path. 0, or a negative value.
int selinux_android_restorecon_internal(const char* path, int userId, int flags);

#ifdef __cplusplus
}
#endif
