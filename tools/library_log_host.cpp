// The library's records through the host platform layer. The tool prints
// the records it shows itself, through the layer's hook, so that they never
// land on a progress line and read as an operator expects; the layer's own
// writer to standard error stays silent. VESK_LOG_FILE, when set, still
// receives every record.
#include "tools/library_log.h"

#include <atomic>
#include <cstdlib>

#include "platform/host/host_ext.h"

namespace vesk::tool {

namespace {

constexpr int kEveryRecord = VESK_LOG_VERBOSE;

std::atomic<RecordTap> gTap{nullptr};
std::atomic<void*> gTapContext{nullptr};

void deliver(int bufID, int prio, const char* tag, const char* text, void*) {
    if (RecordTap tap = gTap.load()) tap(bufID, prio, tag, text, gTapContext.load());
    if (prio >= records::shownLevel()) records::print(bufID, prio, tag, text);
}

// Only the records someone takes are formatted by the layer.
void installHook() {
    int from = gTap.load() ? kEveryRecord : records::shownLevel();
    if (from >= records::kShowNothing)
        vesk_log_set_hook_from(nullptr, nullptr, from);
    else
        vesk_log_set_hook_from(deliver, nullptr, from);
}

}  // namespace

void showLibraryRecords(bool verbose) {
    records::rememberShownLevel(records::chosenLevel(verbose));
    setenv("VESK_LOG_LEVEL", "S", 1);
    installHook();
}

LibraryLogTap::LibraryLogTap(RecordTap tap, void* context) {
    gTapContext = context;
    gTap = tap;
    installHook();
}

LibraryLogTap::~LibraryLogTap() {
    gTap = nullptr;
    gTapContext = nullptr;
    installHook();
}

}  // namespace vesk::tool
