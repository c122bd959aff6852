#include <vesk/process_killer.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "util/sleep_util.h"
#include "util/unique_fd.h"

using vesk::UniqueFd;

namespace {

constexpr const char kTag[] = "ProcessKiller";
constexpr size_t kBufferSize = 4096;
// fgets() into a buffer of this size hands out at most one byte less per line.
constexpr size_t kMapsLineSize = 4196;
constexpr size_t kMapsPieceMax = kMapsLineSize - 1;
constexpr uid_t kSystemUid = 1000;
constexpr int kDeathWaitRounds = 3;
constexpr useconds_t kDeathWaitMicros = 500000;

#define PK_LOG(prio, ...) __android_log_buf_print(VESK_LOG_BUF_SYSTEM, prio, kTag, __VA_ARGS__)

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

// readlinkat() into a buffer of kBufferSize bytes; the target's length, or 0
// when the entry is no link, is gone, or names nothing.
size_t readLinkAt(int dirFd, const char* name, char* target) {
    ssize_t n = readlinkat(dirFd, name, target, kBufferSize - 1);
    if (n < 1) return 0;
    target[n] = '\0';
    return static_cast<size_t>(n);
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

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
    ssize_t n = read(cmdlineFd, name, size - 1);
    name[n > 0 ? n : 0] = '\0';
}

bool findOpenDescriptor(int fdDirFd, const MountPoint& mount, char* found, size_t foundSize) {
    if (fdDirFd < 0) return false;
    DirentReader entries(fdDirFd);
    char target[kBufferSize];
    while (const char* entry = entries.next()) {
        size_t length = readLinkAt(fdDirFd, entry, target);
        if (length > 0 && matchesMountPoint(target, length, mount)) {
            keepFound(found, foundSize, target, length);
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

bool linkPointsUnder(int dirFd, const char* name, const MountPoint& mount) {
    char target[kBufferSize];
    size_t length = readLinkAt(dirFd, name, target);
    return length > 0 && matchesMountPoint(target, length, mount);
}

int ownerOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        PK_LOG(VESK_LOG_ERROR, "fstat failed (%s)", strerror(errno));
        return -1;
    }
    return static_cast<int>(st.st_uid);
}

UniqueFd openProcessFile(int pid, const char* name, int flags) {
    char path[kBufferSize];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return UniqueFd(open(path, flags | O_CLOEXEC));
}

enum class Hold { kNothing, kOpenFile, kFileMap, kCwd, kRoot, kExe };

// The holding tests in their order; the first that holds decides.
Hold findHold(int processDirFd, const MountPoint& mount, char* found) {
    // No candidate can match a mount point this short.
    if (mount.length < 2) return Hold::kNothing;
    {
        UniqueFd fdDir(openat(processDirFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (findOpenDescriptor(fdDir.get(), mount, found, kBufferSize)) return Hold::kOpenFile;
    }
    {
        UniqueFd maps(openat(processDirFd, "maps", O_RDONLY | O_CLOEXEC));
        if (findFileMap(maps.get(), mount, found, kBufferSize)) return Hold::kFileMap;
    }
    if (linkPointsUnder(processDirFd, "cwd", mount)) return Hold::kCwd;
    if (linkPointsUnder(processDirFd, "root", mount)) return Hold::kRoot;
    if (linkPointsUnder(processDirFd, "exe", mount)) return Hold::kExe;
    return Hold::kNothing;
}

bool isProtectedSystemServer(const char* name, int processDirFd) {
    return name[0] != '\0' && strcmp(name, "system_server") == 0 &&
           ownerOf(processDirFd) == static_cast<int>(kSystemUid);
}

// The candidate test that both scans apply to an entry of /proc. Returns the
// pid of a process that holds something under the mount point, after logging
// why (each message preceded by `prefix`); 0 for anything else.
int examineProcEntry(int procFd, const char* entryName, const MountPoint& mount,
                     const char* prefix, pid_t self) {
    int pid = ProcessKiller::getPid(entryName);
    // A daemon holding a file under the path must not kill itself mid-reset.
    if (pid <= 0 || pid == self) return 0;
    UniqueFd processDir(openat(procFd, entryName, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!processDir.valid()) return 0;

    char name[kBufferSize];
    {
        UniqueFd cmdline(openat(processDir.get(), "cmdline", O_RDONLY | O_CLOEXEC));
        readProcessName(cmdline.get(), name, sizeof name);
    }
    if (isProtectedSystemServer(name, processDir.get())) {
        PK_LOG(VESK_LOG_WARN, "Process %d is System server process.. do not kill it!", pid);
        return 0;
    }

    char found[kBufferSize];
    switch (findHold(processDir.get(), mount, found)) {
        case Hold::kNothing:
            return 0;
        case Hold::kOpenFile:
            PK_LOG(VESK_LOG_ERROR, "%sProcess %s (%d) has open file %s", prefix, name, pid, found);
            break;
        case Hold::kFileMap:
            PK_LOG(VESK_LOG_ERROR, "%sProcess %s (%d) has open filemap for %s", prefix, name, pid,
                   found);
            break;
        case Hold::kCwd:
            PK_LOG(VESK_LOG_ERROR, "%sProcess %s (%d) has cwd within %s", prefix, name, pid,
                   mount.text);
            break;
        case Hold::kRoot:
            PK_LOG(VESK_LOG_ERROR, "%sProcess %s (%d) has chroot within %s", prefix, name, pid,
                   mount.text);
            break;
        case Hold::kExe:
            PK_LOG(VESK_LOG_ERROR, "%sProcess %s (%d) has executable path within %s", prefix,
                   name, pid, mount.text);
            break;
    }
    return pid;
}

void signalHolder(int pid, int action) {
    if (action == 2) {
        PK_LOG(VESK_LOG_ERROR, "Sending SIGKILL to process %d", pid);
        kill(pid, SIGKILL);
    } else if (action == 1) {
        // The message has always named SIGHUP; the signal is one the process
        // can catch to shut down cleanly.
        PK_LOG(VESK_LOG_WARN, "Sending SIGHUP to process %d", pid);
        kill(pid, SIGTERM);
    }
}

void signalAndAwaitDeath(int pid, int sig) {
    PK_LOG(VESK_LOG_WARN, "Sending %s to process %d", strsignal(sig), pid);
    kill(pid, sig);
    char waitPath[256];
    snprintf(waitPath, sizeof waitPath, "/proc/%d", pid);
    for (int round = 0; round < kDeathWaitRounds; ++round) {
        if (access(waitPath, F_OK) != 0) return;
        PK_LOG(VESK_LOG_DEBUG, "Wait for death %s ", waitPath);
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

}  // namespace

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
    return matchesMountPoint(path, strlen(path), MountPoint{mountPoint, strlen(mountPoint)}) ? 1
                                                                                             : 0;
}

void ProcessKiller::getProcessName(int pid, char* buf, size_t size) {
    UniqueFd cmdline = openProcessFile(pid, "cmdline", O_RDONLY);
    readProcessName(cmdline.get(), buf, size);
}

int ProcessKiller::checkFileDescriptorSymLinks(int pid, const char* mountPoint, char* openFile,
                                               size_t openFileLen) {
    UniqueFd fdDir = openProcessFile(pid, "fd", O_RDONLY | O_DIRECTORY);
    return findOpenDescriptor(fdDir.get(), MountPoint{mountPoint, strlen(mountPoint)}, openFile,
                              openFileLen)
               ? 1
               : 0;
}

int ProcessKiller::checkFileDescriptorSymLinks(int pid, const char* mountPoint) {
    return checkFileDescriptorSymLinks(pid, mountPoint, nullptr, 0);
}

int ProcessKiller::checkFileMaps(int pid, const char* mountPoint, char* openFile,
                                 size_t openFileLen) {
    UniqueFd maps = openProcessFile(pid, "maps", O_RDONLY);
    return findFileMap(maps.get(), MountPoint{mountPoint, strlen(mountPoint)}, openFile,
                       openFileLen)
               ? 1
               : 0;
}

int ProcessKiller::checkFileMaps(int pid, const char* mountPoint) {
    return checkFileMaps(pid, mountPoint, nullptr, 0);
}

int ProcessKiller::checkSymLink(int pid, const char* mountPoint, const char* name) {
    char path[kBufferSize];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return linkPointsUnder(AT_FDCWD, path, MountPoint{mountPoint, strlen(mountPoint)}) ? 1 : 0;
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
    char path[kBufferSize];
    snprintf(path, sizeof path, "/proc/%d", pid);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        PK_LOG(VESK_LOG_ERROR, "open failed (%s)", strerror(errno));
        return -1;
    }
    return ownerOf(fd.get());
}

void ProcessKiller::killProcessesWithOpenFiles(const char* path, int action) {
    PK_LOG(VESK_LOG_ERROR, "killing process with open files in %s", path);
    UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) {
        PK_LOG(VESK_LOG_ERROR, "opendir failed (%s)", strerror(errno));
        return;
    }
    const MountPoint mount{path, strlen(path)};
    const pid_t self = getpid();
    DirentReader entries(proc.get());
    while (const char* entry = entries.next()) {
        int pid = examineProcEntry(proc.get(), entry, mount, "", self);
        if (pid > 0) signalHolder(pid, action);
    }
}

void ProcessKiller::KillProcessesWithOpenFilesViaReverse(const char* path, int signal) {
    struct dirent** entries = nullptr;
    int count = scandir("/proc", &entries, nullptr, alphasort);
    if (count <= 0) {
        PK_LOG(VESK_LOG_ERROR, "scandir failed (%s)", strerror(errno));
        free(entries);
        return;
    }
    ScandirList release(entries, count);
    UniqueFd proc(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const MountPoint mount{path, strlen(path)};
    const pid_t self = getpid();
    for (int i = count - 1; i >= 0; --i) {
        int pid = examineProcEntry(proc.get(), entries[i]->d_name, mount, "!@", self);
        if (pid > 0 && signal != 0) signalAndAwaitDeath(pid, signal);
    }
}
