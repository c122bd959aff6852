#include "platform/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <android-base/errno_restorer.h>

#include "platform/host/host_ext.h"

namespace {

constexpr size_t kMessageMax = 4096;
// Every byte may double when escaped, plus buffer, priority and tag.
constexpr size_t kLineMax = 2 * kMessageMax + 256;

// Above FATAL: the level that lets nothing through ("S", silent).
constexpr int kSilent = VESK_LOG_FATAL + 1;

std::atomic<vesk_log_hook_fn> gHook{nullptr};
std::atomic<void*> gHookContext{nullptr};
std::atomic<int> gHookFrom{VESK_LOG_VERBOSE};

// The range check keeps the index inside the table: 5 gives 'W', while 1 or 8 gives '?'.
char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return (prio >= 2 && prio <= 7) ? kLetters[prio] : '?';
}

int priorityFromLetter(char letter) {
    switch (letter) {
        case 'V':
        case 'v': return VESK_LOG_VERBOSE;
        case 'D':
        case 'd': return VESK_LOG_DEBUG;
        case 'I':
        case 'i': return VESK_LOG_INFO;
        case 'W':
        case 'w': return VESK_LOG_WARN;
        case 'E':
        case 'e': return VESK_LOG_ERROR;
        case 'F':
        case 'f': return VESK_LOG_FATAL;
        case 'S':
        case 's': return kSilent;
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

// The record file is opened once and kept: a walk at the descriptor limit
// must still be able to say why it failed, and an open per record costs more
// than the record. A new name in VESK_LOG_FILE (a test's child, an operator
// moving the log) opens the new file and closes the old one.
class RecordFile {
public:
    static RecordFile& instance() {
        // Never destroyed: threads may still log while the process exits.
        static RecordFile* file = new RecordFile;
        return *file;
    }

    void append(const char* name, const char* line, size_t size) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (fd_ < 0 || name_ != name) reopen(name);
        if (fd_ >= 0) writeAll(fd_, line, size);
    }

private:
    RecordFile() {
        // A child forked while another thread appends must not inherit a
        // held lock.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] { instance().mutex_.unlock(); });
    }

    void reopen(const char* name) {
        if (fd_ >= 0) close(fd_);
        fd_ = TEMP_FAILURE_RETRY(open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        // Kept only once open, so that a failed open is tried again by the
        // next record.
        name_ = fd_ >= 0 ? name : "";
    }

    std::mutex mutex_;
    std::string name_;
    int fd_ = -1;
};

int emit(int bufID, int prio, const char* tag, const char* fmt, va_list args) {
    android::base::ErrnoRestorer keepErrno;
    vesk_log_hook_fn hook = gHook.load();
    const char* file = getenv("VESK_LOG_FILE");
    bool toFile = file && *file;
    bool toHook = hook && prio >= gHookFrom.load();
    bool toStderr = !toFile && prio >= minimumStderrPriority();
    // Formatting costs more than the copy of a small file: a record that no
    // sink takes is dropped before it is formatted.
    if (!toFile && !toHook && !toStderr) return 0;

    char text[kMessageMax];
    vsnprintf(text, sizeof text, fmt, args);

    if (toHook) hook(bufID, prio, tag, text, gHookContext.load());
    if (toFile || toStderr) {
        char line[kLineMax];
        size_t size = formatLine(line, bufID, prio, tag, text);
        if (toFile)
            RecordFile::instance().append(file, line, size);
        else
            writeAll(STDERR_FILENO, line, size);
    }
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
    vesk_log_set_hook_from(hook, context, VESK_LOG_VERBOSE);
}

void vesk_log_set_hook_from(vesk_log_hook_fn hook, void* context, int lowestPriority) {
    gHookFrom.store(lowestPriority);
    gHookContext.store(context);
    gHook.store(hook);
}

}  // extern "C"
