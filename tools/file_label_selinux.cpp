/*
 * Copies the label that lgetfilecon allocates into buf, cut to size when longer, then frees it.
 */
#include "tools/file_label.h"

#include <selinux/selinux.h>

#include <cstdio>

namespace vesk::tool {

bool readOwnLabel(const char* path, char* buf, size_t size) {
    char* context = nullptr;
    if (lgetfilecon(path, &context) < 0 || !context) return false;
    snprintf(buf, size, "%s", context);
    freecon(context);
    return true;
}

}  // namespace vesk::tool
