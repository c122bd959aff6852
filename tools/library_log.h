// How the library's log records reach the person running the tool. The
// library logs every successful copy at ERROR, which would read as an alarm,
// so its records show on standard error only when asked for.
#pragma once

namespace vesk::tool {

// Called once before any operation runs. Records show on standard error
// when verbose (from INFO up) or when VESK_LOG_LEVEL names a level (from that
// level up); otherwise they stay out of the tool's output.
void showLibraryRecords(bool verbose);

// Receives the text of every record, whatever is shown, while installed.
using RecordTap = void (*)(int bufID, int prio, const char* tag, const char* text, void* context);

// Installs a tap for its lifetime; one at a time.
class LibraryLogTap {
public:
    LibraryLogTap(RecordTap tap, void* context);
    ~LibraryLogTap();
    LibraryLogTap(const LibraryLogTap&) = delete;
    LibraryLogTap& operator=(const LibraryLogTap&) = delete;
};

}  // namespace vesk::tool
