// vesk-fm copy --progress as an operator sees it: on a pseudo-terminal of a
// given width, and piped. The counts must be the copy's own, whatever stood
// at the destination before.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

using namespace vesk_test;

namespace {

struct ToolRun {
    int status = -1;  // as waitpid gives it
    std::string err;  // standard error, as the terminal or pipe got it
};

// A tree of `files` files of (i % 97) * 1000 + 1 bytes, 20 to a folder.
long long makeTree(const std::string& top, int files) {
    long long bytes = 0;
    for (int i = 0; i < files; ++i) {
        std::string folder = top + "/d" + std::to_string(i / 20);
        makeDirs(folder);
        const size_t size = static_cast<size_t>(i % 97) * 1000 + 1;
        writeFile(folder + "/f" + std::to_string(i), std::string(size, 'x'));
        bytes += static_cast<long long>(size);
    }
    return bytes;
}

void drain(int fd, std::string* into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // EOF, or EIO once the terminal's last writer is gone
        }
    }
}

[[noreturn]] void execTool(int errFd, const std::vector<std::string>& words, bool debugRecords) {
    dup2(errFd, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    unsetenv("VESK_LOG_FILE");
    if (debugRecords)
        setenv("VESK_LOG_LEVEL", "D", 1);
    else
        unsetenv("VESK_LOG_LEVEL");
    signal(SIGINT, SIG_DFL);
    std::vector<char*> argv;
    std::string tool = VESK_FM;
    argv.push_back(&tool[0]);
    std::vector<std::string> copy = words;
    for (std::string& word : copy) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// What a test does to the tool while it is held still (its pid, the
// terminal's master side).
using WhileStalled = std::function<void(pid_t, int)>;

// Runs the tool with standard error on a terminal `columns` wide. With
// `whileStalled`, the terminal is not read once the display is up, until
// the tool has filled it and stalled on its records (which every record,
// DEBUG ones included, is shown for); then whileStalled acts.
ToolRun onTerminal(const std::vector<std::string>& words, int columns,
                   const WhileStalled& whileStalled = nullptr) {
    const bool stall = static_cast<bool>(whileStalled);
    int master = -1, slave = -1;
    winsize size = {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ToolRun run;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
    termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);  // the bytes as written: no \n to \r\n
    tcsetattr(slave, TCSANOW, &mode);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        execTool(slave, words, stall);
    }
    close(slave);
    if (stall) {
        // The first bytes show that the display is up (the copy's records
        // start after it); then the unread terminal fills and stalls the copy.
        pollfd ready = {master, POLLIN, 0};
        char first[4096];
        if (poll(&ready, 1, 10000) == 1) {
            ssize_t n = read(master, first, sizeof first);
            if (n > 0) run.err.append(first, static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (waitpid(pid, &run.status, WNOHANG) == 0) whileStalled(pid, master);
    }
    drain(master, &run.err);
    close(master);
    if (run.status == -1) waitpid(pid, &run.status, 0);
    return run;
}

ToolRun piped(const std::vector<std::string>& words) {
    int pipeFds[2];
    ToolRun run;
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) execTool(pipeFds[1], words, false);
    close(pipeFds[1]);
    drain(pipeFds[0], &run.err);
    close(pipeFds[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// What a line shows once every "\r" and "\033[K" has acted.
std::string visible(const std::string& line) {
    std::string shown =
        line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    size_t clear;
    while ((clear = shown.find("\033[K")) != std::string::npos) shown.erase(clear, 3);
    return shown;
}

std::string totals(int files) {
    return std::to_string(files) + "/" + std::to_string(files) + " files";
}

int exitCode(const ToolRun& run) {
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

}  // namespace

// Every redraw clears to the end of the line and fits the terminal; the
// library's records shown meanwhile stand on lines of their own; the last
// line has the source's totals, on a fresh destination and over the same
// copy (where subtracting sizes would show nothing).
TEST(CopyProgress, OnATerminalFitsItsWidthAndCountsWhatTheCopyHandled) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const int files = 300;
    makeTree(dir / "src", files);
    for (int columns : {50, 80, 132}) {
        SCOPED_TRACE("columns " + std::to_string(columns));
        std::string dst = dir / ("dst" + std::to_string(columns));
        for (const char* pass : {"fresh", "over the same copy"}) {
            SCOPED_TRACE(pass);
            ToolRun run = onTerminal(
                {"copy", dir / "src", dst, "--user", "10", "--progress", "--verbose"}, columns);
            ASSERT_EQ(exitCode(run), 0) << run.err;
            std::vector<std::string> lines = linesOf(run.err);
            ASSERT_FALSE(lines.empty());
            for (const std::string& line : lines) {
                // Each piece drawn after a "\r" fits the line and clears its rest.
                size_t from = 0;
                for (size_t cr; (cr = line.find('\r', from)) != std::string::npos; from = cr + 1) {
                    size_t next = line.find('\r', cr + 1);
                    std::string piece =
                        line.substr(cr + 1, next == std::string::npos ? next : next - cr - 1);
                    EXPECT_NE(piece.find("\033[K"), std::string::npos) << piece;
                    // Room is left for the "^C" a terminal echoes.
                    EXPECT_LE(visible(piece).size(), static_cast<size_t>(columns - 3)) << piece;
                }
                std::string shown = visible(line);
                if (shown.find("tarv: ") != std::string::npos) {
                    EXPECT_EQ(shown.rfind("main ", 0), 0u) << "a record shares a line: " << shown;
                    EXPECT_EQ(shown.find("\\n"), std::string::npos) << shown;
                }
            }
            std::string last = visible(lines.back());
            EXPECT_NE(last.find("100%"), std::string::npos) << last;
            EXPECT_NE(last.find(totals(files)), std::string::npos) << last;
        }
    }
}

// Off a terminal: exact numbers, a line at most every 2 s and one final
// line, which holds the source's files and bytes also when the copy merges
// into a destination holding other files and older copies.
TEST(CopyProgress, PipedPrintsAFinalLineWithTheSourcesTotals) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const int files = 120;
    const long long bytes = makeTree(dir / "src", files);
    makeDirs(dir / "dst/d0");
    writeFile(dir / "dst/d0/f0", std::string(50000, 'o'));
    writeFile(dir / "dst/d0/other", std::string(7000, 'o'));
    std::string expected = "progress: 100% " + totals(files) + " " + std::to_string(bytes) + "/" +
                           std::to_string(bytes) + " bytes ";
    for (const char* pass : {"merge", "over the same copy"}) {
        SCOPED_TRACE(pass);
        auto start = std::chrono::steady_clock::now();
        ToolRun run = piped({"copy", dir / "src", dir / "dst", "--user", "10", "--progress"});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(exitCode(run), 0) << run.err;
        std::vector<std::string> lines = linesOf(run.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.size(), static_cast<size_t>(seconds / 2) + 1) << run.err;
        EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << lines.back();
        EXPECT_EQ(lines.back().substr(lines.back().size() - 5), " done");
        EXPECT_EQ(run.err.find('\r'), std::string::npos);
        EXPECT_EQ(run.err.find('\033'), std::string::npos);
    }
}

// Ctrl-C while the copy runs: the tool ends at once with 130, after ending
// the progress line and saying how far the copy got and what it leaves.
// The copy is held still by a terminal that nobody reads while the tool
// writes every record to it.
TEST(CopyProgress, SigintEndsTheLineAndSaysWhatThePartialCopyLeaves) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const int files = 2000;
    makeTree(dir / "src", files);
    std::string dst = dir / "dst";
    ToolRun run = onTerminal({"copy", dir / "src", dst, "--user", "10", "--progress", "--verbose"},
                             80, [](pid_t pid, int) { kill(pid, SIGINT); });
    ASSERT_TRUE(WIFEXITED(run.status)) << "signal " << WTERMSIG(run.status);
    EXPECT_EQ(exitCode(run), 130);
    size_t said = run.err.find("\nvesk-fm copy: interrupted after ");
    ASSERT_NE(said, std::string::npos)
        << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    std::string words = run.err.substr(said + 1);
    EXPECT_EQ(words.find(" of " + std::to_string(files) + " files"), words.find(" of "));
    EXPECT_NE(words.find(dst + " is a partial copy"), std::string::npos) << words;
    EXPECT_NE(words.find("run the same command again"), std::string::npos) << words;
    EXPECT_EQ(words.find("\033"), std::string::npos) << "the line was not ended first";
}

// A terminal made narrower while the copy runs: the lines drawn after
// SIGWINCH fit the new width.
TEST(CopyProgress, RedrawsForTheNewWidthAfterSigwinch) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    makeTree(dir / "src", 2000);
    constexpr int kNarrow = 40;
    ToolRun run =
        onTerminal({"copy", dir / "src", dir / "dst", "--user", "10", "--progress", "--verbose"},
                   120, [](pid_t pid, int master) {
                       winsize size = {};
                       size.ws_col = kNarrow;
                       size.ws_row = 24;
                       ioctl(master, TIOCSWINSZ, &size);
                       kill(pid, SIGWINCH);
                   });
    ASSERT_EQ(exitCode(run), 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000
                                                                        : 0);
    std::string last = visible(linesOf(run.err).back());
    EXPECT_NE(last.find("100%"), std::string::npos) << last;
    EXPECT_LE(last.size(), static_cast<size_t>(kNarrow - 3)) << last;
}
