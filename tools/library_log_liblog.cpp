// The library's records through the platform's liblog: every record reaches
// the logger installed here, which hands it to the tap and, when it is to be
// shown, to liblog's own standard error writer, in liblog's format.
#include "tools/library_log.h"

#include <android/log.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vesk::tool {

namespace {

std::atomic<int> gShownFrom{ANDROID_LOG_SILENT};
std::atomic<RecordTap> gTap{nullptr};
std::atomic<void*> gTapContext{nullptr};

// VESK_LOG_LEVEL's letters, as the host layer reads them: unknown ones mean W.
int priorityOfLetter(char letter) {
    static const char kLetters[] = "VDIWEF";
    const char* found = letter ? strchr(kLetters, toupper(static_cast<unsigned char>(letter))) : nullptr;
    return found ? ANDROID_LOG_VERBOSE + static_cast<int>(found - kLetters) : ANDROID_LOG_WARN;
}

template <typename Record, typename WriteToStderr>
void deliver(const Record& record, const char* message, WriteToStderr&& writeToStderr) {
    if (RecordTap tap = gTap.load())
        tap(record.buffer_id, record.priority, record.tag, message, gTapContext.load());
    if (record.priority >= gShownFrom.load()) writeToStderr();
}

// liblog's logger takes the record and its text apart in Debian's build
// (Android 10 with the logger interface added) and as one record, text
// included, from Android 11 on; the logger type of the header in use picks.
template <typename Logger>
struct ToTapAndStderr;

template <typename Record>
struct ToTapAndStderr<void (*)(const Record*, const char*)> {
    static void log(const Record* record, const char* message) {
        deliver(*record, message, [&] { __android_log_stderr_logger(record, message); });
    }
};

template <typename Record>
struct ToTapAndStderr<void (*)(const Record*)> {
    static void log(const Record* record) {
        deliver(*record, record->message, [&] { __android_log_stderr_logger(record); });
    }
};

}  // namespace

void showLibraryRecords(bool verbose) {
    const char* level = getenv("VESK_LOG_LEVEL");
    if (level && *level)
        gShownFrom = priorityOfLetter(*level);
    else if (verbose)
        gShownFrom = ANDROID_LOG_INFO;
    // Every record reaches the logger, so that a tap sees what is not shown.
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
