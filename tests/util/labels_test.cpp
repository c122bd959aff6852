#include "util/labels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::labelOf;
using vesk_test::LogCapture;
using vesk_test::TempDir;

constexpr char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

// A name that an app turns into a link to root's file once root holds the
// entry open: the label goes on the entry held, never on what the name now
// leads to, and the messages still show the name.
TEST(LabelOfOpenEntry, GoesOnTheEntryHeldNotOnWhatItsNameBecame) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "entry", "x");
    vesk_test::writeFile(tmp / "victim", "root's");
    vesk::UniqueFd fd(open((tmp / "entry").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(rename((tmp / "entry").c_str(), (tmp / "moved").c_str()), 0);
    ASSERT_EQ(symlink("victim", (tmp / "entry").c_str()), 0);

    const std::string shown = tmp / "entry";
    EXPECT_EQ(vesk::setCategoryOf(fd.get(), shown.c_str(), 10), 0);
    EXPECT_EQ(labelOf(tmp / "moved"), kUser10Label);
    EXPECT_EQ(vesk::setSelinuxCategoryOf(fd.get(), shown.c_str(), 11), 0);
    EXPECT_EQ(vesk::restoreconOf(fd.get(), shown.c_str(), 10, 0x90, vesk::kCopyLog), 0);
    EXPECT_EQ(labelOf(tmp / "victim"), "");

    errno = 0;
    EXPECT_NE(vesk::setCategoryOf(-1, shown.c_str(), 10), 0);
    EXPECT_EQ(errno, EBADF);
}

// Where the platform takes the real path, it is called only while the path
// names the opened entry, and a path that stops naming it during the call
// fails the call with an ERROR.
struct Renamer {
    std::string from, to;
    int calls = 0;
};

int renameDuringCall(const char*, const void* arguments) {
    auto* renamer = static_cast<Renamer*>(const_cast<void*>(arguments));
    ++renamer->calls;
    if (!renamer->from.empty()) rename(renamer->from.c_str(), renamer->to.c_str());
    return 0;
}

TEST(LabelOnCheckedPath, CallsOnlyWhileThePathNamesTheOpenedEntry) {
    struct Case {
        const char* what;
        bool swapDuring;  // another file takes the name during the call
        bool swapBefore;  // ... or before it
        int calls;
        int result;
    } cases[] = {
        {"unchanged", false, false, 1, 0},
        {"swapped during the call", true, false, 1, -1},
        {"swapped before the call", false, true, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = tmp / "entry", other = tmp / "other";
        vesk_test::writeFile(path, "x");
        vesk_test::writeFile(other, "y");
        vesk::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (c.swapBefore) {
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
        Renamer renamer{c.swapDuring ? other : "", path};
        LogCapture log;
        errno = 0;
        EXPECT_EQ(vesk::callOnCheckedPath(fd.get(), path.c_str(), {renameDuringCall, &renamer},
                                          vesk::kCopyLog),
                  c.result);
        EXPECT_EQ(renamer.calls, c.calls);
        EXPECT_EQ(log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                               path + " no longer names the entry being labelled"),
                  c.result != 0)
            << log.dump();
        EXPECT_EQ(errno, c.result != 0 ? ESTALE : 0);
    }
}

}  // namespace
