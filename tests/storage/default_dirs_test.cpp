/*
 * Runs makeDefaultDirectories() and changeInheritTypeForFile() on real folders and descriptors,
 * then reads the result back from the kernel and from the captured log. The folder tests share one
 * ordered list of names: a failure ends the call, so the order tells which folders exist
 * afterwards. Each log capture starts just before the call it watches, so that a count of records
 * speaks of that call alone. The descriptor tests compare close-on-exec flags before and after.
 */
#include <vesk/default_dirs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "holders.h"
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::exists;
using vesk_test::LogCapture;
using vesk_test::TempDir;

constexpr int kSystem = VESK_LOG_BUF_SYSTEM;
const std::vector<std::string> kFolders = {"Alarms",   "DCIM",     "Documents",     "Download",
                                           "Movies",   "Music",    "Notifications", "Pictures",
                                           "Podcasts", "Ringtones"};
constexpr const char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

TEST(DefaultDirectories, CreatesTheTenFoldersUnderTheUmaskAndLabelsThem) {
    VESK_REQUIRE_ROOT();  // labels are security.* attributes
    TempDir base;
    // The umask is process-wide: change it in a child only.
    vesk_test::ChildResult child = vesk_test::runInChild([&base] {
        // 0777 under umask 027 leaves 0750, the mode checked below; the common 022 would leave
        // 0755, so the two can be told apart.
        umask(027);
        return makeDefaultDirectories(10, base.path().c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(child.exitCode, 0);
    for (const std::string& name : kFolders) {
        struct stat st;
        ASSERT_EQ(lstat((base / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0750u) << name;
        EXPECT_EQ(vesk_test::labelOf(base / name), kUser10Label) << name;
    }
    EXPECT_TRUE(child.logs.empty());

    // Again: every mkdir() fails and is logged, every folder is labelled anew.
    setxattr((base / "DCIM").c_str(), "security.selinux", "x", 1, 0);
    LogCapture log;
    EXPECT_EQ(makeDefaultDirectories(10, base.path().c_str()), 0);
    for (const std::string& name : kFolders)
        EXPECT_TRUE(
            log.contains(kSystem, VESK_LOG_ERROR, nullptr, "Error to make DIR[" + name + "]\n"))
            << name;
    // Ten records for ten folders: labelling what already exists adds none, and a failed mkdir()
    // alone does not turn the result into a failure.
    EXPECT_EQ(log.records().size(), kFolders.size());
    EXPECT_EQ(vesk_test::labelOf(base / "DCIM"), kUser10Label);
}

TEST(DefaultDirectories, StopsAtTheFirstFolderThatCannotBeLabelled) {
    VESK_REQUIRE_ROOT();
    TempDir base;
    // mkdir() fails on the dangling link, and labelling through it finds nothing.
    ASSERT_EQ(symlink("nowhere", (base / "Movies").c_str()), 0);
    // The slash given here and the one put before the folder's name both stay, hence the double
    // slash in the expected text.
    std::string withSlash = base.path() + "/";
    LogCapture log;
    EXPECT_EQ(makeDefaultDirectories(10, withSlash.c_str()), -1);
    EXPECT_TRUE(log.contains(
        kSystem, VESK_LOG_ERROR, nullptr,
        "Error makeDirectory SELinux restorecon path(" + base.path() + "//Movies) userId(10)\n"))
        << log.dump();
    // Alarms, DCIM, Documents and Download are made (0 to 3), the link itself counts as Movies
    // (4), and from Music (5) on nothing was made.
    for (size_t i = 0; i < kFolders.size(); ++i)
        EXPECT_EQ(exists(base / kFolders[i]), i <= 4) << kFolders[i];
}

// A base that cannot be opened is neither created nor checked: its first
// folder cannot be made or labelled, and the call ends there. A base the
// path rule refuses ends it before any folder is tried.
TEST(DefaultDirectories, ABaseThatCannotBeOpenedFailsAtItsFirstFolder) {
    VESK_REQUIRE_ROOT();  // the app's link is given to the app
    TempDir tmp;
    vesk_test::writeFile(tmp / "file", "f");
    vesk_test::makeDirs(tmp / "app");
    vesk_test::makeDirs(tmp / "real");
    // The link leads to a real folder, so the refusal comes from the link and its owner, not from
    // a target that fails to open.
    ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "app/link").c_str()), 0);
    // lchown() changes the link itself; chown() would follow it and give away the target. 1010055
    // is app id 10055 of user 10: 10 * 100000 + 10055.
    ASSERT_EQ(lchown((tmp / "app/link").c_str(), 1010055, 1010055), 0);
    ASSERT_EQ(chown((tmp / "app").c_str(), 1010055, 1010055), 0);
    struct Case {
        std::string base;
        bool refused;
    } cases[] = {{tmp / "missing", false}, {tmp / "file", false}, {tmp / "app/link", true}};
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(makeDefaultDirectories(10, c.base.c_str()), -1) << c.base;
        std::vector<std::string> expected;
        if (c.refused) {
            expected = {"Refusing " + c.base +
                        ": a symbolic link on the way could have been placed by an app"};
        } else {
            expected = {
                "Error to make DIR[Alarms]\n",
                "Error makeDirectory SELinux restorecon path(" + c.base + "/Alarms) userId(10)\n"};
        }
        // One record for the refused base, two for the others; a second folder tried after the
        // failure would add more.
        ASSERT_EQ(log.records().size(), expected.size()) << c.base << log.dump();
        for (const std::string& text : expected)
            EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, nullptr, text))
                << c.base << log.dump();
        for (const std::string& name : kFolders) EXPECT_FALSE(exists(tmp / "real/" + name));
    }
}

// Users 0 and 11 get -1 on a base that would serve user 10, so the user id alone decides, and
// silently.
TEST(DefaultDirectories, OtherUsersGetNothing) {
    TempDir base;
    LogCapture log;
    EXPECT_EQ(makeDefaultDirectories(0, base.path().c_str()), -1);
    EXPECT_EQ(makeDefaultDirectories(11, base.path().c_str()), -1);
    EXPECT_TRUE(log.records().empty()) << log.dump();
    for (const std::string& name : kFolders) EXPECT_FALSE(exists(base / name));
}

// 0 or FD_CLOEXEC for an open descriptor, -1 for a closed one, so a comparison with 0 also shows
// that it is still open.
int descriptorFlags(int fd) {
    return fcntl(fd, F_GETFD);
}

TEST(InheritType, ChangesEveryDescriptorOfTheExactPath) {
    TempDir dir;
    vesk_test::writeFile(dir / "file", "x");
    vesk_test::writeFile(dir / "other", "y");
    ASSERT_EQ(symlink("file", (dir / "alias").c_str()), 0);
    std::string path = vesk_test::canonical(dir / "file");
    // Opened without O_CLOEXEC, so both start at 0 and the call with true has something to change.
    int first = open(path.c_str(), O_RDONLY);
    int second = open(path.c_str(), O_RDONLY);
    int other = open((dir / "other").c_str(), O_RDONLY);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(other, 0);

    changeInheritTypeForFile(path.c_str(), true);
    EXPECT_EQ(descriptorFlags(first), FD_CLOEXEC);
    EXPECT_EQ(descriptorFlags(second), FD_CLOEXEC);
    EXPECT_EQ(descriptorFlags(other), 0);

    // Spelled differently from the kernel's text: nothing changes.
    for (const std::string& spelling : {path + "/", vesk_test::canonical(dir.path()) + "/alias",
                                        std::string(".") + path, std::string("")}) {
        // false would clear the flag on a match, so a flag still set proves that the spelling
        // matched nothing.
        changeInheritTypeForFile(spelling.c_str(), false);
        EXPECT_EQ(descriptorFlags(first), FD_CLOEXEC) << spelling;
    }

    changeInheritTypeForFile(path.c_str(), false);
    EXPECT_EQ(descriptorFlags(first), 0);
    EXPECT_EQ(descriptorFlags(second), 0);
    close(first);
    close(second);
    close(other);
}

TEST(InheritType, EmptyPathOnlyLogsTheEntry) {
    LogCapture log;
    changeInheritTypeForFile("", true);
    changeInheritTypeForFile(nullptr, true);
    ASSERT_EQ(log.records().size(), 2u) << log.dump();
    EXPECT_TRUE(log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_DEBUG, nullptr,
                             "changeInheritTypeForFile::Entering\n"));
}

}  // namespace
