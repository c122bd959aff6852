#include "util/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/harness.h"
#include "util/unique_fd.h"

namespace {

using vesk_test::TempDir;

// A name is removed only while it is the entry expected; another entry under
// it stays where it is, and the folder is left as it was found.
TEST(RemoveIfStill, RemovesOnlyTheEntryExpected) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        bool replaced;  // another file has taken the name
        bool missing;   // nothing has it
        int result;
        int error;
    } cases[] = {
        {"the entry expected", false, false, 0, 0},
        {"another entry", true, false, -1, EPERM},
        {"no entry", false, true, -1, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        vesk_test::writeFile(tmp / "name", "expected");
        struct stat expected;
        ASSERT_EQ(lstat((tmp / "name").c_str(), &expected), 0);
        // A second name keeps the inode alive while another file takes "name".
        ASSERT_EQ(link((tmp / "name").c_str(), (tmp / "second").c_str()), 0);
        if (c.replaced) {
            vesk_test::writeFile(tmp / "another", "another");
            ASSERT_EQ(rename((tmp / "another").c_str(), (tmp / "name").c_str()), 0);
        }
        if (c.missing) {
            ASSERT_EQ(unlink((tmp / "name").c_str()), 0);
        }
        vesk::UniqueFd dir(open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        errno = 0;
        EXPECT_EQ(vesk::removeIfStill(dir.get(), "name", expected), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(vesk_test::exists(tmp / "name"), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(vesk_test::readFile(tmp / "name"), "another");
        }
        // "second", and "name" where it stays: no private folder is left.
        EXPECT_EQ(vesk_test::entriesIn(tmp.path()), c.replaced ? 2 : 1);
    }
}

}  // namespace
