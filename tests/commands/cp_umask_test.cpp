// The cp engine learns the process umask without ever setting it to 0:
// another thread of the daemon creating a file or directory at that moment
// would get it world-writable.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>

#include <vesk/cp.h>
#include "commands/cp_internal.h"
#include "commands/cp_test_util.h"
#include "support/harness.h"

namespace {

std::atomic<int> zeroMasksSet{0};

}  // namespace

// Seen before the C library's own, so every change of the mask in this
// program is counted.
extern "C" mode_t umask(mode_t mask) {
    using Umask = mode_t (*)(mode_t);
    static const Umask real = reinterpret_cast<Umask>(dlsym(RTLD_NEXT, "umask"));
    if (mask == 0) zeroMasksSet.fetch_add(1);
    return real(mask);
}

namespace {

using vesk_test::ChildResult;
using vesk_test::TempDir;

TEST(CpUmask, ARunNeverClearsTheProcessMaskAndStillKnowsIt) {
    TempDir dir;
    vesk_test::writeFile(dir / "a", "x");
    ChildResult child = vesk_test::runInChild([&] {
        ::umask(027);
        zeroMasksSet = 0;
        int result = cp_test::runCp({dir / "a", dir / "b"});
        int failures = 0;
        if (result != 0) fprintf(stderr, "cp gave %d\n", result), ++failures;
        if (zeroMasksSet != 0)
            fprintf(stderr, "mask set to 0 %d times\n", zeroMasksSet.load()), ++failures;
        if (myumask != 027) fprintf(stderr, "myumask %o\n", myumask), ++failures;
        mode_t now = ::umask(027);
        if (now != 027) fprintf(stderr, "mask left at %o\n", now), ++failures;
        return failures;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

}  // namespace
