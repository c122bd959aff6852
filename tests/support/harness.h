// Shared test fixtures: temporary trees, log capture, child processes with
// captured streams, and a private /data for code with fixed device paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk_test {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path, mode_t mode = 0755);
bool exists(const std::string& path);          // lstat() succeeds
void removeTree(const std::string& path);      // never follows links
std::string labelOf(const std::string& path);  // "" when there is none
// Names in a directory, "." and ".." aside; -1 when it cannot be read.
int entriesIn(const std::string& dir);
// The threads of this process as the kernel lists them (/proc/self/task).
inline int threadsOfThisProcess() {
    return entriesIn("/proc/self/task");
}
// The same, once a thread has come and gone: a sanitizer's runtime may start
// a thread of its own along with the process's first one.
int settledThreadsOfThisProcess();
// The threads of this process once they are `count` again, or after a
// second: a joined thread may still be listed for a moment while the
// kernel finishes its exit.
int threadsOfThisProcessSettlingTo(int count);

struct LogRecord {
    int buf;
    int prio;
    std::string tag;  // "-" for a null tag
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const LogRecord& record);

// Collects the records this process writes while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // True when a record has exactly this buffer, priority, tag and text.
    bool contains(int buf, int prio, const char* tag, const std::string& text) const;
    // True when some record's text contains the fragment.
    bool mentions(const std::string& fragment) const;
    void clear();
    std::string dump() const;
};

// Parses a file written through VESK_LOG_FILE.
std::vector<LogRecord> readLogFile(const std::string& path);
bool containsRecord(const std::vector<LogRecord>& records, int buf, int prio, const char* tag,
                    const std::string& text);

struct ChildResult {
    bool exited = false;  // ended through exit(), not a signal
    int exitCode = -1;
    int signal = 0;
    bool skipped = false;  // the child could not set up what it needed
    std::string skipReason;
    std::string out;
    std::string err;
    std::vector<LogRecord> logs;

    bool contains(int buf, int prio, const char* tag, const std::string& text) const {
        return containsRecord(logs, buf, prio, tag, text);
    }
};

// Runs body in a forked child with standard input fed from `input`, standard
// output and error captured, and log records collected through a log file.
// The body's return value becomes the exit code. Needed wherever the code
// under test keeps process-wide state or writes to the standard streams.
ChildResult runInChild(const std::function<int()>& body, const std::string& input = "");

// As runInChild, inside a private mount namespace where /data is an empty
// tmpfs; the host's own /data is never touched. skipped is set when the
// namespace cannot be made (not root, or not permitted).
ChildResult runWithPrivateData(const std::function<int()>& body);

// Like runInChild, but standard input is the slave side of a pseudo-terminal
// fed with `input`, for code that asks questions only on a terminal.
ChildResult runWithTerminalInput(const std::function<int()>& body, const std::string& input);

bool isRoot();

}  // namespace vesk_test

#define VESK_REQUIRE_ROOT()                                       \
    do {                                                          \
        if (!::vesk_test::isRoot()) GTEST_SKIP() << "needs root"; \
    } while (0)

#define VESK_SKIP_IF_SKIPPED(result)                               \
    do {                                                           \
        if ((result).skipped) GTEST_SKIP() << (result).skipReason; \
    } while (0)

// A child run with runInChild or runWithPrivateData that exited with 0; its
// streams are shown otherwise.
#define VESK_EXPECT_CHILD_PASSED(child)                               \
    do {                                                              \
        VESK_SKIP_IF_SKIPPED(child);                                  \
        EXPECT_TRUE((child).exited) << "signal " << (child).signal;   \
        EXPECT_EQ((child).exitCode, 0) << (child).err << (child).out; \
    } while (0)
