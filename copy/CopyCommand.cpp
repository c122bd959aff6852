// The process-wide copy lock and its scoped holder.
#include "copy/CopyFileImpl.h"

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

bool Mutex::isLock() { return mLocked; }

Lock::Lock(Mutex& mutex) : mMutex(mutex), mOwned(true) { mMutex.lock(); }

Lock::~Lock() {
    mMutex.unlock();
    mOwned = false;
}

Lock::operator bool() const { return mOwned; }

// Serialises copy and move requests: the cp engine keeps its flags, target
// path and buffers process-wide. Constructed at load, destroyed at unload.
Mutex CopyFileImpl::mCopyMutex;
