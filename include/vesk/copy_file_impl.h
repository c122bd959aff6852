// The copy operations the daemon calls on an object it owns: cross-user copy
// and move, destination preparation, owner resolution, whole-file and chunked
// copies, and the directory listing iterator.
//
// Paths travel in buffers of 4096 bytes. Results are 0 for success and a
// negated errno value (or -1 with errno set) for failure unless a line says
// otherwise. Nothing done before a failure is undone.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include <vesk/export.h>

// The process-wide copy lock. Its layout is ABI: a pthread mutex, then the
// flag that tells whether it is held.
class VESK_EXPORT Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    // Whether the mutex is held, by any thread.
    bool isLock();

private:
    pthread_mutex_t mMutex;
    std::atomic<bool> mLocked;
};

// Holds a Mutex for the lifetime of the object; true once it is held.
class VESK_EXPORT Lock {
public:
    explicit Lock(Mutex& mutex);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    explicit operator bool() const;

private:
    Mutex& mMutex;
    bool mOwned;
};

// 16 bytes, no base, no virtual functions: the daemon allocates it.
class VESK_EXPORT CopyFileImpl {
public:
    // Both fields 0.
    CopyFileImpl();

    // --- Copy and move between users, under mCopyMutex.
    // Copies (flags 0x4: moves; 0x20: keeps existing targets, writing under a
    // free name) srcPath to the full path dstPath, owned and labelled for user
    // containerId. 0, or negative: -22 for a source that is neither file nor
    // directory, the cp, chown or rm result, or a negated errno.
    int CopyCommand(char* srcPath, int unused, char* dstPath, int containerId, unsigned int flags);
    // Removes a moved source; mode is its st_mode (only the type is read).
    // 0, or the rm engine's result or a negated errno.
    int removeSrc(const char* path, unsigned int unused, unsigned int mode);

    // --- Destination preparation.
    // Creates the missing parents of dstPath (never its last element) like
    // their nearest existing ancestor; st receives that ancestor's record.
    // 0; -1 with errno when a directory cannot be made or the last parent not
    // examined; -2 when a parent is not a directory.
    int prepare(const char* dstPath, struct stat* st, int containerId);
    // Creates the missing parents of dstPath through the mkdir engine, owned
    // like the first app-owned ancestor (or by the user's system identity);
    // flags 0x1 first removes what stands at dstPath. 0, a negated errno, or
    // the mkdir engine's result.
    int prepCopyDst(const char* dstPath, unsigned int flags, bool logged, struct stat* unusedStat,
                    int unusedInt);
    // Applies st_mode, st_uid and st_gid of st to path. 0, or -1.
    int changePermission(const char* path, struct stat* st);
    // Labels dstPath for a container user: 0 when containerId is none,
    // otherwise the labelling call's result (negative on failure).
    int changeFilecon(const char* unused, const char* dstPath, int containerId);

    // --- Owner resolution.
    // Writes the owner name of userId/appId ("system", "u%d_system" or the
    // decimal uid) into out, of *capacity bytes. Always 0.
    int getUserNameFromId(unsigned int userId, unsigned int appId, char* out, int* capacity);
    // Writes the owner text "NAME:NAME" that a copy to dstPath in user userId
    // gets, from the source owner srcStat->st_uid. Always 0.
    int getUserGroup(const char* dstPath, struct stat* srcStat, int userId, char* out,
                     int* capacity);
    // The owner uid of path or of its nearest ancestor owned by neither root
    // nor the system; path is a scratch copy, cut down in place.
    unsigned int getFileUID(char* path);
    // Re-owns the tree at path for user containerId: chown_tarv's result.
    int changeUid(const char* path, struct stat* srcStat, int unused, int containerId);
    // Numeric owner for the tree at path (mode is only logged): the result
    // of chown_migration.
    int changePermissionMigrationCommand(char* path, int uid, int gid, int mode);

    static Mutex mCopyMutex;

    // --- Whole-file copy.
    // Copies srcFd to dstFd (negative: only reads). Bytes read, or -1.
    long long CopyFile(int srcFd, int dstFd, long long unused);
    // One read() retried on EINTR: its count, 0 at end of file, or -1.
    ssize_t FullRead(int fd, void* buffer, size_t count);
    // Writes all of buffer: count, or -1 with errno.
    ssize_t FullWrite(int fd, const void* buffer, size_t count);
    // Copies srcPath to dstPath, created with st->st_mode, written and
    // synchronised. 0, or -1 (also for a dstPath naming the source itself).
    int CopyFile(const char* srcPath, const char* dstPath, struct stat* st);
    // The same, then the owner uid:gid and the source's permission bits.
    int CopyFile(const char* srcPath, const char* dstPath, struct stat* st, int uid, int gid);
    // 1 encrypted, 0 not, -1 not reported, -2 null or unopenable path.
    int isFileEncrypted(const char* path);
    // Writes path as it lies in user userId's storage into out (4096 bytes,
    // always terminated). 0, or -22 for a path outside the known roots, -36
    // for a result too long.
    int getBasePath(const char* path, char* out, int userId);

    // --- Chunked copy sessions, one range per call through "%s_tmp%ld".
    // Copies length bytes at offset of srcPath into the session's temporary
    // file. 1 the session finished (dstPath or a free variant of it exists),
    // 0 more to come, negative on failure (the temporary file is removed).
    int copyChunk(const char* srcPath, int unused, const char* dstPath, int containerId,
                  long long offset, long length, long long session, int flags);
    // Removes the session's temporary file. 0, or -1 with errno.
    int copyCancel(const char* dstPath, long long session);
    // Writes the session's temporary file name into out (4096 bytes). 0.
    int getTempPath(char* out, const char* dstPath, long session);
    // 0 when a shutdown or reboot is under way (fd closed, tempPath
    // removed); -1 otherwise.
    int detectShutdownAndRemove(char* tempPath, int fd);

    // --- Directory listing, one entry per call: dirList::getNextFile on
    // the process's iterator, created first when there is none.
    int getDirNextFile(const char* dirPath, char* out, long key);

    // The one directory iterator of the process. Its layout is ABI.
    class VESK_EXPORT dirList {
    public:
        // The instance, created on first use and never destroyed.
        static dirList* Instance();
        // Key 0, idle, no stream.
        dirList();
        // Writes the next name of dirPath for key into out. 0 a name was
        // written; 1 the directory is exhausted (idle again); -1 bad
        // arguments or a directory that cannot be opened.
        int getNextFile(const char* dirPath, char* out, long key);
        // Closes the stream and makes the iterator idle.
        void reset();

        static dirList* sInstance;

    private:
        int64_t mKey;
        int32_t mState;
        DIR* mStream;
    };

private:
    int32_t mReserved;
    int64_t mByteCount;
};
