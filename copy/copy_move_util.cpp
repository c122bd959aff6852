// Converts a -1 result into a negated errno.
#define LOG_TAG "tarv"

#include "copy/copy_move_util.h"

#include <cerrno>

#include "platform/log.h"

namespace vesk {

int removalFailure(int result) {
    if (result != -1) return result;
    // Saved first because logging may overwrite errno.
    int error = errno;
    ALOGD("remove error %d %d", -1, error);
    return error > 0 ? -error : -1;
}

}  // namespace vesk
