// A wait that lasts as long as asked. Internal to the library: nothing here
// is exported.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_and_eintr.h"

namespace vesk {

// usleep() ends early when a signal of the process that loads the library is
// caught; the waits after killing a holder must give it the whole time to go.
inline void sleepFully(useconds_t micros) {
    android::base::ErrnoRestorer keepErrno;
    timespec left = {static_cast<time_t>(micros / 1000000),
                     static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace vesk
