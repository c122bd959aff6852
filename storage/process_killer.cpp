#define LOG_TAG "ProcessKiller"

#include <vesk/process_killer.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "platform/multiuser.h"
#include "storage/held_identity.h"
#include "storage/process_killer_internal.h"
#include "util/errno_and_eintr.h"
#include "util/full_sleep.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace vesk {
namespace {

using walk::isDotOrDotDot;

// fgets() into a buffer of this size hands out at most one byte less per line.
constexpr size_t kMapsLineSize = 4196;
constexpr size_t kMapsPieceMax = kMapsLineSize - 1;
constexpr int kDeathWaitRounds = 3;
constexpr useconds_t kDeathWaitMicros = 500000;

struct MountPoint {
    const char* text;
    size_t length;
};

// The mount-point rule on a candidate of known length: a position at or past
// the end reads as the terminating NUL, so maps pieces need no copy.
bool matchesMountPoint(const char* candidate, size_t length, const MountPoint& mount) {
    if (mount.length < 2 || length < mount.length) return false;
    if (memcmp(candidate, mount.text, mount.length) != 0) return false;
    if (mount.text[mount.length - 1] == '/') return true;
    return length == mount.length || candidate[mount.length] == '/';
}

void keepFound(char* found, size_t foundSize, const char* text, size_t length) {
    if (!found) return;
    memset(found, 0, foundSize);
    if (foundSize >= 2) memcpy(found, text, std::min(length, foundSize - 1));
}

// A /proc link's text, read with readlinkat() into a buffer of
// kPathBufferSize bytes.
struct LinkText {
    size_t length = 0;  // 0 when the entry is no link, is gone, or names nothing
    // The text is not all there: the kernel would not give a path that long
    // (ENAMETOOLONG), or it filled the buffer and may have been cut.
    bool partial = false;
};

LinkText readLinkAt(int dirFd, const char* name, char* target) {
    ssize_t n = readlinkat(dirFd, name, target, kPathBufferSize - 1);
    if (n < 1) return LinkText{0, n < 0 && errno == ENAMETOOLONG};
    target[n] = '\0';
    return LinkText{static_cast<size_t>(n), static_cast<size_t>(n) >= kPathBufferSize - 1};
}

// What one scan looks for. By text, the mount-point rule on the path given;
// where a link's text cannot be read, by identity: what the link leads to is
// the path's top (or the entry whose removal failed) or lies below it. The
// identity is looked up only when a scan first needs it, so that the scan of
// ordinary processes costs what it did.
class ScanTarget {
public:
    // The exported form: a path, resolved by identity only if needed.
    explicit ScanTarget(const char* path)
        : mount{path, strlen(path)}, treeDirFd_(AT_FDCWD), treeName_(path) {}

    // The reset's form: the entry `name` of the open folder dirFd, shown as
    // `path`, whose removal failed.
    ScanTarget(int dirFd, const char* name, const char* path)
        : mount{path, strlen(path)}, treeDirFd_(dirFd), treeName_(name), entryForm_(true) {
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) setTop(st);
        resolved_ = true;
    }

    ScanTarget(const ScanTarget&) = delete;
    ScanTarget& operator=(const ScanTarget&) = delete;

    const MountPoint mount;

    // The entry itself, when the scan was given one, for what only its own
    // identity can tell (a mapping of it, whatever text the maps show).
    const HeldTop* entry() const { return entryForm_ && top_ ? &*top_ : nullptr; }

    // Whether the link `name` in dirFd, whose text could not be read, leads
    // to the top or below it.
    bool leadsUnderByIdentity(int dirFd, const char* name) {
        // Where the text rule matches nothing ("/" or ""), identity matches
        // nothing either: every deep holder lies under "/", and finding one
        // would take a walk of the whole file system.
        if (mount.length < 2) return false;
        struct stat st;
        if (fstatat(dirFd, name, &st, 0) != 0) return false;
        const HeldTop* top = resolvedTop();
        if (!top) return false;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd dir(openat(dirFd, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
            return dir.valid() && vesk::climbsTo(dir.get(), *top, &climbs_);
        }
        if (vesk::identityOf(st) == top->identity) return !top->strictlyBelow;
        return deep_->contains(vesk::identityOf(st));
    }

private:
    const HeldTop* resolvedTop() {
        if (!resolved_) {
            resolved_ = true;
            struct stat st;
            if (stat(mount.text, &st) == 0) setTop(st);
        }
        return top_ ? &*top_ : nullptr;
    }

    void setTop(const struct stat& st) {
        HeldTop top;
        top.identity = vesk::identityOf(st);
        top.directory = S_ISDIR(st.st_mode);
        top.strictlyBelow = mount.length > 0 && mount.text[mount.length - 1] == '/';
        top_ = top;
        deep_.emplace(treeDirFd_, treeName_, mount.text, top);
    }

    int treeDirFd_;
    const char* treeName_;
    bool entryForm_ = false;
    bool resolved_ = false;
    std::optional<HeldTop> top_;
    std::optional<vesk::DeepEntries> deep_;
    vesk::ClimbMemo climbs_;
};

// Lists a directory through getdents64() into a buffer that lives on the
// caller's stack: a scan reads hundreds of small /proc directories, and a
// directory stream would cost an allocation for each of them.
class DirentReader {
public:
    explicit DirentReader(int fd) : fd_(fd) {}
    DirentReader(const DirentReader&) = delete;
    DirentReader& operator=(const DirentReader&) = delete;

    // The next name other than "." and "..", or null at the end.
    const char* next() {
        for (;;) {
            if (offset_ >= size_) {
                ssize_t n = getdents64(fd_, buffer_, sizeof buffer_);
                if (n <= 0) return nullptr;
                size_ = static_cast<size_t>(n);
                offset_ = 0;
            }
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_ + offset_);
            offset_ += entry->d_reclen;
            if (!isDotOrDotDot(entry->d_name)) return entry->d_name;
        }
    }

private:
    int fd_;
    alignas(8) char buffer_[8192];
    size_t size_ = 0;
    size_t offset_ = 0;
};

// Hands out the lines of a maps file as fgets() into a kMapsLineSize buffer
// would: a longer line arrives in pieces, and each piece counts as a line.
class MapsLineReader {
public:
    explicit MapsLineReader(int fd) : fd_(fd) {}
    MapsLineReader(const MapsLineReader&) = delete;
    MapsLineReader& operator=(const MapsLineReader&) = delete;

    bool next(const char** line, size_t* length) {
        for (;;) {
            size_t available = end_ - start_;
            const char* at = buffer_ + start_;
            size_t window = std::min(available, kMapsPieceMax);
            const char* newline = static_cast<const char*>(memchr(at, '\n', window));
            if (newline || available >= kMapsPieceMax || (atEnd_ && available > 0)) {
                *line = at;
                *length = newline ? static_cast<size_t>(newline - at) + 1 : window;
                start_ += *length;
                return true;
            }
            if (atEnd_) return false;
            fill(at, available);
        }
    }

private:
    void fill(const char* rest, size_t restLength) {
        memmove(buffer_, rest, restLength);
        start_ = 0;
        end_ = restLength;
        ssize_t n = TEMP_FAILURE_RETRY(read(fd_, buffer_ + end_, sizeof buffer_ - end_));
        if (n <= 0)
            atEnd_ = true;
        else
            end_ += static_cast<size_t>(n);
    }

    int fd_;
    // Room for an unfinished piece plus one more read.
    char buffer_[2 * kMapsLineSize];
    size_t start_ = 0;
    size_t end_ = 0;
    bool atEnd_ = false;
};

// Each check below takes a descriptor its caller opened, and answers "not
// found" for an invalid one: a process that ended meanwhile is passed over.

void readProcessName(int cmdlineFd, char* name, size_t size) {
    if (size == 0) return;
    if (cmdlineFd < 0) {
        snprintf(name, size, "???");
        return;
    }
    ssize_t n = TEMP_FAILURE_RETRY(read(cmdlineFd, name, size - 1));
    name[n > 0 ? n : 0] = '\0';
}

// A link whose text could not be read is decided by what it leads to; the
// message then names the path given to the scan.
bool linkLeadsUnder(int dirFd, const char* name, ScanTarget& scan, char* found, size_t foundSize) {
    char target[kPathBufferSize];
    const LinkText text = readLinkAt(dirFd, name, target);
    if (text.length > 0 && matchesMountPoint(target, text.length, scan.mount)) {
        keepFound(found, foundSize, target, text.length);
        return true;
    }
    if (!text.partial || !scan.leadsUnderByIdentity(dirFd, name)) return false;
    keepFound(found, foundSize, scan.mount.text, scan.mount.length);
    return true;
}

bool findOpenDescriptor(int fdDirFd, ScanTarget& scan, char* found, size_t foundSize) {
    if (fdDirFd < 0) return false;
    DirentReader entries(fdDirFd);
    while (const char* entry = entries.next())
        if (linkLeadsUnder(fdDirFd, entry, scan, found, foundSize)) return true;
    return false;
}

// A mapping of the very entry the scan was given, whatever text the maps
// file shows for it (a path too long for the line, one seen from another
// mount namespace, the exact name the maps rule passes over).
bool findMappedEntry(int taskDirFd, const ScanTarget& scan, char* found, size_t foundSize) {
    const HeldTop* entry = scan.entry();
    if (!entry || entry->directory) return false;
    UniqueFd mapFiles(openat(taskDirFd, "map_files", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mapFiles.valid()) return false;
    DirentReader mappings(mapFiles.get());
    while (const char* mapping = mappings.next()) {
        struct stat st;
        if (fstatat(mapFiles.get(), mapping, &st, 0) == 0 &&
            vesk::identityOf(st) == entry->identity) {
            keepFound(found, foundSize, scan.mount.text, scan.mount.length);
            return true;
        }
    }
    return false;
}

bool findFileMap(int mapsFd, const MountPoint& mount, char* found, size_t foundSize) {
    if (mapsFd < 0) return false;
    MapsLineReader lines(mapsFd);
    const char* line;
    size_t length;
    while (lines.next(&line, &length)) {
        const char* slash = static_cast<const char*>(memchr(line, '/', length));
        if (!slash) continue;
        // The candidate keeps the line's newline: a mapping of exactly the
        // mount point does not match, a file below it does.
        size_t candidateLength = length - static_cast<size_t>(slash - line);
        if (matchesMountPoint(slash, candidateLength, mount)) {
            keepFound(found, foundSize, slash, candidateLength);
            return true;
        }
    }
    return false;
}

int ownerOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SLOGE("fstat failed (%s)", strerror(errno));
        return -1;
    }
    return static_cast<int>(st.st_uid);
}

UniqueFd openProcessFile(int pid, const char* name, int flags) {
    char path[kPathBufferSize];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return UniqueFd(open(path, flags | O_CLOEXEC));
}

enum class Hold { kNothing, kOpenFile, kFileMap, kCwd, kRoot, kExe };

// What a task holds lies in three tables, which threads may or may not share
// with one another: descriptors, memory (mappings and the executable), and
// the file-system context (working and root directory).
enum Resources : unsigned {
    kDescriptors = 1u << 0,
    kMemory = 1u << 1,
    kFsContext = 1u << 2,
    kAllResources = kDescriptors | kMemory | kFsContext,
};

// The holding tests in their order, on the resources asked for of one task
// (a process's own entry in /proc, or one of its threads'); the first that
// holds decides.
Hold findHoldIn(int taskDirFd, unsigned resources, ScanTarget& scan, char* found) {
    if (resources & kDescriptors) {
        UniqueFd fdDir(openat(taskDirFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (findOpenDescriptor(fdDir.get(), scan, found, kPathBufferSize)) return Hold::kOpenFile;
    }
    if (resources & kMemory) {
        UniqueFd maps(openat(taskDirFd, "maps", O_RDONLY | O_CLOEXEC));
        if (findFileMap(maps.get(), scan.mount, found, kPathBufferSize) ||
            findMappedEntry(taskDirFd, scan, found, kPathBufferSize))
            return Hold::kFileMap;
    }
    if (resources & kFsContext) {
        if (linkLeadsUnder(taskDirFd, "cwd", scan, nullptr, 0)) return Hold::kCwd;
        if (linkLeadsUnder(taskDirFd, "root", scan, nullptr, 0)) return Hold::kRoot;
    }
    if ((resources & kMemory) && linkLeadsUnder(taskDirFd, "exe", scan, nullptr, 0))
        return Hold::kExe;
    return Hold::kNothing;
}

// The fields of /proc/PID/stat that the scan needs.
struct ProcessStat {
    char state = '?';
    long threads = 0;
    unsigned long long startTime = 0;  // clock ticks after boot
};

// Read through the process's own entry, which stays bound to the process
// it was opened for: once that process is gone the read fails, whoever has
// taken its pid meanwhile.
bool readProcessStat(int processDirFd, ProcessStat* stat) {
    UniqueFd fd(openat(processDirFd, "stat", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char text[1024];
    ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), text, sizeof text - 1));
    if (n <= 0) return false;
    text[n] = '\0';
    // The command name before the fields may hold blanks and ")" itself.
    const char* at = strrchr(text, ')');
    if (!at) return false;
    ++at;
    constexpr int kState = 3, kThreads = 20, kStartTime = 22;
    for (int field = kState; field <= kStartTime; ++field) {
        while (*at == ' ') ++at;
        if (*at == '\0') return false;
        if (field == kState) stat->state = *at;
        if (field == kThreads) stat->threads = strtol(at, nullptr, 10);
        if (field == kStartTime) stat->startTime = strtoull(at, nullptr, 10);
        while (*at != '\0' && *at != ' ') ++at;
    }
    return true;
}

// A process's own entry shows only its main thread: another thread cloned
// without sharing a table holds what the main thread does not, and a main
// thread that has exited shows nothing at all.
bool mayHoldThroughOtherThreads(const ProcessStat& stat) {
    return stat.threads > 1 || stat.state == 'Z';
}

// Whether task b holds a table of its own beside task a's: kcmp() answers 0
// when they share it. A kernel without kcmp() cannot tell, so the scan
// looks; a task the caller may not inspect (EPERM) shows nothing the scan
// could read, and one that is gone (ESRCH) holds nothing.
bool hasOwnTable(pid_t a, pid_t b, int kcmpType) {
    long answer = syscall(SYS_kcmp, a, b, kcmpType, 0, 0);
    return answer > 0 || (answer < 0 && errno == ENOSYS);
}

// The resources of thread tid that neither the main thread nor the thread
// last looked at for that resource share; the common case of threads that
// all share one table thus reads it once. lastLooked[] keeps, per resource,
// that thread (0 for none yet).
unsigned resourcesToLookAt(pid_t pid, pid_t tid, pid_t lastLooked[3]) {
    static constexpr struct {
        unsigned resource;
        int kcmpType;
    } kTables[3] = {{kDescriptors, KCMP_FILES}, {kMemory, KCMP_VM}, {kFsContext, KCMP_FS}};
    unsigned resources = 0;
    for (int i = 0; i < 3; ++i) {
        if (!hasOwnTable(pid, tid, kTables[i].kcmpType)) continue;
        if (lastLooked[i] != 0 && !hasOwnTable(lastLooked[i], tid, kTables[i].kcmpType)) continue;
        lastLooked[i] = tid;
        resources |= kTables[i].resource;
    }
    return resources;
}

Hold findHoldInOtherThreads(int processDirFd, pid_t pid, ScanTarget& scan, char* found) {
    UniqueFd taskDir(openat(processDirFd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!taskDir.valid()) return Hold::kNothing;
    DirentReader tasks(taskDir.get());
    pid_t lastLooked[3] = {0, 0, 0};
    while (const char* name = tasks.next()) {
        const int tid = ProcessKiller::getPid(name);
        if (tid <= 0 || tid == pid) continue;
        const unsigned resources = resourcesToLookAt(pid, tid, lastLooked);
        if (resources == 0) continue;
        UniqueFd taskFd(openat(taskDir.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!taskFd.valid()) continue;
        Hold hold = findHoldIn(taskFd.get(), resources, scan, found);
        if (hold != Hold::kNothing) return hold;
    }
    return Hold::kNothing;
}

Hold findHold(int processDirFd, pid_t pid, const ProcessStat& stat, ScanTarget& scan, char* found) {
    // No candidate can match a mount point this short.
    if (scan.mount.length < 2) return Hold::kNothing;
    Hold hold = findHoldIn(processDirFd, kAllResources, scan, found);
    if (hold != Hold::kNothing || !mayHoldThroughOtherThreads(stat)) return hold;
    return findHoldInOtherThreads(processDirFd, pid, scan, found);
}

bool isProtectedSystemServer(const char* name, int processDirFd) {
    return name[0] != '\0' && strcmp(name, "system_server") == 0 &&
           ownerOf(processDirFd) == static_cast<int>(vesk::kSystemUid);
}

// A process found holding something: its entry in /proc, opened before it
// was examined, and its start time read then.
struct Finding {
    int pid = 0;
    UniqueFd processDir;
    unsigned long long startTime = 0;
};

// The candidate test that both scans apply to an entry of /proc. True for a
// process that holds something under the mount point, after logging why
// (each message preceded by `prefix`).
bool examineProcEntry(int procFd, const char* entryName, ScanTarget& scan, const char* prefix,
                      pid_t self, Finding* finding) {
    int pid = ProcessKiller::getPid(entryName);
    // A daemon holding a file under the path must not kill itself mid-reset.
    if (pid <= 0 || pid == self) return false;
    UniqueFd processDir(openat(procFd, entryName, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!processDir.valid()) return false;
    ProcessStat stat;
    if (!readProcessStat(processDir.get(), &stat)) return false;

    char name[kPathBufferSize];
    {
        UniqueFd cmdline(openat(processDir.get(), "cmdline", O_RDONLY | O_CLOEXEC));
        readProcessName(cmdline.get(), name, sizeof name);
    }
    if (isProtectedSystemServer(name, processDir.get())) {
        SLOGW("Process %d is System server process.. do not kill it!", pid);
        return false;
    }

    char found[kPathBufferSize];
    const MountPoint& mount = scan.mount;
    switch (findHold(processDir.get(), pid, stat, scan, found)) {
        case Hold::kNothing: return false;
        case Hold::kOpenFile:
            SLOGE("%sProcess %s (%d) has open file %s", prefix, name, pid, found);
            break;
        case Hold::kFileMap:
            SLOGE("%sProcess %s (%d) has open filemap for %s", prefix, name, pid, found);
            break;
        case Hold::kCwd:
            SLOGE("%sProcess %s (%d) has cwd within %s", prefix, name, pid, mount.text);
            break;
        case Hold::kRoot:
            SLOGE("%sProcess %s (%d) has chroot within %s", prefix, name, pid, mount.text);
            break;
        case Hold::kExe:
            SLOGE("%sProcess %s (%d) has executable path within %s", prefix, name, pid, mount.text);
            break;
    }
    finding->pid = pid;
    finding->processDir = std::move(processDir);
    finding->startTime = stat.startTime;
    return true;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}

int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

bool stillTheExaminedProcess(const Finding& finding) {
    ProcessStat now;
    return readProcessStat(finding.processDir.get(), &now) && now.startTime == finding.startTime;
}

// The pid of a process that ended after its examination may already name
// another process, which must not be signalled. The pidfd, taken first,
// names whoever has the pid at that moment; the examined process is still
// there afterwards, under the same start time, only if that was it. Without
// pidfds the same check before kill() narrows the window without closing it.
class ExaminedProcess {
public:
    explicit ExaminedProcess(const Finding& finding) : finding_(finding) {
        pidfd_.reset(pidfdOpen(finding.pid));
        if (!pidfd_.valid()) openError_ = errno;
        present_ = (pidfd_.valid() || openError_ == ENOSYS) && stillTheExaminedProcess(finding);
    }

    // False, with the reason logged, when the process may not be signalled.
    bool canSignal() const {
        if (present_) return true;
        if (openError_ == 0 || openError_ == ESRCH || openError_ == ENOSYS)
            SLOGW("Process %d ended before it was signalled", finding_.pid);
        else
            SLOGE("Cannot signal process %d (%s)", finding_.pid, strerror(openError_));
        return false;
    }

    void signal(int sig) const {
        if (pidfd_.valid())
            pidfdSendSignal(pidfd_.get(), sig);
        else
            kill(finding_.pid, sig);
    }

    bool ended() const { return faccessat(finding_.processDir.get(), "stat", F_OK, 0) != 0; }

private:
    const Finding& finding_;
    UniqueFd pidfd_;
    int openError_ = 0;
    bool present_ = false;
};

void signalHolder(const Finding& finding, int action) {
    if (action != 1 && action != 2) return;
    ExaminedProcess process(finding);
    if (!process.canSignal()) return;
    if (action == 2) {
        SLOGE("Sending SIGKILL to process %d", finding.pid);
        process.signal(SIGKILL);
    } else {
        // The message has always named SIGHUP; the signal is one the process
        // can catch to shut down cleanly.
        SLOGW("Sending SIGHUP to process %d", finding.pid);
        process.signal(SIGTERM);
    }
}

void signalAndAwaitDeath(const Finding& finding, int sig) {
    ExaminedProcess process(finding);
    if (!process.canSignal()) return;
    SLOGW("Sending %s to process %d", strsignal(sig), finding.pid);
    process.signal(sig);
    char waitPath[256];
    snprintf(waitPath, sizeof waitPath, "/proc/%d", finding.pid);
    for (int round = 0; round < kDeathWaitRounds; ++round) {
        // The entry of the signalled process itself: a newcomer under its
        // pid is not waited for.
        if (process.ended()) return;
        SLOGD("Wait for death %s ", waitPath);
        vesk::sleepFully(kDeathWaitMicros);
    }
}

class ScandirList {
public:
    ScandirList(struct dirent** entries, int count) : entries_(entries), count_(count) {}
    ~ScandirList() {
        for (int i = 0; i < count_; ++i) free(entries_[i]);
        free(entries_);
    }
    ScandirList(const ScandirList&) = delete;
    ScandirList& operator=(const ScandirList&) = delete;

private:
    struct dirent** entries_;
    int count_;
};

void killHolders(ScanTarget& scan, int action) {
    SLOGE("killing process with open files in %s", scan.mount.text);
    UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) {
        SLOGE("opendir failed (%s)", strerror(errno));
        return;
    }
    const pid_t self = getpid();
    DirentReader entries(proc.get());
    while (const char* entry = entries.next()) {
        Finding finding;
        if (examineProcEntry(proc.get(), entry, scan, "", self, &finding))
            signalHolder(finding, action);
    }
}

}  // namespace

void killHoldersOfEntry(int dirFd, const char* name, const char* path, int action) {
    ScanTarget scan(dirFd, name, path);
    killHolders(scan, action);
}

}  // namespace vesk

using vesk::kPathBufferSize;
using vesk::UniqueFd;

int ProcessKiller::readSymLink(const char* path, char* buf, size_t size) {
    // readlink() itself refuses anything but a symbolic link, and never
    // follows the last one.
    if (size < 2) return 0;
    ssize_t n = readlink(path, buf, size - 1);
    if (n < 1) return 0;
    buf[n] = '\0';
    return 1;
}

int ProcessKiller::pathMatchesMountPoint(const char* path, const char* mountPoint) {
    return vesk::matchesMountPoint(path, strlen(path),
                                   vesk::MountPoint{mountPoint, strlen(mountPoint)})
               ? 1
               : 0;
}

void ProcessKiller::getProcessName(int pid, char* buf, size_t size) {
    UniqueFd cmdline = vesk::openProcessFile(pid, "cmdline", O_RDONLY);
    vesk::readProcessName(cmdline.get(), buf, size);
}

int ProcessKiller::checkFileDescriptorSymLinks(int pid, const char* mountPoint, char* openFile,
                                               size_t openFileLen) {
    UniqueFd fdDir = vesk::openProcessFile(pid, "fd", O_RDONLY | O_DIRECTORY);
    vesk::ScanTarget scan(mountPoint);
    return vesk::findOpenDescriptor(fdDir.get(), scan, openFile, openFileLen) ? 1 : 0;
}

int ProcessKiller::checkFileDescriptorSymLinks(int pid, const char* mountPoint) {
    return checkFileDescriptorSymLinks(pid, mountPoint, nullptr, 0);
}

int ProcessKiller::checkFileMaps(int pid, const char* mountPoint, char* openFile,
                                 size_t openFileLen) {
    UniqueFd maps = vesk::openProcessFile(pid, "maps", O_RDONLY);
    return vesk::findFileMap(maps.get(), vesk::MountPoint{mountPoint, strlen(mountPoint)}, openFile,
                             openFileLen)
               ? 1
               : 0;
}

int ProcessKiller::checkFileMaps(int pid, const char* mountPoint) {
    return checkFileMaps(pid, mountPoint, nullptr, 0);
}

int ProcessKiller::checkSymLink(int pid, const char* mountPoint, const char* name) {
    char path[kPathBufferSize];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    vesk::ScanTarget scan(mountPoint);
    return vesk::linkLeadsUnder(AT_FDCWD, path, scan, nullptr, 0) ? 1 : 0;
}

int ProcessKiller::getPid(const char* s) {
    // 32-bit arithmetic that wraps instead of overflowing: a name of more
    // digits than a pid has is simply no process of ours.
    uint32_t value = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    return static_cast<int>(value);
}

int ProcessKiller::getProcessUid(int pid) {
    char path[kPathBufferSize];
    snprintf(path, sizeof path, "/proc/%d", pid);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        SLOGE("open failed (%s)", strerror(errno));
        return -1;
    }
    return vesk::ownerOf(fd.get());
}

void ProcessKiller::killProcessesWithOpenFiles(const char* path, int action) {
    vesk::ScanTarget scan(path);
    vesk::killHolders(scan, action);
}

void ProcessKiller::KillProcessesWithOpenFilesViaReverse(const char* path, int signal) {
    struct dirent** entries = nullptr;
    int count = scandir("/proc", &entries, nullptr, alphasort);
    if (count <= 0) {
        SLOGE("scandir failed (%s)", strerror(errno));
        free(entries);
        return;
    }
    vesk::ScandirList release(entries, count);
    UniqueFd proc(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    vesk::ScanTarget scan(path);
    const pid_t self = getpid();
    for (int i = count - 1; i >= 0; --i) {
        vesk::Finding finding;
        if (vesk::examineProcEntry(proc.get(), entries[i]->d_name, scan, "!@", self, &finding) &&
            signal != 0)
            vesk::signalAndAwaitDeath(finding, signal);
    }
}
