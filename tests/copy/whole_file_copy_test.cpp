#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "support/harness.h"
#include "support/sparse_file.h"

// The library's fsync() resolves to this one: a child can make the storage
// report that written data was lost, which no real file system here will do.
static int gFsyncFailure = 0;
extern "C" int fsync(int fd) {
    // Zero means no forced failure. Any other value is handed out as errno with -1, the way a
    // failing fsync() reports, and the kernel is not asked at all.
    if (gFsyncFailure != 0) {
        errno = gFsyncFailure;
        return -1;
    }
    // Goes to the kernel by number, because calling fsync() by name here would enter this function
    // again without end.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using vesk_test::LogCapture;
using vesk_test::readFile;
using vesk_test::TempDir;
using vesk_test::writeFile;

constexpr int kSys = VESK_LOG_BUF_SYSTEM;
constexpr int kInfo = VESK_LOG_INFO;
constexpr int kError = VESK_LOG_ERROR;

// The object layout is ABI: a 32-bit field, then the 64-bit byte count.
static_assert(sizeof(CopyFileImpl) == 16, "CopyFileImpl layout");
// Reads the count out of the object's raw bytes. The 32-bit field takes bytes 0 to 3, alignment
// leaves 4 to 7 unused, and the 64-bit count starts at 8, which is why the size check above
// demands 16. If the layout changes, the offset here must change with it.
int64_t byteCountOf(const CopyFileImpl& copier) {
    int64_t count;
    memcpy(&count, reinterpret_cast<const char*>(&copier) + 8, sizeof count);
    return count;
}

// Fills a buffer with bytes that depend on their position, so lost, repeated or shifted blocks
// show up in a comparison. The i / 4099 term keeps neighbouring 4096-byte blocks from being equal:
// byte 3 is 393 & 0xFF = 137, while byte 4099 is (536969 + 1) & 0xFF = 138.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return bytes;
}

int openFileDescriptors() {
    return vesk_test::entriesIn("/proc/self/fd");
}

// Builds the stat argument that the path copies take. Only the mode is filled in and every other
// field is zero, so what a test sees of owner or size cannot come from here.
struct stat creationMode(mode_t mode) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFREG | mode;
    return st;
}

// The mask can only be read by replacing it, so it is set to 0 and put back at once. A file
// created by another thread between the two calls would be created without a mask.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Uses lstat, so a symbolic link would be described itself rather than its target. EXPECT_EQ does
// not stop the test, and the zeroed struct makes a failed call return zeros instead of leftover
// stack bytes.
struct stat statOf(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// --- descriptor copy -------------------------------------------------------

TEST(DescriptorCopy, CopiesFromTheCurrentOffsetsAndAddsUpTheByteCount) {
    TempDir dir;
    CopyFileImpl copier;
    EXPECT_EQ(byteCountOf(copier), 0);
    // Grows along with the one copier used for all sizes. The totals are 0, 1, 4097, 69634 and
    // 9506821, so a count that restarted with each copy would fail from the third size on.
    int64_t expectedCount = 0;
    // Sizes around the read/write block and through the in-kernel path.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{65537}, size_t{9u << 20} + 3}) {
        // Three bytes more than the copy should move, since reading starts at offset 3. For size 0
        // the source offset is then already at the end of the file, and the copy must return 0.
        std::string data = pattern(size + 3);
        writeFile(dir / "src", data);
        writeFile(dir / "dst", "HEAD=");
        int src = open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
        int dst = open((dir / "dst").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(lseek(src, 3, SEEK_SET), 3);
        // Puts the write position just behind the five bytes of "HEAD=", which must still be there
        // after the copy.
        ASSERT_EQ(lseek(dst, 5, SEEK_SET), 5);

        EXPECT_EQ(copier.CopyFile(src, dst, 0), static_cast<long long>(size)) << size;
        expectedCount += static_cast<int64_t>(size);
        EXPECT_EQ(byteCountOf(copier), expectedCount) << size;
        // Neither descriptor is closed.
        EXPECT_EQ(fcntl(src, F_GETFD), FD_CLOEXEC);
        // F_GETFD gives -1 for a closed descriptor, so this one comparison shows both that it is
        // still open and that its close-on-exec flag was left alone.
        EXPECT_EQ(fcntl(dst, F_GETFD), FD_CLOEXEC);
        close(src);
        close(dst);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(readFile(dir / "dst") == "HEAD=" + data.substr(3)) << size;
    }
}

// The descriptor copy did not truncate its destination, so a hole of the
// source must overwrite what the destination held there.
TEST(DescriptorCopy, WritesTheHolesOfASourceAsZeros) {
    TempDir dir;
    const off_t size = 20 << 20;
    // One 4096-byte run of data at 9 MiB; the rest of the 20 MiB is hole, both before and after
    // the run.
    const std::vector<vesk_test::DataRun> runs = {{9 << 20, 4096}};
    vesk_test::writeSparseFile(dir / "src", size, runs);
    // The destination is full of 'x' beforehand, so a hole that was skipped by seeking instead of
    // being written would leave 'x' where zeros belong.
    writeFile(dir / "dst", std::string(static_cast<size_t>(size), 'x'));
    int src = open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
    int dst = open((dir / "dst").c_str(), O_WRONLY | O_CLOEXEC);
    CopyFileImpl copier;
    EXPECT_EQ(copier.CopyFile(src, dst, 0), size);
    close(src);
    close(dst);
    EXPECT_TRUE(readFile(dir / "dst") == vesk_test::sparseContent(size, runs));
    // Holes count like data: the total is the full 20971520 bytes and not the 4096 that are
    // stored.
    EXPECT_EQ(byteCountOf(copier), size);
}

TEST(DescriptorCopy, MeasuresWithoutWritingWhenTheDestinationIsNegative) {
    TempDir dir;
    writeFile(dir / "src", pattern(100000));
    CopyFileImpl copier;
    for (int round = 1; round <= 2; ++round) {
        // Opened anew in each round, because measuring reads the descriptor to its end and a
        // second pass over it would find nothing. The count still grows as for a real copy, to
        // 100000 and then 200000.
        int src = open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(copier.CopyFile(src, -1, 0), 100000);
        EXPECT_EQ(byteCountOf(copier), 100000 * round);
        close(src);
    }
}

TEST(DescriptorCopy, ReadsAPipeToItsEnd) {
    TempDir dir;
    std::string data = pattern(300000);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // 300000 bytes are more than a pipe holds by default, so writing and copying have to run at
    // the same time, in two processes.
    pid_t writer = fork();
    if (writer == 0) {
        close(fds[0]);
        // _exit leaves the child without running the destructors and exit handlers it got from the
        // test process, which belong to the parent.
        _exit(CopyFileImpl().FullWrite(fds[1], data.data(), data.size()) ==
                      static_cast<ssize_t>(data.size())
                  ? 0
                  : 1);
    }
    // The parent has to give up its own write end before copying. While it is open the pipe never
    // reports its end, and CopyFile would wait forever after the last byte.
    close(fds[1]);
    writeFile(dir / "dst", "");
    int dst = open((dir / "dst").c_str(), O_WRONLY | O_CLOEXEC);
    CopyFileImpl copier;
    EXPECT_EQ(copier.CopyFile(fds[0], dst, 0), 300000);
    close(dst);
    close(fds[0]);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(readFile(dir / "dst") == data);
}

TEST(DescriptorCopy, ReportsReadAndWriteFailures) {
    TempDir dir;
    writeFile(dir / "src", pattern(5000));
    writeFile(dir / "readonly", "untouched");
    struct Case {
        const char* what;
        std::string src;
        std::string dst;
        int dstFlags;
        const char* message;
    } cases[] = {
        {"source is a directory", dir.path(), dir / "readonly", O_WRONLY, "Error reading src file"},
        {"destination not open for writing", dir / "src", dir / "readonly", O_RDONLY,
         "Write Error"},
        {"destination full", dir / "src", "/dev/full", O_WRONLY, "Write Error"},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        int src = open(c.src.c_str(), O_RDONLY | O_CLOEXEC);
        int dst = open(c.dst.c_str(), c.dstFlags | O_CLOEXEC);
        ASSERT_GE(src, 0);
        ASSERT_GE(dst, 0);
        CopyFileImpl copier;
        EXPECT_EQ(copier.CopyFile(src, dst, 0), -1) << c.what;
        EXPECT_EQ(byteCountOf(copier), 0) << c.what;
        EXPECT_TRUE(logs.contains(kSys, kError, "tarv", c.message)) << c.what << "\n"
                                                                    << logs.dump();
        close(src);
        close(dst);
    }
    EXPECT_EQ(readFile(dir / "readonly"), "untouched");
}

// --- FullRead / FullWrite ---------------------------------------------------

TEST(FullReadWrite, ReadReturnsWhatOneReadGives) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Ten bytes wait in the pipe against a 4096-byte buffer. FullRead must return those 10 without
    // trying to fill the buffer, and 0 on the next call, since the write end is closed.
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    close(fds[1]);
    CopyFileImpl copier;
    char buffer[4096];
    EXPECT_EQ(copier.FullRead(fds[0], buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(copier.FullRead(fds[0], buffer, sizeof buffer), 0);
    close(fds[0]);
    // A successful call does not reset errno, so it is cleared to make sure that EBADF comes from
    // the next call.
    errno = 0;
    EXPECT_EQ(copier.FullRead(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FullReadWrite, WriteOfNothingWritesNothing) {
    CopyFileImpl copier;
    // A length of 0 succeeds even on descriptor -1; the same call with length 1 reports the bad
    // descriptor.
    EXPECT_EQ(copier.FullWrite(-1, "x", 0), 0);
    errno = 0;
    EXPECT_EQ(copier.FullWrite(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// A size limit on files makes writes stop part-way with an error.
TEST(FullReadWrite, ShortWritesAreReportedByCountThenAsFailure) {
    TempDir dir;
    std::string data = pattern(20000);
    writeFile(dir / "src", data);
    // Runs in a child because the lowered hard limit would otherwise apply to the whole test
    // process, and an unprivileged process cannot raise it again.
    vesk_test::ChildResult child = vesk_test::runInChild([&]() -> int {
        // By default this signal kills the process that exceeds the limit. Ignored, it lets the
        // write return EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {10000, 10000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        CopyFileImpl copier;
        int fd = open((dir / "partial").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The first 10000 bytes fit and the rest is refused. FullWrite reports the bytes that got
        // through, not the error that stopped it.
        if (copier.FullWrite(fd, data.data(), data.size()) != 10000) return 11;
        errno = 0;
        // The file now ends at the limit, so not one byte can be written. With nothing to report
        // as a count, the result is -1 and errno names the cause.
        if (copier.FullWrite(fd, data.data(), data.size()) != -1 || errno != EFBIG) return 12;
        close(fd);

        // The descriptor copy and the path copy fail on the same limit.
        int src = open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
        int dst = open((dir / "desc").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Unlike FullWrite, the descriptor copy returns -1 even though part of the data was
        // written.
        if (copier.CopyFile(src, dst, 0) != -1) return 13;
        close(src);
        close(dst);
        // What was counted was written.
        struct stat st;
        stat((dir / "desc").c_str(), &st);
        if (byteCountOf(copier) > st.st_size) return 14;
        struct stat mode = creationMode(0644);
        if (copier.CopyFile((dir / "src").c_str(), (dir / "path").c_str(), &mode) != -1) return 15;
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_TRUE(child.contains(kSys, kError, "tarv", "Write Error"));
    EXPECT_TRUE(child.contains(kSys, kError, "tarv",
                               "Encryption Error CopyData returned <-1> : <" + (dir / "src") +
                                   "> errno 27 File too large"));
    // The three files may stop at different places below the limit, so only two things are
    // demanded: at most 10000 bytes, and those equal to the start of the source.
    for (const char* name : {"partial", "desc", "path"}) {
        std::string written = readFile(dir / name);
        EXPECT_LE(written.size(), 10000u) << name;
        EXPECT_TRUE(data.compare(0, written.size(), written) == 0) << name;
    }
}

volatile sig_atomic_t gAlarms = 0;
void countAlarm(int) {
    gAlarms = gAlarms + 1;
}

// Interrupts whatever blocks, every 20 ms, with a handler that does not ask
// the kernel to restart the call.
void interruptRepeatedly() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = countAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    // First expiry and interval are both 20 ms, so a call that blocks for the 200 ms used below is
    // interrupted about ten times.
    struct itimerval every = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

// A zero value disarms the timer. The handler stays installed, so an alarm already on its way does
// not end the process.
void stopInterrupting() {
    struct itimerval never = {};
    setitimer(ITIMER_REAL, &never, nullptr);
}

// Forks a process that waits, then writes text into the pipe and ends.
pid_t writeLater(int fds[2], const std::string& text) {
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Long enough for the parent to be blocked in its read. Interval timers are not inherited
        // across fork, so this sleep itself is not cut short.
        usleep(200000);
        _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // With the parent's write end closed, the reader sees the end of the pipe as soon as the child
    // exits.
    close(fds[1]);
    return pid;
}

TEST(FullReadWrite, InterruptedCallsAreRepeated) {
    TempDir dir;
    vesk_test::ChildResult child = vesk_test::runInChild([&]() -> int {
        CopyFileImpl copier;
        interruptRepeatedly();

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return 10;
        pid_t writer = writeLater(fds, "0123456789");
        char buffer[4096] = {};
        if (copier.FullRead(fds[0], buffer, sizeof buffer) != 10) return 11;
        close(fds[0]);
        waitpid(writer, nullptr, 0);

        if (pipe2(fds, O_CLOEXEC) != 0) return 12;
        writer = writeLater(fds, "interrupted copy");
        int dst = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // 16 is the length of the text. Reaching it takes a blocked read that is repeated after
        // each alarm, then a second read that finds the end of the pipe.
        if (copier.CopyFile(fds[0], dst, 0) != 16) return 13;
        close(dst);
        close(fds[0]);
        waitpid(writer, nullptr, 0);

        // A full pipe blocks the writer until a reader drains it.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 14;
        // The pipe is non-blocking at this point, so the filling loop ends with an error when no
        // more fits instead of hanging. What went in is remembered for the reader's final sum.
        size_t filled = 0;
        while (write(fds[1], buffer, sizeof buffer) > 0) filled += sizeof buffer;
        // Makes the write end blocking again; otherwise FullWrite would meet the full pipe with an
        // immediate error and there would be no blocked call to interrupt.
        fcntl(fds[1], F_SETFL, 0);
        std::string data = pattern(100000);
        pid_t reader = fork();
        if (reader == 0) {
            close(fds[1]);
            fcntl(fds[0], F_SETFL, 0);
            usleep(200000);
            size_t total = 0;
            ssize_t n;
            // Only 0, the end of the pipe, stops the loop. A failed read is simply tried again and
            // adds nothing to the total.
            while ((n = read(fds[0], buffer, sizeof buffer)) != 0)
                if (n > 0) total += static_cast<size_t>(n);
            _exit(total == filled + data.size() ? 0 : 1);
        }
        close(fds[0]);
        if (copier.FullWrite(fds[1], data.data(), data.size()) != 100000) return 15;
        // Must come before the wait: the reader ends only when the last write end is closed, so
        // waiting first would leave both processes stuck.
        close(fds[1]);
        // The timer is stopped before waiting for the reader, so that an alarm does not interrupt
        // waitpid.
        stopInterrupting();
        int status = -1;
        waitpid(reader, &status, 0);
        if (status != 0) return 16;
        // Without a single alarm the earlier steps would have proved nothing about interruption,
        // so that case fails too.
        return gAlarms > 0 ? 0 : 17;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(readFile(dir / "dst"), "interrupted copy");
}

// --- path copy -------------------------------------------------------------

TEST(PathCopy, CreatesOrRewritesTheDestinationAndLogsTheCopy) {
    TempDir dir;
    std::string data = pattern(200000);
    writeFile(dir / "src", data, 0600);
    writeFile(dir / "existing", pattern(500000), 0604);
    writeFile(dir / "empty", "");
    struct stat st = creationMode(0666);
    CopyFileImpl copier;

    LogCapture logs;
    EXPECT_EQ(copier.CopyFile((dir / "src").c_str(), (dir / "new").c_str(), &st), 0);
    EXPECT_TRUE(readFile(dir / "new") == data);
    EXPECT_EQ(statOf(dir / "new").st_mode & 07777, 0666 & ~currentUmask());
    EXPECT_TRUE(
        logs.contains(kSys, kInfo, "tarv", "Copy start " + (dir / "src") + " => " + (dir / "new")));
    EXPECT_TRUE(logs.contains(kSys, kInfo, "tarv", "Copy Completed"));

    // An existing destination is truncated and keeps its own mode.
    EXPECT_EQ(copier.CopyFile((dir / "src").c_str(), (dir / "existing").c_str(), &st), 0);
    EXPECT_TRUE(readFile(dir / "existing") == data);
    EXPECT_EQ(statOf(dir / "existing").st_mode & 07777, 0604u);

    EXPECT_EQ(copier.CopyFile((dir / "empty").c_str(), (dir / "existing").c_str(), &st), 0);
    EXPECT_EQ(readFile(dir / "existing"), "");
    EXPECT_EQ(byteCountOf(copier), 400000);
}

// Both path copies create or truncate their destination, so it keeps the
// source's holes, whether it is new or an older, denser file; the byte count
// grows by the whole size as for any other file.
TEST(PathCopy, KeepsTheHolesOfASourceAndEveryByteOfItsData) {
    TempDir dir;
    if (!vesk_test::storesHoles(dir.path())) GTEST_SKIP() << "no holes on this file system";
    struct stat st = creationMode(0644);
    for (const vesk_test::SparseCase& layout : vesk_test::sparseCases()) {
        for (bool withOwner : {false, true}) {
            SCOPED_TRACE(std::string(layout.name) + (withOwner ? " with owner" : ""));
            std::string source = dir / (std::string(layout.name) + ".src");
            std::string fresh = dir / (std::string(layout.name) + ".new");
            std::string older = dir / (std::string(layout.name) + ".old");
            vesk_test::writeSparseFile(source, layout.size, layout.runs);
            // A dense 3 MiB file as the older destination. Unless its blocks are given up by
            // truncation, the copy could not have the source's holes.
            writeFile(older, pattern(3 << 20));
            // The second pass of the inner loop would otherwise find the file left by the first,
            // and "fresh" would no longer be new.
            unlink(fresh.c_str());
            CopyFileImpl copier;
            for (const std::string& target : {fresh, older}) {
                // The owner form is given the process's own ids, so the change of owner needs no
                // privilege and both forms can be held to the same result.
                int result = withOwner ? copier.CopyFile(source.c_str(), target.c_str(), &st,
                                                         static_cast<int>(getuid()),
                                                         static_cast<int>(getgid()))
                                       : copier.CopyFile(source.c_str(), target.c_str(), &st);
                EXPECT_EQ(result, 0) << target;
                EXPECT_TRUE(readFile(target) == vesk_test::sparseContent(layout.size, layout.runs))
                    << target;
                EXPECT_TRUE(vesk_test::keptTheHoles(source, target))
                    << target << ": " << vesk_test::blocksOf(target) << " blocks, source "
                    << vesk_test::blocksOf(source);
            }
            // Two targets were copied with this copier, and each adds the whole size, holes
            // included.
            EXPECT_EQ(byteCountOf(copier), 2 * layout.size);
        }
    }
}

// The copy holds what the reads gave, not the size the file claims.
TEST(PathCopy, ASourceThatReadsShortOfItsSizeIsCopiedAsRead) {
    const std::string source = vesk_test::fileReadingShortOfItsSize();
    if (source.empty()) GTEST_SKIP() << "no file that claims more than it holds";
    TempDir dir;
    struct stat st = creationMode(0644);
    CopyFileImpl copier;
    EXPECT_EQ(copier.CopyFile(source.c_str(), (dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(readFile(dir / "copy"), readFile(source));
}

TEST(PathCopy, ExistingDestinationKeepsItsOwner) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "src", "new content");
    writeFile(dir / "dst", "old");
    ASSERT_EQ(chown((dir / "dst").c_str(), 1234, 5678), 0);
    struct stat st = creationMode(0644);
    EXPECT_EQ(CopyFileImpl().CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(readFile(dir / "dst"), "new content");
    // The process runs as root, so a destination that was removed and created again would now
    // belong to 0. The old ids show that the file was rewritten in place.
    EXPECT_EQ(statOf(dir / "dst").st_uid, 1234u);
    EXPECT_EQ(statOf(dir / "dst").st_gid, 5678u);
}

// A destination that is a second name of root's file (root made the link,
// standing in for an app where the kernel lets anyone link to any file):
// root's file is never written; a new file takes the destination's name,
// with the old file's mode and owner for three arguments and the given
// owner and the source's bits for five.
TEST(PathCopy, DestinationThatIsASecondLinkIsReplacedNotWritten) {
    VESK_REQUIRE_ROOT();
    for (const bool withOwner : {false, true}) {
        SCOPED_TRACE(withOwner ? "five arguments" : "three arguments");
        TempDir dir;
        writeFile(dir / "src", "payload", 0640);
        writeFile(dir / "root", "root only", 0600);
        ASSERT_EQ(link((dir / "root").c_str(), (dir / "dst").c_str()), 0);
        struct stat st = creationMode(0644);
        CopyFileImpl copier;
        const int result = withOwner
                               ? copier.CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), &st,
                                                 1010055, 1010055)
                               : copier.CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), &st);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readFile(dir / "root"), "root only");
        const struct stat root = statOf(dir / "root"), dst = statOf(dir / "dst");
        EXPECT_EQ(root.st_uid, 0u);
        EXPECT_EQ(root.st_mode & 07777, 0600u);
        EXPECT_EQ(root.st_nlink, 1u);
        EXPECT_EQ(readFile(dir / "dst"), "payload");
        EXPECT_NE(dst.st_ino, root.st_ino);
        EXPECT_EQ(dst.st_uid, withOwner ? 1010055u : 0u);
        EXPECT_EQ(dst.st_mode & 07777, withOwner ? 0640u : 0600u);
        EXPECT_EQ(vesk_test::entriesIn(dir.path()), 3) << "nothing left beside it";
    }
}

TEST(PathCopy, FailuresLogTheirCauseAndCloseEverything) {
    TempDir dir;
    writeFile(dir / "src", "data");
    vesk_test::makeDirs(dir / "folder");
    const std::string src = dir / "src", missing = dir / "missing", folder = dir / "folder";
    const std::string lost = dir / "no/such/dir/dst";
    struct Case {
        const char* what;
        std::string src;
        std::string dst;
        bool withOwner;
        std::string message;
        bool dstLeft;
    } cases[] = {
        {"missing source", missing, dir / "a", false, "Cann't open " + missing, false},
        {"missing source, owner form", missing, dir / "b", true, "Cann't open " + missing, false},
        {"destination folder missing", src, lost, false,
         "Error opening the destination file " + lost + " : No such file or directory\n", false},
        {"destination folder missing, owner form", src, lost, true,
         "Error opening the destination file " + lost + "\n", false},
        {"source is a folder", folder, dir / "c", false,
         "Encryption Error CopyData returned <-1> : <" + folder + "> errno 21 Is a directory",
         true},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        int before = openFileDescriptors();
        struct stat st = creationMode(0644);
        CopyFileImpl copier;
        int result = c.withOwner
                         ? copier.CopyFile(c.src.c_str(), c.dst.c_str(), &st,
                                           static_cast<int>(getuid()), static_cast<int>(getgid()))
                         : copier.CopyFile(c.src.c_str(), c.dst.c_str(), &st);
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(openFileDescriptors(), before) << c.what;
        EXPECT_TRUE(logs.contains(kSys, kError, "tarv", c.message)) << c.what << "\n"
                                                                    << logs.dump();
        EXPECT_FALSE(logs.mentions("Copy Completed")) << c.what;
        EXPECT_EQ(vesk_test::exists(c.dst), c.dstLeft) << c.what;
    }
}

TEST(PathCopy, RefusesToCopyAFileOntoItself) {
    TempDir dir;
    writeFile(dir / "src", "kept");
    ASSERT_EQ(link((dir / "src").c_str(), (dir / "hardlink").c_str()), 0);
    ASSERT_EQ(symlink("src", (dir / "symlink").c_str()), 0);
    for (const char* name : {"src", "hardlink", "symlink"}) {
        LogCapture logs;
        struct stat st = creationMode(0644);
        const std::string dst = dir / name;
        EXPECT_EQ(CopyFileImpl().CopyFile((dir / "src").c_str(), dst.c_str(), &st), -1) << name;
        EXPECT_EQ(CopyFileImpl().CopyFile((dir / "src").c_str(), dst.c_str(), &st, 0, 0), -1)
            << name;
        EXPECT_TRUE(
            logs.contains(kSys, kError, "tarv",
                          "Copy refused: " + (dir / "src") + " and " + dst + " are the same file"))
            << name << logs.dump();
        EXPECT_EQ(readFile(dir / "src"), "kept") << name;
    }
}

// A FIFO cannot be synchronised: that loses nothing, so the copy succeeds.
TEST(PathCopy, DestinationThatCannotBeSynchronisedStillSucceeds) {
    TempDir dir;
    writeFile(dir / "src", "through a fifo");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The reader has to exist first, since opening a FIFO for writing waits for one. O_NONBLOCK
    // lets this open return without a writer in turn.
    int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    LogCapture logs;
    struct stat st = creationMode(0644);
    // The 14 bytes fit into the FIFO's buffer, so the copy finishes although nobody reads until
    // afterwards.
    EXPECT_EQ(CopyFileImpl().CopyFile((dir / "src").c_str(), (dir / "fifo").c_str(), &st), 0);
    // The failed fsync is still logged, and the record names the source. In contrast to EIO in the
    // next test, it does not change the result.
    EXPECT_TRUE(logs.contains(kSys, kError, "tarv", "can't fsync of '" + (dir / "src") + "'"));
    char buffer[64];
    ssize_t n = read(reader, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "through a fifo");
    close(reader);
}

// Data that may not have reached the storage is no finished copy.
TEST(PathCopy, LostWriteBackFailsTheCopy) {
    TempDir dir;
    writeFile(dir / "src", "maybe lost");
    vesk_test::ChildResult child = vesk_test::runInChild([&]() -> int {
        // Set in the child's memory only; in the test process the variable stays 0 and fsync keeps
        // working.
        gFsyncFailure = EIO;
        struct stat st = creationMode(0644);
        int plain = CopyFileImpl().CopyFile((dir / "src").c_str(), (dir / "a").c_str(), &st);
        int owned = CopyFileImpl().CopyFile((dir / "src").c_str(), (dir / "b").c_str(), &st,
                                            static_cast<int>(getuid()), static_cast<int>(getgid()));
        return plain == -1 && owned == -1 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    int records = 0;
    // Adds 1 for each matching record. Two are expected, one from each form of the copy.
    for (const vesk_test::LogRecord& record : child.logs)
        records += record.text == "can't fsync of '" + (dir / "src") + "'";
    EXPECT_EQ(records, 2);
}

TEST(PathCopyWithOwner, GivesTheOwnerAndTheSourceBits) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "src", "payload", 0751);
    writeFile(dir / "target", "linked payload", 0640);
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    writeFile(dir / "existing", "a much longer old content", 0604);
    ASSERT_EQ(chown((dir / "existing").c_str(), 42, 43), 0);
    const mode_t created = S_IFREG | (0600 & ~currentUmask());
    struct Case {
        const char* what;
        std::string src;
        std::string dst;
        std::string data;
        uid_t oldUid;
        mode_t oldMode;
        mode_t newMode;
    } cases[] = {
        {"new destination", dir / "src", dir / "new", "payload", 0, created, S_IFREG | 0751},
        {"existing destination", dir / "src", dir / "existing", "payload", 42, S_IFREG | 0604,
         S_IFREG | 0751},
        // The bits of the linked file, not the link's own 0777.
        {"source is a link", dir / "link", dir / "fromlink", "linked payload", 0, created,
         S_IFREG | 0640},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        struct stat st = creationMode(0600);
        EXPECT_EQ(CopyFileImpl().CopyFile(c.src.c_str(), c.dst.c_str(), &st, 1010055, 1010056), 0)
            << c.what;
        struct stat after = statOf(c.dst);
        EXPECT_EQ(readFile(c.dst), c.data) << c.what;
        EXPECT_EQ(after.st_uid, 1010055u) << c.what;
        EXPECT_EQ(after.st_gid, 1010056u) << c.what;
        EXPECT_EQ(after.st_mode, c.newMode) << c.what;
        EXPECT_TRUE(logs.contains(kSys, kInfo, "tarv", "uid:1010055 gid:1010056")) << c.what;
        EXPECT_TRUE(logs.contains(kSys, kInfo, "tarv",
                                  "changing permission of <" + c.dst + "> : uid(" +
                                      std::to_string(c.oldUid) + ") -> uid(1010055)\n"))
            << c.what << "\n"
            << logs.dump();
        EXPECT_TRUE(logs.contains(kSys, kInfo, "tarv",
                                  "changing mode of <" + c.dst + "> : mode(" +
                                      std::to_string(c.oldMode) + ") -> mode(" +
                                      std::to_string(c.newMode) + ")\n"))
            << c.what << "\n"
            << logs.dump();
        EXPECT_TRUE(logs.contains(kSys, kInfo, "tarv", "Copy Completed")) << c.what;
    }
}

// An app's set-uid file copied for another owner must not become a set-uid
// file of that owner; given back to its own owner it keeps its bits.
TEST(PathCopyWithOwner, SetIdBitsGoWhenTheOwnerChanges) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "src", "app's program", 06755);
    ASSERT_EQ(chown((dir / "src").c_str(), 1010055, 1010055), 0);
    ASSERT_EQ(chmod((dir / "src").c_str(), 06755), 0);  // chown() cleared them
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {
        {"another owner", 1000, 1000, 0755},
        {"another group only", 1010055, 1000, 0755},
        {"the source's own owner", 1010055, 1010055, 06755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dst = dir / (std::string("dst ") + c.what);
        LogCapture logs;
        struct stat st = creationMode(0600);
        ASSERT_EQ(CopyFileImpl().CopyFile((dir / "src").c_str(), dst.c_str(), &st,
                                          static_cast<int>(c.uid), static_cast<int>(c.gid)),
                  0);
        const struct stat after = statOf(dst);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_mode, S_IFREG | c.mode);
        EXPECT_TRUE(logs.contains(kSys, kInfo, "tarv",
                                  "changing mode of <" + dst + "> : mode(" +
                                      std::to_string(S_IFREG | (0600 & ~currentUmask())) +
                                      ") -> mode(" + std::to_string(S_IFREG | c.mode) + ")\n"))
            << logs.dump();
    }
}

TEST(PathCopyWithOwner, OwnerAndModeFailuresGoToStandardErrorAndTheCopyGoesOn) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    // The child gives up root and must still be able to reach the files in this directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    writeFile(dir / "src", "copied anyway", 0644);
    writeFile(dir / "dst", "old", 0666);
    vesk_test::ChildResult child = vesk_test::runInChild([&]() -> int {
        // Someone who may write the file but neither re-own nor re-mode it.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        struct stat st = creationMode(0644);
        // The result of the copy is the exit code, so 0 below means that both refusals were
        // tolerated.
        return CopyFileImpl().CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), &st, 0, 0);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // The whole of standard error is compared, which also fixes the order: owner first, then mode,
    // and nothing else.
    EXPECT_EQ(child.err, "Unable to chown " + (dir / "dst") +
                             ": Operation not permitted\nUnable to chmod(" + (dir / "dst") +
                             ") : Operation not permitted\n");
    EXPECT_TRUE(child.contains(kSys, kInfo, "tarv", "Copy Completed"));
    EXPECT_EQ(readFile(dir / "dst"), "copied anyway");
    EXPECT_EQ(statOf(dir / "dst").st_mode & 07777, 0666u);
}

// --- encryption query ------------------------------------------------------

TEST(EncryptionQuery, ReportsWhatCannotBeAskedAndWhatIsNotKnown) {
    TempDir dir;
    const std::string file = dir / "file";
    writeFile(file, "x");
    struct Case {
        const char* what;
        const char* path;
        int result;
        // Null means that the call must log nothing at all, which the loop checks by asking for an
        // empty capture.
        const char* message;
    } cases[] = {
        {"null path", nullptr, -2, "DEVENC: fn_was_encrypted:  source file path is null"},
        {"missing path", "/nonexistent/vesk", -2,
         "DEVENC: fn_was_encrypted:  cannot open file No such file or directory"},
        {"directory", dir.path().c_str(), -2,
         "DEVENC: fn_was_encrypted:  cannot open file Is a directory"},
        // This kernel has no such query: the flag word stays 0.
        {"regular file", file.c_str(), -1, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        int before = openFileDescriptors();
        EXPECT_EQ(CopyFileImpl().isFileEncrypted(c.path), c.result) << c.what;
        EXPECT_EQ(openFileDescriptors(), before) << c.what;
        if (c.message)
            EXPECT_TRUE(logs.contains(kSys, kError, "tarv", c.message)) << c.what << logs.dump();
        else
            EXPECT_TRUE(logs.records().empty()) << c.what << logs.dump();
    }
}

// --- base path -------------------------------------------------------------

TEST(BasePath, MapsTheOwnersPrefixesIntoTheUsersStorage) {
    const std::string longRest = "/" + std::string(254, 'r');
    struct Case {
        std::string path;
        int user;
        int result;
        std::string out;
    } cases[] = {
        {"/data/data/com.example/files", 10, 0, "/data/user/10/com.example/files"},
        {"/mnt/sdcard/DCIM", 150, 0, "/mnt/user/150/DCIM"},
        {"/data/data", 0, 0, "/data/user/0"},
        {"/data/datax", 5, 0, "/data/user/5x"},
        {"/data/data" + longRest, INT_MIN, 0, "/data/user/-2147483648" + longRest},
        {"/sdcard/x", 10, -22, "/sdcard/x"},
        {"/mnt/sdcar", 10, -22, "/mnt/sdcar"},
        {"/sdcard/" + std::string(300, 'x'), 10, -22,
         ("/sdcard/" + std::string(300, 'x')).substr(0, 255)},
        // A rest that does not fit is refused rather than cut into another path.
        {"/data/data" + longRest + "s", 10, -36, ("/data/data" + longRest).substr(0, 255)},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        // The longest result and its NUL fill 278 bytes exactly.
        char* out = new char[278];
        memset(out, '#', 278);
        EXPECT_EQ(CopyFileImpl().getBasePath(c.path.c_str(), out, c.user), c.result) << c.path;
        EXPECT_EQ(std::string(out), c.out) << c.path;
        EXPECT_EQ(logs.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, "tarv", "basePath=" + c.out),
                  c.result == 0)
            << c.path << logs.dump();
        delete[] out;
    }
}

}  // namespace
