#include "platform/multiuser.h"

#include "platform/progname.h"
#include "platform/properties.h"

extern "C" {
uid_t multiuser_get_uid(userid_t userId, appid_t appId) {
    return vesk::uidOf(userId, appId);
}
int property_get(const char*, char* value, const char*) {
    value[0] = '\0';
    return 0;
}
int property_set(const char*, const char*) {
    return 0;
}
// The device's C library has these; glibc, which the stubs run on, has not.
void setprogname(const char*) {}
const char* getprogname(void) {
    return "stub";
}
}
