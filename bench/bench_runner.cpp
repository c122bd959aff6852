// vesk_bench_runner: times the library against the tools a user would reach
// for instead, on data it makes in a temporary directory.
//
// Every case runs in pairs: the library (through vesk_bench, one operation per
// process) and the alternative (plain command-line tools), each in fresh child
// processes after the same preparation: the previous destination is removed,
// sources are laid anew where a run consumes them, and the file system is
// synchronised so that neither side pays for the other's dirty pages. Sources
// stay in the page cache for both. The order within a pair alternates, so a
// drift of the machine's load does not favour one side. The figure of a case is
// the median of the per-pair ratios (library time / alternative time); peak
// memory is the largest ru_maxrss that wait4() reported for the side's
// processes.
//
// Settings, from the environment:
//   VESK_BENCH_PAIRS       pairs per case                         5
//   VESK_BENCH_FILES       files of the tree                      10000
//   VESK_BENCH_DIRS        directories they are spread over       100
//   VESK_BENCH_FILE_BYTES  size of each file of the tree          4096
//   VESK_BENCH_LARGE_MIB   size of the large file, MiB            1024
//   VESK_BENCH_CHUNK_MIB   range of one copyChunk call, MiB       8
//   VESK_BENCH_IDLE        idle processes during the holder scan  200
//   VESK_BENCH_BIG_FILES   files of the big tree                  100000
//   VESK_BENCH_BIG_DIRS    directories of the big tree            1000
//   VESK_BENCH_SPARSE_MIB  size of the file with holes, MiB       1024
//   VESK_BENCH_SPARSE_KIB  data it holds, KiB, in 16 runs         1024
//   VESK_BENCH_CPUS        CPU sets each case runs on: "all" (the all,2
//                          runner's own affinity) or a count n (its first
//                          n CPUs, as taskset -c pins both sides)
//   VESK_BENCH_CASES       comma-separated case keys to run       all
//                          (tree-copy,tree-copy-parallel,one-folder-copy,
//                           big-tree-copy,big-tree-copy-parallel,
//                           tree-move,large-file,sparse-file,path-copy,
//                           chunked-copy,storage-reset,
//                           storage-reset-parallel,holder-scan)
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Command = std::vector<std::string>;

// The owner the receiving user gives the copies: app 10055 of user 10.
constexpr uid_t kSourceAppUid = 10055;
// Android packs the user into the uid: user * 100000 + app id, so 10 * 100000 + 10055 gives
// 1010055. The string is for chown and the number below is for the checks after a run; the two
// must change together, and kReceivingUser with them.
constexpr const char* kReceivingOwner = "1010055:1010055";
constexpr uid_t kReceivingUid = 1010055;
constexpr int kReceivingUser = 10;

// main reads every number here from the environment and passes the same default again as the
// fallback, so a new default has to be changed in both places. Runner and the case lambdas keep
// references to the one object in main, which must outlive them.
struct Settings {
    int pairs = 5;
    long files = 10000;
    long dirs = 100;
    long fileBytes = 4096;
    long largeMiB = 1024;
    long chunkMiB = 8;
    int idle = 200;
    long bigFiles = 100000;
    long bigDirs = 1000;
    long sparseMiB = 1024;
    long sparseKiB = 1024;
    std::vector<std::string> cpuSets = {"all", "2"};
    std::string cases;  // empty: all
    std::string driver;
};

// An unset or empty variable gives the fallback. Anything else must parse completely and reach the
// minimum, or the runner exits with 2 before any data is made.
long settingFromEnvironment(const char* name, long fallback, long minimum) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // strtol stops at the first character it cannot use, so "10k" leaves end at the k and is
    // refused. Text without digits leaves end at its start and is refused the same way.
    if (*end != '\0' || value < minimum) {
        fprintf(stderr, "vesk_bench_runner: %s=%s is not a number of at least %ld\n", name, text,
                minimum);
        exit(2);
    }
    return value;
}

// The monotonic clock is not moved when the wall clock is set, so a difference of two readings is
// a true duration.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Prints errno, so it has to be called straight after the failing call, before anything else can
// change the value.
[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "vesk_bench_runner: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

struct ChildOutcome {
    int exitCode = -1;  // -1 for a child ended by a signal
    long maxRssKiB = 0;
};

// Starts argv with standard input from /dev/null and both output streams
// appended to logPath, bound to `cpus` when given (what taskset does before
// its exec).
pid_t spawn(const Command& command, const std::string& logPath, const cpu_set_t* cpus = nullptr) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// wait4 reaps the child and returns its resource usage in one call, which keeps the peak memory
// tied to this one process instead of to the sum over earlier children. A signal that interrupts
// the wait just restarts it.
ChildOutcome waitFor(pid_t pid) {
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) die("wait4");
    }
    ChildOutcome outcome;
    // A child killed by a signal has no exit code. The -1 lets runTimed tell it from lsof's
    // permitted 1 and treat it as a failure.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.maxRssKiB = usage.ru_maxrss;
    return outcome;
}

// The result of one side of one pair. The seconds cover the whole chain of commands, including
// starting each process, which both sides pay.
struct Timed {
    bool ok = false;
    double seconds = 0;
    long maxRssKiB = 0;
};

// Runs the commands one after the other, as "a && b && c" would. lsof answers
// 1 when some file under +D is not open, so for it 1 is a success too.
Timed runTimed(const std::vector<Command>& commands, const std::string& logPath,
               const cpu_set_t* cpus) {
    Timed timed;
    timed.ok = true;
    double start = now();
    for (const Command& command : commands) {
        ChildOutcome outcome = waitFor(spawn(command, logPath, cpus));
        // The commands run one after the other and never share memory, so the peak of the side is
        // the largest of their peaks, not the sum.
        timed.maxRssKiB = std::max(timed.maxRssKiB, outcome.maxRssKiB);
        int highestSuccess = command[0] == "lsof" ? 1 : 0;
        // The first failure ends the chain, as && would. The time measured up to then is still
        // returned, but the caller sees ok as false and drops the sample.
        if (outcome.exitCode < 0 || outcome.exitCode > highestSuccess) {
            timed.ok = false;
            break;
        }
    }
    timed.seconds = now() - start;
    return timed;
}

class Workspace {
public:
    Workspace() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesk-bench.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) die("mkdtemp " + pattern);
        root_ = name.data();
        log_ = root_ + "/child.log";
    }
    ~Workspace() { quiet({"rm", "-rf", root_}); }

    const std::string& root() const { return root_; }
    std::string operator/(const std::string& relative) const { return root_ + "/" + relative; }
    const std::string& log() const { return log_; }

    // An untimed helper command; its failure ends the run.
    void quiet(const Command& command) const {
        if (waitFor(spawn(command, "/dev/null")).exitCode != 0) {
            // The failure is a child's exit code, not a failed system call, so errno is cleared to
            // keep die from printing an unrelated earlier error as the cause.
            errno = 0;
            die("preparation failed: " + command[0] + " ... " + command.back());
        }
    }

    // syncfs writes back just the file system that holds the workspace. Any open descriptor on
    // that file system will do, so the root directory serves.
    void syncAll() const {
        int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) != 0) die("syncfs " + root_);
        close(fd);
    }

    // Children open the log for appending, so the commands of one side add up in it. Emptying it
    // before each run makes showLog print the output of the failing side alone.
    void resetLog() const {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }

    // Prints at most 20 pieces of the log. A line longer than the buffer arrives in several
    // pieces, and each of them counts.
    void showLog() const {
        FILE* file = fopen(log_.c_str(), "re");
        if (!file) return;
        char line[1024];
        int shown = 0;
        while (fgets(line, sizeof line, file) && shown++ < 20) fprintf(stderr, "    | %s", line);
        fclose(file);
    }

private:
    std::string root_;
    std::string log_;
};

// Deterministic, incompressible-looking bytes, so that no file system or
// device can shortcut the data.
void fillPattern(char* buffer, size_t size, uint64_t seed) {
    // A xorshift generator that starts at zero would produce zeros forever. The added 1 prevents
    // that for seed 0, which file 0 of a tree uses: its state starts at 1.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // Works in whole 8-byte words, so up to 7 bytes at the end of an odd size stay as they were.
    // Both callers pass multiples of 8.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(buffer + i, &x, 8);
    }
}

void writePatternFile(const std::string& path, long long bytes, uint64_t seed) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    // Static because a mebibyte is a lot for the stack. The function is therefore not fit to be
    // called from two threads at once.
    static char buffer[1 << 20];
    // Each round refills the buffer with a seed moved on by the bytes written so far, so the
    // blocks of a large file differ from each other. A short write advances by what was really
    // written, and zero bytes leaves an empty file.
    for (long long done = 0; done < bytes;) {
        fillPattern(buffer, sizeof buffer, seed + done);
        size_t n = static_cast<size_t>(std::min<long long>(sizeof buffer, bytes - done));
        ssize_t written = write(fd, buffer, n);
        if (written <= 0) die("write " + path);
        done += written;
    }
    if (close(fd) != 0) die("close " + path);
}

void makeDirectory(const std::string& path) {
    // A directory that is already there is accepted, so the same layout can be requested twice.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

// Pads to at least four digits and grows beyond them: 7 gives d0007 and 12345 gives f12345.
std::string numbered(const char* prefix, long n) {
    char name[32];
    snprintf(name, sizeof name, "%s%04ld", prefix, n);
    return name;
}

// How many files of the tree's file size, spread over how many directories.
struct TreeShape {
    long files;
    long dirs;
};

void makeTree(const std::string& top, const TreeShape& shape, long fileBytes) {
    fprintf(stderr, "making %ld files of %ld bytes in %ld directories\n", shape.files, fileBytes,
            shape.dirs);
    makeDirectory(top);
    for (long d = 0; d < shape.dirs; ++d) makeDirectory(top + "/" + numbered("d", d));
    for (long f = 0; f < shape.files; ++f) {
        // Files are dealt out round robin: with 100 directories, file 123 becomes d0023/f0123.
        // File numbers are not restarted per directory, so names are unique over the whole tree.
        // With one directory, everything lands in d0000.
        std::string path = top + "/" + numbered("d", f % shape.dirs) + "/" + numbered("f", f);
        writePatternFile(path, fileBytes, static_cast<uint64_t>(f));
    }
}

// The runs of data of the file with holes: evenly spread, with a hole before
// the first and after the last.
constexpr int kSparseRuns = 16;
// Puts each run in the middle of its sixteenth of the file, rounded down to a multiple of 64 KiB
// so that it starts on a block boundary. For 1 GiB the stride is 64 MiB, so run 0 starts at 32 MiB
// and run 15 at 992 MiB.
off_t sparseRunOffset(long long fileBytes, int run) {
    const long long stride = fileBytes / kSparseRuns;
    return static_cast<off_t>((stride * run + stride / 2) & ~0xFFFFll);
}

void makeSparseFile(const std::string& path, long long fileBytes, long long dataBytes) {
    fprintf(stderr, "making a file of %lld MiB holding %lld KiB\n", fileBytes >> 20,
            dataBytes >> 10);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    // The data is divided evenly over the runs: 1024 KiB in 16 runs makes 64 KiB each.
    std::vector<char> run(static_cast<size_t>(dataBytes / kSparseRuns));
    for (int i = 0; i < kSparseRuns; ++i) {
        fillPattern(run.data(), run.size(), static_cast<uint64_t>(i) + 99);
        // Writing at an offset past the end leaves the range between unallocated on a file system
        // that supports holes; that is what makes the file sparse.
        if (pwrite(fd, run.data(), run.size(), sparseRunOffset(fileBytes, i)) !=
            static_cast<ssize_t>(run.size()))
            die("write " + path);
    }
    // ftruncate extends the file beyond the last run, which creates the final hole and the full
    // length. The fsync settles the allocation, so the block count that expectBlocksOf later reads
    // from the source is final.
    if (ftruncate(fd, fileBytes) != 0 || fsync(fd) != 0 || close(fd) != 0) die("finish " + path);
}

// What a finished copy must hold, so that a side that "succeeds" without
// doing the work cannot win.
struct TreeSummary {
    long files = 0;
    long long bytes = 0;
    long wrongOwner = 0;
};
// nftw offers its callback no user pointer, so the totals and the expected owner pass through
// globals. summariseTree is therefore not reentrant.
TreeSummary gSummary;
uid_t gExpectedUid = 0;

int summarise(const char*, const struct stat* st, int type, struct FTW*) {
    // FTW_F stands for anything that is neither a directory nor a symbolic link, devices and pipes
    // included, hence the second test before counting a regular file.
    if (type == FTW_F && S_ISREG(st->st_mode)) {
        ++gSummary.files;
        gSummary.bytes += st->st_size;
    }
    // Owners are checked on directories too, the top one included, so a copy that gives just the
    // files to the new user is caught.
    if (type == FTW_F || type == FTW_D) gSummary.wrongOwner += st->st_uid != gExpectedUid;
    return 0;
}

TreeSummary summariseTree(const std::string& path, uid_t expectedUid) {
    // The globals still hold the previous walk and must be reset before this one.
    gSummary = TreeSummary();
    gExpectedUid = expectedUid;
    // FTW_PHYS keeps the walk from following symbolic links out of the tree, and 64 limits the
    // directories held open at once. A missing path leaves the totals at zero, which expectTree
    // reports as a tree of 0 files.
    nftw(path.c_str(), summarise, 64, FTW_PHYS);
    return gSummary;
}

// A figure measured for what it shows, with no target of its own.
constexpr double kNoTarget = 0;

struct Case {
    const char* key;
    const char* name;
    double target;        // on all CPUs
    double narrowTarget;  // on a few; kNoTarget where none is set
    bool needsRoot;
    std::function<void()> prepare;  // before every run of either side
    // Both command callbacks are called after prepare and before the clock starts, so they may
    // look at the files just laid out without the cost being timed.
    std::function<std::vector<Command>()> library;
    std::function<std::vector<Command>()> alternative;
    std::function<std::string()> verify;  // "" when the result is right
    std::function<void()> setUp = [] {};
    std::function<void()> tearDown = [] {};
};

struct Sample {
    double library = 0, alternative = 0;
};

struct CaseResult {
    // Points into the vector of cases in main, which must not grow or go away while results are in
    // use.
    const Case* c = nullptr;
    std::string cpus;  // the CPU set's name
    bool skipped = false;
    // Empty while the case is going well; any text marks the case as failed, stops its pairs and
    // makes the runner exit with 1.
    std::string failure;
    std::vector<Sample> samples;
    long libraryRssKiB = 0, alternativeRssKiB = 0;
};

// Takes a copy because it sorts. An even count gives the mean of the middle two: 0.4, 0.5, 0.6 and
// 0.9 give 0.55. No values give 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Runner {
public:
    Runner(const Settings& settings, const Workspace& space) : settings_(settings), space_(space) {}

    CaseResult run(const Case& c, const std::string& cpuSet, const cpu_set_t* cpus) {
        CaseResult result;
        result.c = &c;
        result.cpus = cpuSet;
        if (c.needsRoot && geteuid() != 0) {
            result.skipped = true;
            fprintf(stderr, "%s: skipped (needs root: owners and labels)\n", c.name);
            return result;
        }
        c.setUp();
        for (int pair = 0; pair < settings_.pairs && result.failure.empty(); ++pair) {
            Sample sample;
            bool libraryFirst = pair % 2 == 0;
            for (int side = 0; side < 2 && result.failure.empty(); ++side) {
                bool library = (side == 0) == libraryFirst;
                Timed timed = runSide(c, library, cpus, &result.failure);
                (library ? sample.library : sample.alternative) = timed.seconds;
                long& rss = library ? result.libraryRssKiB : result.alternativeRssKiB;
                rss = std::max(rss, timed.maxRssKiB);
            }
            if (!result.failure.empty()) break;
            result.samples.push_back(sample);
            fprintf(stderr, "%s, %s CPUs: pair %d/%d: library %.3f s, alternative %.3f s\n", c.name,
                    cpuSet.c_str(), pair + 1, settings_.pairs, sample.library, sample.alternative);
        }
        c.tearDown();
        if (!result.failure.empty())
            fprintf(stderr, "%s: FAILED: %s\n", c.name, result.failure.c_str());
        return result;
    }

private:
    Timed runSide(const Case& c, bool library, const cpu_set_t* cpus, std::string* failure) {
        // The order matters: prepare dirties pages, so the sync must follow it, and the commands
        // are built last because some of them list files that prepare has just laid.
        c.prepare();
        space_.syncAll();
        space_.resetLog();
        std::vector<Command> commands = library ? c.library() : c.alternative();
        // The clock covers the commands alone. Verification comes after it, so walking a large
        // tree to check it does not count against either side.
        Timed timed = runTimed(commands, space_.log(), cpus);
        const char* side = library ? "library" : "alternative";
        // The result is verified only if the commands succeeded, so the message names the first
        // cause and not the incomplete output that follows from it.
        if (!timed.ok) {
            *failure = std::string(side) + " side failed";
            space_.showLog();
        } else if (std::string wrong = c.verify(); !wrong.empty()) {
            *failure = std::string(side) + " side left a wrong result: " + wrong;
        }
        return timed;
    }

    const Settings& settings_;
    const Workspace& space_;
};

std::string expectTree(const std::string& path, const TreeShape& shape, long fileBytes, uid_t uid) {
    TreeSummary summary = summariseTree(path, uid);
    long long bytes = static_cast<long long>(shape.files) * fileBytes;
    if (summary.files != shape.files || summary.bytes != bytes) {
        return path + " holds " + std::to_string(summary.files) + " files of " +
               std::to_string(summary.bytes) + " bytes";
    }
    if (summary.wrongOwner)
        return std::to_string(summary.wrongOwner) + " entries with another owner";
    return "";
}

// lstat does not follow links, so a symbolic link in place of the copy is refused even if its
// target has the right size. The uid is ignored unless checkOwner is set.
std::string expectFile(const std::string& path, long long bytes, uid_t uid, bool checkOwner) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path + " missing";
    if (!S_ISREG(st.st_mode) || st.st_size != bytes) return path + " has the wrong size";
    if (checkOwner && st.st_uid != uid) return path + " has owner " + std::to_string(st.st_uid);
    return "";
}

// A copy of a file with holes may take the source's blocks and 1 % more.
std::string expectBlocksOf(const std::string& copy, const std::string& source, const Workspace& w) {
    w.syncAll();  // delayed allocation settles before the blocks are counted
    struct stat made, original;
    if (lstat(copy.c_str(), &made) != 0 || lstat(source.c_str(), &original) != 0)
        return copy + " missing";
    if (made.st_blocks * 100 > original.st_blocks * 101)
        return copy + " takes " + std::to_string(made.st_blocks) + " blocks, the source " +
               std::to_string(original.st_blocks);
    return "";
}

// lstat makes a dangling symbolic link count as still existing.
std::string expectGone(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? path + " still exists" : "";
}

// The idle processes of the holder scan, and one that holds a file under the
// scanned path, so that both sides have something to find.
class Sleepers {
public:
    // Appends to pids_, so a matching stop has to follow before the next start; Runner's setUp and
    // tearDown provide that pairing.
    void start(int count, const std::string& heldFile) {
        for (int i = 0; i < count; ++i) pids_.push_back(spawn({"sleep", "100000"}, "/dev/null"));
        // The holder cannot go through spawn, which gives its children /dev/null as standard
        // input. Here the held file becomes descriptor 0 and stays open across the exec for as
        // long as sleep runs.
        pid_t holder = fork();
        if (holder < 0) die("fork");
        if (holder == 0) {
            int fd = open(heldFile.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
            execlp("sleep", "sleep", "100000", static_cast<char*>(nullptr));
            _exit(127);
        }
        pids_.push_back(holder);
        usleep(200000);  // let every sleeper reach its exec
    }
    void stop() {
        // All are signalled before the first wait, so they end side by side. The waits then reap
        // them, which keeps zombies out of the process table that the next scan reads.
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        // Without this a later stop would signal process ids that the system may have given to
        // others.
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

// Returns full paths, in whatever order the directory yields them, so that they can be handed to
// rm as they are. A directory that cannot be opened ends the run.
std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) die("opendir " + path);
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(path + "/" + entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

// The tree targets on all CPUs are those of the copy that runs on a pool of
// workers; the other cases must not lose what they have.
std::vector<Case> makeCases(const Settings& s, const Workspace& w, Sleepers* sleepers) {
    const std::string tree = w / "master/tree", large = w / "master/large.bin";
    const std::string flat = w / "master/flat", big = w / "master/big";
    const std::string sparse = w / "master/sparse.bin";
    const std::string outTree = w / "out/tree", outLarge = w / "out/large.bin";
    const std::string moveSrc = w / "move/tree", resetRoot = w / "reset/root";
    const std::string holders = w / "holders";
    const long long largeBytes = s.largeMiB << 20;
    const long long sparseBytes = s.sparseMiB << 20;
    const TreeShape treeShape{s.files, s.dirs}, flatShape{s.files, 1};
    const TreeShape bigShape{s.bigFiles, s.bigDirs};
    const long fileBytes = s.fileBytes;
    const std::string user = std::to_string(kReceivingUser);
    const Command cleanOut = {"rm", "-rf", outTree, outLarge, outLarge + "_tmp4242"};
    auto removeOut = [&w, cleanOut] { w.quiet(cleanOut); };
    auto driver = [&s](std::initializer_list<std::string> words) {
        Command command = {s.driver};
        command.insert(command.end(), words);
        return std::vector<Command>{command};
    };
    // A tree copied into the receiving user, against cp -r and chown -R.
    auto treeCopy = [&](const char* key, const char* name, double target, const std::string& from,
                        const TreeShape& shape) {
        return Case{key,
                    name,
                    target,
                    1.0,
                    true,
                    removeOut,
                    [=] {
                        return driver({"copy", from, outTree, user, "0"});
                    },
                    [=] {
                        return std::vector<Command>{{"cp", "-r", from, outTree},
                                                    {"chown", "-R", kReceivingOwner, outTree}};
                    },
                    [=] { return expectTree(outTree, shape, fileBytes, kReceivingUid); }};
    };

    // The same copy against the best a user can do with the tools: eight
    // cp -r && chown -R side by side, one per top-level folder.
    auto parallelTreeCopy = [&](const char* key, const char* name, double target,
                                const std::string& from, const TreeShape& shape) {
        return Case{key,
                    name,
                    target,
                    kNoTarget,
                    true,
                    removeOut,
                    [=] {
                        return driver({"copy", from, outTree, user, "0"});
                    },
                    [=] {
                        const std::string owner = kReceivingOwner;
                        return std::vector<Command>{
                            {"sh", "-c",
                             "mkdir " + outTree + " && chown " + owner + " " + outTree + " && cd " +
                                 from + " && ls | xargs -P8 -I{} sh -c \"cp -r '{}' '" + outTree +
                                 "/{}' && chown -R " + owner + " '" + outTree + "/{}'\""}};
                    },
                    [=] { return expectTree(outTree, shape, fileBytes, kReceivingUid); }};
    };
    // What a wiped root must look like, whichever side wiped it.
    auto expectResetRoot = [=] {
        return entriesOf(resetRoot).empty() ? std::string() : resetRoot + " is not empty";
    };
    auto layResetRoot = [=, &w] {
        w.quiet({"rm", "-rf", resetRoot});
        w.quiet({"cp", "-a", tree, resetRoot});
    };

    std::vector<Case> cases;
    cases.push_back(treeCopy("tree-copy", "tree copy", 0.5, tree, treeShape));
    cases.push_back(
        parallelTreeCopy("tree-copy-parallel", "tree copy, 8 pipelines", 0.6, tree, treeShape));
    cases.push_back(treeCopy("one-folder-copy", "one-folder copy", 0.8, flat, flatShape));
    cases.push_back(treeCopy("big-tree-copy", "big tree copy", 0.5, big, bigShape));
    cases.push_back(parallelTreeCopy("big-tree-copy-parallel", "big tree copy, 8 pipelines", 0.6,
                                     big, bigShape));
    cases.push_back({"tree-move", "tree move", 0.9, 1.0, true,
                     [=, &w] {
                         w.quiet(cleanOut);
                         w.quiet({"rm", "-rf", moveSrc});
                         w.quiet({"cp", "-a", tree, moveSrc});
                     },
                     [=] {
                         return driver({"copy", moveSrc, outTree, user, "4"});
                     },
                     [=] {
                         return std::vector<Command>{{"cp", "-r", moveSrc, outTree},
                                                     {"chown", "-R", kReceivingOwner, outTree},
                                                     {"sync", "-f", outTree},
                                                     {"rm", "-rf", moveSrc}};
                     },
                     [=] {
                         std::string wrong = expectGone(moveSrc);
                         return wrong.empty()
                                    ? expectTree(outTree, treeShape, fileBytes, kReceivingUid)
                                    : wrong;
                     }});
    // One file copied to the receiving user, against cp then chown.
    auto fileCopy = [=](const char* key, const char* name, double target, const std::string& source,
                        std::function<std::string()> verify) {
        return Case{key,
                    name,
                    target,
                    target,
                    true,
                    removeOut,
                    [=] {
                        return driver({"copy", source, outLarge, user, "0"});
                    },
                    [=] {
                        return std::vector<Command>{{"cp", source, outLarge},
                                                    {"chown", kReceivingOwner, outLarge}};
                    },
                    std::move(verify)};
    };
    cases.push_back(fileCopy("large-file", "large file", 1.1, large, [=] {
        return expectFile(outLarge, largeBytes, kReceivingUid, true);
    }));
    cases.push_back(fileCopy("sparse-file", "file with holes", 1.0, sparse, [=, &w] {
        std::string wrong = expectFile(outLarge, sparseBytes, kReceivingUid, true);
        return wrong.empty() ? expectBlocksOf(outLarge, sparse, w) : wrong;
    }));
    cases.push_back(
        {"path-copy", "path copy", 1.1, 1.1, false, removeOut,
         [=] {
             return driver({"copy-file", large, outLarge});
         },
         [=] {
             return std::vector<Command>{{"cp", large, outLarge}, {"sync", "-f", outLarge}};
         },
         [=] { return expectFile(outLarge, largeBytes, 0, false); }});
    cases.push_back(
        {"chunked-copy", "chunked copy", 1.25, 1.25, true, removeOut,
         [=, &s] {
             return driver({"chunk", large, outLarge, user, std::to_string(s.chunkMiB << 20)});
         },
         [=] {
             return std::vector<Command>{
                 {"dd", "if=" + large, "of=" + outLarge, "bs=64K", "status=none"},
                 {"sync", "-f", outLarge}};
         },
         [=] { return expectFile(outLarge, largeBytes, 0, false); }});
    cases.push_back({"storage-reset", "storage reset", 0.4, 1.0, false, layResetRoot,
                     [=] {
                         return driver({"reset", resetRoot, "1"});
                     },
                     [=] {
                         Command command = {"rm", "-rf"};
                         for (const std::string& entry : entriesOf(resetRoot))
                             command.push_back(entry);
                         return std::vector<Command>{command};
                     },
                     expectResetRoot});
    cases.push_back({"storage-reset-parallel", "storage reset, 8 rm", 0.8, kNoTarget, false,
                     layResetRoot,
                     [=] {
                         return driver({"reset", resetRoot, "1"});
                     },
                     [=] {
                         return std::vector<Command>{
                             {"sh", "-c", "cd " + resetRoot + " && ls | xargs -P8 -n4 rm -rf"}};
                     },
                     expectResetRoot});
    Case scan = {"holder-scan",
                 "holder scan",
                 0.5,
                 0.5,
                 false,
                 [] {},
                 [=] {
                     return driver({"holders", holders, "0"});
                 },
                 [=] {
                     return std::vector<Command>{{"lsof", "+D", holders}};
                 },
                 [] { return std::string(); }};
    int idle = s.idle;
    scan.setUp = [=, &w] {
        w.quiet({"mkdir", "-p", holders});
        for (int i = 0; i < 100; ++i) writePatternFile(holders + "/" + numbered("f", i), 4096, i);
        sleepers->start(idle, holders + "/" + numbered("f", 7));
    };
    scan.tearDown = [sleepers] { sleepers->stop(); };
    cases.push_back(scan);
    return cases;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    // The loop also runs when start equals the size, which handles a trailing comma or an empty
    // text. Empty words are dropped, so "all,,2" gives all and 2.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) words.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return words;
}

bool selected(const Settings& s, const char* key) {
    if (s.cases.empty()) return true;
    // The added commas make the search match whole keys: ",tree-copy," is not found in
    // ",big-tree-copy,", although the bare key would be. Blanks around a key are not trimmed.
    std::string list = "," + s.cases + ",";
    return list.find("," + std::string(key) + ",") != std::string::npos;
}

bool anySelected(const Settings& s, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (selected(s, key)) return true;
    }
    return false;
}

void prepareData(const Settings& s, const Workspace& w) {
    makeDirectory(w / "master");
    makeDirectory(w / "out");
    makeDirectory(w / "move");
    makeDirectory(w / "reset");
    if (anySelected(s, {"tree-copy", "tree-copy-parallel", "tree-move", "storage-reset",
                        "storage-reset-parallel"}))
        makeTree(w / "master/tree", {s.files, s.dirs}, s.fileBytes);
    if (anySelected(s, {"one-folder-copy"})) makeTree(w / "master/flat", {s.files, 1}, s.fileBytes);
    if (anySelected(s, {"big-tree-copy", "big-tree-copy-parallel"}))
        makeTree(w / "master/big", {s.bigFiles, s.bigDirs}, s.fileBytes);
    if (anySelected(s, {"large-file", "path-copy", "chunked-copy"})) {
        fprintf(stderr, "making a file of %ld MiB\n", s.largeMiB);
        writePatternFile(w / "master/large.bin", s.largeMiB << 20, 7);
    }
    if (anySelected(s, {"sparse-file"}))
        makeSparseFile(w / "master/sparse.bin", s.sparseMiB << 20, s.sparseKiB << 10);
    if (geteuid() == 0) {
        std::string owner = std::to_string(kSourceAppUid) + ":" + std::to_string(kSourceAppUid);
        w.quiet({"chown", "-R", owner, w / "master"});
    }
}

// A CPU set by name: "all" is the runner's own affinity (no binding), a
// count n its first n CPUs. False when the runner has fewer.
bool cpuSetNamed(const std::string& name, cpu_set_t* set, bool* bind) {
    *bind = name != "all";
    // For "all" the set is left unfilled, and the caller must not use it.
    if (!*bind) return true;
    cpu_set_t own;
    if (sched_getaffinity(0, sizeof own, &own) != 0) die("sched_getaffinity");
    // A name that does not start with a number becomes 0 here and is refused by the next line.
    long want = strtol(name.c_str(), nullptr, 10);
    if (want < 1) return false;
    CPU_ZERO(set);
    for (int cpu = 0; cpu < CPU_SETSIZE && want > 0; ++cpu) {
        // Counts only CPUs the runner may use. With an affinity of 0, 2, 3 and 5, a count of 2
        // selects 0 and 2.
        if (!CPU_ISSET(cpu, &own)) continue;
        CPU_SET(cpu, set);
        --want;
    }
    return want == 0;
}

std::string cpusOf(const cpu_set_t& set) {
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

void printTable(const Settings& s, const std::vector<CaseResult>& results) {
    time_t t = time(nullptr);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", gmtime(&t));
    cpu_set_t own;
    sched_getaffinity(0, sizeof own, &own);
    printf(
        "\n%s, nproc %ld, runner's CPUs %d, %d pairs, tree of %ld files of %ld bytes in %ld "
        "directories, big tree %ld files in %ld, large file %ld MiB, file with holes %ld MiB "
        "holding %ld KiB, chunk range %ld MiB, %d idle processes\n\n",
        when, sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&own), s.pairs, s.files, s.fileBytes, s.dirs,
        s.bigFiles, s.bigDirs, s.largeMiB, s.sparseMiB, s.sparseKiB, s.chunkMiB, s.idle);
    printf(
        "| case | CPUs | library median s | alternative median s | median ratio | target | "
        "peak RSS KiB lib / alt | met? |\n");
    printf("| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |\n");
    for (const CaseResult& r : results) {
        const Case& c = *r.c;
        const double target = r.cpus == "all" ? c.target : c.narrowTarget;
        char targetText[16] = "-";
        if (target != kNoTarget) snprintf(targetText, sizeof targetText, "%.2f", target);
        if (r.skipped || !r.failure.empty() || r.samples.empty()) {
            printf("| %s | %s | - | - | - | %s | - | %s |\n", c.name, r.cpus.c_str(), targetText,
                   r.skipped ? "skipped (not root)" : "FAILED");
            continue;
        }
        std::vector<double> lib, alt, ratio;
        for (const Sample& sample : r.samples) {
            lib.push_back(sample.library);
            alt.push_back(sample.alternative);
            ratio.push_back(sample.library / sample.alternative);
        }
        double m = median(ratio);
        const char* met = target == kNoTarget ? "no target" : m <= target ? "yes" : "no";
        printf("| %s | %s | %.3f | %.3f | %.2f | %s | %ld / %ld | %s |\n", c.name, r.cpus.c_str(),
               median(lib), median(alt), m, targetText, r.libraryRssKiB, r.alternativeRssKiB, met);
    }
    fflush(stdout);
}

std::string driverBesideRunner() {
    char self[4096];
    // readlink adds no null byte, so one place is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "vesk_bench";
    self[n] = '\0';
    std::string path = self;
    // Keeps everything up to and including the last slash: /a/b/vesk_bench_runner gives
    // /a/b/vesk_bench.
    return path.substr(0, path.rfind('/') + 1) + "vesk_bench";
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    s.pairs = static_cast<int>(settingFromEnvironment("VESK_BENCH_PAIRS", 5, 1));
    s.files = settingFromEnvironment("VESK_BENCH_FILES", 10000, 1);
    s.dirs = settingFromEnvironment("VESK_BENCH_DIRS", 100, 1);
    s.fileBytes = settingFromEnvironment("VESK_BENCH_FILE_BYTES", 4096, 0);
    s.largeMiB = settingFromEnvironment("VESK_BENCH_LARGE_MIB", 1024, 1);
    s.chunkMiB = settingFromEnvironment("VESK_BENCH_CHUNK_MIB", 8, 1);
    s.idle = static_cast<int>(settingFromEnvironment("VESK_BENCH_IDLE", 200, 0));
    s.bigFiles = settingFromEnvironment("VESK_BENCH_BIG_FILES", 100000, 1);
    s.bigDirs = settingFromEnvironment("VESK_BENCH_BIG_DIRS", 1000, 1);
    s.sparseMiB = settingFromEnvironment("VESK_BENCH_SPARSE_MIB", 1024, 1);
    s.sparseKiB = settingFromEnvironment("VESK_BENCH_SPARSE_KIB", 1024, 16);
    if (const char* sets = getenv("VESK_BENCH_CPUS")) s.cpuSets = splitList(sets);
    if (const char* cases = getenv("VESK_BENCH_CASES")) s.cases = cases;
    s.driver = argc > 1 ? argv[1] : driverBesideRunner();
    if (access(s.driver.c_str(), X_OK) != 0) die("driver " + s.driver);

    // Every record on a log file would be formatted and written: time the
    // library as the daemon runs it, with its sinks at their defaults.
    unsetenv("VESK_LOG_FILE");
    unsetenv("VESK_LOG_LEVEL");
    unsetenv("VESK_PROPERTY_FILE");
    if (geteuid() != 0) {
        fprintf(stderr,
                "not root: tree copy, large file, tree move and chunked copy change "
                "owners or labels and are skipped\n");
    }

    Workspace space;
    prepareData(s, space);
    Sleepers sleepers;
    Runner runner(s, space);
    std::vector<CaseResult> results;
    const std::vector<Case> cases = makeCases(s, space, &sleepers);
    for (const std::string& name : s.cpuSets) {
        cpu_set_t set;
        bool bind = false;
        if (!cpuSetNamed(name, &set, &bind)) {
            fprintf(stderr, "CPU set %s: the runner has fewer CPUs; skipped\n", name.c_str());
            continue;
        }
        if (bind) fprintf(stderr, "on CPUs %s\n", cpusOf(set).c_str());
        for (const Case& c : cases) {
            if (selected(s, c.key)) results.push_back(runner.run(c, name, bind ? &set : nullptr));
        }
    }
    printTable(s, results);
    for (const CaseResult& r : results) {
        if (!r.failure.empty()) return 1;
    }
    return 0;
}
