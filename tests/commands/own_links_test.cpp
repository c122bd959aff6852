// The engines run by an ordinary user: links that user made in its own
// folders are followed as root's own are, since the user could follow them
// anyway. A link another uid placed there is still refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <vesk/chown.h>
#include <vesk/cp.h>
#include <vesk/mkdir.h>
#include "platform/log.h"
#include "support/harness.h"
#include "tree_fixture.h"

namespace {

using namespace vesk_test;

// The literal "65534:65534" owner strings in the cases below must match this value, and kCaller -
// 1 serves as the other uid.
constexpr uid_t kCaller = 65534;

// Takes the words by value because argv points into the strings themselves, which must stay alive
// and writable until the engine returns. The closing null is not counted in argc.
int runWords(std::vector<std::string> words, const std::function<int(int, char**)>& engine) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return engine(static_cast<int>(words.size()), argv.data());
}

// Supplies argv[0], so callers pass only options and operands.
int cp(std::vector<std::string> words) {
    words.insert(words.begin(), "cp");
    return runWords(words, [](int argc, char** argv) { return cp_tarv(argc, argv, 0); });
}

// Becomes the caller, keeping the log file the harness reads writable.
bool becomeCaller() {
    // Runs while still root, since giving the log file away needs that privilege. O_CREAT covers a
    // run that has logged nothing yet.
    if (const char* log = getenv("VESK_LOG_FILE")) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || fchown(fd, kCaller, kCaller) != 0) return false;
        close(fd);
    }
    // The group has to change first: once setuid() has dropped root, setgid() to a new group would
    // be denied.
    return setgid(kCaller) == 0 && setuid(kCaller) == 0;
}

// home/ (the caller's, 0755)
//   data/file         "data"
//   folder/
//   src/f             "f"
//   lnk -> data/file, tofolder -> folder    the caller's links
//   other -> data/file                      another uid's link
TEST(OrdinaryCaller, EnginesFollowTheLinksItMadeInItsOwnFolders) {
    VESK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        std::function<int(const std::string& home)> run;
        // Travels through an exit status, so it must fit a signed char.
        int result;
        const char* made;     // below home; nullptr for nothing
        const char* content;  // of `made`, a file; nullptr for a folder
        bool refused;
    } cases[] = {
        {"cp lnk ldst",
         [](const std::string& home) {
             return cp({home + "/lnk", home + "/ldst"});
         },
         0, "ldst", "data", false},
        {"cp -r onto a link to a folder",
         [](const std::string& home) {
             // The content of src lands directly in the linked folder, as folder/f and not
             // folder/src/f.
             return cp({"-r", home + "/src", home + "/tofolder"});
         },
         0, "folder/f", "f", false},
        {"mkdir -p through a link",
         [](const std::string& home) {
             return runWords(
                 {"mkdir", "-p", home + "/tofolder/new/deeper"},
                 [](int argc, char** argv) { return mkdir_tarv(argc, argv, "65534:65534"); });
         },
         0, "folder/new/deeper", nullptr, false},
        {"chown through a link",
         [](const std::string& home) {
             // data/file already has these ids, so an ordinary user may make this change and only
             // the result and the log can tell the outcome.
             return runWords({"chown", "65534:65534", home + "/lnk"},
                             [](int argc, char** argv) { return chown_tarv(argc, argv, 0); });
         },
         0, nullptr, nullptr, false},
        {"cp of another uid's link",
         [](const std::string& home) {
             return cp({home + "/other", home + "/x"});
         },
         -77, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The caller needs search permission here to reach home.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string home = dir / "home";
        makeDirs(home + "/data");
        makeDirs(home + "/folder");
        makeDirs(home + "/src");
        writeFile(home + "/data/file", "data");
        writeFile(home + "/src/f", "f");
        makeLink("data/file", home + "/lnk");
        makeLink("folder", home + "/tofolder");
        makeLink("data/file", home + "/other");
        // The empty entry is home itself. "/other" is left out because it gets a different owner
        // below.
        for (const char* entry :
             {"", "/data", "/data/file", "/folder", "/src", "/src/f", "/lnk", "/tofolder"})
            setIds(home + entry, Ids{kCaller, kCaller});
        setIds(home + "/other", Ids{kCaller - 1, kCaller - 1});

        // The ids are dropped in a child because the test process could not get root back. Exit
        // code 70 matches no expected result, so a failed switch fails the case.
        ChildResult child = runInChild([&] {
            if (!becomeCaller()) return 70;
            return c.run(home) & 0xff;
        });
        // Restores the sign lost in the exit status: -77 & 0xff is 179, and 179 as a signed char
        // is -77 again.
        EXPECT_EQ(static_cast<signed char>(child.exitCode), c.result) << c.what << child.err;
        bool refusal = false;
        for (const LogRecord& record : child.logs)
            refusal |= record.text.rfind("Refusing ", 0) == 0;
        EXPECT_EQ(refusal, c.refused) << c.what;
        if (c.made) {
            struct stat st;
            // lstat() does not follow a link, so had cp made ldst a link, the regular file check
            // below would fail.
            ASSERT_EQ(lstat((home + "/" + c.made).c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_uid, kCaller) << c.what;
            EXPECT_EQ(S_ISREG(st.st_mode), c.content != nullptr) << c.what;
            if (c.content) {
                EXPECT_EQ(readFile(home + "/" + c.made), c.content) << c.what;
            }
        }
        EXPECT_FALSE(exists(home + "/x")) << c.what;
        EXPECT_EQ(readFile(home + "/data/file"), "data") << c.what;
    }
}

}  // namespace
