// The directory listing iterator: one entry name per call, the position kept
// in the one process-wide instance between calls.
#define LOG_TAG "tarv"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <mutex>

#include <vesk/copy_file_impl.h>
#include "platform/log.h"
#include "util/call_limits.h"
#include "util/path_rule.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace {

using vesk::walk::isDotOrDotDot;

constexpr vesk::LogTarget kSystemLog = {VESK_LOG_BUF_SYSTEM, LOG_TAG};

// The instance's layout is fixed by the ABI, so its lock cannot be a member.
// One lock covers the creation and every call: overlapping listings from
// several threads then take turns instead of sharing a stream mid-read.
std::mutex gDirListLock;

void logResetting() {
    SLOGI("CopyFileImpl:: resetting dirList");
}

void goIdle(int64_t& key, int32_t& state, DIR*& stream) {
    key = 0;
    state = 0;
    if (stream) {
        closedir(stream);
        stream = nullptr;
    }
}

// The daemon joins the directory and the name itself; a name whose joined
// path would not fit its 4096-byte buffers is of no use to it.
bool joinedPathFits(size_t dirLength, const char* name) {
    return dirLength + 1 + strlen(name) < vesk::kPathBufferSize;
}

// The folder the daemon names may lie in an app's storage: it is opened
// under the path rule, never through a link an app could have placed.
DIR* openListing(const char* dirPath) {
    vesk::UniqueFd fd(
        vesk::openUnderRule(dirPath, O_RDONLY | O_DIRECTORY, vesk::FinalLink::kFollow, kSystemLog));
    if (!fd) return nullptr;
    DIR* stream = fdopendir(fd.get());
    if (stream) fd.release();
    return stream;
}

CopyFileImpl::dirList* createInstanceLocked() {
    if (!CopyFileImpl::dirList::sInstance)
        CopyFileImpl::dirList::sInstance = new (std::nothrow) CopyFileImpl::dirList();
    return CopyFileImpl::dirList::sInstance;
}

}  // namespace

CopyFileImpl::dirList* CopyFileImpl::dirList::sInstance = nullptr;

CopyFileImpl::dirList* CopyFileImpl::dirList::Instance() {
    std::lock_guard<std::mutex> hold(gDirListLock);
    return createInstanceLocked();
}

CopyFileImpl::dirList::dirList() : mKey(0), mState(0), mStream(nullptr) {}

int CopyFileImpl::dirList::getNextFile(const char* dirPath, char* out, long key) {
    if (!out || !dirPath || !*dirPath) {
        SLOGE("getNextFile() : Invalid arguments");
        return -1;
    }
    std::lock_guard<std::mutex> hold(gDirListLock);
    if (mState == 1 && !(mKey == key && mStream)) {
        logResetting();
        goIdle(mKey, mState, mStream);
    }
    if (mState != 1) {
        mKey = key;
        mStream = openListing(dirPath);
        if (!mStream) {
            logResetting();
            goIdle(mKey, mState, mStream);
            return -1;
        }
        mState = 1;
    }
    // Only the length of a continuing call's path matters: the key alone
    // says which listing a call belongs to.
    const size_t dirLength = strlen(dirPath);
    while (const dirent* entry = readdir(mStream)) {
        if (isDotOrDotDot(entry->d_name) || !joinedPathFits(dirLength, entry->d_name)) continue;
        strcpy(out, entry->d_name);
        return 0;
    }
    // A read error ends the listing like the end of the directory does.
    SLOGI("getNextFile() : done");
    logResetting();
    goIdle(mKey, mState, mStream);
    return 1;
}

void CopyFileImpl::dirList::reset() {
    std::lock_guard<std::mutex> hold(gDirListLock);
    logResetting();
    goIdle(mKey, mState, mStream);
}

int CopyFileImpl::getDirNextFile(const char* dirPath, char* out, long key) {
    dirList* instance = dirList::Instance();
    if (!instance) {
        SLOGE("getNextFile() : out of memory");
        return -1;
    }
    return instance->getNextFile(dirPath, out, key);
}
