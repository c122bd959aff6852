// Tree copies between users run their files on worker threads. These tests
// hold them to what the copy on one thread gives: results, messages, end
// state, no thread left behind, and requests still one after the other.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vesk/chown.h>
#include <vesk/copy_file_impl.h>
#include <vesk/rm.h>
#include "commands/cp_test_util.h"
#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "support/copy_call.h"
#include "support/harness.h"
#include "util/unique_fd.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::copyCommand;
using vesk_test::kKeepExisting;
using vesk_test::kMove;

const std::string kSource = "/data/media/0/tree";
const std::string kTargets = "/data/media/10";

std::string fileName(int folder, int file, const std::string& top = kSource) {
    return top + "/d" + std::to_string(folder) + "/sub/f" + std::to_string(file);
}

// Folders d0.. each holding sub/ with `files` files of one page; owner 0
// unless told. `mountAt` folder's sub/ is a file system of its own.
void makeTree(int folders, int files, uid_t owner = 0, const std::string& top = kSource,
              int mountAt = -1) {
    std::string page(4096, 'x');
    for (int d = 0; d < folders; ++d) {
        const std::string sub = top + "/d" + std::to_string(d) + "/sub";
        vesk_test::makeDirs(sub, 0750);
        if (d == mountAt && mount("tmpfs", sub.c_str(), "tmpfs", 0, "mode=0750") != 0)
            fprintf(stderr, "cannot mount on %s\n", sub.c_str());
        for (int f = 0; f < files; ++f) vesk_test::writeFile(fileName(d, f, top), page, 0640);
    }
    if (owner != 0) {
        std::string command = "chown -R " + std::to_string(owner) + " " + top;
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot set the owner\n");
    }
}

struct Outcome {
    int result = 0;
    std::vector<std::string> lines;  // standard error and the cp engine's errors, sorted
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// Runs a copy with standard error sent to a file, and gathers what it said
// with `target` written as OUT, so that two runs into two targets compare.
template <typename Copy>
Outcome observe(const std::string& target, Copy copy, vesk_test::LogCapture& logs) {
    const std::string errPath = "/data/err.txt";
    fflush(stderr);
    int saved = dup(2);
    FILE* err = fopen(errPath.c_str(), "w");
    dup2(fileno(err), 2);
    logs.clear();
    Outcome outcome;
    outcome.result = copy();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(err);
    std::vector<std::string> lines = linesOf(vesk_test::readFile(errPath));
    for (const vesk_test::LogRecord& record : logs.records()) {
        // The copy between users logs what cp returned; the rest is cp's own.
        if (record.text.rfind("cp_main rc=", 0) == 0)
            outcome.result = atoi(record.text.c_str() + 11);
        if (record.prio == VESK_LOG_ERROR && record.tag == "tarv") lines.push_back(record.text);
    }
    for (std::string& line : lines)
        for (size_t at; (at = line.find(target)) != std::string::npos;)
            line.replace(at, target.size(), "OUT");
    std::sort(lines.begin(), lines.end());
    outcome.lines = lines;
    return outcome;
}

// Root without the right to pass over file modes: a file of mode 0 is as
// unreadable to it as to anyone.
bool dropFileModeOverride() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
    return syscall(SYS_capset, &header, data) == 0;
}

// A target file system with room for `pages` pages of data.
bool freshSmallDisk(int pages) {
    umount2(kTargets.c_str(), MNT_DETACH);
    std::string options = "size=" + std::to_string(pages * 4096) + ",mode=0777";
    return mount("tmpfs", kTargets.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

void anonymise(std::vector<std::string>* lines) {
    for (std::string& line : *lines)
        for (size_t at = 0; (at = line.find("/f", at)) != std::string::npos; at += 3) {
            size_t digits = line.find_first_not_of("0123456789", at + 2);
            line.replace(at + 2, (digits == std::string::npos ? line.size() : digits) - at - 2,
                         "N");
        }
    for (std::string& line : *lines)
        for (size_t at = 0; (at = line.find("/d", at)) != std::string::npos; at += 3)
            if (at + 2 < line.size() && isdigit(static_cast<unsigned char>(line[at + 2])))
                line[at + 2] = 'N';
    std::sort(lines->begin(), lines->end());
}

struct FailureCase {
    const char* name;
    void (*setUp)();
    int expected;  // the cp result both copies give
};

TEST(ParallelCopy, AWorkersFailureGivesTheSerialResultAndMessages) {
    VESK_REQUIRE_ROOT();
    const FailureCase cases[] = {
        {"unreadable file deep in the tree",
         [] {
             chmod(fileName(1, 15).c_str(), 0);
             // The folders the copy makes belong to the receiving user from
             // the start: root without the override fills them only where
             // their mode lets anyone write, the mask included.
             umask(0);
             chmod(kSource.c_str(), 0777);
             for (int d = 0; d < 4; ++d) {
                 chmod((kSource + "/d" + std::to_string(d)).c_str(), 0777);
                 chmod((kSource + "/d" + std::to_string(d) + "/sub").c_str(), 0777);
             }
             if (!dropFileModeOverride()) fprintf(stderr, "capset failed\n");
         },
         -EACCES},
        // 40 pages for 120 files of one page each: the last files in walk
        // order fail on both.
        {"full disk", [] {}, -ENOSPC},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult child = vesk_test::runWithPrivateData([&c] {
            vesk_test::makeDirs(kTargets, 0777);
            makeTree(4, 30);
            const bool full = c.expected == -ENOSPC;
            c.setUp();
            vesk_test::LogCapture logs;
            if (full && !freshSmallDisk(40)) return 90;
            Outcome serial = observe(
                kTargets + "/serial",
                [] {
                    return cp_test::runCp({"-r", kSource, kTargets + "/serial"}, 10);
                },
                logs);
            if (full && !freshSmallDisk(40)) return 91;
            Outcome parallel = observe(
                kTargets + "/out", [] { return copyCommand(kSource, kTargets + "/out", kMove); },
                logs);
            int failures = 0;
            auto expect = [&failures](bool ok, const std::string& what) {
                if (!ok) fprintf(stdout, "check failed: %s\n", what.c_str());
                failures += !ok;
            };
            expect(serial.result == c.expected, "serial result " + std::to_string(serial.result));
            expect(parallel.result == c.expected,
                   "parallel result " + std::to_string(parallel.result));
            // On a full disk, which files find no room depends on which
            // went first: the messages are the same but for their names.
            if (full) {
                anonymise(&serial.lines);
                anonymise(&parallel.lines);
            }
            expect(serial.lines == parallel.lines && !serial.lines.empty(), "same messages");
            if (serial.lines != parallel.lines)
                for (const std::string& line : parallel.lines)
                    fprintf(stdout, "| %s\n", line.c_str());
            expect(vesk_test::exists(fileName(3, 29)), "source kept");
            // Entries after the failed one are still copied.
            if (!full) expect(vesk_test::exists(kTargets + "/out/d3/sub/f29"), "later file copied");
            return failures;
        });
        VESK_SKIP_IF_SKIPPED(child);
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    }
}

uid_t ownerOf(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool makeImmutable(const std::string& path) {
    vesk::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags |= FS_IMMUTABLE_FL;
    return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The owner step and a move's removal stop at their first failure. On
// workers their result is still that of the first failure in walk order,
// and the folders above the failed entry are left as they were.
TEST(ParallelCopy, OwnerStepAndRemovalFailOnWorkersAsOnOneThread) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        vesk_test::makeDirs(kTargets, 0771);
        int failures = 0;
        auto expect = [&failures](bool ok, const std::string& what) {
            if (!ok) fprintf(stderr, "check failed: %s\n", what.c_str());
            failures += !ok;
        };
        // The owner step over a merged tree, one old file of which no owner
        // change can touch.
        makeTree(4, 30);
        const std::string serial = kTargets + "/serial", merged = kTargets + "/merged";
        for (const std::string& target : {serial, merged}) {
            cp_test::runCp({"-r", kSource, target});
            expect(makeImmutable(fileName(1, 15, target)), "immutable " + target);
        }
        std::vector<char*> argv = {const_cast<char*>("chown"), const_cast<char*>("1010055:1010055"),
                                   const_cast<char*>(serial.c_str()), nullptr};
        errno = 0;
        expect(chown_tarv(3, argv.data(), 1) == -1 && errno == EPERM, "serial owner step: EPERM");
        expect(copyCommand(kSource, merged, 0x20) == -1, "copy: the owner step's -1");
        for (const char* folder : {"", "/d1", "/d1/sub"}) {
            expect(ownerOf(serial + folder) == 0, std::string("serial kept ") + folder);
            expect(ownerOf(merged + folder) == 0, std::string("parallel kept ") + folder);
        }
        // A removal whose tree holds a mount point: every file goes, the
        // mount point and the folders above it stay. A move never gets
        // there: its copy passes over the mount, and fails.
        const std::string other = "/data/media/0/other";
        makeTree(3, 30, 0, other, 1);
        std::vector<char*> rm = {const_cast<char*>("rm"), const_cast<char*>("-rf"),
                                 const_cast<char*>(other.c_str()), nullptr};
        const int serialRemoval = rm_tarv(3, rm.data());
        makeTree(3, 30, 0, kSource, 1);
        const int moved = copyCommand(kSource, kTargets + "/moved", kMove);
        expect(serialRemoval == -EBUSY, "serial removal: " + std::to_string(serialRemoval));
        expect(moved == -1, "move: " + std::to_string(moved));
        expect(vesk_test::exists(other + "/d1/sub"), "the removal keeps the mount point");
        expect(vesk_test::entriesIn(other + "/d1/sub") == 0, "the removal empties it");
        expect(vesk_test::entriesIn(kSource + "/d1/sub") == 30, "the move keeps its source");
        expect(!vesk_test::exists(kTargets + "/moved/d1/sub"), "the mount is not copied");
        expect(vesk_test::exists(kTargets + "/moved/d2/sub/f29"), "the rest is copied");
        return failures;
    });
    VESK_SKIP_IF_SKIPPED(child);
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// The distinct threads that logged while the hook was set.
struct ThreadsSeen {
    std::mutex lock;
    std::set<long> ids;
};

void noteThread(int, int, const char*, const char*, void* context) {
    ThreadsSeen& seen = *static_cast<ThreadsSeen*>(context);
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.ids.insert(syscall(SYS_gettid));
}

TEST(ParallelCopy, CopiesOnWorkersBoundedByAffinityAndLeavesNoThread) {
    VESK_REQUIRE_ROOT();
    for (int cpus : {0, 1}) {  // 0: the whole affinity mask
        SCOPED_TRACE(cpus);
        ChildResult child = vesk_test::runWithPrivateData([cpus] {
            if (cpus > 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(sched_getcpu(), &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            vesk_test::makeDirs(kTargets, 0771);
            makeTree(3, 70, 10055);
            int failures = 0;
            auto expect = [&failures](bool ok, const std::string& what) {
                if (!ok) fprintf(stderr, "check failed: %s\n", what.c_str());
                failures += !ok;
            };
            // A sanitizer's runtime starts a thread of its own with the first
            // thread made: that one is there before the count.
            std::thread([] {}).join();
            const int before = vesk_test::threadsOfThisProcess();
            ThreadsSeen seen;
            vesk_log_set_hook(noteThread, &seen);
            expect(copyCommand(kSource, kTargets + "/copy", 0) == 0, "copy");
            vesk_log_set_hook(nullptr, nullptr);
            expect(vesk_test::threadsOfThisProcess() == before, "no thread after the copy");
            expect(copyCommand(kSource, kTargets + "/moved", kMove) == 0, "move");
            expect(vesk_test::threadsOfThisProcess() == before, "no thread after the move");
            expect(!vesk_test::exists(kSource), "moved source gone");
            expect(copyCommand(kTargets + "/moved", "/data/media/10/copy/d0/sub/f0/x", 0) != 0,
                   "a copy below a file fails");
            expect(vesk_test::threadsOfThisProcess() == before, "no thread after a failure");
            if (cpus == 1)
                expect(seen.ids.size() == 1,
                       "one CPU, one thread: " + std::to_string(seen.ids.size()));
            else if (sysconf(_SC_NPROCESSORS_ONLN) > 1)
                expect(seen.ids.size() > 1, "workers logged");
            for (int d = 0; d < 3; ++d) {
                std::string sub = kTargets + "/copy/d" + std::to_string(d) + "/sub";
                struct stat st = {};
                expect(stat(sub.c_str(), &st) == 0 && (st.st_mode & 07777) == 0750 &&
                           st.st_uid == 1010055,
                       sub + " mode and owner");
                for (int f = 0; f < 70; ++f) {
                    std::string file = sub + "/f" + std::to_string(f);
                    expect(stat(file.c_str(), &st) == 0 && st.st_uid == 1010055 &&
                               st.st_size == 4096 && (st.st_mode & 07777) == 0640,
                           file);
                }
            }
            expect(!vesk_test::exists(kTargets + "/moved") ||
                       vesk_test::exists(kTargets + "/moved/d2/sub/f69"),
                   "moved tree whole");
            return failures;
        });
        VESK_SKIP_IF_SKIPPED(child);
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}

// A walk that outruns its workers waits for them: files queued for the
// workers hold descriptors, and a tree far larger than the process may open
// is still copied whole.
TEST(ParallelCopy, ATreeLargerThanTheDescriptorLimitIsCopiedWhole) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        vesk_test::makeDirs(kTargets, 0771);
        makeTree(2, 1500);
        struct rlimit few = {160, 160};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 90;
        if (copyCommand(kSource, kTargets + "/copy", kMove) != 0) return 1;
        for (int d = 0; d < 2; ++d)
            if (vesk_test::entriesIn(kTargets + "/copy/d" + std::to_string(d) + "/sub") != 1500)
                return 2;
        return vesk_test::exists(kSource) ? 3 : 0;
    });
    VESK_SKIP_IF_SKIPPED(child);
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0) << child.err.substr(0, 2000);
}

// Everything one tree copy logs comes before, or after, all the other logs.
struct Interleaving {
    std::mutex lock;
    std::vector<std::string> texts;
};

void noteText(int, int, const char*, const char* text, void* context) {
    Interleaving& seen = *static_cast<Interleaving*>(context);
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.texts.push_back(text);
}

TEST(ParallelCopy, TheCopyLockStillSerialisesTreeCopies) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        vesk_test::makeDirs(kTargets, 0771);
        makeTree(2, 60);
        Interleaving seen;
        vesk_log_set_hook(noteText, &seen);
        std::thread first([] { copyCommand(kSource, kTargets + "/A", 0); });
        std::thread second([] { copyCommand(kSource, kTargets + "/B", 0); });
        first.join();
        second.join();
        vesk_log_set_hook(nullptr, nullptr);
        long lastA = -1, firstA = -1, lastB = -1, firstB = -1;
        for (size_t i = 0; i < seen.texts.size(); ++i) {
            const std::string& text = seen.texts[i];
            if (text.rfind("copy_file ", 0) != 0) continue;
            const bool isA = text.find(kTargets + "/A/") != std::string::npos;
            long& firstOf = isA ? firstA : firstB;
            if (firstOf < 0) firstOf = static_cast<long>(i);
            (isA ? lastA : lastB) = static_cast<long>(i);
        }
        const bool both = firstA >= 0 && firstB >= 0;
        if (!both || !(lastA < firstB || lastB < firstA)) {
            fprintf(stderr, "interleaved: A %ld..%ld, B %ld..%ld\n", firstA, lastA, firstB, lastB);
            return 1;
        }
        return 0;
    });
    VESK_SKIP_IF_SKIPPED(child);
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

}  // namespace
