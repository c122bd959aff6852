// The library's records through the platform's liblog: every record reaches
// the logger installed here, which hands it to the tap and, when it is to be
// shown, prints it on standard error.
#include "tools/library_log.h"

#include <android/log.h>

#include <atomic>

namespace vesk::tool {

namespace {

std::atomic<RecordTap> gTap{nullptr};
std::atomic<void*> gTapContext{nullptr};

template <typename Record>
void deliver(const Record& record, const char* message) {
    if (RecordTap tap = gTap.load())
        tap(record.buffer_id, record.priority, record.tag, message, gTapContext.load());
    if (record.priority >= records::shownLevel())
        records::print(record.buffer_id, record.priority, record.tag, message);
}

// liblog's logger takes the record and its text apart in Debian's build
// (Android 10 with the logger interface added) and as one record, text
// included, from Android 11 on; the logger type of the header in use picks.
template <typename Logger>
struct ToTapAndStderr;

template <typename Record>
struct ToTapAndStderr<void (*)(const Record*, const char*)> {
    static void log(const Record* record, const char* message) { deliver(*record, message); }
};

template <typename Record>
struct ToTapAndStderr<void (*)(const Record*)> {
    static void log(const Record* record) { deliver(*record, record->message); }
};

}  // namespace

void showLibraryRecords(bool verbose) {
    records::rememberShownLevel(records::chosenLevel(verbose));
    // Every record reaches the logger, so that a tap sees what is not shown;
    // the tool prints the shown ones itself, in the host layer's line format,
    // so that they never land on a progress line.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(&ToTapAndStderr<__android_logger_function>::log);
}

LibraryLogTap::LibraryLogTap(RecordTap tap, void* context) {
    gTapContext = context;
    gTap = tap;
}

LibraryLogTap::~LibraryLogTap() {
    gTap = nullptr;
    gTapContext = nullptr;
}

}  // namespace vesk::tool
