/*
 * Drives CopyFileImpl's chunked copy, where calls naming one destination and one session number
 * fill a temporary file beside the destination, and the call that copies up to the source's end
 * renames it into place. Tests read the result (0 to go on, 1 when finished, a negated errno on
 * failure), the sizes and names on disk, and the log records. Since the state of a session lies on
 * disk, many tests look at the temporary file between two calls. Log hooks change a file or a
 * property at a known point inside a call. Work that alters mounts or limits, or that could block,
 * runs in a child process.
 */
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <vesk/copy_file_impl.h>
#include "commands/tree_fixture.h"
#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "support/attacker.h"
#include "support/harness.h"
#include "util/unique_fd.h"

namespace {

using vesk_test::exists;
using vesk_test::LogCapture;
using vesk_test::readFile;
using vesk_test::TempDir;
using vesk_test::writeFile;

constexpr int kMain = VESK_LOG_BUF_MAIN;
constexpr int kSystem = VESK_LOG_BUF_SYSTEM;
// The user handed to copyChunk; the fixture's media/10 folder and the expected label belong to the
// same number.
constexpr int kContainerUser = 10;
// The categories the host layer gives user 10.
constexpr const char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

// A linear congruential generator, so the same size and seed give the same bytes and a shorter
// result is a prefix of a longer one. With seed 1 the first state is 1103527590, and its bits 16
// to 23 make the first byte 198. Those bits are used because the lowest ones of such a generator
// repeat after few steps.
std::string patterned(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Does not follow a link, and yields -1 for a name that does not exist, which no expected size
// equals.
off_t sizeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Tests may point src_ and dst_ elsewhere before a call, since chunk() and temp() read them each
// time. Changing source_ does not rewrite the file that SetUp() made; a test that does so writes
// it again.
class ChunkedCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk_test::makeDirs(dir_);
        vesk_test::writeFile(src_, source_);
    }

    // Takes the flags before the session, the reverse of copyChunk's order, so that tests can
    // leave the session at 1.
    int chunk(long long offset, long length, int flags = 0, long long session = 1) {
        return impl_.copyChunk(src_.c_str(), 0, dst_.c_str(), kContainerUser, offset, length,
                               session, flags);
    }
    // Builds the name without the cut that getTempPath makes at 4096 bytes, so it matches only for
    // destinations that leave room for the suffix. A negative session keeps its sign, as in
    // "_tmp-7".
    std::string temp(long long session = 1) const {
        return dst_ + "_tmp" + std::to_string(session);
    }

    // A path of exactly `length` characters whose last element is short
    // enough to take a numbered suffix; its directories are made.
    std::string deepPath(size_t length) {
        std::string deep = tmp_.path();
        // Each level adds 201 characters, slash included, and is added only while the path stays
        // under length - 100. That leaves at least 100 characters for the file's name.
        while (deep.size() + 201 < length - 100) {
            deep += "/" + std::string(200, 'd');
            EXPECT_EQ(mkdir(deep.c_str(), 0755), 0) << strerror(errno);
        }
        // The 1 taken off is the slash before the name.
        return deep + "/" + std::string(length - deep.size() - 1, 'f');
    }

    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared. dir_ must likewise precede dst_.
    TempDir tmp_;
    CopyFileImpl impl_;
    std::string dir_ = tmp_ / "media/10/Movies";
    std::string src_ = tmp_ / "source.bin";
    std::string dst_ = dir_ + "/a.mp4";
    std::string source_ = patterned(10000);
};

// --- sessions that finish ---------------------------------------------------

TEST_F(ChunkedCopyTest, RangesReachingTheEndFinishWithTheSourcesBytes) {
    VESK_REQUIRE_ROOT();
    // An unusual mode and owner, so that the checks on the finished file cannot pass with the
    // defaults of a file root creates.
    ASSERT_EQ(chmod(dir_.c_str(), 0750), 0);
    ASSERT_EQ(chown(dir_.c_str(), 1234, 5678), 0);
    LogCapture logs;

    EXPECT_EQ(chunk(0, 4096), 0);
    EXPECT_EQ(sizeOf(temp()), 4096);
    EXPECT_TRUE(
        logs.contains(kSystem, VESK_LOG_INFO, "tarv", "copyChunk :: creating new file " + temp()));
    EXPECT_EQ(chunk(4096, 4096), 0);
    EXPECT_EQ(sizeOf(temp()), 8192);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv",
                              "copyChunk :: opening " + temp() + " for offset:4096 | length:4096"));
    EXPECT_FALSE(exists(dst_));

    // 8192 + 4096 is 12288, past the 10000 bytes of the source, so the range is cut to 1808 bytes.
    // The position logged afterwards is 8192 + 1808 = 10000, and reaching the end makes the result
    // 1.
    EXPECT_EQ(chunk(8192, 4096), 1);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_WARN, "tarv",
                              "copyChunk :: File size exceeded (srcFile size 10000 < (offset : "
                              "8192) + (length : 4096))"));
    EXPECT_TRUE(
        logs.contains(kSystem, VESK_LOG_INFO, "tarv",
                      "copyChunk :: copied at o[10000] bytes[1808] from srcFile(size:10000]"));
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv",
                              "session 1 done. renaming " + temp() + " -> " + dst_ + " f=0"));
    EXPECT_FALSE(exists(temp()));
    EXPECT_EQ(readFile(dst_), source_);
    EXPECT_TRUE(exists(src_));

    // The finished file takes its directory's mode and owner and the
    // receiving user's label.
    struct stat st;
    ASSERT_EQ(stat(dst_.c_str(), &st), 0);
    // The directory's execute bits come along too; the mask also covers the set-id and sticky
    // bits, so a stray one would show.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(vesk_test::labelOf(dst_), kUser10Label);
}

TEST_F(ChunkedCopyTest, EmptySourceFinishesAtTheFirstCall) {
    VESK_REQUIRE_ROOT();
    writeFile(src_, "");
    // An empty source is at its end from the start, so even a length of 0 finishes. The second
    // turn finds the first turn's destination in place and finishes over it.
    for (long length : {0L, 4096L}) {
        EXPECT_EQ(chunk(0, length), 1) << length;
        EXPECT_TRUE(exists(dst_));
        EXPECT_EQ(sizeOf(dst_), 0);
        EXPECT_FALSE(exists(temp()));
    }
}

TEST_F(ChunkedCopyTest, ASessionResumesThroughANewObjectAndRangesMaySendAgain) {
    VESK_REQUIRE_ROOT();
    EXPECT_EQ(chunk(0, 6000), 0);
    EXPECT_EQ(chunk(0, 3000), 0);  // offset 0 starts the file afresh
    // The file shrinks from 6000 to 3000, which shows that it was emptied and not just overwritten
    // from the start.
    EXPECT_EQ(sizeOf(temp()), 3000);
    EXPECT_EQ(chunk(3000, 3000), 0);
    EXPECT_EQ(chunk(3000, 3000), 0);  // the same bytes again, at the same place
    // Had the repeated range been appended, the size would be 9000.
    EXPECT_EQ(sizeOf(temp()), 6000);

    // Nothing is kept in memory: another object goes on with the session.
    CopyFileImpl later;
    // 6000 + 8000 passes the end, so the last 4000 bytes are copied and the session finishes.
    EXPECT_EQ(later.copyChunk(src_.c_str(), 0, dst_.c_str(), kContainerUser, 6000, 8000, 1, 0), 1);
    EXPECT_EQ(readFile(dst_), source_);
}

TEST_F(ChunkedCopyTest, ARangeAtTheSourcesEndCopiesNothingAndGoesOn) {
    EXPECT_EQ(chunk(0, 4096), 0);
    // The offset equals the source's size, so there are no bytes left to copy. The result is 0 and
    // not 1: without this rule a file holding 4096 of 10000 bytes would be renamed into place.
    EXPECT_EQ(chunk(10000, 100), 0);
    EXPECT_EQ(sizeOf(temp()), 4096);
    EXPECT_FALSE(exists(dst_));
}

TEST_F(ChunkedCopyTest, SessionsOfOneDestinationKeepApart) {
    // Different lengths tell the two temporary files apart: if both sessions shared one, its size
    // could not be 100 and 200.
    EXPECT_EQ(chunk(0, 100, 0, 1), 0);
    EXPECT_EQ(chunk(0, 200, 0, -7), 0);
    EXPECT_EQ(sizeOf(temp(1)), 100);
    EXPECT_EQ(sizeOf(dst_ + "_tmp-7"), 200);
}

TEST_F(ChunkedCopyTest, MissingParentsAreMadeBeforeTheTemporaryFile) {
    // SetUp() made only the Movies folder, so two levels are absent here; temp() follows the new
    // destination.
    dst_ = tmp_ / "media/10/New/Deeper/b.bin";
    EXPECT_EQ(chunk(0, 100), 0);
    EXPECT_EQ(sizeOf(temp()), 100);
}

// --- 0x20 and 0x4 -------------------------------------------------------------

TEST_F(ChunkedCopyTest, KeepExistingFinishesUnderAFreeName) {
    VESK_REQUIRE_ROOT();
    ASSERT_EQ(chown(dir_.c_str(), 1023, 1023), 0);
    dst_ = dir_ + "/a.txt";
    // The number goes before the extension, so the file keeps its type: a.txt becomes a (1).txt.
    const std::string freeName = dir_ + "/a (1).txt";
    struct Case {
        const char* what;
        bool danglingLink;
    } cases[] = {{"regular file", false}, {"dangling link", true}};
    for (const Case& c : cases) {
        // The previous turn leaves files under both names, and a taken "a (1).txt" would no longer
        // be the free name this turn expects.
        vesk_test::removeTree(dst_);
        vesk_test::removeTree(freeName);
        // A link that points nowhere still occupies its name, although a check that follows links
        // would report nothing there.
        if (c.danglingLink) {
            ASSERT_EQ(symlink("nowhere", dst_.c_str()), 0);
        } else {
            writeFile(dst_, "kept");
        }
        LogCapture logs;
        EXPECT_EQ(chunk(0, 10000, 0x20), 1) << c.what;
        EXPECT_EQ(readFile(freeName), source_) << c.what;
        EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", "rc from rename_extra: 0"));
        EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", "renaming " + freeName));
        struct stat st;
        // lstat() because stat() would fail on the dangling link, which has to be found unchanged.
        ASSERT_EQ(lstat(dst_.c_str(), &st), 0) << c.what;
        EXPECT_EQ(S_ISLNK(st.st_mode), c.danglingLink) << c.what;
        if (!c.danglingLink) {
            EXPECT_EQ(readFile(dst_), "kept");
        }
        ASSERT_EQ(stat(freeName.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1023u) << c.what;
        EXPECT_EQ(vesk_test::labelOf(freeName), kUser10Label) << c.what;
    }
}

TEST_F(ChunkedCopyTest, WithoutKeepExistingTheDestinationIsReplaced) {
    VESK_REQUIRE_ROOT();
    writeFile(dst_, "old");
    EXPECT_EQ(chunk(0, 10000), 1);
    EXPECT_EQ(readFile(dst_), source_);
    EXPECT_FALSE(exists(dir_ + "/a (1).mp4"));
}

TEST_F(ChunkedCopyTest, MoveRemovesTheSourceOnceTheFileIsInPlace) {
    VESK_REQUIRE_ROOT();
    LogCapture logs;
    // The flag is given with each range, but the source must outlive the unfinished ones, as later
    // calls still read from it.
    EXPECT_EQ(chunk(0, 5000, 0x4), 0);
    EXPECT_TRUE(exists(src_));
    EXPECT_EQ(chunk(5000, 5000, 0x4), 1);
    EXPECT_FALSE(exists(src_));
    EXPECT_EQ(readFile(dst_), source_);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", "session 1 done. removing " + src_));
}

TEST_F(ChunkedCopyTest, MovingAFileOntoItselfKeepsIt) {
    VESK_REQUIRE_ROOT();
    // The temporary file is then source.bin_tmp1, and the rename replaces the source with its
    // copy. Removing the source after that would destroy the sole remaining copy, so the move must
    // leave it out.
    dst_ = src_;
    EXPECT_EQ(chunk(0, 10000, 0x4), 1);
    EXPECT_EQ(readFile(src_), source_);
    EXPECT_FALSE(exists(temp()));
}

// The app that owns the source's folder exchanges the source with another
// of its files just as the move removes it: the name now holds the other
// file, which stays, and so does the source under the other name.
TEST_F(ChunkedCopyTest, AMoveKeepsAFileExchangedForItsSourceAtTheRemoval) {
    VESK_REQUIRE_ROOT();
    const std::string folder = tmp_ / "app";
    const std::string other = folder + "/other";
    vesk_test::makeDirs(folder);
    src_ = folder + "/source.bin";
    writeFile(src_, source_);
    writeFile(other, "the app's own");
    vesk_test::giveTree(folder, vesk_test::kAttackerUid);
    vesk::UniqueFd held(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    // The action runs inside copyChunk, after the rename and just before the removal, so the copy
    // is complete when the names are exchanged.
    vesk_test::OnLogRecord exchange("session 1 done. removing " + src_, [&] {
        // Through the folder held open: the app cannot reach the test's
        // temporary folder by its path.
        const pid_t pid = fork();
        // The groups go first and the user last, because a process that has given up root may no
        // longer change its groups. The child leaves through _exit() so that it runs none of the
        // test program's exit handlers and flushes no output buffered by the parent.
        if (pid == 0) {
            const uid_t app = vesk_test::kAttackerUid;
            if (setgroups(0, nullptr) != 0 || setgid(app) != 0 || setuid(app) != 0) _exit(2);
            _exit(renameat2(held.get(), "source.bin", held.get(), "other", RENAME_EXCHANGE) == 0
                      ? 0
                      : 1);
        }
        // Waiting here holds copyChunk back until the exchange is done; otherwise the removal
        // could come first.
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0) << "the app's exchange";
    });
    // The call still reports a finished session: the destination is complete, even though the
    // removal of the source did not take place.
    EXPECT_EQ(chunk(0, 10000, 0x4), 1);
    EXPECT_TRUE(exchange.fired());
    EXPECT_EQ(readFile(dst_), source_);
    EXPECT_EQ(readFile(src_), "the app's own");
    EXPECT_EQ(readFile(other), source_);
}

// A file system without extended attributes cannot take a label: the
// finished file stays in place and, for a move, so does the source.
TEST_F(ChunkedCopyTest, LabellingFailureKeepsTheFinishedFileAndTheSource) {
    VESK_REQUIRE_ROOT();
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        // The mounts are made private first, so that the ramfs placed over the destination folder
        // does not spread to the host's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("ramfs", dir_.c_str(), "ramfs", 0, "mode=0755") != 0) {
            fprintf(stderr, "no private ramfs: %s", strerror(errno));
            // The value of kSkipInChild: without the right to mount, the test is skipped and not
            // failed.
            return 77;
        }
        // The checks on the files stand in the child because the parent cannot see into its ramfs.
        // Each has its own exit code, so that a failure names its step. The source lies outside
        // the mount.
        if (chunk(0, 10000, 0x4) != -ENOENT) return 11;
        if (readFile(dst_) != source_) return 12;
        if (!exists(src_)) return 13;
        return exists(temp()) ? 14 : 0;
    });
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_TRUE(child.contains(kSystem, VESK_LOG_ERROR, "tarv",
                               "copyChunk :: setCategory failed - Operation not supported "));
    // This record is written although the rename has already taken the temporary name away; the
    // finished file under dst_ is not touched by it.
    EXPECT_TRUE(child.contains(kMain, VESK_LOG_DEBUG, "tarv", "copyChunk unlink " + temp()));
    EXPECT_FALSE(
        child.contains(kSystem, VESK_LOG_INFO, "tarv", "session 1 done. removing " + src_));
}

// --- failures -------------------------------------------------------------

// Failures before the temporary file is opened leave an existing one alone.
TEST_F(ChunkedCopyTest, FailuresBeforeTheOpenLeaveTheTemporaryFile) {
    const std::string link = tmp_ / "link";
    const std::string fifo = tmp_ / "fifo";
    const std::string subdir = tmp_ / "subdir";
    ASSERT_EQ(symlink(src_.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    vesk_test::makeDirs(subdir);
    const std::string missing = tmp_ / "missing";
    // The last two rows name a good source, so it is the numbers that are refused. In the last one
    // the sum of offset and length does not fit in a long long.
    struct Case {
        std::string source;
        long long offset;
        long length;
        int result;
        std::string message;  // ERROR, system buffer; empty: no ERROR at all
    } cases[] = {
        {missing, 0, 10, -ENOENT,
         "copyChunk :: Failed to lstat(" + missing + ") :2: No such file or directory"},
        {subdir, 0, 10, -EISDIR, ""},
        {link, 0, 10, -EBADFD, "copyChunk :: ERROR " + link + " is not a regular file"},
        {fifo, 0, 10, -EBADFD, "copyChunk :: ERROR " + fifo + " is not a regular file"},
        {src_, -5, 2, -EINVAL, "Invalid offset[-5] or length[2]"},
        {src_, LLONG_MIN, -1, -EINVAL, "Invalid offset[-9223372036854775808] or length[-1]"},
    };
    for (const Case& c : cases) {
        // Gives each row a running session of 4096 bytes to spare; offset 0 makes this start work
        // whatever the row before left.
        ASSERT_EQ(chunk(0, 4096), 0);
        LogCapture logs;
        // Called directly because chunk() would pass src_, while the rows bring their own sources.
        EXPECT_EQ(impl_.copyChunk(c.source.c_str(), 0, dst_.c_str(), kContainerUser, c.offset,
                                  c.length, 1, 0),
                  c.result)
            << c.source;
        // A directory is turned down without a record of ERROR priority.
        if (c.message.empty()) {
            for (const auto& record : logs.records())
                EXPECT_NE(record.prio, VESK_LOG_ERROR) << record;
        } else {
            EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_ERROR, "tarv", c.message)) << logs.dump();
        }
        EXPECT_EQ(sizeOf(temp()), 4096) << c.source;
    }
}

// The app that owns the source can put a FIFO in its place between the
// examination and the open; with nobody writing, the open would keep the
// caller waiting for good.
TEST_F(ChunkedCopyTest, ASourceSwappedForAFifoAfterItsExaminationIsRefused) {
    struct Swap {
        std::string src, when;
        bool done = false;
        // Runs within copyChunk, so it puts errno back after its own system calls, and does its
        // work once.
        static void hook(int, int, const char*, const char* text, void* context) {
            auto* self = static_cast<Swap*>(context);
            if (self->done || self->when != text) return;
            self->done = true;
            const int saved = errno;
            if (unlink(self->src.c_str()) != 0 || mkfifo(self->src.c_str(), 0600) != 0)
                fprintf(stderr, "cannot swap %s: %s\n", self->src.c_str(), strerror(errno));
            errno = saved;
        }
    };
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        alarm(60);  // a call that waits for good ends the child, not the suite
        // The length of 20000 is chosen to exceed the source's 10000 bytes: that brings out this
        // record, which is logged once the size is known and before the source is opened.
        Swap swap{src_,
                  "copyChunk :: File size exceeded (srcFile size 10000 < (offset : 0) + "
                  "(length : 20000))"};
        vesk_log_set_hook(&Swap::hook, &swap);
        const int result = chunk(0, 20000);
        // The hook holds a pointer to a local variable, so it has to go before that variable does.
        vesk_log_set_hook(nullptr, nullptr);
        return swap.done && result == -EBADFD ? 0 : 1;
    });
    // Tells a refusal from a wait: a call blocked on the FIFO would be killed by the alarm, and
    // the child would not have exited by itself.
    EXPECT_TRUE(child.exited) << "signal " << child.signal;
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_TRUE(child.contains(kSystem, VESK_LOG_ERROR, "tarv",
                               "copyChunk :: ERROR " + src_ + " is not a regular file"));
    EXPECT_FALSE(exists(dst_));
    EXPECT_FALSE(exists(temp()));
}

TEST_F(ChunkedCopyTest, ALaterRangeWithoutATemporaryFileFailsAtTheOpen) {
    LogCapture logs;
    // Only a range at offset 0 creates the temporary file. If a later one did so too, the finished
    // file could begin with 4096 bytes that were never copied.
    EXPECT_EQ(chunk(4096, 4096), -ENOENT);
    EXPECT_TRUE(
        logs.contains(kSystem, VESK_LOG_ERROR, "tarv",
                      "copyChunk :: Failed to open " + temp() + " : No such file or directory"));
    EXPECT_FALSE(exists(temp()));
}

TEST_F(ChunkedCopyTest, AFailedPositioningRemovesTheTemporaryFile) {
    ASSERT_EQ(chunk(0, 4096), 0);
    LogCapture logs;
    // Offset -5 with length 10 gets past the check that refuses -5 with length 2, and fails only
    // at the lseek. The temporary file is open by then, so this failure removes it.
    EXPECT_EQ(chunk(-5, 10), -EINVAL);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_ERROR, "tarv",
                              "copyChunk :: Failed to lseek tmp : Invalid argument"));
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "copyChunk unlink " + temp()));
    EXPECT_FALSE(exists(temp()));
    // The failed session cannot go on.
    EXPECT_EQ(chunk(4096, 4096), -ENOENT);
}

TEST_F(ChunkedCopyTest, AShortWriteRemovesTheTemporaryFile) {
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        // Passing the size limit raises SIGXFSZ, which would kill the child; with the signal
        // ignored, write() fails with EFBIG instead. Both settings hold for a whole process, hence
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        // Room for 8192 of the 10000 bytes, so the write stops part of the way through.
        struct rlimit limit = {8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        return chunk(0, 10000) == -EFBIG ? 0 : 11;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_TRUE(
        child.contains(kSystem, VESK_LOG_ERROR, "tarv", "FullWrite() error : File too large"));
    EXPECT_FALSE(exists(temp()));
}

TEST_F(ChunkedCopyTest, AFailedRenameRemovesTheTemporaryFile) {
    // A file cannot be renamed onto a directory, so the copy succeeds and the last step fails. The
    // entry inside shows afterwards that the directory was left as it was.
    vesk_test::makeDirs(dst_ + "/occupied");
    LogCapture logs;
    EXPECT_EQ(chunk(0, 10000), -EISDIR);
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_ERROR, "tarv",
                              "copyChunk :: renaming failed - Is a directory "));
    EXPECT_FALSE(exists(temp()));
    EXPECT_TRUE(exists(dst_ + "/occupied"));
}

// A link planted under the temporary name must not turn a root write into a
// write of whatever it points to.
TEST_F(ChunkedCopyTest, ALinkUnderTheTemporaryNameIsNotFollowed) {
    const std::string victim = tmp_ / "victim";
    writeFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), temp().c_str()), 0);
    LogCapture logs;
    // Offset 0 empties what it opens, so following the link would already destroy the victim's
    // contents before any byte is written.
    EXPECT_EQ(chunk(0, 4096), -ELOOP);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_TRUE(logs.mentions("copyChunk :: Failed to open " + temp()));
}

// Where the temporary name would have to be cut, the cut name is another
// path (here the destination itself): nothing may be written or removed.
TEST_F(ChunkedCopyTest, ATemporaryNameThatDoesNotFitTouchesNothing) {
    // 4095 characters and the terminating zero fill a 4096 byte buffer, so nothing of "_tmp1" fits
    // and the cut name equals the destination.
    dst_ = deepPath(4095);
    ASSERT_EQ(dst_.size(), 4095u);
    writeFile(dst_, "already here");

    LogCapture logs;
    EXPECT_EQ(chunk(0, 4096), -ENAMETOOLONG);
    EXPECT_TRUE(logs.mentions("copyChunk :: Failed to open "));
    // Cleared so that the value checked below comes from this call. copyCancel answers -1 and sets
    // errno, whereas copyChunk returns the negated errno.
    errno = 0;
    EXPECT_EQ(impl_.copyCancel(dst_.c_str(), 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(readFile(dst_), "already here");
}

// With every free name beyond the length bound, the session fails and
// nothing that exists is replaced.
TEST_F(ChunkedCopyTest, KeepExistingWithoutAFreeNameFailsAndReplacesNothing) {
    // "_tmp1" brings 4090 characters to 4095, which still fits, so the data is copied in full and
    // the failure comes when a free name is sought. The longest name taken below, with " (10)", is
    // 4095 characters long as well.
    dst_ = deepPath(4090);
    writeFile(dst_, "taken");
    for (int n = 1; n <= 10; ++n) writeFile(dst_ + " (" + std::to_string(n) + ")", "taken");
    LogCapture logs;
    EXPECT_EQ(chunk(0, 10000, 0x20), -ENAMETOOLONG);
    // -36 is -ENAMETOOLONG on Linux, the same error the call returns.
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_INFO, "tarv", "rc from rename_extra: -36"));
    EXPECT_TRUE(logs.contains(kSystem, VESK_LOG_ERROR, "tarv",
                              "copyChunk :: renaming failed - File name too long "));
    EXPECT_FALSE(exists(temp()));
    EXPECT_EQ(readFile(dst_), "taken");
    for (int n = 1; n <= 10; ++n)
        EXPECT_EQ(readFile(dst_ + " (" + std::to_string(n) + ")"), "taken");
}

// --- shutdown -----------------------------------------------------------------

// Rewrites the property file when a given log record is written, that is at
// a known point inside a running transfer, and keeps the records.
class PropertyFileSwitch {
public:
    // The hook receives a pointer to this object, which therefore has to stay in place until the
    // destructor withdraws it.
    PropertyFileSwitch(std::string path, std::string when, std::string contents)
        : path_(std::move(path)), when_(std::move(when)), contents_(std::move(contents)) {
        setenv("VESK_PROPERTY_FILE", path_.c_str(), 1);
        vesk_log_set_hook(&PropertyFileSwitch::hook, this);
    }
    ~PropertyFileSwitch() {
        // Withdrawn first, so that no record reaches the object while its members are being
        // destroyed.
        vesk_log_set_hook(nullptr, nullptr);
        unsetenv("VESK_PROPERTY_FILE");
    }
    bool contains(int buf, int prio, const std::string& text) const {
        std::lock_guard<std::mutex> hold(lock_);
        return vesk_test::containsRecord(records_, buf, prio, "tarv", text);
    }
    // The text after the prefix is errno's, whatever an earlier call left.
    bool startsWith(int buf, int prio, const std::string& prefix) const {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& record : records_)
            if (record.buf == buf && record.prio == prio && record.text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

private:
    // Matches the start of a record, since texts such as "copied at" go on with numbers that vary.
    // The file is written under the lock, and the mutex is not recursive, so nothing called from
    // here may log.
    static void hook(int buf, int prio, const char* tag, const char* text, void* context) {
        auto* self = static_cast<PropertyFileSwitch*>(context);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->records_.push_back({buf, prio, tag ? tag : "-", text});
        if (!self->switched_ && std::string(text).rfind(self->when_, 0) == 0) {
            // Set at the first match, so that the later blocks of a transfer do not write the file
            // again.
            self->switched_ = true;
            writeFile(self->path_, self->contents_);
        }
    }

    std::string path_, when_, contents_;
    // Guards records_ and switched_; mutable so that the const queries can take it.
    mutable std::mutex lock_;
    bool switched_ = false;
    std::vector<vesk_test::LogRecord> records_;
};

TEST_F(ChunkedCopyTest, AShutdownAnnouncedDuringATransferDropsTheSession) {
    // One MiB, so that a range of 512 KiB spans several blocks and a property changed after the
    // first one is noticed while the range is still running.
    source_ = patterned(1 << 20);
    writeFile(src_, source_);
    // A shutdown is a sys.powerctl that begins with "reboot" or a sys.shutdown.requested that
    // begins with 0 or 1. An empty value, "2", "rebot" and a powerctl of "shutdown" do not count.
    struct Case {
        const char* properties;
        bool shutdown;
    } cases[] = {
        {"sys.powerctl=reboot,userrequested\n", true},
        {"sys.shutdown.requested=0\n", true},
        {"sys.shutdown.requested=1recovery\n", true},
        {"sys.powerctl=shutdown\nsys.shutdown.requested=\n", false},
        {"sys.shutdown.requested=2\nsys.powerctl=rebot\n", false},
    };
    for (const Case& c : cases) {
        vesk_test::removeTree(dst_);
        const std::string properties = tmp_ / "properties";
        // Puts back a state without a shutdown, as the previous turn left its own properties in
        // the file.
        writeFile(properties, "sys.powerctl=\n");
        ASSERT_EQ(chunk(0, 4096), 0);
        {
            // Switched once the first block of the next range is written.
            PropertyFileSwitch change(properties, "copyChunk :: copied at", c.properties);
            int result = chunk(4096, 1 << 19);
            if (!c.shutdown) {
                // The range ends at 4096 + 524288 = 528384, short of the source's 1048576 bytes,
                // so the session goes on.
                EXPECT_EQ(result, 0) << c.properties;
                EXPECT_FALSE(change.contains(kMain, VESK_LOG_ERROR,
                                             "Device shutdown triggered..cancel copy chunk"));
                EXPECT_EQ(sizeOf(temp()), 4096 + (1 << 19));
                continue;
            }
            EXPECT_EQ(result, -ENOENT) << c.properties;
            EXPECT_TRUE(change.contains(kMain, VESK_LOG_ERROR,
                                        "Device shutdown triggered..cancel copy chunk"));
            EXPECT_TRUE(change.startsWith(kSystem, VESK_LOG_ERROR, "FullRead() error : "));
            EXPECT_FALSE(exists(temp())) << c.properties;
            // The next range of the session has nothing to write into.
            EXPECT_EQ(chunk(4096 + (1 << 19), 1 << 19), -ENOENT) << c.properties;
        }
    }
}

TEST_F(ChunkedCopyTest, AShutdownBeforeTheRenameDropsTheFinishedData) {
    const std::string properties = tmp_ / "properties";
    writeFile(properties, "");
    // When this record is logged all 10000 bytes are in the temporary file, so the shutdown is
    // noticed between the end of the copy and the rename.
    PropertyFileSwitch change(properties, "session 1 done. renaming", "sys.powerctl=reboot\n");
    EXPECT_EQ(chunk(0, 10000), -ENOENT);
    EXPECT_TRUE(change.startsWith(kSystem, VESK_LOG_ERROR, "copyChunk :: renaming failed - "));
    EXPECT_FALSE(exists(temp()));
    EXPECT_FALSE(exists(dst_));
}

TEST(DetectShutdownAndRemove, ClosesAndRemovesOnlyWhenAShutdownIsUnderWay) {
    struct Case {
        const char* key;
        const char* value;
        bool shutdown;
    } cases[] = {
        {"sys.powerctl", "reboot", true},
        {"sys.powerctl", "reboot,recovery", true},
        {"sys.shutdown.requested", "0userrequested", true},
        {"sys.shutdown.requested", "1", true},
        {"sys.powerctl", "shutdown,thermal", false},
        {"sys.powerctl", "rebo", false},
        {"sys.shutdown.requested", "", false},
        {"sys.shutdown.requested", "2", false},
    };
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    writeFile(tmp / "src", patterned(8192));
    CopyFileImpl impl;
    for (const Case& c : cases) {
        // Properties outlast a turn of the loop; a shutdown left by the previous row would get in
        // the way of the session begun next.
        vesk_property_clear();
        // The temporary file of a session that has begun.
        ASSERT_EQ(impl.copyChunk((tmp / "src").c_str(), 0, (tmp / "a").c_str(), kContainerUser, 0,
                                 4096, 1, 0),
                  0);
        property_set(c.key, c.value);
        std::string name = tmp / "a_tmp1";
        // The test opens the descriptor itself and hands it over: it is closed by the call when a
        // shutdown is under way, and remains the test's to close otherwise.
        int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        LogCapture logs;
        // 0 means that a shutdown was found and the session dropped, -1 that nothing was done.
        EXPECT_EQ(impl.detectShutdownAndRemove(&name[0], fd), c.shutdown ? 0 : -1) << c.value;
        EXPECT_EQ(exists(name), !c.shutdown) << c.value;
        EXPECT_EQ(logs.contains(kMain, VESK_LOG_ERROR, "tarv",
                                "Device shutdown triggered..cancel copy chunk"),
                  c.shutdown);
        // fcntl() fails on a closed descriptor, which shows the close without using the file.
        EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, !c.shutdown) << c.value;
        if (!c.shutdown) close(fd);
        unlink(name.c_str());
    }
    vesk_property_clear();
}

// What an app renamed onto a session's temporary name (root's own file,
// single-named, or a file marked for another session) is closed but never
// removed, by the shutdown check or by a cancel.
TEST(DetectShutdownAndRemove, LeavesAFileThatIsNotTheSessionsOwn) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    writeFile(tmp / "src", patterned(8192));
    CopyFileImpl impl;
    // Session 2 is begun only to obtain a file marked for a session other than the one cancelled
    // below.
    ASSERT_EQ(impl.copyChunk((tmp / "src").c_str(), 0, (tmp / "a").c_str(), kContainerUser, 0, 4096,
                             2, 0),
              0);
    const std::string name = tmp / "a_tmp1";
    struct Case {
        const char* what;
        std::string plant;  // what is renamed onto the name
    } cases[] = {
        {"root's unmarked file", tmp / "root's"},
        {"the file of session 2", tmp / "a_tmp2"},
    };
    writeFile(tmp / "root's", "root only", 0600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name of session 1 now holds a file that session did not make. The rename at the end
        // of the turn moves it back, so its contents can be read after the loop.
        ASSERT_EQ(rename(c.plant.c_str(), name.c_str()), 0);
        vesk_property_clear();
        errno = 0;
        EXPECT_EQ(impl.copyCancel((tmp / "a").c_str(), 1), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_TRUE(exists(name));
        // Set only after the cancel, so that the two ways of removing a file are tried one at a
        // time.
        property_set("sys.powerctl", "reboot");
        int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The result still reports the shutdown, and the descriptor is closed, although the file
        // itself stays.
        EXPECT_EQ(impl.detectShutdownAndRemove(const_cast<char*>(name.c_str()), fd), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_TRUE(exists(name));
        ASSERT_EQ(rename(name.c_str(), c.plant.c_str()), 0);
    }
    vesk_property_clear();
    EXPECT_EQ(readFile(tmp / "root's"), "root only");
}

// A source cut short between two calls of its session: the finished file
// holds what the source holds now, not what the temporary file held before.
TEST_F(ChunkedCopyTest, TheFinishedFileIsCutToTheSourcesSize) {
    VESK_REQUIRE_ROOT();
    ASSERT_EQ(chunk(0, 8192), 0);
    ASSERT_EQ(truncate(src_.c_str(), 4096), 0);
    // The temporary file holds 8192 bytes while the source now ends at 4096. The range 2048 + 2048
    // reaches that end and finishes; without a cut, 4096 old bytes would follow the copied ones.
    EXPECT_EQ(chunk(2048, 2048), 1);
    EXPECT_EQ(readFile(dst_), source_.substr(0, 4096));
}

// A folder's set-gid bit is for what is made in it, not a mode for files:
// the finished file takes the folder's owner and bits without set-id ones.
TEST_F(ChunkedCopyTest, TheFinishedFileTakesNoSetIdBitFromItsFolder) {
    VESK_REQUIRE_ROOT();
    ASSERT_EQ(chown(dir_.c_str(), 1234, 5678), 0);
    // Both set-id bits over 0775; the check masks with 07777, so either of them would show on the
    // finished file.
    ASSERT_EQ(chmod(dir_.c_str(), 06775), 0);
    ASSERT_EQ(chunk(0, 10000), 1);
    struct stat st;
    ASSERT_EQ(lstat(dst_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
}

// On a file system that keeps no extended attributes a session still runs
// on the owner and link checks, and says so once.
TEST(ChunkedCopyWithoutMarks, RunsOnTheOtherChecksAndWarnsOnce) {
    vesk_test::ChildResult child = vesk_test::runWithPrivateData([] {
        if (mkdir("/data/media", 0755) != 0 || mount("none", "/data/media", "ramfs", 0, "") != 0)
            return 10;
        writeFile("/data/source", patterned(12000));
        CopyFileImpl impl;
        // One process and one object run both sessions, so the second can show that the warning is
        // not repeated.
        for (long long session : {1, 2}) {
            const std::string dst = "/data/media/copy" + std::to_string(session);
            // Two ranges cover 8192 of the 12000 bytes, which leaves the session unfinished and
            // its temporary file there to be compared and cancelled.
            for (long long offset : {0, 4096})
                if (impl.copyChunk("/data/source", 0, dst.c_str(), 0, offset, 4096, session, 0) !=
                    0)
                    return 11;
            if (readFile(dst + "_tmp" + std::to_string(session)) !=
                patterned(12000).substr(0, 8192))
                return 12;
            // Cancel still removes the session's own file.
            if (impl.copyCancel(dst.c_str(), session) != 0) return 13;
        }
        return 0;
    });
    VESK_EXPECT_CHILD_PASSED(child);
    size_t warnings = 0;
    // Adds 1 for each matching record, so the sum is the number of warnings over all four
    // copyChunk calls.
    for (const vesk_test::LogRecord& record : child.logs)
        warnings += record.prio == VESK_LOG_WARN &&
                    record.text.find("cannot carry a session mark") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(child.contains(kSystem, VESK_LOG_WARN, "tarv",
                               "copyChunk :: /data/media/copy1_tmp1 cannot carry a session mark; "
                               "sessions there rely on owner and link checks alone"));
}

// --- cancel and names -------------------------------------------------------

TEST_F(ChunkedCopyTest, CancelRemovesTheTemporaryFile) {
    ASSERT_EQ(chunk(0, 4096, 0, 3), 0);
    LogCapture logs;
    EXPECT_EQ(impl_.copyCancel(dst_.c_str(), 3), 0);
    EXPECT_FALSE(exists(temp(3)));
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "copyCancel tmp=" + temp(3)));
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "copyCancel dst=" + dst_ + " 3 rc=0"));

    // Emptied so that the records checked next can come only from the second cancel, which finds
    // no file and still logs both lines.
    logs.clear();
    errno = 0;
    EXPECT_EQ(impl_.copyCancel(dst_.c_str(), 3), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "copyCancel tmp=" + temp(3)));
    EXPECT_TRUE(
        logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "copyCancel dst=" + dst_ + " 3 rc=-1"));
    EXPECT_TRUE(exists(src_));
}

TEST(GetTempPath, AppendsTheSessionAndCutsAtTheBuffer) {
    CopyFileImpl impl;
    char out[4096];
    EXPECT_EQ(impl.getTempPath(out, "/data/media/10/Movies/a.mp4", 7), 0);
    EXPECT_STREQ(out, "/data/media/10/Movies/a.mp4_tmp7");
    EXPECT_EQ(impl.getTempPath(out, "/d/x", -12), 0);
    EXPECT_STREQ(out, "/d/x_tmp-12");
    // 4093 characters leave room for two more and the terminating zero in 4096 bytes, so "_tmp1"
    // is cut to "_t". The result is 0 here as well: it does not tell a cut name from a whole one.
    std::string longPath(4093, 'p');
    EXPECT_EQ(impl.getTempPath(out, longPath.c_str(), 1), 0);
    EXPECT_EQ(std::string(out), longPath + "_t");
}

}  // namespace
