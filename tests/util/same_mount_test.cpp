/*
 * Checks how the library tells whether two descriptors lie on one mount, and that its stat calls
 * which also report the mount agree with plain stat. The first test builds a bind mount and a
 * second tmpfs in a child process with its own /data, then asks about pairs of descriptors through
 * both sameMount() and identifyMount() with onMount(). The second compares results on a file and a
 * link with fstat() and fstatat(), then passes a missing name and a descriptor of -1.
 */
#include "util/same_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/harness.h"
#include "util/unique_fd.h"

namespace {

using vesk::MountIdentity;
using vesk::UniqueFd;
using vesk_test::TempDir;

UniqueFd openPath(const char* path) {
    return UniqueFd(open(path, O_PATH | O_CLOEXEC));
}

// A bind mount shows the very file system (and inodes) of its source, so
// only the mount id tells it apart; a kernel without mount ids in statx()
// falls back to devices, which cannot.
TEST(SameMount, TellsABindMountFromItsSource) {
    VESK_REQUIRE_ROOT();
    auto child = vesk_test::runWithPrivateData([] {
        int failures = 0;
        // Failures are printed and counted rather than ending the run, so one pass reports every
        // wrong pair; the child hands back only its exit code and output.
        auto check = [&](bool ok, const char* what) {
            if (!ok) {
                fprintf(stderr, "failed: %s\n", what);
                ++failures;
            }
        };
        vesk_test::makeDirs("/data/a");
        vesk_test::makeDirs("/data/b");
        vesk_test::makeDirs("/data/t");
        vesk_test::writeFile("/data/a/x", "x");
        vesk_test::writeFile("/data/a/y", "y");
        // Both mounts must be in place before the descriptors are opened: one opened on /data/b
        // earlier would stay on the covered folder beneath, and /data/b/x exists only through the
        // bind.
        if (mount("/data/a", "/data/b", nullptr, MS_BIND, nullptr) != 0) return 2;
        if (mount("tmpfs", "/data/t", "tmpfs", 0, "mode=0755") != 0) return 2;
        UniqueFd a = openPath("/data/a"), ax = openPath("/data/a/x"), ay = openPath("/data/a/y");
        UniqueFd b = openPath("/data/b"), bx = openPath("/data/b/x"), other = openPath("/data/t");
        MountIdentity identity;
        if (!vesk::identifyMount(b.get(), &identity)) return 3;
        // The expected answers for the bind pairs follow what the kernel offers: with mount ids
        // /data/a and /data/b must differ, without them their equal devices make them count as the
        // same.
        const bool bindsApart = identity.hasMountId;
        struct Case {
            const char* what;
            int fdA, fdB;
            bool same;
        } cases[] = {
            {"a folder and its file", a.get(), ax.get(), true},
            {"two files of a folder", ax.get(), ay.get(), true},
            {"a folder and its bind mount", a.get(), b.get(), !bindsApart},
            {"one inode through two mounts", ax.get(), bx.get(), !bindsApart},
            {"a folder and another file system", a.get(), other.get(), false},
        };
        // The answer must not depend on the order of the two descriptors. In the last check a
        // failed identifyMount() counts as a failure even where the pair is expected to differ.
        for (const Case& c : cases) {
            check(vesk::sameMount(c.fdA, c.fdB) == c.same, c.what);
            check(vesk::sameMount(c.fdB, c.fdA) == c.same, c.what);
            MountIdentity first;
            check(vesk::identifyMount(c.fdA, &first) && vesk::onMount(c.fdB, first) == c.same,
                  c.what);
        }
        // At most 15 (five pairs, three checks each), so the count fits an exit status and cannot
        // wrap round to 0.
        return failures;
    });
    VESK_EXPECT_CHILD_PASSED(child);
}

// statWithMount() and statEntryWithMount() answer as fstat() and fstatat()
// without following a final link, with the mount identifyMount() gives; a
// descriptor that cannot be examined is never said to be on a mount.
TEST(SameMount, StatWithMountAnswersAsStatDoes) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    vesk_test::writeFile(tmp / "file", "contents", 0640);
    // The target is a folder, so a call that followed the link would report S_IFDIR instead of
    // S_IFLNK.
    ASSERT_EQ(symlink("/", (tmp / "link").c_str()), 0);
    UniqueFd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    MountIdentity dirMount;
    ASSERT_TRUE(vesk::identifyMount(dir.get(), &dirMount));

    struct Case {
        const char* name;
        mode_t type;
    } cases[] = {{"file", S_IFREG}, {"link", S_IFLNK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat expected, st;
        MountIdentity identity;
        ASSERT_EQ(fstatat(dir.get(), c.name, &expected, AT_SYMLINK_NOFOLLOW), 0);
        ASSERT_EQ(vesk::statEntryWithMount(dir.get(), c.name, &st, &identity), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_mode, expected.st_mode);
        EXPECT_EQ(st.st_dev, expected.st_dev);
        EXPECT_EQ(st.st_ino, expected.st_ino);
        EXPECT_EQ(st.st_nlink, expected.st_nlink);
        EXPECT_EQ(st.st_uid, expected.st_uid);
        EXPECT_EQ(st.st_gid, expected.st_gid);
        EXPECT_EQ(st.st_size, expected.st_size);
        EXPECT_EQ(st.st_mtim.tv_sec, expected.st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
        // Nothing is mounted on either entry, so each shares the mount of the folder holding it.
        EXPECT_TRUE(vesk::sameMountIdentity(identity, dirMount));
    }

    UniqueFd file(open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat expected, st;
    MountIdentity identity;
    ASSERT_EQ(fstat(file.get(), &expected), 0);
    ASSERT_EQ(vesk::statWithMount(file.get(), &st, &identity), 0);
    EXPECT_EQ(st.st_ino, expected.st_ino);
    EXPECT_EQ(st.st_size, expected.st_size);
    EXPECT_TRUE(vesk::sameMountIdentity(identity, dirMount));

    // Cleared first, so that an errno left by an earlier call cannot pass for the one expected.
    errno = 0;
    EXPECT_EQ(vesk::statEntryWithMount(dir.get(), "missing", &st, &identity), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(vesk::statWithMount(-1, &st, &identity), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(vesk::identifyMount(-1, &identity));
    // The valid descriptor is tried on each side, so the refusal can only come from the -1.
    EXPECT_FALSE(vesk::sameMount(dir.get(), -1));
    EXPECT_FALSE(vesk::sameMount(-1, dir.get()));
}

}  // namespace
