/*
 * Exercises the steps that ready a copy's destination through CopyFileImpl: finding or making
 * parent folders, giving them mode, owner and label, and clearing what already stands there. The
 * tests build a small tree in a temporary directory, make the call, then check the return code,
 * the resulting files and the captured log lines. Exact log texts are part of what is checked, so
 * rewording a message breaks tests. Cases that need foreign owners or labels ask for root first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::exists;
using vesk_test::labelOf;
using vesk_test::LogCapture;
using vesk_test::makeDirs;
using vesk_test::TempDir;

constexpr int kMain = VESK_LOG_BUF_MAIN;
// On Android the categories of a label come from the user id: for user 10, 512 + 10 gives c522 and
// 768 + 0 gives c768. Tests that expect this label must therefore pass container id 10.
constexpr char kUser10Label[] = "u:object_r:media_rw_data_file:s0:c522,c768";

// Follows symbolic links. If stat fails, the test is marked failed but goes on, and the caller
// gets a zeroed struct instead of stack garbage.
struct stat statOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

int prepare(const std::string& dst, struct stat* record, int containerId) {
    CopyFileImpl impl;
    return impl.prepare(dst.c_str(), record, containerId);
}

// A user's media root as the platform leaves it: 0771, owned by media_rw.
class PrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(media);
        // chmod is not subject to the umask, so the mode is exactly 0771 whatever makeDirs left.
        // New folders are compared with this value.
        ASSERT_EQ(chmod(media.c_str(), 0771), 0);
        // Giving a folder to another owner takes root. Without it the root keeps the caller's
        // owner, so a test that checks for 1023 has to require root itself.
        if (vesk_test::isRoot()) {
            ASSERT_EQ(chown(media.c_str(), 1023, 1023), 0);
        }
    }
    TempDir tmp;
    // Built from tmp, and members are initialised in declaration order, so tmp has to stay above
    // it.
    std::string media = tmp / "media/10";
    LogCapture logs;
};

TEST_F(PrepareTest, CreatesMissingParentsLikeTheirAncestorAndLabelsThem) {
    VESK_REQUIRE_ROOT();
    struct stat record;
    ASSERT_EQ(prepare(media + "/Download/new/a.jpg", &record, 10), 0) << logs.dump();
    for (const std::string& made : {media + "/Download", media + "/Download/new"}) {
        struct stat st = statOf(made);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        EXPECT_EQ(st.st_mode & 07777, 0771u) << made;
        EXPECT_EQ(st.st_uid, 1023u) << made;
        EXPECT_EQ(st.st_gid, 1023u) << made;
        EXPECT_EQ(labelOf(made), kUser10Label) << made;
        EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "Creating (" + made + ")\n"));
        EXPECT_TRUE(logs.contains(
            kMain, VESK_LOG_DEBUG, "tarv",
            "CopyFileImpl SELinux changeFilecon: dstPath=" + made + ", containerId=10\n"));
    }
    // The last element names the file to be copied; prepare makes its parents and leaves the file
    // itself to a later step.
    EXPECT_FALSE(exists(media + "/Download/new/a.jpg"));
    // The record describes the nearest ancestor that existed.
    EXPECT_EQ(record.st_ino, statOf(media).st_ino);
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv",
                              "prepareDir(" + media + "/Download/new/a.jpg)"));
}

TEST_F(PrepareTest, ExistingParentsAreLeftAloneAndRecorded) {
    makeDirs(media + "/Music");
    struct stat record;
    // The doubled slash yields an empty element that must not count as a parent: the record has to
    // be that of Music, not of the folder above it.
    ASSERT_EQ(prepare(media + "//Music/song.mp3", &record, 10), 0);
    EXPECT_EQ(record.st_ino, statOf(media + "/Music").st_ino);
    EXPECT_FALSE(logs.mentions("Creating")) << logs.dump();
}

// Container id 0 leaves out the labelling step entirely, down to its log line, while the mode is
// still taken from the ancestor.
TEST_F(PrepareTest, OrdinaryUserGetsNoLabel) {
    struct stat record;
    ASSERT_EQ(prepare(media + "/Download/a.jpg", &record, 0), 0);
    EXPECT_EQ(statOf(media + "/Download").st_mode & 07777, 0771u);
    EXPECT_EQ(labelOf(media + "/Download"), "");
    EXPECT_FALSE(logs.mentions("changeFilecon")) << logs.dump();
}

TEST_F(PrepareTest, ParentThatIsAFileEndsTheCall) {
    vesk_test::writeFile(media + "/f", "x");
    struct stat record;
    // The walk stops at f, the first parent that exists without being a folder. The record then
    // describes f, which is why it shows a regular file.
    EXPECT_EQ(prepare(media + "/f/x/y", &record, 10), -2);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_TRUE(
        logs.contains(kMain, VESK_LOG_DEBUG, "tarv", media + "/f is not a directory. - finish"));
}

TEST_F(PrepareTest, NoParentBelowTheRoot) {
    struct stat root = statOf("/");
    // With no parent to examine, an empty name and a run of slashes included, the call succeeds
    // and records the root folder.
    for (const char* dst : {"/a.txt", "", "///"}) {
        struct stat record = {};
        EXPECT_EQ(prepare(dst, &record, 10), 0) << dst;
        EXPECT_EQ(record.st_ino, root.st_ino) << dst;
    }
}

TEST_F(PrepareTest, OnlyTheFirstThirtyOneParentsOfALongPath) {
    int taken = 0;
    // Counts the elements already in the temporary path by its slashes. With /tmp/abc that is 2,
    // so the loop adds d3 to d40: 39 parents and a file name. The parents up to d31 are made, d32
    // is not, and the call still returns 0. The temporary path must have fewer than 31 elements,
    // or thirtyFirst stays empty.
    for (char c : tmp.path()) taken += c == '/';
    std::string dst = tmp.path(), thirtyFirst;
    for (int element = taken; element < 40; ++element) {
        dst += "/d" + std::to_string(element + 1);
        if (element + 1 == 31) thirtyFirst = dst;
    }
    struct stat record;
    ASSERT_EQ(prepare(dst, &record, 0), 0) << logs.dump();
    EXPECT_TRUE(exists(thirtyFirst));
    EXPECT_FALSE(exists(thirtyFirst + "/d32"));
}

TEST_F(PrepareTest, PathBeyondTheBufferFailsWithoutOverrun) {
    std::string dst = tmp.path();
    // Each name is 200 characters, within the usual limit of 255 for one name, but 25 of them with
    // their slashes add 5025 characters, past the 4096 of PATH_MAX. Here the whole path is too
    // long, whereas in the second case a single element is.
    for (int i = 0; i < 25; ++i) dst += "/" + std::string(200, static_cast<char>('a' + i));
    dst += "/f";
    struct stat record;
    errno = 0;
    EXPECT_EQ(prepare(dst, &record, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    std::string oversized = tmp.path() + "/" + std::string(5000, 'x') + "/f";
    // The first call may have made some leading folders and logged them, so the records are
    // dropped before checking that the second makes none.
    logs.clear();
    errno = 0;
    EXPECT_EQ(prepare(oversized, &record, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(logs.mentions("Creating")) << logs.dump();
}

TEST_F(PrepareTest, RelativeDestinationIsTakenFromTheRoot) {
    // "tmp/..." without its leading "/": the prefixes examined are absolute.
    std::string relative = media.substr(1) + "/Movies/m.mp4";
    struct stat record;
    ASSERT_EQ(prepare(relative, &record, 0), 0);
    EXPECT_TRUE(exists(media + "/Movies"));
}

TEST(ChangePermission, ModeIsAppliedEvenWhenTheOwnerCannotBe) {
    TempDir tmp;
    std::string file = tmp / "f";
    vesk_test::writeFile(file, "x", 0644);
    // Dropping root cannot be undone within a process, so it happens in a child.
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        if (vesk_test::isRoot()) {
            // The order matters: the files are given away while still root, and the group changes
            // before the user, since setgid would be refused after setuid. Exit code 2 marks a
            // failed setup, 1 a wrong result from changePermission.
            if (chown(tmp.path().c_str(), 65534, 65534) != 0 ||
                chown(file.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return 2;
        }
        struct stat wanted = {};
        wanted.st_mode = S_IFREG | 0600;
        wanted.st_uid = 0;
        wanted.st_gid = 0;
        CopyFileImpl impl;
        // The child owns the file, so chmod works, but giving it to root fails with EPERM. The
        // call must report -1 and still have applied 0600.
        return impl.changePermission(file.c_str(), &wanted) == -1 ? 0 : 1;
    });
    ASSERT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_TRUE(
        child.contains(kMain, VESK_LOG_ERROR, "tarv", "chown(" + file + ") : " + strerror(EPERM)));
}

TEST(ChangeFilecon, LabelsOnlyContainerUsers) {
    VESK_REQUIRE_ROOT();
    TempDir tmp;
    std::string dir = tmp / "d";
    makeDirs(dir);
    CopyFileImpl impl;
    LogCapture logs;

    EXPECT_EQ(impl.changeFilecon(nullptr, dir.c_str(), 0), 0);
    EXPECT_EQ(labelOf(dir), "");
    EXPECT_TRUE(logs.records().empty()) << logs.dump();

    EXPECT_EQ(impl.changeFilecon(nullptr, dir.c_str(), 10), 0);
    EXPECT_EQ(labelOf(dir), kUser10Label);

    std::string missing = tmp / "missing";
    // Only the sign is checked: a failed labelling returns some negative value.
    EXPECT_LT(impl.changeFilecon(nullptr, missing.c_str(), 10), 0);
    EXPECT_TRUE(logs.contains(
        kMain, VESK_LOG_ERROR, "tarv",
        "Failed CopyFileImpl SELinux changeFilecon: dstPath=" + missing + ", containerId=10\n"));
}

}  // namespace

namespace {

int prepCopyDst(const std::string& dst, unsigned flags) {
    CopyFileImpl impl;
    return impl.prepCopyDst(dst.c_str(), flags, true, nullptr, 0);
}

class PrepCopyDstTest : public ::testing::Test {
protected:
    void SetUp() override { VESK_REQUIRE_ROOT(); }
    static uid_t ownerOf(const std::string& path) { return statOf(path).st_uid; }
    TempDir tmp;
    LogCapture logs;
};

TEST_F(PrepCopyDstTest, ReplaceRemovesTreesAndFilesButNothingElse) {
    std::string tree = tmp / "tree", file = tmp / "file", fifo = tmp / "fifo";
    makeDirs(tree + "/sub");
    // Fixes the mode that the log line below prints in hex: 040000 for a directory is 0x4000 and
    // 0755 is 0x1ed, together 41ed.
    ASSERT_EQ(chmod(tree.c_str(), 0755), 0);
    vesk_test::writeFile(tree + "/sub/x", "x");
    vesk_test::writeFile(file, "f");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& path : {tree, file, fifo}) EXPECT_EQ(prepCopyDst(path, 0), 0) << path;
    for (const std::string& path : {tree, file, fifo}) EXPECT_TRUE(exists(path)) << path;

    // Flag 0x1 asks for replacement. The fifo is neither a tree nor a regular file, so it stays,
    // and the call still returns 0.
    for (const std::string& path : {tree, file, fifo}) EXPECT_EQ(prepCopyDst(path, 0x1), 0) << path;
    EXPECT_FALSE(exists(tree));
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(exists(fifo));
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "prepCopyDst " + tree + " 1 1"));
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "dst st_mode=41ed rc=0"));
}

// The link is what stands at the destination: it goes, and the directory it
// points to keeps what it holds.
TEST_F(PrepCopyDstTest, ReplacingALinkNamedWithATrailingSlashLeavesWhatItPointsTo) {
    std::string outside = tmp / "outside", dst = tmp / "dst";
    for (const char* suffix : {"/", "//"}) {
        SCOPED_TRACE(std::string("destination named with '") + suffix + "'");
        makeDirs(outside);
        vesk_test::writeFile(outside + "/kept", "k");
        // With a slash after its name, a link is resolved to the directory behind it, so a removal
        // using the name as given could reach into outside.
        ASSERT_EQ(symlink(outside.c_str(), dst.c_str()), 0);
        EXPECT_EQ(prepCopyDst(dst + suffix, 0x1), 0) << logs.dump();
        EXPECT_EQ(vesk_test::readFile(outside + "/kept"), "k");
        struct stat st = {};
        // lstat does not follow links, so a directory here proves that the link is gone and a real
        // folder took its place.
        EXPECT_TRUE(lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        // Both go before the next suffix, because symlink fails on a name that exists.
        vesk_test::removeTree(dst);
        vesk_test::removeTree(outside);
    }
}

// A directory's removal goes through the rm command, which reports every run,
// also one that only removes a link to a directory or finds nothing left.
TEST_F(PrepCopyDstTest, EveryDirectoryRemovalReportsTheRmRun) {
    const std::string outside = tmp / "outside", link = tmp / "link", file = tmp / "file";
    CopyFileImpl impl;
    struct Case {
        const char* what;
        std::function<int()> call;
        bool reported;
        const std::string* removed;  // what goes; nullptr for nothing
    } cases[] = {
        {"prepCopyDst of a link to a directory", [&] { return prepCopyDst(link, 0x1); }, true,
         &link},
        {"removeSrc of a link to a directory",
         [&] { return impl.removeSrc(link.c_str(), 0, S_IFDIR | 0755); }, true, &link},
        {"removeSrc of a directory that is gone",
         [&] { return impl.removeSrc((tmp / "gone").c_str(), 0, S_IFDIR | 0755); }, true, nullptr},
        {"removeSrc of a file", [&] { return impl.removeSrc(file.c_str(), 0, S_IFREG); }, false,
         &file},
    };
    for (const Case& c : cases) {
        // Every case starts from the same state, since the one before may have removed the link or
        // the file.
        makeDirs(outside);
        vesk_test::writeFile(outside + "/kept", "k");
        vesk_test::writeFile(file, "f");
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
        logs.clear();
        EXPECT_EQ(c.call(), 0) << c.what << logs.dump();
        // removeSrc chooses the rm route by the mode it is handed, not by what is on disk: S_IFDIR
        // leads there even for a missing path, S_IFREG does not.
        EXPECT_EQ(logs.mentions("rm_main rc=0 errno="), c.reported) << c.what << logs.dump();
        EXPECT_FALSE(logs.mentions("remove error")) << c.what;
        EXPECT_EQ(vesk_test::readFile(outside + "/kept"), "k") << c.what;
        // Compares addresses, not text: the entry that removed points to must be gone and the
        // other still there. With nullptr both must remain.
        for (const std::string* path : {&link, &file})
            EXPECT_EQ(exists(*path), path != c.removed) << c.what << " " << *path;
        vesk_test::removeTree(link);
        vesk_test::removeTree(file);
    }
}

TEST_F(PrepCopyDstTest, NewParentsTakeTheFirstAppOwnerAmongTheAncestors) {
    std::string app = tmp / "user/10/com.example";
    makeDirs(app + "/files");
    // An Android uid is the user number times 100000 plus the app id, so 1010055 is app 10055 of
    // user 10.
    ASSERT_EQ(chown(app.c_str(), 1010055, 1010055), 0);
    ASSERT_EQ(chown((app + "/files").c_str(), 1000, 1000), 0);  // the system's: passed over

    EXPECT_EQ(prepCopyDst(app + "/files/new/deeper/f", 0), 0) << logs.dump();
    EXPECT_EQ(ownerOf(app + "/files/new"), 1010055u);
    EXPECT_EQ(ownerOf(app + "/files/new/deeper"), 1010055u);
    EXPECT_FALSE(exists(app + "/files/new/deeper/f"));
    EXPECT_TRUE(logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "chown_main 1010055:1010055 rc=0"));

    // Ancestors that all belong to root: the system of user 0.
    EXPECT_EQ(prepCopyDst(tmp / "d1/d2/f", 0), 0);
    EXPECT_EQ(ownerOf(tmp / "d1"), 1000u);
    EXPECT_EQ(ownerOf(tmp / "d1/d2"), 1000u);
}

TEST_F(PrepCopyDstTest, OnlyTheFirst255CharactersAreScanned) {
    std::string dst = tmp.path();
    while (dst.size() < 240) dst += "/d";
    // Its length is 240 or 241, as each round adds two characters. The slash that ends it lies
    // within the first 255, but the one after the 40 x's comes at about 281, so that folder is not
    // made although the call returns 0.
    std::string lastMade = dst;  // ends before the 255th character
    dst += "/" + std::string(40, 'x') + "/f";
    EXPECT_EQ(prepCopyDst(dst, 0), 0);
    EXPECT_TRUE(exists(lastMade));
    EXPECT_FALSE(exists(dst.substr(0, dst.rfind('/'))));

    logs.clear();
    EXPECT_EQ(prepCopyDst("/x", 0), 0);
    EXPECT_FALSE(logs.mentions("mkdir")) << logs.dump();
}

TEST_F(PrepCopyDstTest, ParentThatCannotBeMadeEndsTheCall) {
    vesk_test::writeFile(tmp / "f", "x");
    // The attempt fails at f itself, where mkdir finds a file. The error is returned negated, but
    // logged as a positive errno.
    EXPECT_EQ(prepCopyDst(tmp / "f/x/y", 0), -EEXIST) << logs.dump();
    EXPECT_TRUE(
        logs.contains(kMain, VESK_LOG_DEBUG, "tarv", "remove error -1 " + std::to_string(EEXIST)));
}

}  // namespace
