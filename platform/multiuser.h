// Android uids: user id * 100000 + app id.
#pragma once

#ifdef VESK_PLATFORM_ANDROID_HEADERS
#include <cutils/multiuser.h>
#else
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

uid_t multiuser_get_uid(uid_t userId, uid_t appId);

#ifdef __cplusplus
}
#endif
#endif
