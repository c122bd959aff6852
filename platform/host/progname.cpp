#include "platform/progname.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include <android-base/errno_restorer.h>

namespace {
char gName[256];
}

extern "C" {

// glibc's warn() prints program_invocation_short_name, so the name set here
// is what cp's warn() lines show, as on the device.
void setprogname(const char* name) {
    android::base::ErrnoRestorer keepErrno;
    if (!name) return;
    const char* slash = strrchr(name, '/');
    snprintf(gName, sizeof gName, "%s", slash ? slash + 1 : name);
    program_invocation_short_name = gName;
}

const char* getprogname(void) {
    return program_invocation_short_name;
}

}  // extern "C"
