// A copy between users with one system call failing at a time, anywhere
// from its start to the end of its owner change: the call either succeeds
// with the whole copy given to the receiving user, or fails; a failure of
// the owner change fails it as the owner change's (-1, "chown_main OWNER
// rc=-1"), and a move that failed keeps its source.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vesk/copy_file_impl.h>
#include "fault/fault_inject.h"
#include "platform/host/host_ext.h"
#include "support/attacker.h"
#include "support/copy_call.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::kKeepExisting;
using vesk_test::kMove;
using vesk_test::makeDirs;
using vesk_test::readFile;
using vesk_test::writeFile;

constexpr uid_t kSourceApp = 10055;
constexpr uid_t kReceiver = vesk_test::kAttackerUid;  // 1010055
const std::string kSource = "/data/user/0/com.example/files";
const std::string kApp10 = "/data/user/10/com.example";
const std::string kOwnerFailed = "chown_main 1010055:1010055 rc=-1";
const char* const kCalls[] = {"fchown",  "fchownat",   "openat", "fstat",
                              "fstatat", "getdents64", "fcntl"};

void ownAs(const std::string& path, uid_t uid, mode_t mode) {
    if (lchown(path.c_str(), uid, uid) != 0 || chmod(path.c_str(), mode) != 0)
        fprintf(stderr, "cannot set up %s: %s\n", path.c_str(), strerror(errno));
}

// The app's tree in user 0: two folders deep, a file at each level.
void makeSource() {
    makeDirs(kSource + "/sub/deeper");
    writeFile(kSource + "/a.txt", "note a", 0660);
    writeFile(kSource + "/sub/b.txt", "note b", 0600);
    writeFile(kSource + "/sub/deeper/c.txt", "note c", 0640);
    makeDirs("/data/user/10");
    ownAs("/data/user/10", 1000, 0771);
    vesk_test::giveTree("/data/user/0/com.example", kSourceApp);
}

// What the receiving app had before the copy: the same folders, and entries
// of its own that the copy does not bring.
void makeOldDestination() {
    makeDirs(kApp10 + "/files/sub/old");
    writeFile(kApp10 + "/files/sub/old/o.txt", "old o", 0600);
    writeFile(kApp10 + "/files/x.txt", "old x", 0600);
    writeFile(kApp10 + "/files/a.txt", "old a", 0600);
    vesk_test::giveTree(kApp10, 1010077);
}

struct Scenario {
    const char* name;
    std::function<void()> setUp;
    std::string src, dst;
    unsigned flags;
    // What a successful call leaves, each the receiving user's.
    std::vector<std::pair<std::string, std::string>> copied;
};

// Counts calls, and fails the armed one, from the start of the call up to
// the owner change's "chown_main" record; what a move removes afterwards is
// not what this test is about.
class OwnerStepWindow {
public:
    OwnerStepWindow() {
        vesk_log_set_hook(&OwnerStepWindow::hook, this);
        vesk_fault_window(1);
    }
    ~OwnerStepWindow() {
        vesk_fault_window(0);
        vesk_log_set_hook(nullptr, nullptr);
    }
    bool ownerFailed() const { return ownerFailed_; }
    bool copyFailed() const { return copyFailed_; }

private:
    static void hook(int, int, const char*, const char* text, void* context) {
        auto* self = static_cast<OwnerStepWindow*>(context);
        const int saved = errno;
        if (strncmp(text, "chown_main ", strlen("chown_main ")) == 0) {
            vesk_fault_window(0);
            if (kOwnerFailed == text) self->ownerFailed_ = true;
        }
        if (strstr(text, "warnings from cp")) self->copyFailed_ = true;
        errno = saved;
    }
    bool ownerFailed_ = false;
    bool copyFailed_ = false;
};

int copyCommand(const Scenario& s) {
    return vesk_test::copyCommand(s.src, s.dst, s.flags);
}

// The first entry at or below path that is not the receiving user's (links
// passed over), "" when there is none.
std::string firstNotReowned(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path + " (missing)";
    if (S_ISLNK(st.st_mode)) return "";
    if (st.st_uid != kReceiver || st.st_gid != kReceiver) return path;
    if (!S_ISDIR(st.st_mode)) return "";
    DIR* dir = opendir(path.c_str());
    if (!dir) return path + " (unreadable)";
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        found = firstNotReowned(path + "/" + entry->d_name);
        if (!found.empty()) break;
    }
    closedir(dir);
    return found;
}

// What is wrong with a call that returned 0: "" when nothing.
std::string successTrouble(const Scenario& s) {
    const std::string missed = firstNotReowned(s.dst);
    if (!missed.empty()) return missed + " not the receiving user's";
    for (const auto& entry : s.copied) {
        if (readFile(entry.first) != entry.second) return entry.first + " not copied";
        const std::string other = firstNotReowned(entry.first);
        if (!other.empty()) return other + " not the receiving user's";
    }
    return "";
}

// Runs the scenario once with `call` failing at its nth call (0: none); the
// calls of that kind go to *calls. Returns what went wrong, "" when all is
// well.
std::string runOnce(const Scenario& s, const char* call, int nth, int* calls) {
    vesk_test::removeTree("/data/user");
    makeSource();
    s.setUp();
    vesk_fault_arm(call, nth, nth % 2 ? EIO : EACCES);
    int result;
    bool ownerFailed, copyFailed;
    {
        OwnerStepWindow window;
        result = copyCommand(s);
        ownerFailed = window.ownerFailed();
        copyFailed = window.copyFailed();
    }
    *calls = vesk_fault_calls();
    const bool fired = vesk_fault_fired();
    vesk_fault_arm(call, 0, 0);
    const std::string at = std::string(call) + " #" + std::to_string(nth) + ": ";
    if (nth > 0 && !fired) return at + "never reached";
    if (result == 0) {
        const std::string trouble = successTrouble(s);
        return trouble.empty() ? "" : at + "result 0, " + trouble;
    }
    if (nth == 0) return at + "result " + std::to_string(result);
    if (result == -1 && !copyFailed && !ownerFailed)
        return at + "-1 without \"" + kOwnerFailed + "\"";
    if ((s.flags & kMove) && readFile(s.src == kSource ? s.src + "/sub/b.txt" : s.src).empty())
        return at + "result " + std::to_string(result) + ", and the source went";
    return "";
}

// Every call of each kind, one failing at a time.
int injectEveryCall(const Scenario& s) {
    int problems = 0, total = 0;
    for (const char* call : kCalls) {
        int calls = 0;
        std::string trouble = runOnce(s, call, 0, &calls);
        total += calls;
        for (int nth = 1; trouble.empty() && nth <= calls; ++nth) {
            int ignored = 0;
            trouble = runOnce(s, call, nth, &ignored);
        }
        if (!trouble.empty()) {
            fprintf(stderr, "%s: %s\n", s.name, trouble.c_str());
            ++problems;
        }
    }
    if (total == 0) fprintf(stderr, "%s: no call seen\n", s.name);
    return problems + (total == 0);
}

TEST(OwnerStepFaults, EveryFailedCallFailsTheCallOrLeavesTheWholeCopyReowned) {
    VESK_REQUIRE_ROOT();
    const std::string mine = kApp10 + "/files";
    const Scenario scenarios[] = {
        {"tree into a new folder",
         [] {},
         kSource,
         mine,
         kMove,
         {{mine + "/sub/deeper/c.txt", "note c"}}},
        {"tree merged into the app's folder",
         makeOldDestination,
         kSource,
         mine,
         kMove,
         {{mine + "/a.txt", "note a"}, {mine + "/sub/old/o.txt", "old o"}}},
        {"file over the app's file",
         makeOldDestination,
         kSource + "/a.txt",
         mine + "/a.txt",
         kMove,
         {{mine + "/a.txt", "note a"}}},
        {"file beside the app's file",
         makeOldDestination,
         kSource + "/a.txt",
         mine + "/a.txt",
         kMove | kKeepExisting,
         {{mine + "/a.txt", "old a"}, {mine + "/a (1).txt", "note a"}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        ChildResult child = vesk_test::runWithPrivateData([&s] { return injectEveryCall(s); });
        VESK_SKIP_IF_SKIPPED(child);
        EXPECT_TRUE(child.exited) << "signal " << child.signal;
        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}

}  // namespace
