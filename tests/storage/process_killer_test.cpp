#include <vesk/process_killer.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "holders.h"
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::canonical;
using vesk_test::findingsAbout;
using vesk_test::Holder;
using vesk_test::holdCwd;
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
        close(fd);
    };
}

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
    out.close();
    chmod(path.c_str(), 0755);
}

// A tree under a canonical path, so that link targets read back as written.
struct Tree {
    TempDir dir;
    std::string root = canonical(dir.path());
    std::string operator/(const std::string& relative) const { return root + "/" + relative; }
};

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
             holdOpen(tree / "held.txt")();
             holdCwd(tree / "dir")();
         },
         tree.root, "Process NAME (PID) has open file " + tree / "held.txt", false},
        {"root",
         [&tree] {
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
    ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), 2);
    ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), SIGKILL);
    EXPECT_TRUE(findingsAbout(log, getpid()).empty()) << log.dump();
    close(fd);
}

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
    for (const vesk_test::LogRecord& record : log.records()) {
        EXPECT_EQ(record.text.find(" has "), std::string::npos) << record;
        EXPECT_EQ(record.text.find("Sending"), std::string::npos) << record;
    }
    EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, kTag, "killing process with open files in /"));
}

// The name comes from the command line: exec with argv[0] "system_server".
std::function<void()> systemServerAs(uid_t uid, const std::string& cwd) {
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
    Holder server(systemServerAs(1000, tree.root));
    Holder impostor(systemServerAs(2000, tree.root));
    ASSERT_EQ(nameOf(server.pid()), "system_server");
    ASSERT_EQ(ProcessKiller::getProcessUid(server.pid()), 1000);

    LogCapture log;
    ProcessKiller::killProcessesWithOpenFiles(tree.root.c_str(), 2);
    EXPECT_TRUE(log.contains(kSystem, VESK_LOG_WARN, kTag,
                             "Process " + server.pidText() +
                                 " is System server process.. do not kill it!"))
        << log.dump();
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
    EXPECT_TRUE(log.contains(kSystem, VESK_LOG_WARN, kTag,
                             std::string("Sending ") + strsignal(SIGKILL) + " to process " +
                                 holder.pidText()));
    std::string wait = "Wait for death /proc/" + holder.pidText() + " ";
    int waits = 0;
    for (const vesk_test::LogRecord& record : log.records())
        if (record.text == wait && record.prio == VESK_LOG_DEBUG && record.tag == kTag) ++waits;
    EXPECT_EQ(waits, 3) << log.dump();
    EXPECT_EQ(holder.killedBy(), SIGKILL);
}

TEST(ProcessKillerReverse, WaitsForDeathLastWhileSignalsArrive) {
    Tree tree;
    vesk_test::ChildResult child = vesk_test::runInChild([&] {
        Holder holder(holdCwd(tree.root));
        double seconds = vesk_test::secondsUnderSignals([&] {
            ProcessKiller::KillProcessesWithOpenFilesViaReverse(tree.root.c_str(), SIGKILL);
        });
        printf("%.2f", seconds);
        return seconds >= 1.5 ? 0 : 1;  // three rounds of half a second for the zombie
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
}

TEST(ProcessKillerParts, GetPid) {
    struct Case {
        const char* text;
        int pid;
    } cases[] = {{"", 0}, {"123", 123}, {"12a", -1}, {"self", -1}, {"-1", -1}, {"007", 7}};
    for (const Case& c : cases) EXPECT_EQ(ProcessKiller::getPid(c.text), c.pid) << c.text;
}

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
    EXPECT_TRUE(log.contains(kSystem, VESK_LOG_ERROR, kTag, "open failed (No such file or directory)"))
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
    char tiny[1] = {'#'};
    EXPECT_EQ(ProcessKiller::checkFileDescriptorSymLinks(opener.pid(), tree.root.c_str(), tiny, 1),
              1);
    EXPECT_EQ(tiny[0], '\0');
    char cut[4] = "###";
    EXPECT_EQ(ProcessKiller::checkFileMaps(mapper.pid(), tree.root.c_str(), cut, sizeof cut), 1);
    EXPECT_EQ(std::string(cut), (tree / "f").substr(0, 3));
    EXPECT_EQ(ProcessKiller::checkFileMaps(mapper.pid(), tree.root.c_str(), found, sizeof found), 1);
    EXPECT_EQ(std::string(found), tree / "f\n");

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
    char small[7];
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), small, sizeof small), 1);
    EXPECT_STREQ(small, "target");
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), small, 1), 0);
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "link").c_str(), small, 0), 0);
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "file").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(ProcessKiller::readSymLink((tree / "missing").c_str(), buf, sizeof buf), 0);
}

}  // namespace
