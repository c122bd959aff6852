/*
 * Runs the ProcessKiller scans against real child processes that hold something under a temporary
 * tree. The usual path is to build the tree, start a Holder, capture the log, scan, then compare
 * the findings that name the holder's pid and ask the Holder how its child ended. The holder is
 * reaped after the scan, because an unreaped child keeps its pid and its /proc entry. Later tests
 * hide the hold in a second thread, hand the pid to another process in mid-scan, or sink the hold
 * below any readable path; others call the single checks directly.
 */
#include <vesk/process_killer.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "holders.h"
#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::becomeApp;
using vesk_test::canonical;
using vesk_test::findingsAbout;
using vesk_test::holdCwd;
using vesk_test::Holder;
using vesk_test::holdOpen;
using vesk_test::LogCapture;
using vesk_test::TempDir;

constexpr int kSystem = VESK_LOG_BUF_SYSTEM;
constexpr const char kTag[] = "ProcessKiller";

std::string nameOf(pid_t pid) {
    char name[4096];
    ProcessKiller::getProcessName(pid, name, sizeof name);
    return name;
}

std::function<void()> holdMapping(const std::string& path) {
    return [path] {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(1);
        // The mapping outlives its descriptor. With the descriptor closed, only the maps file
        // shows the hold, and no open-file finding can come first.
        close(fd);
    };
}

// On success the exec closes the ready pipe of the Holder, which is O_CLOEXEC, and that end of
// file lets the parent go on. The name becomes argv[0]; 30 is the number of seconds sleep runs.
// The pointer is captured, not the text, so pass a literal.
std::function<void()> execAs(const std::string& program, const char* name) {
    return [program, name] {
        execl(program.c_str(), name, "30", static_cast<char*>(nullptr));
        _exit(127);
    };
}

void copySleepTo(const std::string& path) {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    // Must come before the exec: a program file still open for writing cannot be run (ETXTBSY).
    out.close();
    chmod(path.c_str(), 0755);
}

// A tree under a canonical path, so that link targets read back as written.
struct Tree {
    TempDir dir;
    std::string root = canonical(dir.path());
    std::string operator/(const std::string& relative) const { return root + "/" + relative; }
};

// Each holder has one reason to be found, except the fourth, which has two. Comparing with a
// vector of exactly one text checks both that the reason is right and that no second one is
// reported.
TEST(ProcessKillerScan, FindsEachHolderOnceWithItsFirstReason) {
    Tree tree;
    vesk_test::makeDirs(tree / "dir");
    vesk_test::makeDirs(tree / "jail");
    vesk_test::makeDirs(tree / "bin");
    vesk_test::writeFile(tree / "held.txt", "held");
    vesk_test::writeFile(tree / "map.bin", std::string(4096, 'm'));
    copySleepTo(tree / "bin/sleep");

    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string scanPath;
        std::string finding;  // NAME and PID stand for the holder's
        bool needsRoot;
    } cases[] = {
        {"open file", holdOpen(tree / "held.txt"), tree.root,
         "Process NAME (PID) has open file " + tree / "held.txt", false},
        {"mapping", holdMapping(tree / "map.bin"), tree.root,
         "Process NAME (PID) has open filemap for " + tree / "map.bin\n", false},
        {"cwd", holdCwd(tree / "dir"), tree.root, "Process NAME (PID) has cwd within " + tree.root,
         false},
        {"open file and cwd",
         [&tree] {
             // Both holds match the scan path, and the finding expected is the open file alone:
             // descriptors come before the working directory.
             holdOpen(tree / "held.txt")();
             holdCwd(tree / "dir")();
         },
         tree.root, "Process NAME (PID) has open file " + tree / "held.txt", false},
        {"root",
         [&tree] {
             // chroot() leaves the working directory where it was, so only the root link leads
             // into the tree.
             if (chroot((tree / "jail").c_str()) != 0) _exit(1);
         },
         tree.root, "Process NAME (PID) has chroot within " + tree.root, true},
        // Its maps name the program too, but with the newline after it: only
        // the exe link matches the program's own path.
        {"executable", execAs(tree / "bin/sleep", "sleep"), tree / "bin/sleep",
         "Process sleep (PID) has executable path within " + tree / "bin/sleep", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !vesk_test::isRoot()) continue;
        Holder holder(c.setUp);
        ASSERT_TRUE(holder.alive());
        std::string expected = c.finding;
        // PID goes first: the name filled in next could itself contain those letters. The paths
        // come later in the text, so find() meets the placeholder before them.
        expected.replace(expected.find("PID"), 3, holder.pidText());
        if (expected.find("NAME") != std::string::npos)
            expected.replace(expected.find("NAME"), 4, nameOf(holder.pid()));

        LogCapture log;
        ProcessKiller::killProcessesWithOpenFiles(c.scanPath.c_str(), 0);
        EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, kTag,
                                 "killing process with open files in " + c.scanPath));
        EXPECT_EQ(findingsAbout(log, holder.pid()), std::vector<std::string>{expected})
            << log.dump();
        EXPECT_TRUE(holder.alive());
    }
}

// What is sent is read from the holder's wait status, not from the log alone. Actions 1 and 2 end
// it with SIGTERM and SIGKILL; 0 and 3 report the finding and send nothing.
TEST(ProcessKillerScan, SignalsAsTheActionSays) {
    Tree tree;
    struct Case {
        int action;
        int signal;
        int prio;
        const char* message;
    } cases[] = {
        {0, 0, 0, nullptr},
        {3, 0, 0, nullptr},
        {1, SIGTERM, VESK_LOG_WARN, "Sending SIGHUP to process "},
        {2, SIGKILL, VESK_LOG_ERROR, "Sending SIGKILL to process "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Holder holder(holdCwd(tree.root));
        LogCapture log;
        ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), c.action);
        EXPECT_EQ(findingsAbout(log, holder.pid()).size(), 1u) << log.dump();
        if (c.signal == 0) {
            EXPECT_TRUE(holder.alive());
            EXPECT_FALSE(log.mentions("Sending")) << log.dump();
        } else {
            EXPECT_EQ(holder.killedBy(), c.signal);
            EXPECT_TRUE(log.contains(kSystem, c.prio, kTag, c.message + holder.pidText()))
                << log.dump();
        }
    }
}

TEST(ProcessKillerScan, PassesOverTheCallerItself) {
    Tree tree;
    vesk_test::writeFile(tree / "own.txt", "mine");
    int fd = open((tree / "own.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LogCapture log;
    // Action 2 and SIGKILL would end the test program itself if either scan took its own process
    // for a holder; the empty findings show that it is not even reported.
    ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), 2);
    ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), SIGKILL);
    EXPECT_TRUE(findingsAbout(log, getpid()).empty()) << log.dump();
    close(fd);
}

// A candidate matches when it begins with the mount point and the match ends at a path boundary:
// the end of the text, a slash next, or a slash that closes the mount point. /data/media/0 has 13
// characters; in /data/media/01 the next one is 1, so it fails, and in /data/media/0/DCIM/a.jpg it
// is a slash. The mount points "/" and "" match nothing, while the two characters of /d are
// enough.
TEST(ProcessKillerMountPoint, MatchRule) {
    struct Case {
        const char* candidate;
        const char* mountPoint;
        int matches;
    } cases[] = {
        {"/data/media/0", "/data/media/0", 1},
        {"/data/media/0/DCIM/a.jpg", "/data/media/0", 1},
        {"/data/media/01", "/data/media/0", 0},
        {"/data/media", "/data/media/0", 0},
        {"/data/media/0/x", "/data/media/0/", 1},
        {"/data/media/0/", "/data/media/0/", 1},
        {"/data/media/0", "/data/media/0/", 0},
        {"/anything", "/", 0},
        {"/", "/", 0},
        {"a", "", 0},
        {"/d", "/d", 1},
        {"/data/a/f\n", "/data/a/f", 0},  // a maps line keeps its newline
        {"/data/a/f\n", "/data/a", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProcessKiller::pathMatchesMountPoint(c.candidate, c.mountPoint), c.matches)
            << c.candidate << " under " << c.mountPoint;
}

TEST(ProcessKillerMountPoint, ScansFindOnlyWhatTheRuleMatches) {
    Tree tree;
    vesk_test::makeDirs(tree / "0");
    vesk_test::makeDirs(tree / "01");
    vesk_test::makeDirs(tree / "a");
    vesk_test::writeFile(tree / "0/x", "x");
    vesk_test::writeFile(tree / "01/x", "x");
    vesk_test::writeFile(tree / "a/f", std::string(4096, 'f'));
    struct Case {
        const char* what;
        std::function<void()> setUp;
        // Link texts have no closing slash, so a cwd at TREE/0 is found for TREE/0 and not for
        // TREE/0/. A maps line ends in a newline, so a mapping of a/f is not found when scanning
        // for a/f itself, but is when scanning for a.
        std::string scanPath;
        bool found;
    } cases[] = {
        {"sibling with a longer name", holdOpen(tree / "01/x"), tree / "0", false},
        {"file below", holdOpen(tree / "0/x"), tree / "0", true},
        {"the mount point itself", holdOpen(tree / "0"), tree / "0", true},
        {"cwd at a mount point with slash", holdCwd(tree / "0"), tree / "0/", false},
        {"cwd at the mount point", holdCwd(tree / "0"), tree / "0", true},
        {"mapping of exactly the path", holdMapping(tree / "a/f"), tree / "a/f", false},
        {"mapping below the path", holdMapping(tree / "a/f"), tree / "a", true},
        {"root directory", holdCwd("/"), "/", false},
        {"empty path", holdCwd("/"), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder(c.setUp);
        ASSERT_TRUE(holder.alive());
        LogCapture log;
        ProcessKiller::killProcessesWithOpenFiles(c.scanPath.c_str(), 0);
        EXPECT_EQ(findingsAbout(log, holder.pid()).size(), c.found ? 1u : 0u) << log.dump();
    }
}

TEST(ProcessKillerMountPoint, ShortPathFindsNobody) {
    LogCapture log;
    ProcessKiller::killProcessesWithOpenFiles("/", 0);
    // No holder is started, so the records about whichever processes run now are searched. The
    // word "has" between blanks stands in each kind of finding that these tests expect.
    for (const vesk_test::LogRecord& record : log.records()) {
        EXPECT_EQ(record.text.find(" has "), std::string::npos) << record;
        EXPECT_EQ(record.text.find("Sending"), std::string::npos) << record;
    }
    EXPECT_TRUE(
        log.contains(kSystem, VESK_LOG_ERROR, kTag, "killing process with open files in /"));
}

// The name comes from the command line: exec with argv[0] "system_server".
std::function<void()> systemServerAs(uid_t uid, const std::string& cwd) {
    // The order matters: the folder is entered and the groups and gid are set while the process is
    // still root; after setuid() to an ordinary uid it could change neither groups nor gid.
    return [uid, cwd] {
        if (chdir(cwd.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
            setuid(uid) != 0)
            _exit(1);
        execAs("/bin/sleep", "system_server")();
    };
}

TEST(ProcessKillerScan, NeverSignalsTheSystemServer) {
    VESK_REQUIRE_ROOT();
    Tree tree;
    // Both carry the same name and cwd; the uid, 1000 against 2000, is the one difference, so the
    // name alone spares nobody.
    Holder server(systemServerAs(1000, tree.root));
    Holder impostor(systemServerAs(2000, tree.root));
    ASSERT_EQ(nameOf(server.pid()), "system_server");
    ASSERT_EQ(ProcessKiller::getProcessUid(server.pid()), 1000);

    LogCapture log;
    ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), 2);
    EXPECT_TRUE(
        log.contains(kSystem, VESK_LOG_WARN, kTag,
                     "Process " + server.pidText() + " is System server process.. do not kill it!"))
        << log.dump();
    // findingsAbout() looks for the pid in brackets, and the warning above writes it without, so
    // the warning does not count as a finding.
    EXPECT_TRUE(findingsAbout(log, server.pid()).empty());
    EXPECT_FALSE(log.mentions("process " + server.pidText()));
    EXPECT_TRUE(server.alive());

    EXPECT_EQ(findingsAbout(log, impostor.pid()),
              std::vector<std::string>{"Process system_server (" + impostor.pidText() +
                                       ") has cwd within " + tree.root});
    EXPECT_EQ(impostor.killedBy(), SIGKILL);

    log.clear();
    ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), SIGKILL);
    EXPECT_TRUE(server.alive());
    EXPECT_TRUE(findingsAbout(log, server.pid()).empty());
}

TEST(ProcessKillerReverse, ReportsInDescendingNameOrderAndSendsNothing) {
    Tree tree;
    Holder first(holdCwd(tree.root));
    Holder second(holdCwd(tree.root));
    LogCapture log;
    ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), 0);

    std::string within = ") has cwd within " + tree.root;
    // Descending as text: of the pids 999 and 1000, 999 comes first, because 9 sorts after 1. With
    // signal 0 the scan only reports.
    std::vector<std::string> expected = {
        "!@Process " + nameOf(first.pid()) + " (" + first.pidText() + within,
        "!@Process " + nameOf(second.pid()) + " (" + second.pidText() + within,
    };
    // Collated as names, not as numbers.
    if (first.pidText() < second.pidText()) std::swap(expected[0], expected[1]);
    std::vector<std::string> findings;
    for (const vesk_test::LogRecord& record : log.records())
        if (record.text.rfind("!@", 0) == 0) findings.push_back(record.text);
    EXPECT_EQ(findings, expected) << log.dump();
    EXPECT_FALSE(log.mentions("killing process"));
    EXPECT_FALSE(log.mentions("Sending"));
    EXPECT_FALSE(log.mentions("Wait for death"));
    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(second.alive());
}

TEST(ProcessKillerReverse, WaitsThreeRoundsForAProcessThatStays) {
    Tree tree;
    Holder holder(holdCwd(tree.root));
    LogCapture log;
    // Never reaped during the scan, the killed child stays as a zombie.
    ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), SIGKILL);
    EXPECT_TRUE(log.contains(
        kSystem, VESK_LOG_WARN, kTag,
        std::string("Sending ") + strsignal(SIGKILL) + " to process " + holder.pidText()));
    std::string wait = "Wait for death /proc/" + holder.pidText() + " ";
    int waits = 0;
    for (const vesk_test::LogRecord& record : log.records())
        if (record.text == wait && record.prio == VESK_LOG_DEBUG && record.tag == kTag) ++waits;
    // /proc/PID lasts until the parent reaps, and the parent is this process, busy in the scan, so
    // the wait runs its full three rounds.
    EXPECT_EQ(waits, 3) << log.dump();
    EXPECT_EQ(holder.killedBy(), SIGKILL);
}

TEST(ProcessKillerReverse, WaitsForDeathLastWhileSignalsArrive) {
    Tree tree;
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        Holder holder(holdCwd(tree.root));
        // A sleep cut short by a signal and not resumed would last about 10 ms, three rounds about
        // 30 ms in place of 1.5 seconds.
        double seconds = vesk_test::secondsUnderSignals([&] {
            ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), SIGKILL);
        });
        printf("%.2f", seconds);
        return seconds >= 1.5 ? 0 : 1;  // three rounds of half a second for the zombie
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
}

// --- holders that only another thread of theirs shows -----------------------

// What a lone thread holds and how it came to hold it alone.
struct LoneHold {
    const char* path;
    bool changeDirectory;  // else open the file
    int ready;
};

// Does not return. A failure ends the whole process through exit_group, not the thread alone, so
// the Holder's parent sees the pipe close instead of waiting on. The loop is needed because
// ppoll() comes back when a caught signal arrives.
[[noreturn]] void holdAndStay(const LoneHold& hold) {
    // Plain system calls: a thread cloned by hand has no C library state of
    // its own.
    if (hold.changeDirectory ? syscall(SYS_chdir, hold.path) != 0
                             : syscall(SYS_openat, AT_FDCWD, hold.path, O_RDONLY) < 0)
        syscall(SYS_exit_group, 1);
    char byte = 1;
    syscall(SYS_write, hold.ready, &byte, 1);
    for (;;) syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
}

// A thread that shares everything but the table named by `unshared`
// (CLONE_FILES or CLONE_FS) with the main thread, which holds nothing.
std::function<void(int)> holdFromThreadCloneWithout(int unshared, const std::string& path) {
    return [unshared, path](int ready) {
        // Before the thread exists: the kernel keeps credentials per thread, and the C library
        // would not pass a later change on to a thread it did not create.
        becomeApp();
        constexpr size_t kStack = 64 * 1024;
        void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        static LoneHold hold;
        // Without CLONE_FS the thread has its own working directory, so it changes that; without
        // CLONE_FILES it has its own descriptor table and opens the file. That table starts as a
        // copy, so the ready descriptor works there too.
        hold = {strdup(path.c_str()), unshared == CLONE_FS, ready};
        // CLONE_THREAD requires CLONE_SIGHAND, which requires CLONE_VM, so only CLONE_FS and
        // CLONE_FILES can be taken out. The stack grows downwards, hence its upper end, start plus
        // 64 KiB, is what clone() gets.
        const int shared =
            CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
        if (stack == MAP_FAILED ||
            clone([](void*) -> int { holdAndStay(hold); }, static_cast<char*>(stack) + kStack,
                  shared & ~unshared, nullptr) < 0)
            _exit(1);
    };
}

// The main thread ends while another thread holds the file. It ends as
// pthread_exit() ends it, with the exit of the thread alone, but without
// the unwinding that the test's own frames would catch.
std::function<void(int)> holdAfterMainThreadExit(const std::string& path) {
    return [path](int ready) {
        becomeApp();
        static LoneHold hold;
        hold = {strdup(path.c_str()), false, ready};
        pthread_t thread;
        auto body = [](void*) -> void* {
            // Once the main thread has exited, its own entry has no descriptor table any more; the
            // table lives on through this thread alone.
            if (open(hold.path, O_RDONLY) < 0) _exit(1);
            // Ready once the main thread is gone, so that the scan meets it
            // so; a main thread that never goes ends the holder instead.
            for (int tries = 0; tries < 5000; ++tries) {
                char stat[512] = {};
                int statFd = open("/proc/self/stat", O_RDONLY);
                ssize_t n = read(statFd, stat, sizeof stat - 1);
                close(statFd);
                // The program name stands in brackets and may itself hold one, hence the last
                // bracket. In "42 (a) b) Z 1" that is the one before Z, and end[2] skips the
                // blank. Z is the state of a main thread that has exited while others run.
                const char* end = n > 0 ? strrchr(stat, ')') : nullptr;
                if (end && end[2] == 'Z') {
                    char byte = 1;
                    if (write(hold.ready, &byte, 1) != 1) break;
                    for (;;) pause();
                }
                // 5000 tries of at least 1 ms give the main thread five seconds or more.
                usleep(1000);
            }
            _exit(1);
        };
        if (pthread_create(&thread, nullptr, body, nullptr) != 0) _exit(1);
        // The raw call ends the calling thread only; exit() or _exit() would take the whole
        // process along. Nothing after the set-up runs, so the pause loop of the Holder is not
        // reached.
        for (;;) syscall(SYS_exit, 0);
    };
}

TEST(ProcessKillerThreads, FindsAndKillsAHolderThroughAnyOfItsThreads) {
    Tree tree;
    chmod(tree.root.c_str(), 0755);
    vesk_test::writeFile(tree / "held.txt", "held");
    vesk_test::makeDirs(tree / "dir");
    struct Case {
        const char* what;
        std::function<void(int)> setUp;
        std::string finding;  // NAME and PID stand for the holder's
    } cases[] = {
        {"main thread exited", holdAfterMainThreadExit(tree / "held.txt"),
         "Process NAME (PID) has open file " + tree / "held.txt"},
        {"thread cloned without CLONE_FILES",
         holdFromThreadCloneWithout(CLONE_FILES, tree / "held.txt"),
         "Process NAME (PID) has open file " + tree / "held.txt"},
        {"thread cloned without CLONE_FS", holdFromThreadCloneWithout(CLONE_FS, tree / "dir"),
         "Process NAME (PID) has cwd within " + tree.root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ready byte comes from the holding thread, so the scan does not start before the hold
        // exists. The plain constructor would write it as soon as the set-up returned.
        Holder holder(vesk_test::ReportsReady{}, c.setUp);
        ASSERT_TRUE(holder.alive());
        std::string expected = c.finding;
        expected.replace(expected.find("PID"), 3, holder.pidText());
        expected.replace(expected.find("NAME"), 4, nameOf(holder.pid()));

        LogCapture log;
        ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), 2);
        std::vector<std::string> findings = findingsAbout(log, holder.pid());
        EXPECT_EQ(findings, std::vector<std::string>{expected}) << log.dump();
        if (findings.empty()) kill(holder.pid(), SIGTERM);  // missed: no wait for ever
        // SIGTERM here would mean that the fallback above ended the holder, not the scan.
        EXPECT_EQ(holder.killedBy(), SIGKILL);
    }
}

// --- a pid that names another process by the time of the signal ----------

struct PidReuse {
    // Borrowed: the hook reaps through it, so its destructor later leaves the pid alone, which
    // belongs to another process by then.
    Holder* holder;
    pid_t innocent = 0;
    bool staged = false;
};
// How the log hook reaches the stage, which lives on the stack of scanWhilePidIsReused(); the hook
// is taken off before that returns.
PidReuse* gPidReuse = nullptr;

// Runs inside the scan, as it logs the holder it found: the holder ends,
// and the next process of the namespace is given its pid.
void handHoldersPidToAnInnocent(int, int, const char*, const char* text, void*) {
    PidReuse& stage = *gPidReuse;
    if (stage.staged || !strstr(text, "has open file")) return;
    stage.staged = true;
    const pid_t pid = stage.holder->pid();
    kill(pid, SIGKILL);
    // A killed child keeps its pid until it is reaped, so this has to come before the fork.
    stage.holder->reap();
    FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) return;
    // The kernel goes on from the last number given out: for a holder with pid 2, 1 is written and
    // the next fork gets 2. The text is buffered until fclose(), and the fork follows at once,
    // before another process takes the number.
    fprintf(last, "%d", pid - 1);
    fclose(last);
    stage.innocent = fork();
    if (stage.innocent == 0) {
        becomeApp();
        for (;;) pause();
    }
}

// The body of the namespace's first process; 0 when the innocent lived.
int scanWhilePidIsReused(bool reverse) {
    // The /proc inherited from outside still shows the outer namespace's pids; a fresh mount shows
    // those the scan has to see.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        fprintf(stderr, "no /proc of the namespace: %s", strerror(errno));
        return 77;
    }
    const std::string root = "/data/media/0";
    vesk_test::makeDirs(root);
    vesk_test::writeFile(root + "/held.txt", "held");
    Holder holder([&root] {
        becomeApp();
        vesk_test::holdOpen(root + "/held.txt")();
    });
    PidReuse stage{&holder};
    gPidReuse = &stage;
    vesk_log_set_hook(handHoldersPidToAnInnocent, nullptr);
    if (reverse)
        ProcessKiller::KillProcessesWithOpenFilesViaReverse(root.c_str(), SIGKILL);
    else
        ProcessKiller::killProcessesWithOpenFiles(root.c_str(), 2);
    vesk_log_set_hook(nullptr, nullptr);
    // The parent learns the pid from here and looks for it in the log; pid() still answers after
    // the reaping.
    printf("%d", holder.pid());
    if (!stage.staged || stage.innocent != holder.pid()) {
        fprintf(stderr, "pid %d not handed on (innocent %d)", holder.pid(), stage.innocent);
        return 2;
    }
    int status;
    // With WNOHANG, 0 means that the child is still running. It is read before the clean-up below
    // kills the child.
    const bool innocentLives = waitpid(stage.innocent, &status, WNOHANG) == 0;
    kill(stage.innocent, SIGKILL);
    waitpid(stage.innocent, &status, 0);
    return innocentLives ? 0 : 1;
}

TEST(ProcessKillerPidReuse, NeverSignalsTheProcessThatTookAHoldersPid) {
    VESK_REQUIRE_ROOT();
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse scan" : "forward scan");
        vesk_test::ChildResult child = vesk_test::runWithPrivateData([reverse] {
            // Applies to children forked from now on, not to the caller, so the scan runs in the
            // child, which becomes pid 1 there.
            if (unshare(CLONE_NEWPID) != 0) {
                fprintf(stderr, "no pid namespace: %s", strerror(errno));
                return 77;
            }
            fflush(stdout);
            pid_t first = fork();
            if (first == 0) {
                int code = scanWhilePidIsReused(reverse);
                fflush(stdout);
                fflush(stderr);
                _exit(code);
            }
            int status = 0;
            while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
            }
            // Death by a signal is moved above 100 to keep it apart from the exit codes: SIGKILL,
            // 9, gives 109.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        });
        VESK_SKIP_IF_SKIPPED(child);
        EXPECT_EQ(child.exitCode, 0) << child.err;
        const std::string pid = child.out;
        EXPECT_TRUE(child.contains(kSystem, VESK_LOG_WARN, kTag,
                                   "Process " + pid + " ended before it was signalled"))
            << pid;
        for (const vesk_test::LogRecord& record : child.logs)
            EXPECT_EQ(record.text.find("to process " + pid), std::string::npos) << record;
    }
}

// A kernel without pidfds still gets its holders killed, through kill().
TEST(ProcessKillerPidReuse, KillsThroughKillWhereThereAreNoPidfds) {
    Tree tree;
    vesk_test::ChildResult child = vesk_test::runInChild([&tree] {
        Holder holder(holdCwd(tree.root));
        // Loads the number of the system call; on SYS_pidfd_open goes on to the ENOSYS return,
        // otherwise skips one instruction and allows the call.
        struct sock_filter noPidfds[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {sizeof noPidfds / sizeof noPidfds[0], noPidfds};
        // Needed for a process without privileges to install a filter. A filter cannot be removed
        // again, hence the child process.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            fprintf(stderr, "no seccomp filter: %s", strerror(errno));
            return 77;
        }
        // If this call still succeeded, a kill through a pidfd could pass for one through kill().
        if (syscall(SYS_pidfd_open, getpid(), 0) >= 0 || errno != ENOSYS) return 2;
        ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), 2);
        return holder.killedBy() == SIGKILL ? 0 : 1;
    });
    VESK_SKIP_IF_SKIPPED(child);
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// Only a text of digits gives a pid; 12a is refused as a whole, not read as 12. The empty text
// gives 0, not -1.
TEST(ProcessKillerParts, GetPid) {
    struct Case {
        const char* text;
        int pid;
    } cases[] = {{"", 0}, {"123", 123}, {"12a", -1}, {"self", -1}, {"-1", -1}, {"007", 7}};
    for (const Case& c : cases) EXPECT_EQ(ProcessKiller::getPid(c.text), c.pid) << c.text;
}

// 2147483632: still a positive int, but far above 4194304, the highest pid limit Linux allows.
constexpr int kNoSuchPid = 0x7ffffff0;

TEST(ProcessKillerParts, ProcessNameAndUid) {
    Holder holder(execAs("/bin/sleep", "sleeper"));
    EXPECT_EQ(nameOf(holder.pid()), "sleeper");
    char small[5] = "####";
    ProcessKiller::getProcessName(holder.pid(), small, sizeof small);
    EXPECT_STREQ(small, "slee");
    EXPECT_EQ(nameOf(kNoSuchPid), "???");

    EXPECT_EQ(ProcessKiller::getProcessUid(getpid()), static_cast<int>(geteuid()));
    LogCapture log;
    EXPECT_EQ(ProcessKiller::getProcessUid(kNoSuchPid), -1);
    EXPECT_TRUE(
        log.contains(kSystem, VESK_LOG_ERROR, kTag, "open failed (No such file or directory)"))
        << log.dump();
}

TEST(ProcessKillerParts, ChecksFillTheFoundBuffer) {
    Tree tree;
    vesk_test::writeFile(tree / "f", std::string(4096, 'f'));
    Holder opener(holdOpen(tree / "f"));
    Holder mapper(holdMapping(tree / "f"));

    char found[4096];
    EXPECT_EQ(ProcessKiller::checkFileDescriptorSymLinks(opener.pid(), tree.root.c_str(), found,
                                                         sizeof found),
              1);
    EXPECT_EQ(std::string(found), tree / "f");
    // Room for the terminator alone: the hit is still reported, with an empty text.
    char tiny[1] = {'#'};
    EXPECT_EQ(ProcessKiller::checkFileDescriptorSymLinks(opener.pid(), tree.root.c_str(), tiny, 1),
              1);
    EXPECT_EQ(tiny[0], '\0');
    char cut[4] = "###";
    EXPECT_EQ(ProcessKiller::checkFileMaps(mapper.pid(), tree.root.c_str(), cut, sizeof cut), 1);
    EXPECT_EQ(std::string(cut), (tree / "f").substr(0, 3));
    EXPECT_EQ(ProcessKiller::checkFileMaps(mapper.pid(), tree.root.c_str(), found, sizeof found),
              1);
    EXPECT_EQ(std::string(found), tree / "f\n");

    // Each check reads its own source: the mapper closed its descriptor and the opener mapped
    // nothing. The buffer can be left out when only the answer matters.
    EXPECT_EQ(ProcessKiller::checkFileDescriptorSymLinks(mapper.pid(), tree.root.c_str()), 0);
    EXPECT_EQ(ProcessKiller::checkFileMaps(opener.pid(), tree.root.c_str()), 0);
    EXPECT_EQ(ProcessKiller::checkFileMaps(kNoSuchPid, tree.root.c_str()), 0);
    EXPECT_EQ(ProcessKiller::checkSymLink(opener.pid(), tree.root.c_str(), "cwd"), 0);
    Holder dweller(holdCwd(tree.root));
    EXPECT_EQ(ProcessKiller::checkSymLink(dweller.pid(), tree.root.c_str(), "cwd"), 1);
    EXPECT_EQ(ProcessKiller::checkSymLink(dweller.pid(), tree.root.c_str(), "exe"), 0);
}

TEST(ProcessKillerParts, ReadSymLink) {
    Tree tree;
    vesk_test::writeFile(tree / "file", "x");
    ASSERT_EQ(symlink("target/of/link", (tree / "link").c_str()), 0);
    char buf[64];
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "target/of/link");
    // The word target takes 6 bytes and the terminator the seventh; a cut text still counts as
    // read. With size 1 or 0 there is no room for a character, and the result is 0.
    char small[7];
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), small, sizeof small), 1);
    EXPECT_STREQ(small, "target");
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), small, 1), 0);
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), small, 0), 0);
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "file").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "missing").c_str(), buf, sizeof buf), 0);
}

}  // namespace

namespace {

using vesk_test::DeepFolders;

// An app puts what it holds deeper than any /proc link gives back: its
// working directory, an open file or folder, a mapping, 5,000 bytes down.
// The scan finds each by identity and ends it; one as deep elsewhere is
// left alone.
TEST(ProcessKillerDepth, FindsAndEndsHoldersDeeperThanAnyLinkText) {
    VESK_REQUIRE_ROOT();
    Tree tree;
    chmod(tree.root.c_str(), 0755);
    vesk_test::makeDirs(tree / "in");
    vesk_test::makeDirs(tree / "elsewhere");
    // Each level adds 201 bytes, a slash and 200 letters, so 25 levels add 5025 and pass the 5000
    // asked for, beyond the 4096 of PATH_MAX.
    const DeepFolders inside = vesk_test::makeDeepFolders(tree / "in", 5000);
    const DeepFolders outside = vesk_test::makeDeepFolders(tree / "elsewhere", 5000);
    {
        // No call takes the whole path, so the test goes down one folder at a time and creates the
        // file relative to the last.
        int deepest = open((tree / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < inside.levels; ++i) {
            int next =
                openat(deepest, DeepFolders::name().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(deepest);
            deepest = next;
        }
        int file = openat(deepest, "held", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(write(file, std::string(4096, 'h').data(), 4096), 4096);
        // A descriptor left open here would be inherited by each holder forked below and give it a
        // second hold in the tree.
        close(file);
        close(deepest);
    }
    const std::string scanPath = tree / "in";
    auto deepThen = [](const DeepFolders& deep, std::function<void()> hold) {
        return [deep, hold] {
            vesk_test::becomeApp();
            vesk_test::enterDeepFolders(deep);
            hold();
            // Only what is held keeps the holder in the tree.
            if (chdir("/") != 0) _exit(1);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string finding;  // "" when nothing is to be found; NAME and PID for the holder's
    } cases[] = {
        {"cwd",
         [&] {
             vesk_test::becomeApp();
             vesk_test::enterDeepFolders(inside);
         },
         "Process NAME (PID) has cwd within " + scanPath},
        {"open file",
         deepThen(inside,
                  [] {
                      if (open("held", O_RDONLY) < 0) _exit(1);
                  }),
         "Process NAME (PID) has open file " + scanPath},
        {"open folder",
         deepThen(inside,
                  [] {
                      if (open(".", O_RDONLY | O_DIRECTORY) < 0) _exit(1);
                  }),
         "Process NAME (PID) has open file " + scanPath},
        {"mapping", deepThen(inside, holdMapping("held")),
         "Process NAME (PID) has open filemap for " + scanPath + "/"},
        {"cwd as deep elsewhere",
         [&] {
             vesk_test::becomeApp();
             vesk_test::enterDeepFolders(outside);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder(c.setUp);
        ASSERT_TRUE(holder.alive());
        const std::string name = nameOf(holder.pid());  // a zombie has none
        LogCapture log;
        ProcessKiller::killProcessesWithOpenFiles(scanPath.c_str(), 2);
        std::vector<std::string> findings = findingsAbout(log, holder.pid());
        if (c.finding.empty()) {
            EXPECT_TRUE(findings.empty()) << log.dump();
            // As deep as the others but under another folder: depth alone is no reason to be
            // killed.
            EXPECT_TRUE(holder.alive());
            continue;
        }
        std::string expected = c.finding;
        expected.replace(expected.find("PID"), 3, holder.pidText());
        expected.replace(expected.find("NAME"), 4, name);
        // A mapping's maps line is read in pieces: the finding starts with it.
        ASSERT_EQ(findings.size(), 1u) << log.dump();
        EXPECT_EQ(findings[0].substr(0, expected.size()), expected);
        EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, kTag,
                                 "Sending SIGKILL to process " + holder.pidText()));
        EXPECT_EQ(holder.killedBy(), SIGKILL);
    }
}

}  // namespace
