// The app ids that name no app. Internal: nothing here is exported.
#pragma once

#include "platform/multiuser.h"

namespace vesk {

constexpr unsigned kRootAppId = 0;

// Root and the system are no app: they stand for the user's system identity.
constexpr bool namesNoApp(unsigned appId) { return appId == kRootAppId || appId == kSystemAppId; }

}  // namespace vesk
