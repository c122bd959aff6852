/*
 * Both labelling calls report success and leave the path untouched.
 */
#include "platform/profile.h"

extern "C" {
int selinux_android_setcategory(const char*, int) { return 0; }
int selinux_android_restorecon_internal(const char*, int, int) { return 0; }
}
