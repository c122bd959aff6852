// What both platform variants of the record display share: the level
// chosen, the line an operator reads, and the progress line it must not
// land on.
#include "tools/library_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log.h"

namespace vesk::tool {

namespace {

// Turns the environment and the --verbose flag into a lowest shown level, and formats a record as
// a single line built on the stack. print() hands its finished line to writeAboveStatusLine(),
// which goes through aroundStatusLine() to hide the status line, write, and draw it again. One
// mutex covers that sequence, separate redraws and the exchange of the status line. It is not
// recursive, so a callback that runs under it must not call these functions again.
constexpr size_t kLineMax = 2 * 4096 + 256;

std::atomic<int> gShownFrom{records::kShowNothing};
std::atomic<const StatusLine*> gStatusLine{nullptr};
// Keeps a record and the redraw of the status line from cutting into each
// other.
std::mutex gStderrMutex;

// The host layer reads the first letter only, so "info" is I there too.
int levelOfText(const char* text) {
    // The letters follow the priorities upward from VESK_LOG_VERBOSE, so the index is the offset:
    // W, at index 3, gives VESK_LOG_VERBOSE + 3. The caller must rule out an empty text, because
    // strchr would match the closing NUL.
    static const char kLetters[] = "VDIWEFS";
    const char* found = strchr(kLetters, toupper(static_cast<unsigned char>(*text)));
    return found ? VESK_LOG_VERBOSE + static_cast<int>(found - kLetters) : -1;
}

const char* bufferName(int bufID, char* scratch, size_t size) {
    if (bufID == VESK_LOG_BUF_MAIN) return "main";
    if (bufID == VESK_LOG_BUF_SYSTEM) return "system";
    snprintf(scratch, size, "%d", bufID);
    return scratch;
}

size_t appendEscaped(char* line, size_t used, const char* text, size_t length) {
    // Stopping once used + 3 reaches kLineMax leaves room for a two-character escape and the
    // caller's final newline; longer text is cut.
    for (size_t i = 0; i < length && used + 3 < kLineMax; ++i) {
        if (text[i] == '\\' || text[i] == '\n') {
            line[used++] = '\\';
            line[used++] = text[i] == '\n' ? 'n' : '\\';
        } else {
            line[used++] = text[i];
        }
    }
    return used;
}

void writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        // An error, or a write that moves nothing, abandons the rest instead of looping.
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

namespace records {

// Must run before the host variant sets VESK_LOG_LEVEL to S, or it would read that value. With
// --verbose, E becomes INFO while D stays.
int chosenLevel(bool verbose) {
    const char* text = getenv("VESK_LOG_LEVEL");
    int level = kShowNothing;
    if (text && *text) {
        level = levelOfText(text);
        if (level < 0) {
            fprintf(stderr,
                    "vesk-fm: VESK_LOG_LEVEL=%s is not a level (V, D, I, W, E, F or S); %s\n", text,
                    verbose ? "--verbose shows records from I up" : "showing from W up");
            level = VESK_LOG_WARN;
        }
    }
    // --verbose asks to see more: it wins over a higher level, and keeps a
    // lower one.
    return verbose ? std::min(level, static_cast<int>(VESK_LOG_INFO)) : level;
}

void rememberShownLevel(int level) {
    gShownFrom = level;
}

int shownLevel() {
    return gShownFrom;
}

size_t lengthShown(const char* text) {
    size_t length = strlen(text);
    return length > 0 && text[length - 1] == '\n' ? length - 1 : length;
}

void print(int bufID, int prio, const char* tag, const char* text) {
    static const char kLetters[] = "??VDIWEF";
    char scratch[16];
    char line[kLineMax];
    // A buffer number has at most 11 characters, so the head takes at most 14 and the returned
    // length is what was really written.
    int head = snprintf(line, 64, "%s %c ", bufferName(bufID, scratch, sizeof scratch),
                        prio >= 2 && prio <= 7 ? kLetters[prio] : '?');
    size_t used = static_cast<size_t>(head);
    const char* shownTag = tag ? tag : "-";
    // The cap keeps room for the message: 4096 newlines escape to 8192 characters, and with 14 +
    // 128 + 2 before them make 8336 of 8448.
    size_t tagLength = std::min(strlen(shownTag), size_t{128});
    memcpy(line + used, shownTag, tagLength);
    used += tagLength;
    line[used++] = ':';
    line[used++] = ' ';
    used = appendEscaped(line, used, text, lengthShown(text));
    line[used++] = '\n';
    writeAboveStatusLine(line, used);
}

}  // namespace records

const char* whereTheReasonIs() {
    return records::shownLevel() < records::kShowNothing
               ? "the records above say why"
               : "run it again with --verbose to see the library's records";
}

void setStatusLine(const StatusLine* line) {
    // Once this returns, no hide() or show() of the previous line is still running, so its owner
    // may destroy it.
    std::lock_guard<std::mutex> hold(gStderrMutex);
    gStatusLine = line;
}

void redrawStatusLine() {
    std::lock_guard<std::mutex> hold(gStderrMutex);
    if (const StatusLine* status = gStatusLine.load()) status->show(status->context);
}

void aroundStatusLine(void (*write)(void* context), void* context) {
    std::lock_guard<std::mutex> hold(gStderrMutex);
    const StatusLine* status = gStatusLine.load();
    if (status) status->hide(status->context);
    write(context);
    if (status) status->show(status->context);
}

void writeAboveStatusLine(const char* text, size_t size) {
    struct Text {
        const char* data;
        size_t size;
    } whole = {text, size};
    aroundStatusLine(
        [](void* context) {
            auto* what = static_cast<Text*>(context);
            writeAll(what->data, what->size);
        },
        &whole);
}

}  // namespace vesk::tool
