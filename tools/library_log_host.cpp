// The library's records through the host platform layer, which writes them
// to VESK_LOG_FILE or to standard error at the level VESK_LOG_LEVEL gives.
#include "tools/library_log.h"

#include <cstdlib>

#include "platform/host/host_ext.h"

namespace vesk::tool {

void showLibraryRecords(bool verbose) {
    const char* file = getenv("VESK_LOG_FILE");
    const char* level = getenv("VESK_LOG_LEVEL");
    if ((file && *file) || (level && *level)) return;  // the operator chose
    if (verbose) {
        setenv("VESK_LOG_LEVEL", "I", 1);
        return;
    }
    // The layer has no level above FATAL; a record file that keeps nothing
    // keeps the records out of standard error and still feeds any tap.
    setenv("VESK_LOG_FILE", "/dev/null", 1);
}

LibraryLogTap::LibraryLogTap(RecordTap tap, void* context) { vesk_log_set_hook(tap, context); }

LibraryLogTap::~LibraryLogTap() { vesk_log_set_hook(nullptr, nullptr); }

}  // namespace vesk::tool
