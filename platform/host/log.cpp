/*
 * Formats log records and gives each to the hook, if one is set, and then to one sink: the file
 * named by VESK_LOG_FILE, or standard error when no file is named and the priority is high enough.
 * Both print functions only gather their arguments for emit(), which does the work in stack
 * buffers. The environment is read again for each record, so a change takes effect at the next
 * one. The hook and its context are the only mutable state shared between threads.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <android-base/errno_restorer.h>

#include "platform/host/host_ext.h"

namespace {

constexpr size_t kMessageMax = 4096;
// Every byte may double when escaped, plus buffer, priority and tag.
constexpr size_t kLineMax = 2 * kMessageMax + 256;

std::atomic<vesk_log_hook_fn> gHook{nullptr};
std::atomic<void*> gHookContext{nullptr};

// The range check keeps the index inside the table: 5 gives 'W', while 1 or 8 gives '?'.
char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return (prio >= 2 && prio <= 7) ? kLetters[prio] : '?';
}

int priorityFromLetter(char letter) {
    switch (letter) {
        case 'V': case 'v': return VESK_LOG_VERBOSE;
        case 'D': case 'd': return VESK_LOG_DEBUG;
        case 'I': case 'i': return VESK_LOG_INFO;
        case 'W': case 'w': return VESK_LOG_WARN;
        case 'E': case 'e': return VESK_LOG_ERROR;
        case 'F': case 'f': return VESK_LOG_FATAL;
        default: return VESK_LOG_WARN;
    }
}

// Only the first letter of the variable counts, so "error" and "E" both give 6. Unset, empty or
// unknown text gives the warning level.
int minimumStderrPriority() {
    const char* level = getenv("VESK_LOG_LEVEL");
    return (level && *level) ? priorityFromLetter(*level) : VESK_LOG_WARN;
}

// Leaves the last byte of the line free for the newline and writes no NUL; the returned count is
// the only record of the length.
size_t appendText(char* line, size_t used, const char* text) {
    size_t n = strnlen(text, kLineMax - 1 - used);
    memcpy(line + used, text, n);
    return used + n;
}

// Keeps a record on one line: a newline becomes a backslash and an "n". The bound reserves two
// bytes for an escape and one for the final newline.
size_t appendEscaped(char* line, size_t used, const char* text) {
    for (const char* p = text; *p && used + 2 < kLineMax; ++p) {
        if (*p == '\\') {
            line[used++] = '\\';
            line[used++] = '\\';
        } else if (*p == '\n') {
            line[used++] = '\\';
            line[used++] = 'n';
        } else {
            line[used++] = *p;
        }
    }
    return used;
}

// "BUFFER PRIO TAG: MESSAGE\n", one write() so that lines never interleave.
size_t formatLine(char* line, int bufID, int prio, const char* tag, const char* text) {
    char head[64];
    if (bufID == VESK_LOG_BUF_MAIN) {
        snprintf(head, sizeof head, "main %c ", priorityLetter(prio));
    } else if (bufID == VESK_LOG_BUF_SYSTEM) {
        snprintf(head, sizeof head, "system %c ", priorityLetter(prio));
    } else {
        snprintf(head, sizeof head, "%d %c ", bufID, priorityLetter(prio));
    }
    size_t used = appendText(line, 0, head);
    used = appendText(line, used, tag ? tag : "-");
    used = appendText(line, used, ": ");
    used = appendEscaped(line, used, text);
    line[used++] = '\n';
    return used;
}

// Continues after a short write and gives up silently on an error, as logging has nowhere to
// report it.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = TEMP_FAILURE_RETRY(write(fd, data, size));
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int emit(int bufID, int prio, const char* tag, const char* fmt, va_list args) {
    android::base::ErrnoRestorer keepErrno;
    vesk_log_hook_fn hook = gHook.load();
    const char* file = getenv("VESK_LOG_FILE");
    bool toFile = file && *file;
    // Formatting costs more than the copy of a small file: skip it when no
    // sink takes the record.
    if (!hook && !toFile && prio < minimumStderrPriority()) return 0;

    char text[kMessageMax];
    vsnprintf(text, sizeof text, fmt, args);

    // The hook gets the text before escaping, cut to 4095 bytes.
    if (hook) hook(bufID, prio, tag, text, gHookContext.load());

    char line[kLineMax];
    size_t size = formatLine(line, bufID, prio, tag, text);
    if (toFile) {
        // Opened anew for each record; if that fails, the record does not go to standard error
        // instead.
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, line, size);
            close(fd);
        }
    } else if (prio >= minimumStderrPriority()) {
        writeAll(STDERR_FILENO, line, size);
    }
    // Counts the text as cut, whereas vsnprintf() would return the uncut length.
    return static_cast<int>(strlen(text));
}

}  // namespace

extern "C" {

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = emit(VESK_LOG_BUF_MAIN, prio, tag, fmt, args);
    va_end(args);
    return n;
}

int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = emit(bufID, prio, tag, fmt, args);
    va_end(args);
    return n;
}

void vesk_log_set_hook(vesk_log_hook_fn hook, void* context) {
    // Stored before the hook, so that a thread which loads the new hook also finds its context.
    gHookContext.store(context);
    gHook.store(hook);
}

}  // extern "C"
