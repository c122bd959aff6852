#include "fuzz/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VESK_FUZZ_LEAK_CHECK 1
#endif
#endif

// The bounds of this program's inline coverage counters, which the linker
// defines for the section the compiler puts them in.
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace vesk_fuzz {
namespace {

enum ChildStatus : int {
    kChildClean = 0,
    kChildUnavailable = 70,
    kChildLeak = 71,
    kChildOutsideChanged = 72,
    kChildMemoryLeak = 73,
};

constexpr unsigned kChildSeconds = 10;
constexpr int kHighestProbedFd = 1024;
// Enough for the fixed tree and a few copies of it; a copy that recurses
// into itself runs out of room instead of filling the host's memory.
constexpr char kTmpfsOptions[] = "size=8m,nr_inodes=2048,mode=0755";

// ---- coverage reached in the child -----------------------------------------
// libFuzzer reads the counters of the process it runs in; what the engine
// reached in the child would be lost with it. The child copies its counters
// into a shared page range before it exits, and the parent folds them into its
// own, so that inputs reaching new code in the engines are kept.
class ChildCoverage {
public:
    ChildCoverage() {
        if (!__start___sancov_cntrs || __stop___sancov_cntrs <= __start___sancov_cntrs) return;
        size_ = static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
        void* shared =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            size_ = 0;
            return;
        }
        shared_ = static_cast<uint8_t*>(shared);
    }

    void publishFromChild() const {
        if (shared_) memcpy(shared_, __start___sancov_cntrs, size_);
    }

    void foldIntoParent() const {
        for (size_t i = 0; i < size_; ++i)
            __start___sancov_cntrs[i] = std::max(__start___sancov_cntrs[i], shared_[i]);
    }

private:
    uint8_t* shared_ = nullptr;
    size_t size_ = 0;
};

// ---- the fixed tree ----------------------------------------------------------
bool writeFile(const char* path, const char* content, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t length = strlen(content);
    bool written = write(fd, content, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && written;
}

bool populateTree() {
    struct Folder {
        const char* path;
        mode_t mode;
    };
    struct File {
        const char* path;
        const char* content;
        mode_t mode;
    };
    struct Link {
        const char* path;
        const char* target;
    };
    static const Folder folders[] = {
        {"/outside", 0755},  {"/outside/inner", 0700}, {"/bait", 0755},
        {"/bait/sub", 0755}, {"/work", 0755},          {"/work/empty", 0755},
        {"/work/dir", 0775}, {"/work/dir/sub", 0755},  {"/work/dir/sub/deeper", 0700},
        {"/work/app", 0771},
    };
    static const File files[] = {
        {"/outside/keep", "keep\n", 0644},
        {"/outside/inner/deep", "deep\n", 0600},
        {"/bait/file", "bait\n", 0644},
        {"/bait/sub/x", "x\n", 0644},
        {"/work/a.txt", "alpha\n", 0644},
        {"/work/b", "", 0600},
        {"/work/c (1).txt", "c1\n", 0644},
        {"/work/c (9)", "c9\n", 0644},
        {"/work/archive.tar.gz", "gz\n", 0644},
        {"/work/.profile", "p\n", 0644},
        {"/work/dir/f", "f\n", 0644},
        {"/work/dir/sub/g", "g\n", 0755},
        {"/work/dir/sub/deeper/h", "h\n", 0400},
        {"/work/app/data", "app\n", 0660},
    };
    static const Link links[] = {
        {"/work/dangling", "nowhere"},
        {"/work/self", "."},
        {"/work/link-a", "a.txt"},
        {"/work/link-dir", "dir"},
        {"/work/bait-link", "/bait"},
        {"/work/dir/sub/bait-file", "/bait/file"},
        {"/work/dir/sub/bait-dir", "../../../bait"},
        {"/work/app/bait-up", "../../bait/sub"},
    };
    for (const Folder& folder : folders)
        if (mkdir(folder.path, folder.mode) != 0 || chmod(folder.path, folder.mode) != 0)
            return false;
    for (const File& file : files)
        if (!writeFile(file.path, file.content, file.mode)) return false;
    for (const Link& link : links)
        if (symlink(link.target, link.path) != 0) return false;
    // An app's files, and a FIFO that nothing will ever open for writing.
    return mkfifo("/work/dir/fifo", 0644) == 0 && lchown("/work/app", 10055, 10055) == 0 &&
           lchown("/work/app/data", 10055, 10055) == 0 &&
           lchown("/work/app/bait-up", 10055, 10055) == 0;
}

// Everything about a tree that an engine could change, links not followed;
// without the status-change time of files when new hard links may be made to
// them.
void describeTree(const std::string& path, bool fileCtime, std::string* out) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *out += path + " missing\n";
        return;
    }
    char line[512];
    snprintf(line, sizeof line, "%s %o %u:%u %lld m%lld.%ld c%lld.%ld\n", path.c_str(), st.st_mode,
             st.st_uid, st.st_gid, static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(fileCtime || !S_ISREG(st.st_mode) ? st.st_ctim.tv_sec : 0),
             fileCtime || !S_ISREG(st.st_mode) ? st.st_ctim.tv_nsec : 0L);
    *out += line;
    if (S_ISREG(st.st_mode)) {
        char content[256];
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, content, sizeof content) : -1;
        if (fd >= 0) close(fd);
        if (n > 0) out->append(content, static_cast<size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path.c_str())) {
            while (const dirent* entry = readdir(dir))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) describeTree(path + "/" + name, fileCtime, out);
    }
}

std::string sentinels(Reach reach) {
    std::string description;
    if (!reach.outside) describeTree("/outside", true, &description);
    if (!reach.outside && !reach.bait) describeTree("/bait", !reach.hardLinksToBait, &description);
    return description;
}

// Which descriptors are open. /proc is not mounted in the child's root, so
// they are probed one by one.
std::vector<bool> openDescriptors() {
    std::vector<bool> open(kHighestProbedFd);
    for (int fd = 0; fd < kHighestProbedFd; ++fd) open[fd] = fcntl(fd, F_GETFD) != -1;
    return open;
}

bool leaked(const std::vector<bool>& before, const std::vector<bool>& after) {
    for (int fd = 0; fd < kHighestProbedFd; ++fd) {
        if (after[fd] && !before[fd]) {
            fprintf(stderr, "descriptor %d left open by the engine\n", fd);
            return true;
        }
    }
    return false;
}

// ---- the child ---------------------------------------------------------------
// Any directory of the host will do: the tmpfs covers it only inside the
// child's namespace, and goes with it.
constexpr char kMountPoint[] = "/tmp";

bool enterPrivateRoot(int stderrFd) {
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0 || dup2(nullFd, STDIN_FILENO) < 0 || dup2(nullFd, STDOUT_FILENO) < 0 ||
        dup2(stderrFd, STDERR_FILENO) < 0)
        return false;
    close(nullFd);
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", kMountPoint, "tmpfs", MS_NOSUID | MS_NODEV, kTmpfsOptions) == 0 &&
           chroot(kMountPoint) == 0 && chdir("/") == 0;
}

bool mountProcAfterRun() {
    if (mkdir("/proc", 0555) != 0 && errno != EEXIST) return false;
    return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

[[noreturn]] void runChild(const std::function<void()>& engine, Reach reach, int stderrFd,
                           const ChildCoverage& coverage) {
    // The handlers inherited from libFuzzer would take the child's alarm for
    // the parent's time-out.
    signal(SIGALRM, SIG_DFL);
    if (!enterPrivateRoot(stderrFd) || !populateTree() || chdir(kWorkFolder) != 0)
        _exit(kChildUnavailable);
    umask(022);
    alarm(kChildSeconds);

    const std::string sentinelsBefore = sentinels(reach);
    const std::vector<bool> descriptorsBefore = openDescriptors();
    engine();
    const std::vector<bool> descriptorsAfter = openDescriptors();

    coverage.publishFromChild();
    if (leaked(descriptorsBefore, descriptorsAfter)) _exit(kChildLeak);
#ifdef VESK_FUZZ_LEAK_CHECK
    // The child ends with _exit, which skips the sanitizer's own check at exit.
    // The check reads /proc, mounted only now that the engine is done with
    // the tree; a tree left without room for it goes unchecked.
    if (mountProcAfterRun() && __lsan_do_recoverable_leak_check() != 0) _exit(kChildMemoryLeak);
#endif
    const std::string sentinelsAfter = sentinels(reach);
    if (sentinelsAfter != sentinelsBefore) {
        fprintf(stderr, "outside the work folder, before:\n%s\nafter:\n%s\n",
                sentinelsBefore.c_str(), sentinelsAfter.c_str());
        _exit(kChildOutsideChanged);
    }
    // _exit: the atexit handlers and leak check belong to the parent.
    _exit(kChildClean);
}

Verdict verdictOf(int status) {
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? Verdict::kHung : Verdict::kCrashed;
    switch (WEXITSTATUS(status)) {
        case kChildClean: return Verdict::kClean;
        case kChildUnavailable: return Verdict::kUnavailable;
        case kChildLeak: return Verdict::kDescriptorLeak;
        case kChildMemoryLeak: return Verdict::kMemoryLeak;
        case kChildOutsideChanged: return Verdict::kOutsideChanged;
        default: return Verdict::kCrashed;
    }
}

void copyToStderr(int fd) {
    char buffer[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        if (write(STDERR_FILENO, buffer, static_cast<size_t>(n)) < 0) break;
}

}  // namespace

Reach reachOf(const std::string& word) {
    Reach reach;
    reach.outside = (!word.empty() && word[0] == '/') || word.find("..") != std::string::npos;
    reach.bait = word.find("bait") != std::string::npos;
    return reach;
}

const char* describe(Verdict verdict) {
    switch (verdict) {
        case Verdict::kClean: return "clean";
        case Verdict::kUnavailable: return "no private root";
        case Verdict::kDescriptorLeak: return "descriptor leaked";
        case Verdict::kMemoryLeak: return "memory leaked";
        case Verdict::kOutsideChanged: return "outside the work folder changed";
        case Verdict::kCrashed: return "crashed";
        case Verdict::kHung: return "hung";
    }
    return "?";
}

Verdict runSandboxed(const std::function<void()>& engine, Reach reach) {
    static const ChildCoverage coverage;
    static const int childStderr = memfd_create("vesk-fuzz-stderr", MFD_CLOEXEC);
    if (childStderr < 0 || ftruncate(childStderr, 0) != 0 || lseek(childStderr, 0, SEEK_SET) != 0)
        return Verdict::kUnavailable;

    pid_t child = fork();
    if (child < 0) return Verdict::kUnavailable;
    if (child == 0) runChild(engine, reach, childStderr, coverage);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Verdict verdict = verdictOf(status);
    if (verdict == Verdict::kClean) coverage.foldIntoParent();
    if (verdict != Verdict::kClean) copyToStderr(childStderr);
    return verdict;
}

}  // namespace vesk_fuzz
