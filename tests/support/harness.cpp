#include "support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "gtest/gtest.h"
#include "platform/host/host_ext.h"

namespace vesk_test {

namespace {

// collect() takes this exit code as a skip, so a body that returns 77 for its own reasons is
// reported as skipped too.
constexpr int kSkipExitCode = 77;

// The descriptors open in this process, each with what it refers to.
std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> open;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return open;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        // The listing includes the descriptor used to read it, which is closed before the function
        // returns.
        if (fd == own) continue;
        char target[4096];
        ssize_t n = readlinkat(own, entry->d_name, target, sizeof target - 1);
        // readlinkat() adds no terminator, so the string is built from the returned length.
        open[fd] = n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
    }
    closedir(dir);
    return open;
}

// No code path of the library may leave a descriptor behind, failures
// included: every test must end with the descriptors it started with.
class DescriptorLeakCheck : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { before_ = openDescriptors(); }
    void OnTestEnd(const testing::TestInfo&) override {
        for (const auto& [fd, target] : openDescriptors()) {
            auto found = before_.find(fd);
            // The target is compared as well as the number, so a descriptor that was closed and
            // whose number now refers to another file is also reported. Descriptors closed during
            // the test are not.
            if (found == before_.end() || found->second != target)
                ADD_FAILURE() << "descriptor " << fd << " (" << target << ") left open";
        }
    }

private:
    std::map<int, std::string> before_;
};

// Ahead of the result printer, so that a leak is reported within its test.
// The suite's own process writes no record file: the host log keeps one open
// from its first record on, which the descriptor counts would take for a
// leak (each child gets a record file of its own).
const bool kLeakCheckInstalled = [] {
    unsetenv("VESK_LOG_FILE");
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new DescriptorLeakCheck);
    if (printer) listeners.Append(printer);
    return true;
}();

std::string tempBase() {
    const char* dir = getenv("TMPDIR");
    return (dir && *dir) ? dir : "/tmp";
}

std::string makeTempDir(const char* stem) {
    std::string pattern = tempBase() + "/" + stem + "XXXXXX";
    // mkdtemp() overwrites the X characters in place and needs a terminated, writable buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        perror("mkdtemp");
        abort();
    }
    return buffer.data();
}

// Removes one entry below an open directory, depth first. The type comes from the entry itself, so
// a symbolic link is unlinked and what it points to stays. Errors are ignored, and a missing entry
// simply returns.
void removeAt(int parentFd, const char* name) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Tests make read-only and unreadable directories; open them up first.
        fchmodat(parentFd, name, 0700, 0);
        int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            DIR* dir = fdopendir(fd);
            if (dir) {
                while (dirent* entry = readdir(dir)) {
                    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                        continue;
                    removeAt(dirfd(dir), entry->d_name);
                }
                // closedir() also closes fd, which the stream took over; only when fdopendir()
                // fails must fd be closed by hand.
                closedir(dir);
            } else {
                close(fd);
            }
        }
        unlinkat(parentFd, name, AT_REMOVEDIR);
    } else {
        unlinkat(parentFd, name, 0);
    }
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    // The child wrote through a duplicate that shares this file offset, so it stands at the end of
    // the output until it is moved back.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

int captureFile() {
    std::string pattern = tempBase() + "/vesk-capture-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        perror("mkostemp");
        abort();
    }
    // With its name gone, the file lives only as long as a descriptor refers to it, so nothing is
    // left in the temporary folder even if the test crashes afterwards.
    unlink(buffer.data());
    return fd;
}

// Turns backslash-n into a newline and any other escaped character into itself, so a doubled
// backslash becomes a single one. A lone backslash at the very end is kept.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The index in the table is the priority: V gives 2, E gives 6 and F gives 7. The search starts
// past the two placeholders, and an unknown letter gives 0.
int priorityFromLetter(char letter) {
    const char* letters = "??VDIWEF";
    const char* at = strchr(letters + 2, letter);
    return at ? static_cast<int>(at - letters) : 0;
}

struct HookState {
    std::mutex lock;
    std::vector<LogRecord> records;
};
// The state is never deleted, so a record logged while static objects are being destroyed still
// finds a valid mutex and vector.
HookState& hookState() {
    static auto* state = new HookState();
    return *state;
}

void recordHook(int buf, int prio, const char* tag, const char* text, void*) {
    HookState& state = hookState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.records.push_back({buf, prio, tag ? tag : "-", text});
}

// Waits for the child and gathers what it left in the capture files.
ChildResult collect(pid_t pid, int outFd, int errFd, const std::string& logPath) {
    ChildResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(status);
    // A child ended by a signal has no exit code; -1 cannot be mistaken for a real one, which lies
    // between 0 and 255.
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // The files are read only after the wait, when the child itself can write no more.
    result.out = readAll(outFd);
    result.err = readAll(errFd);
    close(outFd);
    close(errFd);
    result.logs = readLogFile(logPath);
    unlink(logPath.c_str());
    if (result.exited && result.exitCode == kSkipExitCode) {
        result.skipped = true;
        // The child's standard error doubles as the reason, which is why the setup code prints its
        // message there before leaving.
        result.skipReason = result.err.empty() ? "child could not set up" : result.err;
    }
    return result;
}

std::string newLogPath() {
    // The pid separates test processes that run side by side and the counter separates runs within
    // one. The file is not created here; if the child never logs, readLogFile() finds nothing and
    // returns an empty list.
    static int counter = 0;
    return tempBase() + "/vesk-log-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

void enterChildStreams(int outFd, int errFd, const std::string& logPath) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // This runs after the fork, so the parent's own environment stays unchanged.
    setenv("VESK_LOG_FILE", logPath.c_str(), 1);
}

[[noreturn]] void finishChild(int code) {
    // _exit() skips the stdio flush as well as exit handlers and static destructors, so buffered
    // output would be lost without these calls.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// The shared path of all child runs. setUpInput is called in the child before the streams are
// redirected, and the body's return value becomes the exit status, of which only the low eight
// bits survive: 256 would arrive as 0.
template <typename SetUpInput>
ChildResult forkWith(const std::function<int()>& body, SetUpInput setUpInput) {
    int outFd = captureFile();
    int errFd = captureFile();
    std::string logPath = newLogPath();
    // Text still buffered at the fork would be copied into the child and flushed a second time,
    // into the capture file.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        abort();
    }
    if (pid == 0) {
        setUpInput();
        enterChildStreams(outFd, errFd, logPath);
        finishChild(body());
    }
    return collect(pid, outFd, errFd, logPath);
}

// Replaces the root with a tmpfs holding bind mounts of every top-level
// folder plus an empty data folder: used where the host has no /data to
// mount over (creating one would change the host).
bool enterRootWithPrivateData(const std::string& newRoot, std::string* why) {
    if (mount("tmpfs", newRoot.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("tmpfs for new root: ") + strerror(errno);
        return false;
    }
    DIR* top = opendir("/");
    if (!top) return false;
    while (dirent* entry = readdir(top)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "data") continue;
        std::string from = "/" + name, into = newRoot + "/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n < 0) continue;
            target[n] = '\0';
            if (symlink(target, into.c_str()) != 0) continue;
        } else if (S_ISDIR(st.st_mode)) {
            mkdir(into.c_str(), 0755);
            if (mount(from.c_str(), into.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                continue;
        }
    }
    closedir(top);
    std::string data = newRoot + "/data";
    mkdir(data.c_str(), 0771);
    if (chroot(newRoot.c_str()) != 0 || chdir("/") != 0) {
        *why = std::string("chroot: ") + strerror(errno);
        return false;
    }
    return true;
}

bool enterPrivateData(const std::string& spareRoot, std::string* why) {
    // The order matters: first a mount namespace of its own, then private propagation, and only
    // then new mounts. In a namespace whose mounts are still shared, the tmpfs would spread back
    // to the host.
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("no private mount namespace: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("cannot make mounts private: ") + strerror(errno);
        return false;
    }
    struct stat st;
    if (stat("/data", &st) == 0 && S_ISDIR(st.st_mode)) {
        if (mount("tmpfs", "/data", "tmpfs", 0, "mode=0771") != 0) {
            *why = std::string("tmpfs on /data: ") + strerror(errno);
            return false;
        }
        return true;
    }
    return enterRootWithPrivateData(spareRoot, why);
}

}  // namespace

TempDir::TempDir() : path_(makeTempDir("vesk-test-")) {}

TempDir::~TempDir() {
    // The path is split at its last slash: /tmp/vesk-test-ab gives the parent /tmp and the name
    // vesk-test-ab. An empty parent means the root folder.
    std::string parent = path_.substr(0, path_.rfind('/'));
    std::string name = path_.substr(path_.rfind('/') + 1);
    int fd = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        removeAt(fd, name.c_str());
        close(fd);
    }
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from where it stopped.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        ASSERT_GT(n, 0) << path << ": " << strerror(errno);
        done += static_cast<size_t>(n);
    }
    close(fd);
    // The mode given to open() is reduced by the umask and has no effect on a file that already
    // exists, so it is set again here.
    chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open comes back as text, so a comparison in a test shows the cause.
    if (fd < 0) return "<unreadable: " + std::string(strerror(errno)) + ">";
    std::string text = readAll(fd);
    close(fd);
    return text;
}

void makeDirs(const std::string& path, mode_t mode) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        // Folders that already exist are accepted and keep their mode.
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "mkdir " << partial << ": " << strerror(errno);
            return;
        }
    }
}

bool exists(const std::string& path) {
    struct stat st;
    // A link counts as existing even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

// The path needs a slash in it and none at its end, because the name to remove is whatever follows
// the last one.
void removeTree(const std::string& path) {
    std::string parent = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    int fd = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    removeAt(fd, name.c_str());
    close(fd);
}

int entriesIn(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        count += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(dir);
    return count;
}

int settledThreadsOfThisProcess() {
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
        pthread_join(thread, nullptr);
    return threadsOfThisProcess();
}

int threadsOfThisProcessSettlingTo(int count) {
    int now = threadsOfThisProcess();
    for (int i = 0; i < 1000 && now != count; ++i) {
        usleep(1000);
        now = threadsOfThisProcess();
    }
    return now;
}

std::string labelOf(const std::string& path) {
    char label[512];
    return vesk_get_label(path.c_str(), label, sizeof label) < 0 ? "" : label;
}

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << record.buf << " " << record.prio << " " << record.tag << ": " << record.text;
}

// All captures share one state and one hook, so only one should live at a time: a second would
// clear the first one's records, and whichever ended first would unset the hook for both.
LogCapture::LogCapture() {
    clear();
    vesk_log_set_hook(recordHook, nullptr);
}

LogCapture::~LogCapture() {
    vesk_log_set_hook(nullptr, nullptr);
}

std::vector<LogRecord> LogCapture::records() const {
    HookState& state = hookState();
    std::lock_guard<std::mutex> hold(state.lock);
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    return state.records;
}

bool LogCapture::contains(int buf, int prio, const char* tag, const std::string& text) const {
    return containsRecord(records(), buf, prio, tag, text);
}

bool LogCapture::mentions(const std::string& fragment) const {
    for (const LogRecord& record : records())
        if (record.text.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    HookState& state = hookState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.records.clear();
}

std::string LogCapture::dump() const {
    std::ostringstream out;
    for (const LogRecord& record : records()) out << record << "\n";
    return out.str();
}

std::vector<LogRecord> readLogFile(const std::string& path) {
    std::vector<LogRecord> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // BUFFER PRIO TAG: MESSAGE
        size_t first = line.find(' ');
        // Each search depends on the one before, and a line lacking a separator is skipped. In
        // "main E tarv: hi" the positions are 4, 6 and 11, so the tag is the 4 characters from 7
        // and the text starts at 13.
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        size_t colon = second == std::string::npos ? second : line.find(": ", second + 1);
        if (colon == std::string::npos) continue;
        std::string buffer = line.substr(0, first);
        LogRecord record;
        record.buf = buffer == "main" ? 0 : buffer == "system" ? 3 : atoi(buffer.c_str());
        record.prio = priorityFromLetter(line[first + 1]);
        record.tag = line.substr(second + 1, colon - second - 1);
        record.text = unescape(line.substr(colon + 2));
        records.push_back(record);
    }
    return records;
}

bool containsRecord(const std::vector<LogRecord>& records, int buf, int prio, const char* tag,
                    const std::string& text) {
    // A null tag is stored as "-", so the wanted tag is mapped the same way.
    std::string wantedTag = tag ? tag : "-";
    for (const LogRecord& record : records)
        if (record.buf == buf && record.prio == prio && record.tag == wantedTag &&
            record.text == text)
            return true;
    return false;
}

ChildResult runInChild(const std::function<int()>& body, const std::string& input) {
    // Input comes from a file and not a pipe, so it can be written in full before the child
    // exists, and the reader meets end of file after it.
    int inFd = captureFile();
    if (!input.empty() && write(inFd, input.data(), input.size()) < 0) abort();
    ChildResult result = forkWith(body, [inFd] {
        // Writing left the offset at the end; without the rewind the child would read nothing.
        lseek(inFd, 0, SEEK_SET);
        dup2(inFd, STDIN_FILENO);
    });
    close(inFd);
    return result;
}

ChildResult runWithPrivateData(const std::function<int()>& body) {
    // Made and removed here, outside the namespace; the child mounts over it.
    std::string spareRoot = makeTempDir("vesk-root-");
    ChildResult result = runInChild([&body, &spareRoot]() -> int {
        std::string why;
        if (!enterPrivateData(spareRoot, &why)) {
            fprintf(stderr, "%s", why.c_str());
            return kSkipExitCode;
        }
        return body();
    });
    // The child's mounts existed only in its own namespace, so here the folder is still empty and
    // rmdir() is enough.
    rmdir(spareRoot.c_str());
    return result;
}

ChildResult runWithTerminalInput(const std::function<int()>& body, const std::string& input) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ChildResult result;
        result.skipped = true;
        result.skipReason = "no pseudo-terminal";
        return result;
    }
    // Raw input so that the bytes reach the reader as written.
    termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    // Nothing reads yet, so the input must fit into the terminal's buffer or this write would
    // block.
    if (!input.empty() && write(master, input.data(), input.size()) < 0) abort();
    ChildResult result = forkWith(body, [slave, master] {
        close(master);
        dup2(slave, STDIN_FILENO);
    });
    close(slave);
    // The master stays open until the child has ended. A body that reads past the input therefore
    // waits for more instead of seeing an end of file, so it must stop by itself.
    close(master);
    return result;
}

bool isRoot() {
    return geteuid() == 0;
}

}  // namespace vesk_test
