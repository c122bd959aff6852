// The exported copy class, its directory iterator and the copy lock: the
// library's face. Every member is defined here and forwards to the internal
// unit that does the work; the units call one another, never a member, so
// the exported class is not also the library's internal interface.
#include <vesk/copy_file_impl.h>

#include <new>

#include "copy/chunked_copy.h"
#include "copy/copy_command.h"
#include "copy/destination_prep.h"
#include "copy/dir_list.h"
#include "copy/owner_resolution.h"
#include "copy/source_removal.h"
#include "copy/whole_file_copy.h"

// --- The copy lock.

Mutex::Mutex() {
    mLocked = false;
    pthread_mutex_init(&mMutex, nullptr);
}

Mutex::~Mutex() {
    mLocked = false;
    pthread_mutex_destroy(&mMutex);
}

// The flag is set before the wait and cleared after the release: it is a
// hint for onlookers, never a statement about who holds the mutex.
void Mutex::lock() {
    mLocked = true;
    pthread_mutex_lock(&mMutex);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mMutex);
    mLocked = false;
}

bool Mutex::isLock() {
    return mLocked;
}

Lock::Lock(Mutex& mutex) : mMutex(mutex), mOwned(true) {
    mMutex.lock();
}

Lock::~Lock() {
    mMutex.unlock();
    mOwned = false;
}

Lock::operator bool() const {
    return mOwned;
}

// --- Copy and move between users.

// Serialises copy and move requests: the cp engine keeps its flags, target
// path and buffers process-wide. Constructed at load, destroyed at unload.
Mutex CopyFileImpl::mCopyMutex;

// The reserved field is the layout's and nothing reads it. It is set in the
// body: with every member in view here, clang takes an initialiser alone for
// a field that is never used.
CopyFileImpl::CopyFileImpl() : mByteCount(0) {
    mReserved = 0;
}

int CopyFileImpl::CopyCommand(char* srcPath, int, char* dstPath, int containerId,
                              unsigned int flags) {
    Lock hold(mCopyMutex);
    return vesk::copyCommand(srcPath, dstPath, containerId, flags);
}

int CopyFileImpl::removeSrc(const char* path, unsigned int, unsigned int mode) {
    return vesk::removeSource(path, mode);
}

// --- Destination preparation.

int CopyFileImpl::prepare(const char* dstPath, struct stat* st, int containerId) {
    return vesk::prepareParents(dstPath, st, containerId);
}

int CopyFileImpl::prepCopyDst(const char* dstPath, unsigned int flags, bool logged, struct stat*,
                              int) {
    return vesk::prepareDestination(dstPath, flags, logged);
}

int CopyFileImpl::changePermission(const char* path, struct stat* st) {
    return vesk::changePermission(path, st);
}

int CopyFileImpl::changeFilecon(const char*, const char* dstPath, int containerId) {
    return vesk::labelDestination(dstPath, containerId);
}

// --- Owner resolution.

int CopyFileImpl::getUserNameFromId(unsigned int userId, unsigned int appId, char* out,
                                    int* capacity) {
    return vesk::ownerTextOf(userId, appId, out, capacity);
}

int CopyFileImpl::getUserGroup(const char* dstPath, struct stat* srcStat, int userId, char* out,
                               int* capacity) {
    return vesk::copyOwnerText(dstPath, srcStat, userId, out, capacity);
}

unsigned int CopyFileImpl::getFileUID(char* path) {
    return vesk::nearestOwnerUid(path);
}

int CopyFileImpl::changeUid(const char* path, struct stat* srcStat, int, int containerId) {
    return vesk::reownTreeForUser(path, srcStat, containerId);
}

int CopyFileImpl::changePermissionMigrationCommand(char* path, int uid, int gid, int mode) {
    return vesk::reownForMigration(path, uid, gid, mode);
}

// --- Whole-file copy, counted in mByteCount.

long long CopyFileImpl::CopyFile(int srcFd, int dstFd, long long) {
    return vesk::copyDescriptor(srcFd, dstFd, &mByteCount);
}

ssize_t CopyFileImpl::FullRead(int fd, void* buffer, size_t count) {
    return vesk::fullRead(fd, buffer, count);
}

ssize_t CopyFileImpl::FullWrite(int fd, const void* buffer, size_t count) {
    return vesk::fullWrite(fd, buffer, count);
}

int CopyFileImpl::CopyFile(const char* srcPath, const char* dstPath, struct stat* st) {
    return vesk::copyFileByPath(srcPath, dstPath, st, &mByteCount);
}

int CopyFileImpl::CopyFile(const char* srcPath, const char* dstPath, struct stat* st, int uid,
                           int gid) {
    return vesk::copyFileByPathAs(srcPath, dstPath, st, uid, gid, &mByteCount);
}

int CopyFileImpl::isFileEncrypted(const char* path) {
    return vesk::isFileEncrypted(path);
}

int CopyFileImpl::getBasePath(const char* path, char* out, int userId) {
    return vesk::userBasePath(path, out, userId);
}

// --- Chunked copy sessions.

int CopyFileImpl::copyChunk(const char* srcPath, int, const char* dstPath, int containerId,
                            long long offset, long length, long long session, int flags) {
    return vesk::copyChunk(srcPath, dstPath, containerId, offset, length, session, flags);
}

int CopyFileImpl::copyCancel(const char* dstPath, long long session) {
    return vesk::cancelChunkSession(dstPath, session);
}

int CopyFileImpl::getTempPath(char* out, const char* dstPath, long session) {
    return vesk::chunkTempPath(out, dstPath, session);
}

int CopyFileImpl::detectShutdownAndRemove(char* tempPath, int fd) {
    return vesk::removeTempOnShutdown(tempPath, fd);
}

// --- The directory listing iterator.

int CopyFileImpl::getDirNextFile(const char* dirPath, char* out, long key) {
    dirList* instance = dirList::Instance();
    return instance ? instance->getNextFile(dirPath, out, key) : vesk::noListingInstance();
}

CopyFileImpl::dirList* CopyFileImpl::dirList::sInstance = nullptr;

CopyFileImpl::dirList* CopyFileImpl::dirList::Instance() {
    return vesk::listingInstance(&sInstance, [] { return new (std::nothrow) dirList(); });
}

CopyFileImpl::dirList::dirList() : mKey(0), mState(0), mStream(nullptr) {}

int CopyFileImpl::dirList::getNextFile(const char* dirPath, char* out, long key) {
    return vesk::nextListedName({mKey, mState, mStream}, dirPath, out, key);
}

void CopyFileImpl::dirList::reset() {
    vesk::resetListing({mKey, mState, mStream});
}
