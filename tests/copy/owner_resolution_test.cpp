#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::LogCapture;
using vesk_test::TempDir;

constexpr int kMain = VESK_LOG_BUF_MAIN;

// The buffer starts full of '#', so a result left without its terminator shows up as extra
// characters instead of passing by luck. The capacity told to the method may be smaller than the
// real 64 bytes: with 8, "system:system" comes back as the seven characters "system:" and a
// terminator.
std::string nameFromIds(unsigned userId, unsigned appId, int capacity = 64) {
    CopyFileImpl impl;
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(impl.getUserNameFromId(userId, appId, out, &capacity), 0);
    return std::string(out, strnlen(out, sizeof out));
}

// Only st_uid is filled in; the rest of the source's stat stays zero, so the expected owners rest
// on the uid, the target path and the user alone.
std::string ownerFor(const std::string& dst, uid_t sourceUid, int userId) {
    CopyFileImpl impl;
    struct stat source = {};
    source.st_uid = sourceUid;
    char out[64] = {};
    int capacity = sizeof out;
    EXPECT_EQ(impl.getUserGroup(dst.c_str(), &source, userId, out, &capacity), 0);
    return out;
}

// getFileUID gets a writable copy, so the caller's string stays intact whatever the walk does to
// its text.
unsigned uidOf(const std::string& path) {
    CopyFileImpl impl;
    char scratch[4096];
    snprintf(scratch, sizeof scratch, "%s", path.c_str());
    return impl.getFileUID(scratch);
}

TEST(OwnerResolution, NamesFromUserAndAppIds) {
    // A plain app id is joined to its user as user * 100000 + app: 10 and 10055 give 1010055. Ids
    // from 99000 are first reduced by 99000, so 99010 for user 0 becomes 10, and 99000 becomes 0,
    // which is named as system.
    struct Case {
        unsigned user, app;
        int capacity;
        const char* owner;
    } cases[] = {
        {0, 0, 64, "system:system"},
        {0, 1000, 64, "system:system"},
        {10, 1000, 64, "u10_system:u10_system"},
        {10, 10055, 64, "1010055:1010055"},
        {10, 99000, 64, "u10_system:u10_system"},
        {0, 99010, 64, "10:10"},
        {0, 0, 8, "system:"},  // cut to the capacity, still terminated
        {10, 10055, 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nameFromIds(c.user, c.app, c.capacity), c.owner)
            << c.user << "/" << c.app << " capacity " << c.capacity;
    }
}

TEST(OwnerResolution, FoldingSharedAppIdsIsLogged) {
    LogCapture logs;
    EXPECT_EQ(nameFromIds(10, 99000), "u10_system:u10_system");
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "new userId=10 appId=0"))
        << logs.dump();
}

TEST(OwnerResolution, WorkedExamplesWithoutAWalk) {
    // The source's own user is dropped before the caller's is applied: 1010055 leaves 10055, which
    // for user 0 stays 10055, and 99010 for user 10 becomes 10 * 100000 + 10. Targets beginning
    // with /data/clipboard get system:system whatever the user, even /data/clipboardX, where uid
    // 1000 for user 10 would otherwise give u10_system.
    struct Case {
        uid_t source;
        const char* dst;
        int user;
        const char* owner;
    } cases[] = {
        {10055, "/data/media/10/Pictures/a.jpg", 10, "1010055:1010055"},
        {0, "/data/media/10/Pictures/a.jpg", 10, "u10_system:u10_system"},
        {0, "/data/media/0/a.jpg", 0, "system:system"},
        {99010, "/data/media/10/a", 10, "1000010:1000010"},
        {10055, "/data/clipboard/x", 10, "system:system"},
        {10055, "/data/clipboard", 10, "system:system"},
        {1000, "/data/clipboardX/y", 10, "system:system"},
        {1010055, "/data/media/10/b", 0, "10055:10055"},  // the user comes from the caller
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ownerFor(c.dst, c.source, c.user), c.owner) << c.source << " " << c.dst;
    }
}

TEST(OwnerResolution, ClipboardStoreIsLogged) {
    LogCapture logs;
    ownerFor("/data/clipboard/x", 10055, 10);
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv",
                              "getUserGroup has clipboard ret=system:system"));
}

// /data/media/10 (uid 1023) above Download and f, both the system's.
TEST(OwnerResolution, SystemOwnedSourceTakesTheNearestAppOwnedAncestor) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    std::string user10 = tmp / "media/10";
    vesk_test::makeDirs(user10 + "/Download");
    vesk_test::writeFile(user10 + "/Download/f", "x");
    ASSERT_EQ(chown(user10.c_str(), 1023, 1023), 0);
    ASSERT_EQ(chown((user10 + "/Download").c_str(), 1000, 1000), 0);
    ASSERT_EQ(chown((user10 + "/Download/f").c_str(), 1000, 1000), 0);

    // The walk passes f and Download, both uid 1000, and stops at 1023. That uid is used as found:
    // user 10 is not added, which would have made it 1001023.
    EXPECT_EQ(ownerFor(user10 + "/Download/f", 1000, 10), "1023:1023");
    // Every ancestor of the temporary tree's root belongs to root.
    EXPECT_EQ(ownerFor(tmp.path() + "/f", 1000, 10), "system:system");
}

TEST(OwnerResolution, FileUidOfShortPathsExaminesNothing) {
    LogCapture logs;
    EXPECT_EQ(uidOf("/"), 0u);
    EXPECT_EQ(uidOf(""), 0u);
    // The absence of this text shows that no entry was looked at, so the 0 above is the default
    // and not the owner of "/".
    EXPECT_FALSE(logs.mentions("getFileUID")) << logs.dump();
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "path=/"));
}

TEST(OwnerResolution, FileUidWalksUpPastRootAndMissingEntries) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    std::string app = tmp / "app";
    vesk_test::makeDirs(app + "/sys");
    ASSERT_EQ(chown(app.c_str(), 10055, 10055), 0);
    ASSERT_EQ(chown((app + "/sys").c_str(), 1000, 1000), 0);

    EXPECT_EQ(uidOf(app), 10055u);
    EXPECT_EQ(uidOf(app + "/sys/"), 10055u);  // a trailing "/" is not the cut
    LogCapture logs;
    // Both missing entries count as uid 0, sys is passed over as 1000, and app ends the walk with
    // 10055.
    EXPECT_EQ(uidOf(app + "/sys/missing/deeper"), 10055u);
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv",
                              "getFileUID " + app + "/sys/missing/deeper 0"));
    EXPECT_EQ(uidOf("/tmp/"), 0u);  // cut at the first character: the empty path
}

TEST(OwnerResolution, FileUidOfARelativeNameWithoutSlash) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "owned", "x");
    ASSERT_EQ(chown((tmp / "owned").c_str(), 1000, 1000), 0);
    // The working directory belongs to the whole process, so it is changed in a child to leave the
    // other tests' relative paths alone. Exit code 2 means chdir failed, 1 a wrong uid.
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        if (chdir(tmp.path().c_str()) != 0) return 2;
        // With no slash there is no parent to go up to, so 1000 is returned although a longer path
        // would have been walked past it.
        return uidOf("owned") == 1000u ? 0 : 1;
    });
    EXPECT_TRUE(child.exited && child.exitCode == 0) << child.err;
}

}  // namespace

namespace {

// A small app tree: files, a subdirectory and a link out of the tree.
class OwnerChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_REQUIRE_ROOT();
        vesk_test::makeDirs(top + "/sub");
        vesk_test::writeFile(top + "/a.txt", "a", 0640);
        vesk_test::writeFile(top + "/sub/b.txt", "b", 0600);
        vesk_test::writeFile(outside, "o");
        ASSERT_EQ(symlink(outside.c_str(), (top + "/sub/link").c_str()), 0);
    }
    // lstat keeps a link's own owner apart from its target's. A failed call leaves uid 0, which
    // would match the link checks, so the failure is recorded here.
    static struct stat lstatOf(const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    void expectOwner(uid_t uid, gid_t gid) {
        for (const std::string& path : {top, top + "/a.txt", top + "/sub", top + "/sub/b.txt"}) {
            struct stat st = lstatOf(path);
            EXPECT_EQ(st.st_uid, uid) << path;
            EXPECT_EQ(st.st_gid, gid) << path;
        }
        // Links are passed over, and so is what they point to.
        EXPECT_EQ(lstatOf(top + "/sub/link").st_uid, 0u);
        EXPECT_EQ(lstatOf(outside).st_uid, 0u);
    }
    // Must stay declared before top and outside: members are initialised in declaration order, and
    // both paths are built from it.
    TempDir tmp;
    std::string top = tmp / "app";
    std::string outside = tmp / "outside";
    LogCapture logs;
};

TEST_F(OwnerChangeTest, ChangeUidGivesTheTreeTheReceivingUsersApp) {
    struct stat source = {};
    source.st_uid = 10055;
    CopyFileImpl impl;
    // The ids 0 and 10 differ so that the result tells them apart: 10 * 100000 + 10055 is 1010055,
    // while user 0 would leave 10055.
    EXPECT_EQ(impl.changeUid(top.c_str(), &source, 0, 10), 0);
    expectOwner(1010055, 1010055);
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "chown_main 1010055:1010055 rc=0"));
}

TEST_F(OwnerChangeTest, MigrationSetsNumericIdsAndKeepsModes) {
    CopyFileImpl impl;
    std::vector<char> path(top.begin(), top.end());
    path.push_back('\0');
    // Uid and gid differ by one so that swapped arguments would be noticed. Mode 0 means the modes
    // are left alone, not cleared, hence the 0640 and 0600 expected below.
    EXPECT_EQ(impl.changePermissionMigrationCommand(path.data(), 1010055, 1010056, 0), 0);
    expectOwner(1010055, 1010056);
    EXPECT_EQ(lstatOf(top + "/a.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(lstatOf(top + "/sub/b.txt").st_mode & 07777, 0600u);
    EXPECT_TRUE(logs.contains(VESK_LOG_BUF_SYSTEM, VESK_LOG_INFO, "tarv",
                              "changePermissionMigrationCommand path " + top + " "));
    EXPECT_TRUE(logs.contains(VESK_LOG_BUF_SYSTEM, VESK_LOG_INFO, "tarv",
                              "uid:1010055 gid:1010056 mode:0"));
}

}  // namespace
