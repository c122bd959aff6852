// Container (profile) users and their file labels.
//
// setCategory and selinux_android_setcategory take their arguments in
// opposite orders; both are the platform's, so the orders stay as they are.
#pragma once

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
