// The directory listing iterator: one entry name per call, the position kept
// in the one process-wide instance between calls.
#define LOG_TAG "tarv"

#include "copy/dir_list.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <mutex>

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

void goIdle(vesk::DirListing listing) {
    listing.key = 0;
    listing.state = 0;
    if (listing.stream) {
        closedir(listing.stream);
        listing.stream = nullptr;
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

}  // namespace

namespace vesk {

CopyFileImpl::dirList* listingInstance(CopyFileImpl::dirList** instance,
                                       CopyFileImpl::dirList* (*make)()) {
    std::lock_guard<std::mutex> hold(gDirListLock);
    if (!*instance) *instance = make();
    return *instance;
}

int nextListedName(DirListing listing, const char* dirPath, char* out, long key) {
    if (!out || !dirPath || !*dirPath) {
        SLOGE("getNextFile() : Invalid arguments");
        return -1;
    }
    std::lock_guard<std::mutex> hold(gDirListLock);
    if (listing.state == 1 && !(listing.key == key && listing.stream)) {
        logResetting();
        goIdle(listing);
    }
    if (listing.state != 1) {
        listing.key = key;
        listing.stream = openListing(dirPath);
        if (!listing.stream) {
            logResetting();
            goIdle(listing);
            return -1;
        }
        listing.state = 1;
    }
    // Only the length of a continuing call's path matters: the key alone
    // says which listing a call belongs to.
    const size_t dirLength = strlen(dirPath);
    while (const dirent* entry = readdir(listing.stream)) {
        if (isDotOrDotDot(entry->d_name) || !joinedPathFits(dirLength, entry->d_name)) continue;
        strcpy(out, entry->d_name);
        return 0;
    }
    // A read error ends the listing like the end of the directory does.
    SLOGI("getNextFile() : done");
    logResetting();
    goIdle(listing);
    return 1;
}

void resetListing(DirListing listing) {
    std::lock_guard<std::mutex> hold(gDirListLock);
    logResetting();
    goIdle(listing);
}

int noListingInstance() {
    SLOGE("getNextFile() : out of memory");
    return -1;
}

}  // namespace vesk
