// Android uids: user id * 100000 + app id. The platform's utility library
// declares the conversion the library asks of it; the arithmetic the code
// does on its own is below, once.
#pragma once

#include <sys/types.h>

#ifdef VESK_PLATFORM_ANDROID_HEADERS
#include <cutils/multiuser.h>
#else

#ifdef __cplusplus
extern "C" {
#endif

uid_t multiuser_get_uid(uid_t userId, uid_t appId);

#ifdef __cplusplus
}
#endif
#endif

#ifdef __cplusplus
namespace vesk {

// Each user owns one range of this many uids, starting at user id * range.
constexpr unsigned kPerUserRange = 100000;
// The system's app id: the system identity of every user.
constexpr unsigned kSystemAppId = 1000;
// The system identity of user 0.
constexpr uid_t kSystemUid = kSystemAppId;

constexpr uid_t uidOf(unsigned userId, unsigned appId) {
    return userId * kPerUserRange + appId;
}
constexpr unsigned appIdOf(uid_t uid) {
    return uid % kPerUserRange;
}
constexpr unsigned userIdOf(uid_t uid) {
    return uid / kPerUserRange;
}

constexpr unsigned kRootAppId = 0;
// Root and the system are no app: they stand for the user's system identity.
constexpr bool namesNoApp(unsigned appId) {
    return appId == kRootAppId || appId == kSystemAppId;
}

}  // namespace vesk
#endif
