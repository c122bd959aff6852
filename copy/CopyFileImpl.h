// The copy operations the daemon calls on an object it owns: cross-user copy
// and move, destination preparation, owner resolution, whole-file and chunked
// copies, and the directory listing iterator.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "util/vesk_export.h"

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
    bool isLock();

private:
    pthread_mutex_t mMutex;
    std::atomic<bool> mLocked;
};

// Holds a Mutex for the lifetime of the object.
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

class VESK_EXPORT CopyFileImpl {
public:
    CopyFileImpl();

    // Copy and move between users.
    int CopyCommand(char* srcPath, int unused, char* dstPath, int containerId, unsigned int flags);
    int removeSrc(const char* path, unsigned int unused, unsigned int mode);

    // Destination preparation.
    int prepare(const char* dstPath, struct stat* st, int containerId);
    int prepCopyDst(const char* dstPath, unsigned int flags, bool logged, struct stat* unusedStat,
                    int unusedInt);
    int changePermission(const char* path, struct stat* st);
    int changeFilecon(const char* unused, const char* dstPath, int containerId);

    // Owner resolution.
    int getUserNameFromId(unsigned int userId, unsigned int appId, char* out, int* capacity);
    int getUserGroup(const char* dstPath, struct stat* srcStat, int userId, char* out,
                     int* capacity);
    unsigned int getFileUID(char* path);
    int changeUid(const char* path, struct stat* srcStat, int unused, int containerId);
    int changePermissionMigrationCommand(char* path, int uid, int gid, int mode);

    static Mutex mCopyMutex;

    // Whole-file copy.
    long long CopyFile(int srcFd, int dstFd, long long unused);
    ssize_t FullRead(int fd, void* buffer, size_t count);
    ssize_t FullWrite(int fd, const void* buffer, size_t count);
    int CopyFile(const char* srcPath, const char* dstPath, struct stat* st);
    int CopyFile(const char* srcPath, const char* dstPath, struct stat* st, int uid, int gid);
    int isFileEncrypted(const char* path);
    int getBasePath(const char* path, char* out, int userId);

    // Chunked copy sessions.
    int copyChunk(const char* srcPath, int unused, const char* dstPath, int containerId,
                  long long offset, long length, long long session, int flags);
    int copyCancel(const char* dstPath, long long session);
    int getTempPath(char* out, const char* dstPath, long session);
    int detectShutdownAndRemove(char* tempPath, int fd);

    // Directory listing, one entry per call.
    int getDirNextFile(const char* dirPath, char* out, long key);

    // The one directory iterator of the process. Its layout is ABI.
    class VESK_EXPORT dirList {
    public:
        static dirList* Instance();
        dirList();
        int getNextFile(const char* dirPath, char* out, long key);
        void reset();

        static dirList* sInstance;

    private:
        int64_t mKey;
        int32_t mState;
        DIR* mStream;
    };

    // The path copies' data step for a source with holes: the data extents
    // only, counted as the descriptor copy counts. Used inside the library
    // only, and not exported.
    VESK_INTERNAL long long copyDataExtents(int srcFd, int dstFd);

private:
    VESK_INTERNAL long long copySpan(int srcFd, int dstFd, long long length, char* block,
                                     size_t blockSize);

    int32_t mReserved;
    int64_t mByteCount;
};
