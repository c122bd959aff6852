// The library's records through the platform's liblog: every record reaches
// the logger installed here, which hands it to the tap and, when it is to be
// shown, to liblog's own standard error writer, in liblog's format, with one
// trailing newline of the message dropped and above any progress line.
#include "tools/library_log.h"

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vesk::tool {

namespace {

constexpr size_t kMessageMax = 4096;

std::atomic<RecordTap> gTap{nullptr};
std::atomic<void*> gTapContext{nullptr};

// The message without one trailing newline, as the operator reads it.
struct ShownMessage {
    explicit ShownMessage(const char* message) {
        size_t length = std::min(records::lengthShown(message), kMessageMax - 1);
        memcpy(text, message, length);
        text[length] = '\0';
    }
    char text[kMessageMax];
};

template <typename Record, typename WriteToStderr>
void deliver(const Record& record, const char* message, WriteToStderr&& writeToStderr) {
    if (RecordTap tap = gTap.load())
        tap(record.buffer_id, record.priority, record.tag, message, gTapContext.load());
    if (record.priority < records::shownLevel()) return;
    aroundStatusLine([](void* write) { (*static_cast<WriteToStderr*>(write))(); }, &writeToStderr);
}

// liblog's logger takes the record and its text apart in Debian's build
// (Android 10 with the logger interface added) and as one record, text
// included, from Android 11 on; the logger type of the header in use picks.
template <typename Logger>
struct ToTapAndStderr;

template <typename Record>
struct ToTapAndStderr<void (*)(const Record*, const char*)> {
    static void log(const Record* record, const char* message) {
        deliver(*record, message, [&] {
            ShownMessage shown(message);
            __android_log_stderr_logger(record, shown.text);
        });
    }
};

template <typename Record>
struct ToTapAndStderr<void (*)(const Record*)> {
    static void log(const Record* record) {
        deliver(*record, record->message, [&] {
            ShownMessage shown(record->message);
            Record trimmed = *record;
            trimmed.message = shown.text;
            __android_log_stderr_logger(&trimmed);
        });
    }
};

}  // namespace

void showLibraryRecords(bool verbose) {
    records::rememberShownLevel(records::chosenLevel(verbose));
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
