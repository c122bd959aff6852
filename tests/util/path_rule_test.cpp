#include "util/path_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "support/harness.h"
#include "util/entry_identity.h"

namespace {

using vesk::FinalLink;
using vesk_test::TempDir;

// App id 10055 of user 10, as 10 * 100000 + 10055: an owner that isSystemOwner refuses.
constexpr uid_t kAppUid = 1010055;

// root/
//   real/file         "data"
//   rel  -> real          root's link in root's folder
//   abs  -> <root>/real   the same, by absolute text
//   app  -> real          an app's link
//   appdir/ (an app's)    rootlink -> ../real
//   groupw/ (0775)        rootlink -> ../real
//   sticky/ (01777)       rootlink -> ../real
//   loop1 -> loop2, loop2 -> loop1
//   chain -> rel          a link to a link
class PathRuleTest : public ::testing::Test {
protected:
    // Runs before each test on a fixture object of its own, so what one test adds to the tree does
    // not reach the next.
    void SetUp() override {
        VESK_REQUIRE_ROOT();
        vesk_test::makeDirs(tmp / "real");
        vesk_test::writeFile(tmp / "real/file", "data");
        link("real", "rel");
        link((tmp / "real").c_str(), "abs");
        link("real", "app", kAppUid);
        link("rel", "chain");
        // symlink() does not look at its target, so loop1 can name loop2 before that exists.
        link("loop2", "loop1");
        link("loop1", "loop2");
        folderWithRootLink("appdir", 0755, kAppUid);
        folderWithRootLink("groupw", 0775, 0);
        folderWithRootLink("sticky", 01777, 0);
    }

    // lchown changes the link itself; chown would follow it and hand the target to the app
    // instead. A failed ASSERT here leaves only this helper, and the caller goes on.
    void link(const char* target, const std::string& name, uid_t owner = 0) {
        ASSERT_EQ(0, symlink(target, (tmp / name).c_str()));
        ASSERT_EQ(0, lchown((tmp / name).c_str(), owner, owner));
    }
    // The link inside stays root's, so the cases differ only in who may write to the folder around
    // it. chmod sets the exact mode, since the umask does not apply to it.
    void folderWithRootLink(const std::string& name, mode_t mode, uid_t owner) {
        vesk_test::makeDirs(tmp / name);
        ASSERT_EQ(0, chmod((tmp / name).c_str(), mode));
        ASSERT_EQ(0, chown((tmp / name).c_str(), owner, owner));
        link("../real", name + "/rootlink");
    }
    // The text read through the rule, or "errno N".
    std::string readThrough(const std::string& path, FinalLink finalLink = FinalLink::kFollow) {
        // The descriptor closes itself on each return. errno has to be read straight after the
        // failed open, before another call can change it.
        vesk::UniqueFd fd(vesk::openUnderRule(path.c_str(), O_RDONLY, finalLink));
        if (!fd) return "errno " + std::to_string(errno);
        // One byte stays back from the read, so at most 15 bytes come through, enough for the 4 of
        // "data".
        char buffer[16] = {};
        ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
        return n < 0 ? "read failed" : std::string(buffer, n);
    }

    TempDir tmp;
};

// The allowed chain goes chain, rel, real, each link root's in root's folder. In rel/../rel the
// ".." is taken from real, whose parent is the tree's root again. The three rootlink cases are
// refused for their folder: its owner, its group or everyone can create entries there, though the
// link is root's.
TEST_F(PathRuleTest, FollowsOnlyLinksNoAppCouldHavePlaced) {
    const std::string eloop = "errno " + std::to_string(ELOOP);
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"real/file", "data"},
        {"rel/file", "data"},
        {"abs/file", "data"},
        {"chain/file", "data"},
        {"rel/../rel/./file", "data"},
        {"app/file", eloop},
        {"appdir/rootlink/file", eloop},
        {"groupw/rootlink/file", eloop},
        {"sticky/rootlink/file", eloop},
        {"loop1/file", eloop},
    };
    for (const Case& c : cases) {
        vesk_test::LogCapture log;
        EXPECT_EQ(c.expected, readThrough(tmp / c.path)) << c.path;
        // A refusal must be logged with the path as the caller gave it, and an allowed path must
        // log nothing at all.
        if (c.expected == eloop)
            EXPECT_TRUE(log.mentions("Refusing " + (tmp / c.path))) << c.path << log.dump();
        else
            EXPECT_TRUE(log.records().empty()) << c.path << log.dump();
    }
}

// Whoever runs as a uid can follow the links that uid made in its own
// folders anyway, so the rule follows them too; for root that adds nothing.
// The folder must still be closed to everyone else.
TEST_F(PathRuleTest, TheCallersOwnLinksAreFollowedLikeTheSystemsOwn) {
    constexpr uid_t kCaller = 65534, kOther = 65533;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    link("real", "ownlink", kCaller);
    vesk_test::makeDirs(tmp / "mine");
    ASSERT_EQ(0, chown((tmp / "mine").c_str(), kCaller, kCaller));
    link("../real", "mine/own", kCaller);
    link("../real", "mine/rootlink", 0);
    link("../real", "mine/other", kOther);
    folderWithRootLink("minegw", 0775, kCaller);
    ASSERT_EQ(0, lchown((tmp / "minegw/rootlink").c_str(), kCaller, kCaller));
    const std::string eloop = "errno " + std::to_string(ELOOP);
    struct Case {
        const char* path;
        std::string asCaller, asRoot;
    } cases[] = {
        {"mine/own/file", "data", eloop},  {"mine/rootlink/file", "data", eloop},
        {"ownlink/file", "data", eloop},   {"rel/file", "data", "data"},
        {"mine/other/file", eloop, eloop}, {"minegw/rootlink/file", eloop, eloop},
    };
    for (const Case& c : cases) EXPECT_EQ(c.asRoot, readThrough(tmp / c.path)) << c.path;
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        if (setgid(kCaller) != 0 || setuid(kCaller) != 0) return 70;
        int failures = 0;
        for (const Case& c : cases) {
            const std::string got = readThrough(tmp / c.path);
            if (got == c.asCaller) continue;
            fprintf(stderr, "%s: %s, wanted %s\n", c.path, got.c_str(), c.asCaller.c_str());
            ++failures;
        }
        return failures;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST_F(PathRuleTest, ARefusalIsLoggedAtErrorNamingThePath) {
    vesk_test::LogCapture log;
    std::string path = tmp / "app/file";
    EXPECT_EQ("errno " + std::to_string(ELOOP), readThrough(path));
    EXPECT_TRUE(log.contains(
        VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
        "Refusing " + path + ": a symbolic link on the way could have been placed by an app"))
        << log.dump();
    log.clear();
    path = tmp / "loop1";
    EXPECT_EQ("errno " + std::to_string(ELOOP), readThrough(path));
    EXPECT_TRUE(log.contains(VESK_LOG_BUF_MAIN, VESK_LOG_ERROR, "tarv",
                             "Refusing " + path + ": too many symbolic links"))
        << log.dump();
}

TEST_F(PathRuleTest, AFolderWithAnAccessAclIsNoPlaceForATrustedLink) {
    // A minimal access ACL that also grants the app's uid write.
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct {
        uint32_t version = 2;
        Entry entries[5] = {{0x01, 7, 0xffffffff},
                            {0x02, 7, kAppUid},
                            {0x04, 5, 0xffffffff},
                            {0x10, 7, 0xffffffff},
                            {0x20, 5, 0xffffffff}};
    } acl;
    folderWithRootLink("acl", 0755, 0);
    if (setxattr((tmp / "acl").c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    EXPECT_EQ("errno " + std::to_string(ELOOP), readThrough(tmp / "acl/rootlink/file"));
}

TEST_F(PathRuleTest, TheLastLinkIsKeptOrFollowedAsAsked) {
    // Kept: the path names the link itself, whoever placed it.
    vesk::UniqueFd kept(vesk::openUnderRule((tmp / "app").c_str(), O_PATH, FinalLink::kKeep));
    ASSERT_TRUE(kept) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, fstat(kept.get(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Opening a kept link for its data fails instead of following it.
    EXPECT_EQ("errno " + std::to_string(ELOOP), readThrough(tmp / "rel", FinalLink::kKeep));
    // A trailing slash follows the last link, under the rule.
    vesk::ResolvedPath resolved;
    // Even with kKeep the slash asks for what the link leads to, so rel is replaced by its text
    // and the name left is "real".
    ASSERT_TRUE(vesk::resolvePath((tmp / "rel/").c_str(), FinalLink::kKeep, &resolved));
    EXPECT_STREQ("real", resolved.name);
    EXPECT_FALSE(vesk::resolvePath((tmp / "app/").c_str(), FinalLink::kKeep, &resolved));
    EXPECT_EQ(ELOOP, errno);
}

// A link in a folder the walk holds is followed from that folder: the text
// that names it is for the log only. Here the folders on the way have been
// exchanged since the walk opened its folder, and the path now leads to
// another link, which must not be the one followed.
TEST_F(PathRuleTest, ALinkInAHeldFolderIsFollowedFromThatFolder) {
    folderWithRootLink("held", 0755, 0);
    vesk::UniqueFd held(open((tmp / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(0, rename((tmp / "held").c_str(), (tmp / "moved").c_str()));
    vesk_test::makeDirs(tmp / "other");
    vesk_test::makeDirs(tmp / "held");
    link("../other", "held/rootlink");

    const std::string shown = tmp / "held/rootlink";
    struct stat own, followed, real;
    vesk::UniqueFd fd(vesk::openEntryUnderRule(held.get(), "rootlink", shown.c_str(), &own));
    ASSERT_TRUE(fd) << strerror(errno);
    ASSERT_EQ(0, fstat(fd.get(), &followed));
    ASSERT_EQ(0, stat((tmp / "real").c_str(), &real));
    EXPECT_TRUE(S_ISLNK(own.st_mode));
    EXPECT_TRUE(vesk::sameEntry(followed, real));

    // The held folder's own standing decides: an app's folder refuses it.
    vesk::UniqueFd appdir(open((tmp / "appdir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(appdir);
    EXPECT_EQ(-1, vesk::openEntryUnderRule(appdir.get(), "rootlink", shown.c_str(), &own));
    EXPECT_EQ(ELOOP, errno);
}

TEST_F(PathRuleTest, AMissingLastElementResolvesForCreationAndOtherEndsFail) {
    vesk::ResolvedPath resolved;
    // The walk follows rel and stops in real with "new" left over; a last element that does not
    // exist is no error, so that openAt can create it.
    ASSERT_TRUE(vesk::resolvePath((tmp / "rel/new").c_str(), FinalLink::kFollow, &resolved));
    EXPECT_STREQ("new", resolved.name);
    vesk::UniqueFd created(resolved.openAt(O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(created) << strerror(errno);
    EXPECT_TRUE(vesk_test::exists(tmp / "real/new"));

    struct Case {
        const char* path;
        int error;
    } failures[] = {
        {"missing/file", ENOENT},
        {"real/file/below", ENOTDIR},
        {"real/file/", ENOTDIR},
    };
    for (const Case& c : failures) {
        EXPECT_FALSE(vesk::resolvePath((tmp / c.path).c_str(), FinalLink::kFollow, &resolved))
            << c.path;
        EXPECT_EQ(c.error, errno) << c.path;
    }
    // An empty path is an error of its own, not a name for the working directory.
    EXPECT_FALSE(vesk::resolvePath("", FinalLink::kFollow, &resolved));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(PathRuleTest, RelativePathsStartAtTheWorkingDirectory) {
    vesk::UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The working directory belongs to the whole process, so both results are gathered first and
    // it is restored before any of them is checked.
    ASSERT_EQ(0, chdir(tmp.path().c_str()));
    std::string text = readThrough("rel/file");
    std::string refused = readThrough("app/file");
    ASSERT_EQ(0, fchdir(cwd.get()));
    EXPECT_EQ("data", text);
    EXPECT_EQ("errno " + std::to_string(ELOOP), refused);
}

TEST(PathRule, TheKernelsOwnLinksInProcAreFollowedByTheKernel) {
    // /dev/stdout names /proc/self/fd/1, whose text ("pipe:[N]") names no
    // path at all.
    int fd = vesk::openUnderRule("/dev/stdout", O_WRONLY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) GTEST_SKIP() << "no /dev/stdout here";
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat opened, out;
    // Comparing inodes shows that the open reached the object behind descriptor 1, whatever kind
    // of file that is.
    ASSERT_EQ(0, fstat(fd, &opened));
    ASSERT_EQ(0, fstat(1, &out));
    EXPECT_EQ(out.st_ino, opened.st_ino);
    close(fd);
}

// 1001000 is 10 * 100000 + 1000, the system uid of user 10. 100000 also leaves a remainder of 0
// but is refused: only uid 0 itself counts as root.
TEST(PathRule, SystemOwnersAreRootAndEachUsersSystem) {
    EXPECT_TRUE(vesk::isSystemOwner(0));
    EXPECT_TRUE(vesk::isSystemOwner(1000));
    EXPECT_TRUE(vesk::isSystemOwner(1001000));
    EXPECT_FALSE(vesk::isSystemOwner(10055));
    EXPECT_FALSE(vesk::isSystemOwner(1010055));
    EXPECT_FALSE(vesk::isSystemOwner(100000));
}

}  // namespace
