// How the library's log records reach the person running the tool. The
// library logs every successful copy at ERROR, which would read as an alarm,
// so its records show on standard error only when asked for.
#pragma once

#include <cstddef>

#include "platform/log.h"

namespace vesk::tool {

// Called once before any operation runs. Records show on standard error
// with --verbose (from INFO up, or from a lower level VESK_LOG_LEVEL names)
// or when VESK_LOG_LEVEL names a level (from that level up); otherwise they
// stay out of the tool's output, and records nobody takes are not even
// formatted. An unknown VESK_LOG_LEVEL is reported here, once.
void showLibraryRecords(bool verbose);

// What a failure message adds: where the operator finds the reason.
const char* whereTheReasonIs();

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

// A line at the bottom of the terminal that a progress display keeps
// redrawing. A record shown meanwhile goes on a line of its own above it:
// hide() clears the line, and show() draws it again below the record.
struct StatusLine {
    void (*hide)(void* context);
    void (*show)(void* context);
    void* context;
};
// nullptr when the display ends; the line must outlive its installation.
void setStatusLine(const StatusLine* line);

// Draws the status line again, when one is up.
void redrawStatusLine();

// Writes text (which ends in a newline) to standard error in one write(),
// above the status line when one is up.
void writeAboveStatusLine(const char* text, size_t size);
// Runs write(context), which writes whole lines to standard error, the
// same way.
void aroundStatusLine(void (*write)(void* context), void* context);

// Shared by the platform variants below.
namespace records {
// Above FATAL: what showLibraryRecords chooses when nothing is to be shown.
constexpr int kShowNothing = VESK_LOG_FATAL + 1;
// The lowest priority shown; kShowNothing when none is.
int chosenLevel(bool verbose);
void rememberShownLevel(int level);
int shownLevel();
// The length of text without one trailing newline.
size_t lengthShown(const char* text);
// Shows one record as "BUFFER PRIO TAG: MESSAGE": one trailing newline of
// the message is dropped (the record keeps it), and the other newlines and
// backslashes are written as the host's record file writes them, so that a
// record stays one line.
void print(int bufID, int prio, const char* tag, const char* text);
}  // namespace records

}  // namespace vesk::tool
