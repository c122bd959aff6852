#include "util/labels.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

// Mismatches are logged where the caller logs, with its buffer and tag (a
// LogTarget), which the ALOG and SLOG macros cannot take.
#include "platform/log.h"
#include "platform/profile.h"
#include "util/errno_and_eintr.h"
#include "util/private_folder.h"
#include "util/signal_block.h"
#include "util/walk_entry.h"

namespace vesk {

namespace {

struct LabelArguments {
    int userId;
    // Read by callRestorecon() alone; the category setters pass 0.
    int flags;
};

int callSetCategory(const char* path, const void* arguments) {
    return setCategory(static_cast<const LabelArguments*>(arguments)->userId, path);
}

int callSelinuxSetCategory(const char* path, const void* arguments) {
    return selinux_android_setcategory(path, static_cast<const LabelArguments*>(arguments)->userId);
}

int callRestorecon(const char* path, const void* arguments) {
    const LabelArguments* given = static_cast<const LabelArguments*>(arguments);
    return selinux_android_restorecon_internal(path, given->userId, given->flags);
}

void logMismatch(const char* path, const LogTarget& log) {
    __android_log_buf_print(log.buffer, VESK_LOG_ERROR, log.tag,
                            "%s no longer names the entry being labelled", path);
}

// --- the device's way: a name of one element in a folder held ---------------

enum class WorkingDirectory { kShared, kOwn, kRefused };

// Whether this thread is one the library started for a call, and whether it
// has a working directory of its own yet.
thread_local bool tMayTakeOwn = false;
thread_local WorkingDirectory tWorkingDirectory = WorkingDirectory::kShared;
thread_local int tRefusal = 0;
thread_local LabelScope* tScope = nullptr;

// Once per thread: the change cannot be undone, and is never made on a
// thread the library did not start.
bool takeOwnWorkingDirectory() {
    if (tWorkingDirectory == WorkingDirectory::kShared) {
        if (unshare(CLONE_FS) == 0) {
            tWorkingDirectory = WorkingDirectory::kOwn;
        } else {
            tWorkingDirectory = WorkingDirectory::kRefused;
            tRefusal = errno;
        }
    }
    if (tWorkingDirectory == WorkingDirectory::kOwn) return true;
    errno = tRefusal;
    return false;
}

bool nameHoldsEntry(const char* name, const struct stat& opened) {
    struct stat named;
    return fstatat(AT_FDCWD, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(named, opened);
}

// The call, checked before and after; its errno is what the caller reads.
int callWhileNameHoldsEntry(const char* name, const struct stat& opened, const HeldEntry& entry,
                            const PathCall& call, const LogTarget& log) {
    if (!nameHoldsEntry(name, opened)) {
        logMismatch(entry.shownPath, log);
        errno = ESTALE;
        return -1;
    }
    const int result = call.call(name, call.arguments);
    bool stillHeld;
    {
        android::base::ErrnoRestorer keepErrno;
        stillHeld = nameHoldsEntry(name, opened);
    }
    if (stillHeld) return result;
    logMismatch(entry.shownPath, log);
    errno = ESTALE;
    return -1;
}

// `call` on `name` from the folder open at `folder`, then back to "/": nothing
// of the app's stays held by the thread between labels.
int callFrom(int folder, const char* name, const struct stat& opened, const HeldEntry& entry,
             const PathCall& call, const LogTarget& log) {
    if (fchdir(folder) != 0) return -1;
    const int result = callWhileNameHoldsEntry(name, opened, entry, call, log);
    android::base::ErrnoRestorer keepErrno;
    (void)chdir("/");
    return result;
}

constexpr char kLabelName[] = "entry";

// A second name for the file open at fd. Without the capability that
// linking a descriptor asks for, the kernel's own link to it serves.
int linkOpenFile(int fd, int dirFd, const char* name) {
    if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM) return -1;
    char path[kFdPathSize];
    return linkat(AT_FDCWD, fdPath(fd, path), dirFd, name, AT_SYMLINK_FOLLOW);
}

// A file is handed over by a second name inside a private folder: even a
// platform that follows a final link reaches the file held, since nothing
// can be exchanged for that name. Where no second name can be made (a file
// system without hard links), the file's own name in its folder is used,
// checked before and after; a platform that follows a final link could
// then be led elsewhere by an exchange inside the call.
int labelFile(const HeldEntry& entry, const struct stat& opened, const PathCall& call,
              const LogTarget& log) {
    PrivateFolder folder(entry.dirFd);
    if (folder.valid() && linkOpenFile(entry.fd, folder.fd(), kLabelName) == 0) {
        const int result = callFrom(folder.fd(), kLabelName, opened, entry, call, log);
        android::base::ErrnoRestorer keepErrno;
        unlinkat(folder.fd(), kLabelName, 0);
        return result;
    }
    return callFrom(entry.dirFd, entry.name, opened, entry, call, log);
}

// The label itself, on a thread with a working directory of its own.
int labelFromHeldFolder(const HeldEntry& entry, const PathCall& call, const LogTarget& log) {
    struct stat opened;
    if (fstat(entry.fd, &opened) != 0) return -1;
    if (S_ISLNK(opened.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    // A directory is its own working directory: not even its name in the
    // folder above can be exchanged then.
    if (S_ISDIR(opened.st_mode)) return callFrom(entry.fd, ".", opened, entry, call, log);
    if (entry.dirFd < 0 || !entry.name || entry.name[0] == '\0' || strchr(entry.name, '/')) {
        errno = EBADF;
        return -1;
    }
    return labelFile(entry, opened, call, log);
}

}  // namespace

// One thread serving the labels of one call, one request at a time.
class LabelThread {
public:
    LabelThread() = default;
    ~LabelThread() {
        if (!started_) return;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        pthread_join(thread_, nullptr);
    }
    LabelThread(const LabelThread&) = delete;
    LabelThread& operator=(const LabelThread&) = delete;

    // False with errno when no thread could be started.
    bool start() {
        AllSignalsBlocked blocked;  // the thread is born with every signal blocked
        const int error = pthread_create(&thread_, nullptr, &LabelThread::main, this);
        if (error != 0) {
            errno = error;
            return false;
        }
        started_ = true;
        return true;
    }

    int run(const HeldEntry& entry, const PathCall& call, const LogTarget& log) {
        Request request{&entry, &call, &log, -1, 0, false};
        std::unique_lock<std::mutex> hold(mutex_);
        pending_ = &request;
        wake_.notify_all();
        done_.wait(hold, [&request] { return request.done; });
        errno = request.error;
        return request.result;
    }

private:
    struct Request {
        const HeldEntry* entry;
        const PathCall* call;
        const LogTarget* log;
        int result;
        int error;
        bool done;
    };

    static void* main(void* self) {
        static_cast<LabelThread*>(self)->serve();
        return nullptr;
    }

    void serve() {
        const bool own = takeOwnWorkingDirectory();
        const int refusal = own ? 0 : errno;
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || pending_; });
            if (!pending_) return;
            Request* request = pending_;
            pending_ = nullptr;
            hold.unlock();
            errno = refusal;
            const int result =
                own ? labelFromHeldFolder(*request->entry, *request->call, *request->log) : -1;
            const int error = errno;
            hold.lock();
            request->result = result;
            request->error = error;
            request->done = true;
            done_.notify_all();
        }
    }

    pthread_t thread_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Request* pending_ = nullptr;
    bool stopping_ = false;
};

LabelScope::LabelScope() : outer_(tScope) {
    if (!outer_) tScope = this;
}

LabelScope::~LabelScope() {
    if (!outer_) tScope = nullptr;
    thread_.reset();  // joined here, before the call that made the scope returns
}

int LabelScope::run(const HeldEntry& entry, const PathCall& call, const LogTarget& log) {
    if (outer_) return outer_->run(entry, call, log);
    if (!thread_) {
        std::unique_ptr<LabelThread> thread(new (std::nothrow) LabelThread());
        if (!thread) {
            errno = ENOMEM;
            return -1;
        }
        if (!thread->start()) return -1;
        thread_ = std::move(thread);
    }
    return thread_->run(entry, call, log);
}

void mayTakeOwnWorkingDirectory() {
    tMayTakeOwn = true;
}

int callInHeldFolder(const HeldEntry& entry, const PathCall& call, const LogTarget& log) {
    if (tMayTakeOwn && takeOwnWorkingDirectory()) return labelFromHeldFolder(entry, call, log);
    if (tScope) return tScope->run(entry, call, log);
    LabelScope once;
    return once.run(entry, call, log);
}

namespace {

int callOnOpenEntry(const HeldEntry& entry, const PathCall& call, const LogTarget& log) {
    if (entry.fd < 0) {
        errno = EBADF;
        return -1;
    }
#ifdef VESK_PLATFORM_DEVICE
    return callInHeldFolder(entry, call, log);
#else
    (void)log;
    char procPath[kFdPathSize];
    return call.call(fdPath(entry.fd, procPath), call.arguments);
#endif
}

}  // namespace

int setCategoryOf(const HeldEntry& entry, int userId, const LogTarget& log) {
    const LabelArguments arguments{userId, 0};
    return callOnOpenEntry(entry, {callSetCategory, &arguments}, log);
}

int setSelinuxCategoryOf(const HeldEntry& entry, int userId, const LogTarget& log) {
    const LabelArguments arguments{userId, 0};
    return callOnOpenEntry(entry, {callSelinuxSetCategory, &arguments}, log);
}

int restoreconOf(const HeldEntry& entry, int userId, int flags, const LogTarget& log) {
    const LabelArguments arguments{userId, flags};
    return callOnOpenEntry(entry, {callRestorecon, &arguments}, log);
}

}  // namespace vesk
