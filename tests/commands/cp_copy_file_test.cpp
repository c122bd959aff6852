// The cp workers, called as the walk calls them. Their state is
// process-wide, so every case runs in a child of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <vesk/cp.h>
#include "commands/cp_test_util.h"
#include "platform/log.h"
#include "platform/progname.h"
#include "support/attacker.h"
#include "support/harness.h"
#include "support/sparse_file.h"

namespace {

using cp_test::Entry;
using cp_test::inodeOf;
using cp_test::modeOf;
using cp_test::setTarget;
using vesk_test::ChildResult;
using vesk_test::readFile;
using vesk_test::runInChild;
using vesk_test::TempDir;
using vesk_test::writeFile;

// Every byte depends on its offset: values step by 7 and shift by one more in each 4096-byte
// block, so offset 0 holds 0 and offset 4096 holds (28672 + 1) & 0xff = 1. A block that lands in
// its neighbour's place therefore shows in a comparison.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return data;
}

// Takes the walk-time status right before the copy, so that status and source agree; tests that
// need a stale status build the Entry themselves. dne is 1 for a target taken to be absent and 0
// for one known to exist. The result is that of copy_file: 0, or 1 for a failed entry.
int copyTo(const std::string& source, const std::string& target, int dne, int userId = 0) {
    Entry entry(source);
    setTarget(target);
    return copy_file(&entry.entry, dne, userId);
}

TEST(CopyFile, CopiesEveryByteAcrossChunkAndSizeBoundaries) {
    TempDir dir;
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{65536}, size_t{196613}, size_t{8388608}, size_t{8388609}}) {
        std::string source = dir / ("s" + std::to_string(size));
        std::string target = dir / ("t" + std::to_string(size));
        std::string data = pattern(size);
        writeFile(source, data, 0640);
        ChildResult child = runInChild([&] { return copyTo(source, target, 1); });
        EXPECT_EQ(child.exitCode, 0) << size << child.err;
        EXPECT_TRUE(readFile(target) == data) << "size " << size;
        EXPECT_EQ(modeOf(target), 0640u);
    }
}

TEST(CopyFile, ASourceThatShrankFailsItsEntryAndTheProcessLives) {
    TempDir dir;
    std::string source = dir / "shrinking";
    writeFile(source, pattern(300000));
    ChildResult child = runInChild([&] {
        Entry entry(source);  // walk-time size 300000
        // The cut comes after Entry took its status and before the copy, so copy_file is told of
        // 300000 bytes and finds 1000.
        truncate(source.c_str(), 1000);
        setTarget(dir / "copy");
        int result = copy_file(&entry.entry, 1, 0);
        // errno is read before another call can change it. The expected failure gives 0, a copy
        // that reports success gives 10, and a failure for another reason gives 11.
        return result == 1 && errno == ENODATA ? 0 : 10 + result;
    });
    // Reading a mapping past a file's new end raises SIGBUS, which would end the child by a signal
    // and leave no exit code to judge.
    EXPECT_TRUE(child.exited) << "signal " << child.signal;
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_NE(child.err.find(source + ": No data available"), std::string::npos) << child.err;
}

// A walk-time size of 0 tells nothing of what the file holds when it is
// copied: such a file is read to its end.
TEST(CopyFile, AFileEmptyAtWalkTimeIsReadToItsEnd) {
    TempDir dir;
    std::string source = dir / "filled";
    writeFile(source, "");
    ChildResult child = runInChild([&] {
        Entry entry(source);  // walk-time size 0
        int fd = open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // The text is 21 bytes long. 70 marks a failed setup, apart from the 0 or 1 that copy_file
        // returns.
        if (fd < 0 || write(fd, "filled after the walk", 21) != 21) return 70;
        close(fd);
        setTarget(dir / "copy");
        return copy_file(&entry.entry, 1, 0);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(readFile(dir / "copy"), "filled after the walk");
}

// A new target and an older, denser file under the target's name: both are
// written from empty, so both keep the source's holes.
TEST(CopyFile, KeepsTheHolesOfASourceAndEveryByteOfItsData) {
    TempDir dir;
    // Where holes are not stored the source itself would be dense, and comparing blocks would
    // prove nothing.
    if (!vesk_test::storesHoles(dir.path())) GTEST_SKIP() << "no holes on this file system";
    for (const vesk_test::SparseCase& layout : vesk_test::sparseCases()) {
        for (int dne : {1, 0}) {
            SCOPED_TRACE(std::string(layout.name) + (dne ? " new" : " existing"));
            std::string source = dir / (std::string(layout.name) + ".src");
            std::string target = dir / (std::string(layout.name) + (dne ? ".new" : ".old"));
            vesk_test::writeSparseFile(source, layout.size, layout.runs);
            // The old target holds 3 << 20 = 3145728 bytes of data. Blocks of it that outlived the
            // copy would stand where the source has holes.
            if (!dne) writeFile(target, pattern(3 << 20));
            ChildResult child = runInChild([&] { return copyTo(source, target, dne); });
            EXPECT_EQ(child.exitCode, 0) << child.err;
            EXPECT_TRUE(readFile(target) == vesk_test::sparseContent(layout.size, layout.runs));
            // Holes read as zeros, so equal content cannot tell whether they were kept; the
            // allocated blocks can.
            EXPECT_TRUE(vesk_test::keptTheHoles(source, target))
                << vesk_test::blocksOf(target) << " blocks, source " << vesk_test::blocksOf(source);
        }
    }
}

// A file with holes that lost its data after the walk fails like any other
// that shrank, under and over the snapshot limit.
TEST(CopyFile, ASourceWithHolesThatShrankFailsItsEntry) {
    TempDir dir;
    for (off_t size : {off_t{6} << 20, off_t{40} << 20}) {
        std::string source = dir / ("shrinking" + std::to_string(size));
        // The data sits at 3 MiB or 20 MiB, far past the 1000 bytes that the truncation leaves, so
        // none of it remains while the walk-time status still gives the full size.
        vesk_test::writeSparseFile(source, size, {{size / 2, 70000}});
        ChildResult child = runInChild([&] {
            Entry entry(source);
            truncate(source.c_str(), 1000);
            setTarget(source + ".copy");
            int result = copy_file(&entry.entry, 1, 0);
            return result == 1 && errno == ENODATA ? 0 : 10 + result;
        });
        EXPECT_EQ(child.exitCode, 0) << size << child.err;
        EXPECT_NE(child.err.find(source + ": No data available"), std::string::npos) << child.err;
    }
}

// Its entry fails as one that shrank, and is not padded out to the size the
// file claims.
TEST(CopyFile, ASourceThatReadsShortOfItsSizeFailsItsEntry) {
    const std::string source = vesk_test::fileReadingShortOfItsSize();
    if (source.empty()) GTEST_SKIP() << "no file that claims more than it holds";
    TempDir dir;
    ChildResult child = runInChild([&] {
        int result = copyTo(source, dir / "copy", 1);
        return result == 1 && errno == ENODATA ? 0 : 10 + result;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_NE(child.err.find(source + ": No data available"), std::string::npos) << child.err;
}

// With qflag alone an existing target is refused with EEXIST; with fflag as well, a new file takes
// over its name. In both cases the old inode keeps its bytes.
TEST(CopyFile, QuietNeverTruncatesAnExistingTargetInPlace) {
    TempDir dir;
    writeFile(dir / "src", "new data");
    writeFile(dir / "dst", "old");
    // A second name for the old file shows whether it was written in place.
    ASSERT_EQ(link((dir / "dst").c_str(), (dir / "old-inode").c_str()), 0);

    ChildResult refused = runInChild([&] {
        qflag = 1;
        int result = copyTo(dir / "src", dir / "dst", 0);
        return result == 1 && errno == EEXIST ? 0 : 1;
    });
    EXPECT_EQ(refused.exitCode, 0);
    EXPECT_TRUE(refused.contains(0, VESK_LOG_DEBUG, "tarv", "fd=-1 " + dir / "dst"));
    EXPECT_EQ(readFile(dir / "dst"), "old");

    ChildResult replaced = runInChild([&] {
        // The first child's flags died with it, so this one sets both itself.
        qflag = fflag = 1;
        return copyTo(dir / "src", dir / "dst", 0);
    });
    EXPECT_EQ(replaced.exitCode, 0);
    EXPECT_EQ(readFile(dir / "dst"), "new data");
    // Both names began on one inode, so a write in place would show "new data" here too.
    EXPECT_EQ(readFile(dir / "old-inode"), "old");
}

TEST(CopyFile, NewTargetsAreNeverWrittenThroughALinkPlacedThere) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "src", "data");
    writeFile(dir / "elsewhere", "precious");
    symlink((dir / "elsewhere").c_str(), (dir / "link").c_str());
    symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
    // Placed by an app: the path rule never follows them.
    ASSERT_EQ(lchown((dir / "link").c_str(), vesk_test::kAttackerUid, vesk_test::kAttackerUid), 0);
    ASSERT_EQ(lchown((dir / "dangling").c_str(), vesk_test::kAttackerUid, vesk_test::kAttackerUid),
              0);

    ChildResult logical = runInChild([&] {
        return copyTo(dir / "src", dir / "link", 1) * 10 + copyTo(dir / "src", dir / "dangling", 1);
    });
    EXPECT_EQ(logical.exitCode, 11);
    EXPECT_EQ(readFile(dir / "elsewhere"), "precious");
    EXPECT_FALSE(vesk_test::exists(dir / "missing"));

    // In the physical walk an existing link is replaced by the file itself.
    ChildResult physical = runInChild([&] {
        Pflag = 1;
        return copyTo(dir / "src", dir / "link", 0);
    });
    EXPECT_EQ(physical.exitCode, 0);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dir / "link"), "data");
    EXPECT_EQ(readFile(dir / "elsewhere"), "precious");
}

TEST(CopyFile, AsksBeforeOverwritingAndOnlyTheFirstCharacterCounts) {
    TempDir dir;
    writeFile(dir / "src", "new");
    struct Case {
        const char* answer;
        bool overwrites;
    } cases[] = {{"y\n", true},  {"Y\n", true}, {"yes please\n", true},
                 {"n\n", false}, {"\n", false}, {"ny\n", false},
                 {"", false}};
    for (const Case& c : cases) {
        writeFile(dir / "dst", "old");
        ChildResult child = runInChild(
            [&] {
                iflag = 1;
                int result = copyTo(dir / "src", dir / "dst", 0);
                // The rest of the answer line is consumed, nothing more.
                return result * 10 + (getchar() == 'z' ? 0 : 1);
            },
            c.answer[0] ? std::string(c.answer) + "z" : "");
        EXPECT_EQ(child.exitCode, c.answer[0] ? 0 : 1) << c.answer;
        EXPECT_EQ(child.err, "overwrite " + dir / "dst" + "? ");
        EXPECT_EQ(readFile(dir / "dst"), c.overwrites ? "new" : "old") << c.answer;
    }
}

TEST(CopyFile, SetIdBitsAreCopiedWholeAndOnlyANewFileIsNarrowedByTheUmask) {
    TempDir dir;
    writeFile(dir / "src", "x", 04755);
    writeFile(dir / "old", "");
    ChildResult child = runInChild([&] {
        umask(077);
        // Calling copy_file directly bypasses cp_tarv, which normally records the mask, so myumask
        // has to be set by hand to match the real one.
        myumask = 077;
        myuid = static_cast<int>(getuid());
        return copyTo(dir / "src", dir / "new", 1) + copyTo(dir / "src", dir / "old", 0);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // 04755 & ~077 is 04700. The target that already existed gets 04755 in full.
    EXPECT_EQ(modeOf(dir / "new"), 04700u);
    EXPECT_EQ(modeOf(dir / "old"), 04755u);
}

TEST(CopyFile, PreserveSetsWholeSecondTimesAndHardLinksShareTheInode) {
    TempDir dir;
    writeFile(dir / "src", "data", 0600);
    // Access time comes first, then modification time. The seconds differ so that a swap would
    // show, and the microseconds are there to be dropped.
    struct timeval times[2] = {{1000000000, 700000}, {1200000000, 900000}};
    ASSERT_EQ(utimes((dir / "src").c_str(), times), 0);
    ChildResult child = runInChild([&] {
        pflag = 1;
        int copied = copyTo(dir / "src", dir / "kept", 1);
        // Cleared so that the second copy tests the hard link alone.
        pflag = 0;
        lflag = 1;
        return copied * 10 + copyTo(dir / "src", dir / "linked", 1);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    struct stat st;
    // Taken before anything reads "kept", since a read may move the access time.
    ASSERT_EQ(stat((dir / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
    EXPECT_EQ(inodeOf(dir / "linked"), inodeOf(dir / "src"));
}

TEST(CopyFile, GivesTheTargetTheSourceOwnerAndTheUsersLabel) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "src", "data", 0644);
    ASSERT_EQ(chown((dir / "src").c_str(), 10055, 10056), 0);
    ChildResult child = runInChild([&] { return copyTo(dir / "src", dir / "dst", 1, 10); });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 10055u);
    EXPECT_EQ(st.st_gid, 10056u);
    // The categories follow from user 10: its low byte gives 512 + 10 = 522 and its high byte 768
    // + 0 = 768.
    EXPECT_EQ(vesk_test::labelOf(dir / "dst"), "u:object_r:media_rw_data_file:s0:c522,c768");
}

TEST(CopyFile, OneProgressLinePerChunkHoweverManyRequestsCameIn) {
    TempDir dir;
    writeFile(dir / "src", pattern(196608));
    ChildResult child = runInChild([&] {
        cp_test::runCp({dir / "nothing", dir / "nowhere"});  // installs the handler
        // Without the handler SIGUSR1 would end the child. Both requests come before the copy
        // starts and wait for its first chunk.
        raise(SIGUSR1);
        raise(SIGUSR1);
        return copyTo(dir / "src", dir / "dst", 1);
    });
    EXPECT_EQ(child.exitCode, 0);
    // The source is three chunks of 65536 bytes, and the line follows the first: 65536 of 196608
    // is 33%. Printing it settles both requests, so the other two chunks add nothing.
    EXPECT_EQ(child.err, dir / "src" + " => " + dir / "dst" + " 65536/196608 bytes 33% written\n");
}

// A FIFO read as data has walk-time size 0: the line shows 0%, and the
// signal arriving in the middle of a blocked read does not fail the copy.
TEST(CopyFile, ProgressOnSignalDuringALongCopyOfAFifo) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ChildResult child = runInChild([&] {
        // O_RDWR opens a FIFO at once on Linux, where O_WRONLY would wait for a reader that only
        // comes with runCp below.
        int writerEnd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        pid_t writer = fork();
        if (writer == 0) {
            std::string chunk = pattern(65536);
            if (write(writerEnd, chunk.data(), chunk.size()) < 0) _exit(1);
            // Blocks until the copy drains the pipe, so cp runs by now.
            if (write(writerEnd, "!", 1) < 0) _exit(1);
            usleep(100000);
            // The pause before this lets the copy take the "!" and block in its next read. The
            // parent signalled here is the process running the copy.
            kill(getppid(), SIGUSR1);
            usleep(100000);
            if (write(writerEnd, chunk.data(), chunk.size()) < 0) _exit(1);
            _exit(0);
        }
        // The copy runs in this same process: with this end left open the FIFO would keep a
        // writer, and the copy would never see end of file.
        close(writerEnd);
        int result = cp_test::runCp({fifo, dir / "copy"});
        int status = 0;
        waitpid(writer, &status, 0);
        return result;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(readFile(dir / "copy").size(), 65536u * 2 + 1);
    EXPECT_NE(child.err.find(fifo + " => " + dir / "copy"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("/0 bytes 0% written\n"), std::string::npos) << child.err;
}

// Reads readEnd to its end after a pause, in a process of its own, and
// keeps what it read in `path`: a reader slower than the copy.
pid_t startSlowReader(int readEnd, int otherEnd, const std::string& path) {
    pid_t reader = fork();
    if (reader != 0) return reader;
    // A write end held open by the reader itself would keep its read from ever returning 0.
    if (otherEnd >= 0) close(otherEnd);
    // Gives the copy time to open a FIFO, which reads as ended while it has no writer, and to fill
    // the pipe so that it has to wait.
    usleep(300000);
    // The FIFO's read end was opened with O_NONBLOCK; cleared, an empty pipe makes read wait
    // instead of failing with EAGAIN.
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char chunk[65536];
    ssize_t n;
    while ((n = read(readEnd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || write(out, chunk, static_cast<size_t>(n)) != n) _exit(1);
    }
    _exit(0);
}

// An existing FIFO or pipe is opened without waiting for a reader; once a
// reader is there, the copy waits for it however slowly it reads.
TEST(CopyFile, ASlowReaderOfAnExistingFifoOrPipeGetsEveryByte) {
    TempDir dir;
    const std::string data = pattern(1 << 20);
    writeFile(dir / "src", data);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (bool named : {true, false}) {
        const std::string out = dir / (named ? "out-fifo" : "out-pipe");
        ChildResult child = runInChild([&] {
            int ends[2] = {-1, -1};
            if (named)
                ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            else if (pipe2(ends, O_CLOEXEC) != 0)
                return 70;
            pid_t reader = startSlowReader(ends[0], ends[1], out);
            close(ends[0]);
            // The pipe as a process names its standard output, /dev/stdout.
            const std::string target = named ? fifo : "/dev/fd/" + std::to_string(ends[1]);
            printf("%d", cp_test::runCp({dir / "src", target}));
            if (ends[1] >= 0) close(ends[1]);
            int status = 0;
            return waitpid(reader, &status, 0) == reader && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                              : 71;
        });
        EXPECT_EQ(child.exitCode, 0) << named << child.err;
        EXPECT_EQ(child.out, "0") << named << child.err;
        EXPECT_TRUE(readFile(out) == data) << named << ": " << readFile(out).size() << " bytes";
    }
}

TEST(CopyNodes, FifosAndDevicesAreMadeAnewWithTheSourceMode) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
    writeFile(dir / "taken", "");
    ChildResult child = runInChild([&] {
        // copy_fifo is called without cp_tarv here, and the error text checked below starts with
        // the program name.
        setprogname("cp");
        struct stat fs;
        lstat((dir / "fifo").c_str(), &fs);
        setTarget(dir / "taken");
        int replaced = copy_fifo(&fs, 1);
        setTarget(dir / "nodir/fifo");
        int failed = copy_fifo(&fs, 0);
        return replaced * 10 + failed;
    });
    // 0 * 10 + 1: replacing the regular file worked, and the FIFO below the missing folder failed.
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "cp: mkfifo: " + dir / "nodir/fifo" + ": No such file or directory\n");
    struct stat st;
    ASSERT_EQ(lstat((dir / "taken").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CopyNodes, DeviceNodesKeepTheirNumber) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    ChildResult child = runInChild([&] {
        struct stat fs;
        stat("/dev/null", &fs);
        setTarget(dir / "null");
        return copy_special(&fs, 0);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    struct stat st, original;
    ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
    ASSERT_EQ(stat("/dev/null", &original), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // st_rdev is the number of the device a node stands for; st_dev would only name the file
    // system holding it.
    EXPECT_EQ(st.st_rdev, original.st_rdev);
}

TEST(SetFile, AnOwnerChangeNotPermittedIsSilentButDropsTheSetIdBits) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "file", "", 0600);
    // Gives the folder to the unprivileged id as well, so that the child can still reach the file
    // after dropping root.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir / "file").c_str(), 65534, 65534), 0);
    ChildResult child = runInChild([&] {
        // The group goes first, since setgid would no longer be permitted once setuid has given up
        // root.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
        struct stat fs = {};
        fs.st_uid = 0;
        fs.st_gid = 0;
        fs.st_mode = S_IFREG | 06750;
        setTarget(dir / "file");
        int result = setfile(&fs, 0);
        // setfile also rewrites the caller's status: S_IFREG | 06750 comes back as 0750, without
        // the set-id bits and the file type.
        return result == 0 && fs.st_mode == 0750 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(modeOf(dir / "file"), 0750u);
}

// The workers called directly, as the ABI allows, with to.path leading
// through the receiving app's link to root's folder:
// tmp/
//   root/secret     root's folder (0700) and file (0600)
//   app/lnk -> ../root   the app's folder and its link
//   own -> app      root's link in root's folder, which the path rule follows
class DirectWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_REQUIRE_ROOT();
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        vesk_test::makeDirs(tmp / "root", 0700);
        writeFile(tmp / "root/secret", "root only", 0600);
        vesk_test::makeDirs(tmp / "app");
        ASSERT_EQ(symlink("../root", (tmp / "app/lnk").c_str()), 0);
        vesk_test::giveTree(tmp / "app", vesk_test::kAttackerUid);
        writeFile(tmp / "src", "the app's data", 0644);
        ASSERT_EQ(chown((tmp / "src").c_str(), vesk_test::kAttackerUid, vesk_test::kAttackerUid),
                  0);
        ASSERT_EQ(symlink("text", (tmp / "srclink").c_str()), 0);
        ASSERT_EQ(mkfifo((tmp / "srcfifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("app", (tmp / "own").c_str()), 0);
    }
    std::string rootChange() const {
        struct stat st = {};
        if (lstat((tmp / "root/secret").c_str(), &st) != 0) return "secret is gone";
        if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 ||
            (st.st_mode & 07777) != 0600)
            return "secret changed owner or mode";
        if (readFile(tmp / "root/secret") != "root only") return "secret changed content";
        return vesk_test::entriesIn(tmp / "root") == 1 ? "" : "entries were added to root";
    }

    TempDir tmp;
};

TEST_F(DirectWorkers, NeverFollowTheAppsLinkOnTheTargetPath) {
    const std::string through = tmp / "app/lnk/secret";
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"copy_file onto the existing target", [&] { return copyTo(tmp / "src", through, 0, 10); }},
        {"copy_file to a new target",
         [&] { return copyTo(tmp / "src", tmp / "app/lnk/new", 1, 10); }},
        {"setfile without a descriptor",
         [&] {
             struct stat fs;
             lstat((tmp / "src").c_str(), &fs);
             setTarget(through);
             return setfile(&fs, 0);
         }},
        {"copy_link over the target",
         [&] {
             Entry link(tmp / "srclink");
             setTarget(through);
             return copy_link(&link.entry, 1);
         }},
        {"copy_fifo over the target",
         [&] {
             struct stat fs;
             lstat((tmp / "srcfifo").c_str(), &fs);
             setTarget(through);
             return copy_fifo(&fs, 1);
         }},
        {"copy_special over the target",
         [&] {
             struct stat fs;
             stat("/dev/null", &fs);
             setTarget(through);
             return copy_special(&fs, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult child = runInChild([&] {
            setprogname("cp");
            return c.call();
        });
        EXPECT_EQ(child.exitCode, 1) << child.err;
        EXPECT_EQ(rootChange(), "");
        const std::string target =
            std::string(c.what).find("new") != std::string::npos ? tmp / "app/lnk/new" : through;
        EXPECT_TRUE(child.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                                   "Refusing " + target +
                                       ": a symbolic link on the way could have been placed by "
                                       "an app"))
            << child.err;
    }
}

// Root's own link, in root's own folder, still leads the workers where the
// calls they stand for follow one: copy_file's create and setfile's chmod.
TEST_F(DirectWorkers, FollowRootsOwnLinkWhereTheirCallsFollowOne) {
    writeFile(tmp / "app/file", "", 0600);
    ASSERT_EQ(symlink("app/file", (tmp / "ownfile").c_str()), 0);
    ChildResult child = runInChild([&] {
        const int created = copyTo(tmp / "src", tmp / "own/new", 1, 10);
        struct stat fs = {};
        fs.st_uid = 0;
        fs.st_gid = 0;
        fs.st_mode = S_IFREG | 0640;
        setTarget(tmp / "ownfile");
        const int set = setfile(&fs, 0);
        return created * 10 + set;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(readFile(tmp / "app/new"), "the app's data");
    EXPECT_EQ(modeOf(tmp / "app/file"), 0640u);
}

}  // namespace
