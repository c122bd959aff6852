// The owner change of a copy between users, with one of its system calls
// failing at a time: every such failure fails the call as the owner
// change's (-1, "chown_main OWNER rc=-1"), and a move keeps its source.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vesk/copy_file_impl.h>
#include "fault/fault_inject.h"
#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "support/attacker.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::makeDirs;
using vesk_test::writeFile;

constexpr unsigned kMove = 0x4;
constexpr unsigned kKeepExisting = 0x20;
constexpr uid_t kSourceApp = 10055;
const std::string kSource = "/data/user/0/com.example/files";
const std::string kApp10 = "/data/user/10/com.example";
const std::string kOwnerFailed = "chown_main 1010055:1010055 rc=-1";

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
    // The owner step's calls are counted from this record on ("" from the
    // start of the call) up to its "chown_main" record.
    std::string from;
    std::vector<const char*> calls;
};

// Opens the fault window at the owner step's first record and closes it at
// its last, so that only the owner step's calls are counted.
class OwnerStepWindow {
public:
    explicit OwnerStepWindow(std::string from) : from_(std::move(from)) {
        vesk_log_set_hook(&OwnerStepWindow::hook, this);
        if (from_.empty()) vesk_fault_window(1);
    }
    ~OwnerStepWindow() {
        vesk_fault_window(0);
        vesk_log_set_hook(nullptr, nullptr);
    }
    bool sawOwnerFailure() const { return ownerFailed_; }

private:
    static void hook(int, int, const char*, const char* text, void* context) {
        auto* self = static_cast<OwnerStepWindow*>(context);
        const int saved = errno;
        if (!self->from_.empty() && self->from_ == text) vesk_fault_window(1);
        if (strncmp(text, "chown_main ", strlen("chown_main ")) == 0) {
            vesk_fault_window(0);
            if (kOwnerFailed == text) self->ownerFailed_ = true;
        }
        errno = saved;
    }
    std::string from_;
    bool ownerFailed_ = false;
};

// The first entry at or below path that is not owned by 1010055:1010055
// (links passed over), "" when there is none.
std::string firstNotReowned(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path + " (missing)";
    if (S_ISLNK(st.st_mode)) return "";
    if (st.st_uid != vesk_test::kAttackerUid || st.st_gid != vesk_test::kAttackerUid) return path;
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

int copyCommand(const Scenario& s) {
    std::vector<char> src(s.src.begin(), s.src.end()), dst(s.dst.begin(), s.dst.end());
    src.push_back('\0');
    dst.push_back('\0');
    CopyFileImpl impl;
    return impl.CopyCommand(src.data(), 0, dst.data(), 10, s.flags);
}

// Runs the scenario once with `call` failing at its nth call of the owner
// step (0: none). The number of the owner step's calls of that kind goes to
// *calls. Returns a description of what went wrong, "" when all is well.
std::string runOnce(const Scenario& s, const char* call, int nth, int* calls) {
    vesk_test::removeTree("/data/user");
    makeSource();
    s.setUp();
    vesk_fault_arm(call, nth, nth % 2 ? EIO : EACCES);
    int result;
    bool ownerFailed;
    {
        OwnerStepWindow window(s.from);
        result = copyCommand(s);
        ownerFailed = window.sawOwnerFailure();
    }
    *calls = vesk_fault_calls();
    const bool fired = vesk_fault_fired();
    vesk_fault_arm(call, 0, 0);
    const std::string at = std::string(call) + " #" + std::to_string(nth) + ": ";
    if (nth == 0) return result == 0 ? "" : at + "result " + std::to_string(result);
    if (!fired) return at + "never reached";
    // A call whose failure the step worked around (a descriptor it could do
    // without) may leave the copy whole; success then means every entry is
    // the receiving user's.
    if (result == 0) {
        const std::string missed = firstNotReowned(s.dst);
        return missed.empty() ? "" : at + "result 0, " + missed + " not re-owned";
    }
    if (result != -1) return at + "result " + std::to_string(result);
    if (!ownerFailed) return at + "no \"" + kOwnerFailed + "\"";
    if ((s.flags & kMove) && !vesk_test::exists(s.src + (s.src == kSource ? "/sub/b.txt" : "")))
        return at + "the source went";
    return "";
}

// Every owner step call of each kind, one failing at a time.
int injectEveryCall(const Scenario& s) {
    int problems = 0;
    for (const char* call : s.calls) {
        int calls = 0;
        std::string trouble = runOnce(s, call, 0, &calls);
        if (trouble.empty() && calls == 0) trouble = std::string(call) + ": not called";
        for (int nth = 1; trouble.empty() && nth <= calls; ++nth) {
            int ignored = 0;
            trouble = runOnce(s, call, nth, &ignored);
        }
        if (!trouble.empty()) {
            fprintf(stderr, "%s: %s\n", s.name, trouble.c_str());
            ++problems;
        }
    }
    return problems;
}

TEST(OwnerStepFaults, EveryFailedCallFailsTheCopyAndAMoveKeepsItsSource) {
    VESK_REQUIRE_ROOT();
    const Scenario scenarios[] = {
        {"tree into a new folder", [] {}, kSource, kApp10 + "/files", kMove, "", {"fchown"}},
        {"tree merged into the app's folder", makeOldDestination, kSource, kApp10 + "/files",
         kMove, "chown_recursive " + kApp10 + "/files",
         {"openat", "fstat", "fchownat", "fchown", "getdents64", "fcntl"}},
        {"file over the app's file", makeOldDestination, kSource + "/a.txt",
         kApp10 + "/files/a.txt", kMove, "", {"fchown"}},
        {"file beside the app's file", makeOldDestination, kSource + "/a.txt",
         kApp10 + "/files/a.txt", kMove | kKeepExisting,
         "chown_recursive " + kApp10 + "/files/a.txt", {"openat", "fstat", "fchownat"}},
        {"file beside the app's file, the copy itself", makeOldDestination, kSource + "/a.txt",
         kApp10 + "/files/a.txt", kMove | kKeepExisting, "", {"fchown"}},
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
