// Android uids: user id * kPerUserRange + app id, and the app ids that name
// no app. Internal: nothing here is exported.
#pragma once

namespace vesk {

constexpr unsigned kPerUserRange = 100000;
constexpr unsigned kRootAppId = 0;
constexpr unsigned kSystemAppId = 1000;

// Root and the system are no app: they stand for the user's system identity.
constexpr bool namesNoApp(unsigned appId) { return appId == kRootAppId || appId == kSystemAppId; }

}  // namespace vesk
