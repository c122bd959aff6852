// An app that moves the folders of its own storage while the reset wipes
// it, watching with inotify which folder the wipe opens. It cannot make the
// wipe hold a descriptor per level it moves, and it cannot make the wipe
// end in silence: either everything goes, or the reset fails and says why.
#include <vesk/reset.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commands/tree_fixture.h"
#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "support/attacker.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::linesWith;
using vesk_test::printRepeated;
using vesk_test::Repeated;
using vesk_test::repeatedFrom;

constexpr uid_t kApp = 10055;
// A storage root of this test process's own: the reset kills whatever holds
// a file under its path, and tests running beside this one in their own
// private /data must not be among them.
const std::string kRoot = "/data/media/" + std::to_string(getpid());

// A chain of `levels` folders named "d" below top, each holding a file.
void makeChain(const std::string& top, int levels) {
    vesk_test::makeDirs(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < levels; ++level) {
        mkdirat(fd, "d", 0755);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        int file = fd >= 0 ? openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (file >= 0) close(file);
    }
    if (fd >= 0) close(fd);
}

// The app, in a child of its own uid that dies with its parent. It tells
// the parent through `ready` once its watches are set, then moves.
class Mover {
public:
    explicit Mover(const std::function<void(int ready)>& body) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(pipeFds[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir("/") != 0 || setgroups(0, nullptr) != 0 || setgid(kApp) != 0 ||
                setuid(kApp) != 0)
                _exit(2);
            body(pipeFds[1]);
            _exit(0);
        }
        close(pipeFds[1]);
        char byte;
        ready_ = pid_ > 0 && read(pipeFds[0], &byte, 1) == 1;
        close(pipeFds[0]);
    }
    ~Mover() { stop(); }
    bool ready() const { return ready_; }
    // True when the mover was still running, and is now ended.
    bool stop() {
        if (pid_ <= 0) return false;
        const bool alive = waitpid(pid_, nullptr, WNOHANG) == 0;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return alive;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

int watchFolder(int inotifyFd, int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return inotify_add_watch(inotifyFd, path, IN_OPEN | IN_ONLYDIR);
}

// Calls onOpen with each watched folder's number as the wipe opens it.
[[noreturn]] void forEachOpen(int inotifyFd, const std::vector<int>& numberOfWatch,
                              const std::function<void(int)>& onOpen) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t got = read(inotifyFd, buffer, sizeof buffer);
        if (got <= 0) _exit(3);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof *event + event->len);
            // A watched folder reports the opening of its entries too, by
            // name; only its own counts.
            if ((event->mask & IN_OPEN) && event->len == 0 && event->wd >= 0 &&
                static_cast<size_t>(event->wd) < numberOfWatch.size())
                onOpen(numberOfWatch[static_cast<size_t>(event->wd)]);
        }
    }
}

// Moves each level of the chain below top out of its parent, into top, as
// soon as the wipe opens it, holding top open all along.
void moveEachOpenedLevel(const std::string& top, int levels, int ready) {
    const int topFd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int inotifyFd = inotify_init1(IN_CLOEXEC);
    std::vector<int> levelOfWatch;
    int fd = dup(topFd);
    for (int level = 1; fd >= 0 && level <= levels; ++level) {
        int next = openat(fd, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        const int wd = fd >= 0 ? watchFolder(inotifyFd, fd) : -1;
        if (wd < 0) _exit(4);
        if (levelOfWatch.size() <= static_cast<size_t>(wd)) levelOfWatch.resize(wd + 1, 0);
        levelOfWatch[static_cast<size_t>(wd)] = level;
    }
    if (fd >= 0) close(fd);
    if (write(ready, "r", 1) != 1) _exit(5);
    std::vector<char> moved(static_cast<size_t>(levels) + 1, 0);
    forEachOpen(inotifyFd, levelOfWatch, [&](int level) {
        if (level < 2 || moved[static_cast<size_t>(level)]) return;
        // Where the level is now: below the nearest level moved into top.
        int above = level - 1;
        while (above >= 2 && !moved[static_cast<size_t>(above)]) --above;
        std::string path = above >= 2 ? "m" + std::to_string(above) : "d";
        for (int between = above + 1; between <= level; ++between) path += "/d";
        const std::string to = "m" + std::to_string(level);
        if (renameat(topFd, path.c_str(), topFd, to.c_str()) == 0)
            moved[static_cast<size_t>(level)] = 1;
    });
}

// The deep file of the chain below c, as the wipe names it with c in a or
// in b.
std::string deepFile(const std::string& top, const char* parent) {
    std::string path = top + "/" + parent + "/c";
    for (int level = 0; level < 40; ++level) path += "/d";
    return path + "/f";
}

// Swaps the folder c, near the top, between the parents a and b each time
// it is asked to, and puts a file at the bottom of the chain below c again,
// with nothing of the tree open: paths only. `go` asks, `done` answers.
[[noreturn]] void swapParentsWhenAsked(const std::string& top, int go, int done) {
    bool inA = true;
    char byte;
    while (read(go, &byte, 1) == 1) {
        const std::string from = top + (inA ? "/a/c" : "/b/c");
        const std::string to = top + (inA ? "/b/c" : "/a/c");
        if (rename(from.c_str(), to.c_str()) == 0) inA = !inA;
        vesk_test::writeFile(deepFile(top, inA ? "a" : "b"), "again");
        if (write(done, "d", 1) != 1) break;
    }
    _exit(0);
}

// Asks the mover for a swap each time the wipe removes the deep file, and
// waits for it: the wipe is then at the bottom of the chain, having closed
// c's parent for its bound, and on the way back up it finds c moved. So the
// app outpaces the wipe's restarts on every run, whatever the load.
class SwapOnDeepRemoval {
public:
    SwapOnDeepRemoval(const std::string& top, int go, int done)
        : inA_("unlinking " + deepFile(top, "a") + " "),
          inB_("unlinking " + deepFile(top, "b") + " "),
          go_(go),
          done_(done) {
        vesk_log_set_hook(&SwapOnDeepRemoval::hook, this);
    }
    ~SwapOnDeepRemoval() { vesk_log_set_hook(nullptr, nullptr); }
    SwapOnDeepRemoval(const SwapOnDeepRemoval&) = delete;
    SwapOnDeepRemoval& operator=(const SwapOnDeepRemoval&) = delete;

private:
    static void hook(int, int, const char*, const char* text, void* context) {
        auto* self = static_cast<SwapOnDeepRemoval*>(context);
        if (self->inA_ != text && self->inB_ != text) return;
        const int saved = errno;
        struct pollfd answer = {self->done_, POLLIN, 0};
        char byte;
        if (write(self->go_, "g", 1) == 1 && poll(&answer, 1, 5000) == 1 &&
            read(self->done_, &byte, 1) != 1)
            fprintf(stderr, "the mover did not answer\n");
        errno = saved;
    }
    std::string inA_, inB_;
    int go_, done_;
};

// Repeats an attack in a child under the descriptor limit; the child prints
// what repeatedFrom() reads.
ChildResult repeatedUnderLimit(rlim_t descriptors, const std::string& expected,
                               const std::function<std::string()>& once) {
    return vesk_test::runWithPrivateData([&] {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = descriptors;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        int runs = 0;
        const std::string outcome = vesk_test::repeatAttack(expected, once, &runs);
        printRepeated(outcome, runs);
        return 0;
    });
}

// 3,000 levels, each moved out of its parent as the wipe opens it: the wipe
// closes a level all the same, reaches what was moved again from the top,
// and removes everything, under a descriptor limit far below the depth.
TEST(ResetAttack, LevelsMovedAsTheyAreOpenedAreWipedCompletely) {
    VESK_REQUIRE_ROOT();
    constexpr int kLevels = 3000;
    for (rlim_t descriptors : {rlim_t{1024}, rlim_t{64}}) {
        SCOPED_TRACE(descriptors);
        ChildResult child = repeatedUnderLimit(descriptors, "0 0", [] {
            makeChain(kRoot, kLevels);
            vesk_test::giveTree(kRoot, kApp);
            Mover mover([](int ready) { moveEachOpenedLevel(kRoot, kLevels, ready); });
            if (!mover.ready()) return std::string("no mover");
            const int result = resetStorage(kRoot.c_str(), 0x1);
            mover.stop();
            return std::to_string(result) + " " + std::to_string(vesk_test::entriesIn(kRoot));
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(repeatedFrom(child.out).outcome, "0 0");
        if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
        for (const vesk_test::LogRecord& record : child.logs)
            EXPECT_EQ(record.text.find("Too many open files"), std::string::npos) << record;
    }
}

// A mover that holds nothing open is out of the killer's reach: the reset
// tries twice, then fails with its line, also as best effort.
TEST(ResetAttack, TreeThatKeepsChangingFailsTheResetWithItsLine) {
    VESK_REQUIRE_ROOT();
    for (int options : {0x2, 0x0}) {
        SCOPED_TRACE(options);
        ChildResult child = repeatedUnderLimit(64, "-1 1", [options] {
            vesk_test::removeTree(kRoot);
            makeChain(kRoot + "/a/c", 40);
            vesk_test::makeDirs(kRoot + "/b");
            vesk_test::giveTree(kRoot, kApp);
            int go[2], done[2];
            if (pipe2(go, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)
                return std::string("no pipes");
            Mover mover([&](int ready) {
                if (write(ready, "r", 1) != 1) _exit(5);
                swapParentsWhenAsked(kRoot, go[0], done[1]);
            });
            close(go[0]);
            close(done[1]);
            if (!mover.ready()) return std::string("no mover");
            int result;
            {
                SwapOnDeepRemoval swap(kRoot, go[1], done[0]);
                result = resetStorage(kRoot.c_str(), options);
            }
            close(go[1]);
            close(done[0]);
            return std::to_string(result) + " " + std::to_string(mover.stop());
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        const Repeated repeated = repeatedFrom(child.out);
        if (getenv("VESK_ATTACK_TALLY")) printf("%s", child.err.c_str());
        EXPECT_EQ(repeated.outcome, "-1 1") << child.err;
        for (const std::string& line : {kRoot + " kept changing while it was reset (Try again)",
                                        "Give up to reset " + kRoot + " : it kept changing"})
            EXPECT_EQ(linesWith(child, line), repeated.runs) << line;
    }
}

}  // namespace
