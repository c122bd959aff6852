// Android uids off the device. Kept apart from the user database: a build
// on the platform's own utility library takes this from there.
#include "platform/multiuser.h"

extern "C" uid_t multiuser_get_uid(uid_t userId, uid_t appId) {
    return vesk::uidOf(userId, appId);
}
