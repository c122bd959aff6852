// The whole-file copy between paths, against an app at the other end of its
// source or destination: a FIFO whose writer never writes or whose reader
// never reads, one with nobody at the other end, a file the app holds a
// lease on. Each copy returns within its bound with its usual failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "support/app_ends.h"
#include "support/harness.h"
#include "util/bounded_io.h"

namespace {

using vesk_test::AppEnd;
using vesk_test::ChildResult;
using vesk_test::Holder;
using vesk_test::TempDir;

constexpr int kSys = VESK_LOG_BUF_SYSTEM;
constexpr int kError = VESK_LOG_ERROR;
// The idle bound and what a loaded machine may add to it.
constexpr double kIdleSeconds = vesk::kIdleLimitMillis / 1000.0;
constexpr double kSlack = 5.0;

enum class Form { kPlain, kWithOwner };
enum class Side { kSource, kDestination };
enum class Entry { kFifo, kFile };

struct Case {
    const char* name;
    Side side;
    Entry entry;
    bool appEnd;  // false: nobody at the other end
    AppEnd end;
    Form form;
    double boundSeconds;  // the copy returns within this
    int error;            // the errno the failure reports
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The record that names the failure, as each side and form words it.
std::string failureRecord(const Case& c, const std::string& src, const std::string& dst) {
    if (c.side == Side::kSource && c.entry == Entry::kFile) return "Cann't open " + src;
    if (c.side == Side::kDestination && (!c.appEnd || c.entry == Entry::kFile)) {
        return c.form == Form::kWithOwner
                   ? "Error opening the destination file " + dst + "\n"
                   : "Error opening the destination file " + dst + " : " + strerror(c.error) + "\n";
    }
    return "Encryption Error CopyData returned <-1> : <" + src + "> errno " +
           std::to_string(c.error) + " " + strerror(c.error);
}

class PathCopyAgainstAnApp : public testing::TestWithParam<Case> {};

TEST_P(PathCopyAgainstAnApp, ReturnsWithinItsBoundAndFails) {
    VESK_REQUIRE_ROOT();
    const Case& c = GetParam();
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    const std::string& appPath = c.side == Side::kSource ? src : dst;
    // More than a pipe holds, so that a reader that never reads is felt.
    if (c.side == Side::kDestination) vesk_test::writeFile(src, std::string(256 * 1024, 'x'));
    if (c.entry == Entry::kFifo)
        ASSERT_EQ(mkfifo(appPath.c_str(), 0600), 0);
    else
        vesk_test::writeFile(appPath, "the app's");
    std::unique_ptr<Holder> app = vesk_test::takenByApp(dir.path(), appPath, c.appEnd, c.end);
    if (app) {
        ASSERT_TRUE(app->alive()) << "the app could not take its end (leases unsupported?)";
    }
    ChildResult child = vesk_test::runInChild([&] {
        alarm(120);  // a copy that waits for good ends this child, not the suite
        struct stat st = {};
        st.st_mode = 0644;
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int result = c.form == Form::kWithOwner
                               ? CopyFileImpl().CopyFile(src.c_str(), dst.c_str(), &st, 0, 0)
                               : CopyFileImpl().CopyFile(src.c_str(), dst.c_str(), &st);
        const int error = errno;
        const double took = vesk_test::secondsSince(start);
        printf("%d %d %.1f", result, error, took);
        return result == -1 && error == c.error && took < c.boundSeconds ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << "result, errno, seconds: " << child.out << "\n" << child.err;
    EXPECT_TRUE(child.contains(kSys, kError, "tarv", failureRecord(c, src, dst)))
        << failureRecord(c, src, dst);
    if (app) {
        EXPECT_TRUE(app->alive()) << "the app's end is still there after the copy";
    }
}

// Well inside the 45 s a lease break takes and the 10 s idle bound, and far
// enough above nothing that a loaded machine does not read as a wait.
constexpr double kAtOnce = 8.0;
constexpr double kIdleBound = kIdleSeconds + kSlack;
constexpr AppEnd kNobody = AppEnd::kWriterThatNeverWrites;  // unused without an app end

INSTANTIATE_TEST_SUITE_P(
    FifosAndLeases, PathCopyAgainstAnApp,
    testing::Values(Case{"FifoSourceWithoutWriter", Side::kSource, Entry::kFifo, false, kNobody,
                         Form::kPlain, kIdleBound, ETIMEDOUT},
                    Case{"FifoSourceWhoseWriterNeverWrites", Side::kSource, Entry::kFifo, true,
                         AppEnd::kWriterThatNeverWrites, Form::kPlain, kIdleBound, ETIMEDOUT},
                    Case{"FifoSourceWhoseWriterNeverWritesWithOwner", Side::kSource, Entry::kFifo,
                         true, AppEnd::kWriterThatNeverWrites, Form::kWithOwner, kIdleBound,
                         ETIMEDOUT},
                    Case{"FifoDestinationWithoutReader", Side::kDestination, Entry::kFifo, false,
                         kNobody, Form::kPlain, kAtOnce, ENXIO},
                    Case{"FifoDestinationWithoutReaderWithOwner", Side::kDestination, Entry::kFifo,
                         false, kNobody, Form::kWithOwner, kAtOnce, ENXIO},
                    Case{"FifoDestinationWhoseReaderNeverReads", Side::kDestination, Entry::kFifo,
                         true, AppEnd::kReaderThatNeverReads, Form::kPlain, kIdleBound, ETIMEDOUT},
                    Case{"LeasedSource", Side::kSource, Entry::kFile, true, AppEnd::kWriteLease,
                         Form::kPlain, kAtOnce, EWOULDBLOCK},
                    Case{"LeasedSourceWithOwner", Side::kSource, Entry::kFile, true,
                         AppEnd::kWriteLease, Form::kWithOwner, kAtOnce, EWOULDBLOCK},
                    Case{"LeasedDestination", Side::kDestination, Entry::kFile, true,
                         AppEnd::kReadLease, Form::kPlain, kAtOnce, EWOULDBLOCK},
                    Case{"LeasedDestinationWithOwner", Side::kDestination, Entry::kFile, true,
                         AppEnd::kReadLease, Form::kWithOwner, kAtOnce, EWOULDBLOCK}),
    caseName);

}  // namespace
