#include <errno.h>

#include "platform/profile.h"

extern "C" {
int selinux_android_setcategory(const char*, int) {
    return 0;
}
int selinux_android_restorecon_internal(const char*, int, int) {
    return 0;
}
// The tool's label reader.
int lgetfilecon(const char*, char** context) {
    *context = nullptr;
    errno = ENOTSUP;
    return -1;
}
void freecon(char*) {}
}
