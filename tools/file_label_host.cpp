/*
 * Takes any non-negative result of the host layer's call as success.
 */
#include "tools/file_label.h"

#include "platform/host/host_ext.h"

namespace vesk::tool {

bool readOwnLabel(const char* path, char* buf, size_t size) {
    return vesk_get_own_label(path, buf, size) >= 0;
}

}  // namespace vesk::tool
