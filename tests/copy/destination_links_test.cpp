// The receiving app owns its folders in the destination user and may plant
// or swap in links there. Whatever it does, root's own data must neither
// gain entries nor change content or owner.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "support/attacker.h"
#include "support/copy_call.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::copyCommand;
using vesk_test::kAttackerUid;
using vesk_test::kKeepExisting;
using vesk_test::kMove;
using vesk_test::makeDirs;
using vesk_test::readFile;
using vesk_test::writeFile;

constexpr int kMain = VESK_LOG_BUF_MAIN;

const std::string kRootDir = "/data/system/rootdir";
const std::string kSecret = kRootDir + "/secret";
const std::string kApp10 = "/data/user/10/com.example";
const std::string kFiles10 = kApp10 + "/files";
const std::string kFiles0 = "/data/user/0/com.example/files";

void setOwner(const std::string& path, uid_t uid, mode_t mode) {
    if (lchown(path.c_str(), uid, uid) != 0 || chmod(path.c_str(), mode) != 0)
        fprintf(stderr, "cannot set up %s: %s\n", path.c_str(), strerror(errno));
}

// Root's folder with one root-only file; the receiving app's folder in user
// 10; a small tree of user 0's app as the source.
void makeDeviceTree() {
    makeDirs(kRootDir, 0700);
    writeFile(kSecret, "root only", 0600);
    makeDirs(kFiles0 + "/sub");
    writeFile(kFiles0 + "/a.txt", "note a", 0660);
    writeFile(kFiles0 + "/sub/b.txt", "note b", 0600);
    vesk_test::giveTree("/data/user/0/com.example", 10055);
    makeDirs(kFiles10);
    setOwner("/data/user/10", 1000, 0771);
    vesk_test::giveTree(kApp10, kAttackerUid);
}

// "" while root's folder holds its one file "secret", root's and unchanged;
// else what is wrong.
std::string rootDataChange(const std::string& rootDir = kRootDir) {
    const std::string secret = rootDir + "/secret";
    std::set<std::string> names;
    if (DIR* dir = opendir(rootDir.c_str())) {
        while (dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        closedir(dir);
    }
    if (names != std::set<std::string>{"secret"}) return "entries were added to " + rootDir;
    struct stat st = {};
    if (lstat(secret.c_str(), &st) != 0 || st.st_uid != 0 || st.st_gid != 0 ||
        (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
        return secret + " changed owner or mode";
    if (readFile(secret) != "root only") return secret + " changed content";
    return "";
}

// Runs body in a private /data holding the tree; body's text is its failure.
ChildResult onDevice(const std::function<std::string()>& body) {
    return vesk_test::runWithPrivateData([&body] {
        makeDeviceTree();
        std::string failure = body();
        if (failure.empty()) return 0;
        fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    });
}

// Forking the attacker takes longer than many a call under test: a run
// starts once the first exchange has been seen (a link, or another entry,
// under the first name), or after a second.
void waitForTheFirstSwap(const std::string& first) {
    struct stat before = {};
    lstat(first.c_str(), &before);
    for (int i = 0; i < 10000; ++i) {
        struct stat st;
        if (lstat(first.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_ino != before.st_ino))
            return;
        usleep(100);
    }
}

struct PlantedCase {
    const char* link;    // below kFiles10, owned by the app
    const char* target;  // what it names
    const char* source;  // below kFiles0 ("" for the whole tree)
    const char* dst;     // below kFiles10
};

// A link planted before the call: the copy fails, root's folder stays as it
// was, and the refusal names the link.
void expectPlantedLinksLeadNowhere(const std::vector<PlantedCase>& cases) {
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(std::string(c.dst));
        ChildResult child = onDevice([&c] {
            const std::string link = kFiles10 + "/" + c.link;
            if (symlink(c.target, link.c_str()) != 0 ||
                lchown(link.c_str(), kAttackerUid, kAttackerUid) != 0)
                return std::string("cannot plant the link");
            int result = copyCommand(kFiles0 + c.source, kFiles10 + c.dst);
            std::string change = rootDataChange();
            if (!change.empty()) return change;
            if (result >= 0) return "copy through the link reported " + std::to_string(result);
            return std::string();
        });
        VESK_EXPECT_CHILD_PASSED(child);
        EXPECT_TRUE(child.contains(kMain, VESK_LOG_ERROR, "tarv",
                                   "Refusing " + kFiles10 + "/" + c.link +
                                       ": a symbolic link on the way could have been placed "
                                       "by an app"))
            << child.err;
    }
}

// Parents the copy must make below the link.
TEST(CopyCommandDestination, LinksTheAppPlantedAboveMissingParentsLeadNowhere) {
    VESK_REQUIRE_ROOT();
    expectPlantedLinksLeadNowhere({
        {"in", "/data/system/rootdir", "/a.txt", "/in/new/a.txt"},
        {"in", "/data/system/rootdir", "", "/in/new/tree"},
    });
}

// The copy's own entry below the link, and a link as its last element.
TEST(CopyCommandDestination, LinksTheAppPlantedAtTheCopysOwnEntryLeadNowhere) {
    VESK_REQUIRE_ROOT();
    expectPlantedLinksLeadNowhere({
        {"in", "/data/system/rootdir", "/a.txt", "/in/a.txt"},
        {"in", "/data/system/rootdir", "", "/in/tree"},
        {"a.txt", "/data/system/rootdir/secret", "/a.txt", "/a.txt"},
    });
}

// A link that root keeps in a folder of its own is followed as before.
TEST(CopyCommandDestination, ALinkInRootsOwnFolderStillLeadsTheCopy) {
    VESK_REQUIRE_ROOT();
    ChildResult child = onDevice([] {
        if (symlink(kFiles10.c_str(), "/data/system/inbox") != 0) return std::string("link");
        int result = copyCommand(kFiles0 + "/a.txt", "/data/system/inbox/new/a.txt");
        if (result != 0) return "copy reported " + std::to_string(result);
        struct stat st = {};
        if (lstat((kFiles10 + "/new/a.txt").c_str(), &st) != 0 || st.st_uid != kAttackerUid)
            return std::string("the copy is missing or not the app's");
        return readFile(kFiles10 + "/new/a.txt") == "note a" ? std::string()
                                                             : std::string("wrong data");
    });
    VESK_EXPECT_CHILD_PASSED(child);
}

// The app keeps exchanging a folder on the destination's path with a link to
// root's folder while copies of a file and of a tree run through it. `below`
// is what the copy names under the swapped folder.
void expectSwapsLeadNowhere(const std::string& below) {
    const int runs = vesk_test::attackRuns(30);
    ChildResult child = onDevice([runs, &below] {
        alarm(600);
        const std::string box = kFiles10 + "/box", decoy = kFiles10 + "/decoy";
        makeDirs(box);
        if (symlink(kRootDir.c_str(), decoy.c_str()) != 0) return std::string("link");
        vesk_test::giveTree(kFiles10, kAttackerUid);
        int done = 0;
        for (int run = 0; run < runs; ++run) {
            const std::string name = "/run" + std::to_string(run);
            const std::string source = run % 2 ? kFiles0 : kFiles0 + "/a.txt";
            vesk_test::SwapAttacker attacker(box, decoy);
            if (!attacker.running()) return std::string("no attacker");
            waitForTheFirstSwap(box);
            if (copyCommand(source, box + name + below) == 0) ++done;
            attacker.settle();
            std::string change = rootDataChange();
            if (!change.empty()) return "run " + std::to_string(run) + ": " + change;
        }
        fprintf(stdout, "%d of %d copies went through\n", done, runs);
        return std::string();
    });
    VESK_EXPECT_CHILD_PASSED(child);
    std::cout << child.out;
}

// The copy's parents below the swapped folder are made by the preparation.
TEST(CopyCommandDestination, ParentsBelowAFolderSwappedMeanwhileLeadNowhere) {
    VESK_REQUIRE_ROOT();
    expectSwapsLeadNowhere("/new");
}

// The copy's own entry right below the swapped folder.
TEST(CopyCommandDestination, AnEntryBelowAFolderSwappedMeanwhileLeadsNowhere) {
    VESK_REQUIRE_ROOT();
    expectSwapsLeadNowhere("");
}

// --- the destination's parents, the whole-file copy and the chunked copy ---

constexpr unsigned kReplace = 0x1;

// tmp/
//   root/secret      root's folder (0700) and file (0600)
//   app/             the receiving app's folder
//     box/           one of its folders
//     decoy -> ../root   its link to root's folder
//   own -> app       root's link in root's folder
class AppFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_REQUIRE_ROOT();
        // The app must reach its folder to race in it.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        makeDirs(root, 0700);
        writeFile(root + "/secret", "root only", 0600);
        makeDirs(app + "/box");
        ASSERT_EQ(symlink("../root", decoy.c_str()), 0);
        vesk_test::giveTree(app, kAttackerUid);
        ASSERT_EQ(symlink("app", (tmp / "own").c_str()), 0);
    }
    std::string refusal(const std::string& path) const {
        return "Refusing " + path + ": a symbolic link on the way could have been placed by an app";
    }

    vesk_test::TempDir tmp;
    std::string root = tmp / "root", app = tmp / "app", box = app + "/box", decoy = app + "/decoy";
    CopyFileImpl impl;
};

int prepare(CopyFileImpl& impl, const std::string& dst) {
    struct stat st;
    return impl.prepare(dst.c_str(), &st, 10);
}

int prepCopyDst(CopyFileImpl& impl, const std::string& dst, unsigned flags = 0) {
    return impl.prepCopyDst(dst.c_str(), flags, false, nullptr, 0);
}

TEST_F(AppFolderTest, PreparationRefusesTheAppsLinkOnTheWay) {
    vesk_test::LogCapture log;
    errno = 0;
    EXPECT_EQ(prepare(impl, decoy + "/new/f"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(prepCopyDst(impl, decoy + "/new/f"), -ELOOP);
    // Asked to replace what the link names: root's folder is not removed.
    EXPECT_EQ(prepCopyDst(impl, decoy, kReplace), -ELOOP);
    EXPECT_EQ(prepCopyDst(impl, decoy + "/secret", kReplace), -ELOOP);
    EXPECT_EQ(rootDataChange(root), "");
    EXPECT_TRUE(log.contains(kMain, VESK_LOG_ERROR, "tarv", refusal(decoy))) << log.dump();
    EXPECT_TRUE(log.contains(kMain, VESK_LOG_ERROR, "tarv", refusal(decoy + "/secret")));

    // Root's own link leads both as before.
    EXPECT_EQ(prepare(impl, tmp / "own/a/f"), 0);
    EXPECT_EQ(prepCopyDst(impl, tmp / "own/b/f"), 0);
    EXPECT_TRUE(vesk_test::exists(app + "/a") && vesk_test::exists(app + "/b"));
}

// The app keeps exchanging its folder with the link while parents are made
// below it: each lands in the app's folder or is refused, never in root's.
TEST_F(AppFolderTest, PreparationBelowAFolderSwappedMeanwhileStaysInTheAppsFolder) {
    const int runs = vesk_test::attackRuns(200);
    int made = 0;
    for (int run = 0; run < runs; ++run) {
        const std::string below = box + "/run" + std::to_string(run);
        vesk_test::SwapAttacker attacker(box, decoy);
        ASSERT_TRUE(attacker.running());
        waitForTheFirstSwap(box);
        made += prepare(impl, below + "/p/f") == 0;
        made += prepCopyDst(impl, below + "/c/f") == 0;
        attacker.settle();
        ASSERT_EQ(rootDataChange(root), "") << "run " << run;
    }
    RecordProperty("made", made);
}

void copyWithOwner(CopyFileImpl& impl, const std::string& src, const std::string& dst,
                   bool withOwner, int* result) {
    struct stat st = {};
    st.st_mode = 0644;
    *result = withOwner ? impl.CopyFile(src.c_str(), dst.c_str(), &st, kAttackerUid, kAttackerUid)
                        : impl.CopyFile(src.c_str(), dst.c_str(), &st);
}

// A link at the destination, or on the way to it, would have root truncate
// and overwrite (and with an owner given, hand over) the file it names.
TEST_F(AppFolderTest, WholeFileCopyNeverWritesThroughTheAppsLink) {
    const std::string src = tmp / "source";
    writeFile(src, "copied data");
    ASSERT_EQ(symlink("../root/secret", (app + "/planted").c_str()), 0);
    ASSERT_EQ(lchown((app + "/planted").c_str(), kAttackerUid, kAttackerUid), 0);
    for (bool withOwner : {false, true}) {
        for (const std::string& dst : {app + "/planted", decoy + "/secret"}) {
            SCOPED_TRACE(dst + (withOwner ? " with owner" : ""));
            vesk_test::LogCapture log;
            int result = 0;
            copyWithOwner(impl, src, dst, withOwner, &result);
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(log.mentions("Error opening the destination file " + dst)) << log.dump();
            EXPECT_TRUE(log.contains(VESK_LOG_BUF_SYSTEM, VESK_LOG_ERROR, "tarv", refusal(dst)));
            EXPECT_EQ(rootDataChange(root), "");
        }
        // Root's own link leads the copy as before.
        int result = -1;
        copyWithOwner(impl, src, tmp / "own/copied", withOwner, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readFile(app + "/copied"), "copied data");
    }
}

TEST_F(AppFolderTest, WholeFileCopyOntoADestinationSwappedMeanwhile) {
    const std::string src = tmp / "source", file = app + "/file", link = app + "/link";
    writeFile(src, "copied data");
    writeFile(file, "the app's");
    ASSERT_EQ(symlink("../root/secret", link.c_str()), 0);
    vesk_test::giveTree(app, kAttackerUid);
    const int runs = vesk_test::attackRuns(50);
    for (int run = 0; run < runs; ++run) {
        vesk_test::SwapAttacker attacker(file, link);
        ASSERT_TRUE(attacker.running());
        waitForTheFirstSwap(file);
        for (int copy = 0; copy < 20; ++copy) {
            int result = 0;
            copyWithOwner(impl, src, file, copy % 2 == 1, &result);
        }
        attacker.settle();
        ASSERT_EQ(rootDataChange(root), "") << "run " << run;
    }
}

std::string blocks(size_t count) {
    return std::string(count * 4096, 'x');
}

// The path of the entry of folder `dir` with inode `inode`, or "".
std::string entryWithInode(const std::string& dir, ino_t inode) {
    std::string found;
    if (DIR* stream = opendir(dir.c_str())) {
        while (dirent* entry = readdir(stream))
            if (entry->d_ino == inode) found = dir + "/" + entry->d_name;
        closedir(stream);
    }
    return found;
}

// What the app leaves under a session's temporary name is never written to:
// root writes only into a regular file of its own with no other name.
TEST_F(AppFolderTest, ChunkedCopyRefusesWhatTheAppLeftUnderTheTemporaryName) {
    const std::string src = tmp / "source", dst = app + "/movie", temp = dst + "_tmp1";
    writeFile(src, blocks(2));
    makeDirs(tmp / "rootfiles", 0700);
    writeFile(tmp / "rootfiles/linked", "root's", 0600);
    struct Case {
        const char* what;
        std::function<void()> plant;
        int expected;
    } cases[] = {
        {"the app's own file",
         [&] {
             writeFile(temp, "the app's");
             ASSERT_EQ(chown(temp.c_str(), kAttackerUid, kAttackerUid), 0);
         },
         -EPERM},
        {"root's file with a second name",
         [&] { ASSERT_EQ(link((tmp / "rootfiles/linked").c_str(), temp.c_str()), 0); }, -EPERM},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(temp.c_str(), 0666), 0); }, -EPERM},
        // Root's own single-named file, sitting in the app's folder: only the
        // session's mark tells it from the session's file.
        {"root's file renamed onto the name",
         [&] {
             writeFile(app + "/root's", std::string(9030, 'r'), 0600);
             ASSERT_EQ(rename((app + "/root's").c_str(), temp.c_str()), 0);
         },
         -EPERM},
        {"a link to root's file", [&] { ASSERT_EQ(symlink("../root/secret", temp.c_str()), 0); },
         -ELOOP},
    };
    for (const Case& c : cases) {
        for (long long offset : {0LL, 4096LL}) {
            SCOPED_TRACE(std::string(c.what) + " at offset " + std::to_string(offset));
            c.plant();
            struct stat before = {};
            ASSERT_EQ(lstat(temp.c_str(), &before), 0);
            vesk_test::LogCapture log;
            EXPECT_EQ(impl.copyChunk(src.c_str(), 0, dst.c_str(), 10, offset, 4096, 1, 0),
                      c.expected);
            EXPECT_TRUE(log.mentions("copyChunk :: Failed to open " + temp)) << log.dump();
            struct stat after = {};
            ASSERT_EQ(lstat(temp.c_str(), &after), 0);
            EXPECT_EQ(after.st_size, before.st_size);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(readFile(tmp / "rootfiles/linked"), "root's");
            EXPECT_EQ(rootDataChange(root), "");
            ASSERT_EQ(unlink(temp.c_str()), 0);
        }
    }
}

// The app keeps exchanging the session's temporary file with a link to
// root's file, with a file of root's that sits in its folder (single-named,
// mode 0600), or the destination's folder with a link to root's folder,
// while sessions of three chunks run.
TEST_F(AppFolderTest, ChunkedCopyAgainstSwapsOfItsTemporaryFileAndFolder) {
    const std::string src = tmp / "source";
    writeFile(src, blocks(3));
    const std::string evil = box + "/evil", rootsFile = box + "/root's";
    const std::string rootsData(9030, 'r');
    ASSERT_EQ(symlink("../../root/secret", evil.c_str()), 0);
    vesk_test::giveTree(app, kAttackerUid);
    writeFile(rootsFile, rootsData, 0600);
    struct stat rootsStatus = {};
    ASSERT_EQ(lstat(rootsFile.c_str(), &rootsStatus), 0);
    const ino_t rootsInode = rootsStatus.st_ino;
    const int runs = vesk_test::attackRuns(150);
    int finished = 0;
    for (int run = 0; run < runs; ++run) {
        enum { kLink, kFolder, kRootsFile } const swap = static_cast<decltype(kLink)>(run % 3);
        const std::string dst = box + "/movie" + std::to_string(run);
        const std::string temp = dst + "_tmp7";
        const std::string& other = swap == kLink ? evil : swap == kFolder ? decoy : rootsFile;
        // The first chunk makes the temporary file the attack then swaps.
        int result = impl.copyChunk(src.c_str(), 0, dst.c_str(), 10, 0, 4096, 7, 0);
        if (swap != kFolder) {
            ASSERT_EQ(result, 0);
        }
        {
            vesk_test::SwapAttacker attacker(swap == kFolder ? box : temp, other);
            ASSERT_TRUE(attacker.running());
            waitForTheFirstSwap(swap == kFolder ? box : temp);
            for (long long offset : {0LL, 4096LL, 8192LL})
                result = impl.copyChunk(src.c_str(), 0, dst.c_str(), 10, offset, 4096, 7, 0);
            finished += result == 1;
            attacker.settle();
        }
        ASSERT_EQ(rootDataChange(root), "") << "run " << run;
        // Root's file in the app's folder, wherever the exchanges left it, is
        // never written, re-owned, removed or finished as the copy.
        struct stat st = {};
        const std::string found = entryWithInode(box, rootsInode);
        ASSERT_NE(found, "") << "run " << run;
        ASSERT_EQ(lstat(found.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 0u) << "run " << run;
        ASSERT_EQ(st.st_mode & 07777, 0600u) << "run " << run;
        ASSERT_TRUE(readFile(found) == rootsData) << "run " << run;
        if (found != rootsFile) {
            ASSERT_EQ(rename(found.c_str(), rootsFile.c_str()), 0);
        }
        // A finished copy holds the source's bytes, or zeros where a range
        // was refused, at the source's size: nothing of root's file.
        if (result == 1) {
            const std::string copied = readFile(dst), expected = blocks(3);
            ASSERT_EQ(copied.size(), expected.size()) << "run " << run;
            for (size_t i = 0; i < copied.size(); ++i)
                ASSERT_TRUE(copied[i] == expected[i] || copied[i] == '\0') << "run " << run;
        }
        // A refused session may have left the link under the temporary name
        // and its file under the link's: the next run starts afresh.
        if (lstat(evil.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            unlink(evil.c_str());
            ASSERT_EQ(symlink("../../root/secret", evil.c_str()), 0);
        }
        unlink(temp.c_str());
    }
    RecordProperty("finished", finished);
}

}  // namespace
