// Every path the daemon hands over may pass through storage an app can
// write. A link an app placed on the way is refused with ELOOP, an ERROR
// naming the path and the call's own failure result, before root's data
// behind it is read, changed or labelled; a link root keeps in a folder of
// its own is followed as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <vesk/copy_file_impl.h>
#include <vesk/cp.h>
#include <vesk/default_dirs.h>
#include <vesk/reset.h>
#include "platform/log.h"
#include "support/attacker.h"
#include "support/harness.h"

namespace {

using vesk_test::exists;
using vesk_test::kAttackerUid;
using vesk_test::LogCapture;
using vesk_test::readFile;
using vesk_test::TempDir;
using vesk_test::writeFile;

constexpr uid_t kOtherOwner = 2000;  // neither root nor a system identity
const std::string kLoop = strerror(ELOOP);

// tmp/
//   root/            root's, 0700
//     file           root's data, owned by kOtherOwner
//     dir/inner      a folder with one file
//     taken.txt, taken (1).txt
//   app/             the app's
//     link -> ../root    the app's link
//   own -> root      root's link in root's folder
class PathRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_REQUIRE_ROOT();
        vesk_test::makeDirs(tmp / "root/dir", 0700);
        writeFile(tmp / "root/file", "root's data", 0640);
        ASSERT_EQ(chown((tmp / "root/file").c_str(), kOtherOwner, kOtherOwner), 0);
        writeFile(tmp / "root/dir/inner", "inner");
        writeFile(tmp / "root/taken.txt", "");
        writeFile(tmp / "root/taken (1).txt", "");
        vesk_test::makeDirs(tmp / "app");
        ASSERT_EQ(symlink("../root", (tmp / "app/link").c_str()), 0);
        vesk_test::giveTree(tmp / "app", kAttackerUid);
        ASSERT_EQ(symlink("root", (tmp / "own").c_str()), 0);
    }
    std::string viaApp(const std::string& rest) const { return tmp / ("app/link/" + rest); }
    std::string viaRoot(const std::string& rest) const { return tmp / ("own/" + rest); }
    bool refused(const LogCapture& log, const std::string& path, int buf,
                 const char* tag = "tarv") const {
        return log.contains(
            buf, VESK_LOG_ERROR, tag,
            "Refusing " + path + ": a symbolic link on the way could have been placed by an app");
    }
    // root's data as it was set up
    void expectRootDataUntouched() const {
        struct stat st = {};
        ASSERT_EQ(lstat((tmp / "root/file").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, kOtherOwner);
        EXPECT_EQ(readFile(tmp / "root/file"), "root's data");
        EXPECT_EQ(vesk_test::labelOf(tmp / "root/file"), "");
        EXPECT_TRUE(exists(tmp / "root/dir/inner"));
    }

    TempDir tmp;
    CopyFileImpl impl;
};

struct Utility {
    const char* name;
    const char* rest;  // below the link
    int buf;           // where the refusal is logged, with the call's own tag
    const char* tag;
    // Runs the call on `path`; true when it failed the way a failed
    // examination or open ends it (checked with `log`).
    std::function<bool(CopyFileImpl&, const std::string&, const LogCapture&)> failsAsItShould;
    // The same call through root's own link: true when it did its work.
    std::function<bool(CopyFileImpl&, const std::string&)> works;
};

bool loggedWithLoop(const LogCapture& log, const std::string& fragment) {
    return log.mentions(fragment + kLoop);
}

const Utility kUtilities[] = {
    {"changePermission", "file", VESK_LOG_BUF_MAIN, "tarv",
     [](CopyFileImpl& impl, const std::string& path, const LogCapture& log) {
         struct stat st = {};
         st.st_mode = 0666;
         return impl.changePermission(path.c_str(), &st) == -1 &&
                loggedWithLoop(log, "chmod(" + path + ") : ") &&
                loggedWithLoop(log, "chown(" + path + ") : ");
     },
     [](CopyFileImpl& impl, const std::string& path) {
         struct stat st = {};
         st.st_mode = 0640;
         st.st_uid = st.st_gid = kOtherOwner + 1;
         struct stat after = {};
         bool changed = impl.changePermission(path.c_str(), &st) == 0 &&
                        stat(path.c_str(), &after) == 0 && after.st_uid == kOtherOwner + 1;
         st.st_uid = st.st_gid = kOtherOwner;
         return changed && impl.changePermission(path.c_str(), &st) == 0;
     }},
    {"changeFilecon", "file", VESK_LOG_BUF_MAIN, "tarv",
     [](CopyFileImpl& impl, const std::string& path, const LogCapture& log) {
         return impl.changeFilecon(nullptr, path.c_str(), 10) < 0 &&
                log.mentions("Failed CopyFileImpl SELinux changeFilecon: dstPath=" + path);
     },
     [](CopyFileImpl& impl, const std::string& path) {
         return impl.changeFilecon(nullptr, path.c_str(), 10) == 0 &&
                !vesk_test::labelOf(path).empty();
     }},
    {"getFileUID", "file", VESK_LOG_BUF_MAIN, "tarv",
     // A path that cannot be examined counts as root's: the walk goes up to
     // the link itself, the app's.
     [](CopyFileImpl& impl, const std::string& path, const LogCapture&) {
         char text[4096];
         snprintf(text, sizeof text, "%s", path.c_str());
         return impl.getFileUID(text) == kAttackerUid;
     },
     [](CopyFileImpl& impl, const std::string& path) {
         char text[4096];
         snprintf(text, sizeof text, "%s", path.c_str());
         return impl.getFileUID(text) == kOtherOwner;
     }},
    {"isFileEncrypted", "file", VESK_LOG_BUF_SYSTEM, "tarv",
     [](CopyFileImpl& impl, const std::string& path, const LogCapture& log) {
         return impl.isFileEncrypted(path.c_str()) == -2 &&
                log.mentions("DEVENC: fn_was_encrypted:  cannot open file " + kLoop);
     },
     [](CopyFileImpl& impl, const std::string& path) {
         return impl.isFileEncrypted(path.c_str()) != -2;
     }},
    {"getDirNextFile", "dir", VESK_LOG_BUF_SYSTEM, "tarv",
     [](CopyFileImpl& impl, const std::string& path, const LogCapture&) {
         char name[4096] = "";
         return impl.getDirNextFile(path.c_str(), name, 7) == -1 && name[0] == '\0';
     },
     [](CopyFileImpl& impl, const std::string& path) {
         char name[4096] = "";
         bool listed =
             impl.getDirNextFile(path.c_str(), name, 8) == 0 && strcmp(name, "inner") == 0;
         CopyFileImpl::dirList::Instance()->reset();
         return listed;
     }},
    {"CopyFile", "file", VESK_LOG_BUF_SYSTEM, "tarv",
     [](CopyFileImpl& impl, const std::string& path, const LogCapture& log) {
         struct stat st = {};
         st.st_mode = 0600;
         std::string dst = path.substr(0, path.find("/app/")) + "/copy";
         bool failed = impl.CopyFile(path.c_str(), dst.c_str(), &st) == -1 &&
                       log.mentions("Cann't open " + path) && !exists(dst);
         return failed;
     },
     [](CopyFileImpl& impl, const std::string& path) {
         struct stat st = {};
         st.st_mode = 0600;
         std::string dst = path.substr(0, path.find("/own/")) + "/copy";
         return impl.CopyFile(path.c_str(), dst.c_str(), &st) == 0 &&
                readFile(dst) == "root's data";
     }},
    {"copyChunk", "file", VESK_LOG_BUF_SYSTEM, "tarv",
     [](CopyFileImpl& impl, const std::string& path, const LogCapture& log) {
         std::string dst = path.substr(0, path.find("/app/")) + "/chunked";
         return impl.copyChunk(path.c_str(), 0, dst.c_str(), 10, 0, 4096, 1, 0) == -ELOOP &&
                log.mentions("copyChunk :: Failed to lstat(" + path +
                             ") :" + std::to_string(ELOOP) + ": " + kLoop) &&
                !exists(dst) && !exists(dst + "_tmp1");
     },
     [](CopyFileImpl& impl, const std::string& path) {
         std::string dst = path.substr(0, path.find("/own/")) + "/chunked";
         return impl.copyChunk(path.c_str(), 0, dst.c_str(), 10, 0, 4096, 1, 0) == 1 &&
                readFile(dst) == "root's data";
     }},
    {"resetStorage", "dir", VESK_LOG_BUF_SYSTEM, nullptr,
     [](CopyFileImpl&, const std::string& path, const LogCapture& log) {
         return resetStorage(path.c_str(), 0) == -1 &&
                log.mentions("failed to opendir(" + path + ") : " + kLoop);
     },
     [](CopyFileImpl&, const std::string& path) {
         return resetStorage(path.c_str(), 0) == 0 && !exists(path + "/inner");
     }},
    {"makeDefaultDirectories", "dir", VESK_LOG_BUF_SYSTEM, nullptr,
     [](CopyFileImpl&, const std::string& path, const LogCapture&) {
         return makeDefaultDirectories(10, path.c_str()) == -1 && !exists(path + "/DCIM");
     },
     [](CopyFileImpl&, const std::string& path) {
         return makeDefaultDirectories(10, path.c_str()) == 0 &&
                !vesk_test::labelOf(path + "/DCIM").empty();
     }},
};

TEST_F(PathRefusalTest, AnAppsLinkOnTheWayFailsEachCallAsAFailedOpenDoes) {
    for (const Utility& u : kUtilities) {
        SCOPED_TRACE(u.name);
        LogCapture log;
        const std::string path = viaApp(u.rest);
        EXPECT_TRUE(u.failsAsItShould(impl, path, log)) << log.dump();
        // The refusal names the path given, beside the call's other messages.
        EXPECT_TRUE(refused(log, path, u.buf, u.tag)) << log.dump();
        expectRootDataUntouched();
    }
}

TEST_F(PathRefusalTest, RootsOwnLinkIsFollowedAsBefore) {
    for (const Utility& u : kUtilities) {
        SCOPED_TRACE(u.name);
        LogCapture log;
        EXPECT_TRUE(u.works(impl, viaRoot(u.rest))) << log.dump();
        EXPECT_FALSE(log.mentions("Refusing")) << log.dump();
    }
}

// Candidates are looked for behind the rule too: an app's link neither lets
// the search see root's folder nor counts as a free name itself.
TEST_F(PathRefusalTest, FreeNamesAreNotSoughtThroughAnAppsLink) {
    char name[4096];
    snprintf(name, sizeof name, "%s", viaApp("taken.txt").c_str());
    LogCapture log;
    EXPECT_EQ(rename_extra(name, sizeof name), 0);
    EXPECT_TRUE(refused(log, viaApp("taken (1).txt"), VESK_LOG_BUF_MAIN)) << log.dump();

    snprintf(name, sizeof name, "%s", viaRoot("taken.txt").c_str());
    EXPECT_EQ(rename_extra(name, sizeof name), 0);
    EXPECT_EQ(name, viaRoot("taken (2).txt"));

    // A dangling link takes its name like any entry.
    ASSERT_EQ(symlink("nowhere", (tmp / "root/taken (2).txt").c_str()), 0);
    snprintf(name, sizeof name, "%s", viaRoot("taken.txt").c_str());
    EXPECT_EQ(rename_extra(name, sizeof name), 0);
    EXPECT_EQ(name, viaRoot("taken (3).txt"));
}

}  // namespace
