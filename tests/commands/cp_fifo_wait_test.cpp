// cp_tarv against an app at the other end of what it reads or writes: a
// FIFO read as data (-r) whose writer never writes or that has none, a
// FIFO target whose reader never reads, a file the app holds a lease on.
// Each run returns within its bound, with the entry's usual failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vesk/cp.h>
#include "commands/cp_test_util.h"
#include "support/app_ends.h"
#include "support/harness.h"
#include "util/bounded_io.h"

namespace {

using vesk_test::AppEnd;
using vesk_test::ChildResult;
using vesk_test::Holder;
using vesk_test::TempDir;

// Well inside the 45 s a lease break takes and the 10 s idle bound, and far
// enough above nothing that a loaded machine does not read as a wait.
constexpr double kAtOnce = 8.0;
constexpr double kIdleBound = vesk::kIdleLimitMillis / 1000.0 + 5.0;

struct Case {
    const char* name;
    bool fifo;      // the app's entry is a FIFO, else a regular file
    bool inSource;  // it is the source's s/entry, else the target's t/entry
    bool appEnd;    // false: nobody at the other end
    AppEnd end;
    double boundSeconds;
    int error;  // the run's result is its negation; warn() names it
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class CpAgainstAnApp : public testing::TestWithParam<Case> {};

TEST_P(CpAgainstAnApp, ReturnsWithinItsBoundWithTheEntrysFailure) {
    VESK_REQUIRE_ROOT();
    const Case& c = GetParam();
    TempDir dir;
    vesk_test::makeDirs(dir / "s");
    vesk_test::makeDirs(dir / "t");
    // More than a pipe holds, so that a reader that never reads is felt.
    vesk_test::writeFile(dir / "s/entry", std::string(256 * 1024, 'x'));
    vesk_test::writeFile(dir / "s/other", "copied all the same");
    const std::string appPath = dir / (c.inSource ? "s/entry" : "t/entry");
    if (c.fifo) {
        unlink(appPath.c_str());
        ASSERT_EQ(mkfifo(appPath.c_str(), 0600), 0);
    } else if (!c.inSource) {
        vesk_test::writeFile(appPath, "the app's");
    }
    std::unique_ptr<Holder> app = vesk_test::takenByApp(dir.path(), appPath, c.appEnd, c.end);
    if (app) {
        ASSERT_TRUE(app->alive()) << "the app could not take its end (leases unsupported?)";
    }

    ChildResult child = vesk_test::runInChild([&] {
        alarm(120);  // a run that waits for good ends this child, not the suite
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int result = cp_test::runCp({"-r", dir / "s", dir / "t"});
        const double took = vesk_test::secondsSince(start);
        printf("%d %.1f", result, took);
        return result == -c.error && took < c.boundSeconds ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << "result, seconds: " << child.out << "\n" << child.err;
    const std::string warned = c.inSource && c.fifo ? appPath : dir / "t/entry";
    if (c.fifo) {
        EXPECT_NE(child.err.find("cp: " + warned + ": " + strerror(c.error)), std::string::npos)
            << child.err;
    }
    EXPECT_EQ(vesk_test::readFile(dir / "t/other"), "copied all the same");
    if (app) {
        EXPECT_TRUE(app->alive()) << "the app's end is still there after the run";
    }
}

constexpr AppEnd kNobody = AppEnd::kWriterThatNeverWrites;  // unused without an app end

INSTANTIATE_TEST_SUITE_P(
    FifosAndLeases, CpAgainstAnApp,
    testing::Values(
        Case{"FifoInSourceWithoutWriter", true, true, false, kNobody, kIdleBound, ETIMEDOUT},
        Case{"FifoInSourceWhoseWriterNeverWrites", true, true, true, AppEnd::kWriterThatNeverWrites,
             kIdleBound, ETIMEDOUT},
        Case{"FifoTargetWhoseReaderNeverReads", true, false, true, AppEnd::kReaderThatNeverReads,
             kIdleBound, ETIMEDOUT},
        Case{"LeasedSource", false, true, true, AppEnd::kWriteLease, kAtOnce, EWOULDBLOCK},
        Case{"LeasedTarget", false, false, true, AppEnd::kReadLease, kAtOnce, EWOULDBLOCK}),
    caseName);

}  // namespace
