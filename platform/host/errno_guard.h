#pragma once

#include <android-base/errno_restorer.h>

// Every platform call leaves errno as it found it, unless it reports its own
// failure through errno: callers read the errno of an earlier call after a log
// record has been written.
using ErrnoGuard = android::base::ErrnoRestorer;
