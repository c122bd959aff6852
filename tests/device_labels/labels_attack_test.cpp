// The labelling of the device build (this program compiles util/labels.cpp
// as the device build does), run against the host layer while an app keeps
// exchanging a folder on the labelled path with a link to root's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/attacker.h"
#include "support/harness.h"
#include "util/labels.h"

#ifndef VESK_PLATFORM_DEVICE
#error "this program checks the device build's labelling"
#endif

namespace {

using vesk_test::kAttackerUid;
using vesk_test::labelOf;
using vesk_test::TempDir;

constexpr char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

// Forking the attacker takes longer than a label: the tries start once the
// folder has been seen as the link (or after a second).
void waitForTheFirstSwap(const std::string& folder) {
    for (int i = 0; i < 10000; ++i) {
        struct stat st;
        if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
        usleep(100);
    }
}

// tmp/
//   root/        root's folder (0700), holding "entry" as a file or folder
//   app/         the receiving app's folder
//     dir/entry  what the library made and holds open, to be labelled
//     dir/elink -> ../../root/entry
//     decoy -> ../root
// The app exchanges dir and decoy, or the entry itself and elink, as fast as
// it can: by path text, app/dir/entry names root's entry about half the
// time, and a platform that follows a final link would follow elink.
TEST(DeviceLabelsUnderSwaps, RootsEntryIsNeverRelabelled) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        bool folder;
        bool swapEntry;  // the entry's own name, else its folder's
    } cases[] = {
        {"a file below a folder exchanged", false, false},
        {"a folder below a folder exchanged", true, false},
        {"a file exchanged itself", false, true},
    };
    const int tries = vesk_test::attackRuns(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        const std::string root = tmp / "root", app = tmp / "app", dir = app + "/dir";
        vesk_test::makeDirs(root, 0700);
        vesk_test::makeDirs(dir);
        for (const std::string& entry : {root + "/entry", dir + "/entry"}) {
            if (c.folder) {
                vesk_test::makeDirs(entry, 0700);
            } else {
                vesk_test::writeFile(entry, "x", 0600);
            }
        }
        ASSERT_EQ(symlink("../root", (app + "/decoy").c_str()), 0);
        ASSERT_EQ(symlink("../../root/entry", (dir + "/elink").c_str()), 0);
        vesk_test::giveTree(app, kAttackerUid);
        // What the library holds: the folder and the entry it made there.
        vesk::UniqueFd folder(open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        vesk::UniqueFd entry(openat(folder.get(), "entry", O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(folder && entry);
        const std::string shown = dir + "/entry";
        const vesk::HeldEntry held{entry.get(), folder.get(), "entry", shown.c_str()};

        int labelled = 0, failed = 0;
        {
            const std::string first = c.swapEntry ? dir + "/entry" : dir;
            vesk_test::SwapAttacker attacker(first, c.swapEntry ? dir + "/elink" : app + "/decoy");
            ASSERT_TRUE(attacker.running());
            waitForTheFirstSwap(first);
            vesk::LabelScope scope;  // as an exported call holds one
            for (int i = 0; i < tries; ++i) {
                const bool ok = i % 2 == 0 ? vesk::setCategoryOf(held, 10) == 0
                                           : vesk::setSelinuxCategoryOf(held, 10) == 0;
                labelled += ok;
                failed += !ok;
                ASSERT_EQ(labelOf(root + "/entry"), "") << "try " << i;
            }
            attacker.settle();
        }
        EXPECT_EQ(labelOf(root + "/entry"), "");
        char heldPath[vesk::kFdPathSize];
        EXPECT_EQ(labelOf(vesk::fdPath(entry.get(), heldPath)), kUser10Label);
        // Nothing the app can exchange is looked up again, so an exchange
        // costs the label nothing.
        EXPECT_EQ(failed, 0);
        RecordProperty(std::string(c.swapEntry ? "exchangedFile"
                                   : c.folder  ? "folder"
                                               : "file") +
                           "Labelled",
                       labelled);
    }
}

// Without a scope every label gets a thread of its own, gone when the label
// is made; the caller's working directory never moves.
TEST(DeviceLabels, RunOffTheCallersThreadAndLeaveNoThreadBehind) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "file", "x");
    vesk::UniqueFd folder(open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    vesk::UniqueFd file(openat(folder.get(), "file", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    char before[4096], after[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    const int threads = vesk_test::settledThreadsOfThisProcess();
    const std::string shown = tmp / "file";
    EXPECT_EQ(vesk::restoreconOf({file.get(), folder.get(), "file", shown.c_str()}, 10, 0x90,
                                 vesk::kCopyLog),
              0);
    EXPECT_EQ(labelOf(shown), kUser10Label);
    EXPECT_EQ(vesk_test::threadsOfThisProcessSettlingTo(threads), threads);
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
}

}  // namespace
