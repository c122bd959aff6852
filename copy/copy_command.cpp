// Copying or moving a file or a tree into another user's storage, under the
// process-wide copy lock: the parents are prepared, the cp engine copies,
// the chown engine gives the receiving user the copy, and a move removes the
// source once the copy is safely on disk.
#define LOG_TAG "tarv"

#include "copy/copy_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/chown_internal.h"
#include "commands/cp_entry.h"
#include "copy/destination_prep.h"
#include "copy/owner_resolution.h"
#include "copy/source_removal.h"
#include "platform/log.h"
#include "util/call_limits.h"
#include "util/call_record.h"
#include "util/entry_identity.h"
#include "util/path_rule.h"
#include "util/unique_fd.h"

using vesk::kKeepExistingFlag;
using vesk::kMoveFlag;
using vesk::kPathBufferSize;

namespace {

struct CopyVector {
    char* argv[5];
    int argc;
};

// The cp engine's arguments for a source of this type; false for a type it
// is not asked to copy (FIFO, socket, device).
bool buildCopyVector(mode_t sourceMode, bool keepExisting, char* src, char* dst,
                     CopyVector* vector) {
    // The engine never writes into these.
    char* cp = const_cast<char*>("cp");
    char* recursive = const_cast<char*>("-r");
    char* recursiveKeep = const_cast<char*>("-rq");
    if (!S_ISDIR(sourceMode) && !S_ISREG(sourceMode)) return false;
    if (S_ISDIR(sourceMode) || keepExisting)
        *vector = {{cp, keepExisting ? recursiveKeep : recursive, src, dst, nullptr}, 4};
    else
        *vector = {{cp, src, dst, nullptr, nullptr}, 3};
    ALOGD(S_ISDIR(sourceMode) ? "cp_main dir %s %s" : "cp_main file %s %s", src, dst);
    return true;
}

// One syncfs() of the destination's file system puts every file and
// directory entry of the copy on stable storage, far cheaper than an fsync()
// of each. A move must not remove its source before that.
int flushToStableStorage(const vesk::ResolvedPath& dst, const char* shownPath) {
    vesk::UniqueFd fd(dst.openAt(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    // Failing that, the folder holding it: syncfs() refuses a handle
    // (O_PATH), so the folder is opened for reading.
    if (!fd) fd.reset(openat(dst.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) != 0) {
        int error = errno;
        ALOGE("Failed to sync(%s) : %s", shownPath, strerror(error));
        return -error;
    }
    return 0;
}

// The source as the request names it, and as the copy reads it. A source
// named by a link is the link: a move removes the link and leaves what it
// points to. The copy reads what the link leads to, followed under the path
// rule. Both are resolved once; everything after acts from their
// descriptors.
struct SourceEntry {
    vesk::ResolvedPath named;     // the entry the request names
    struct stat namedSt;          // its lstat: what a move removes
    vesk::ResolvedPath followed;  // what the copy reads
    struct stat st;               // its stat
};

bool resolveSource(const char* text, SourceEntry* source) {
    if (!vesk::resolvePath(text, vesk::FinalLink::kKeep, &source->named)) return false;
    if (source->named.statAt(&source->namedSt) != 0) return false;
    if (S_ISLNK(source->namedSt.st_mode) && !source->named.kernelLink) {
        if (!vesk::resolvePath(text, vesk::FinalLink::kFollow, &source->followed)) return false;
    } else if (!vesk::duplicateResolved(source->named, &source->followed)) {
        return false;
    }
    return source->followed.statAt(&source->st) == 0;
}

// prepareParents() makes the parents of a relative destination from "/", as if it
// were absolute; every later step takes it the same way, so that the copy
// lands in the parents that were made. A text too long for the buffer is
// kept as it is: the cp engine refuses a target that long either way.
char* destinationFromRoot(char* dstPath, char (&buffer)[kPathBufferSize + 2]) {
    if (dstPath[0] == '/' || dstPath[0] == '\0' || strlen(dstPath) + 2 > sizeof buffer)
        return dstPath;
    snprintf(buffer, sizeof buffer, "/%s", dstPath);
    return buffer;
}

}  // namespace

namespace vesk {

int copyCommand(const char* srcPath, char* dstPath, int containerId, unsigned int flags) {
    // The cp engine trims the source operand in place; the caller's text stays
    // as it was.
    char src[kPathBufferSize];
    trimmedSource(srcPath, src);
    SourceEntry source;
    if (!resolveSource(src, &source)) {
        int error = errno;
        ALOGE("Failed to stat(%s) : %s", srcPath, strerror(error));
        return -error;
    }
    struct stat scratch;
    prepareParents(dstPath, &scratch, containerId);
    char fromRoot[kPathBufferSize + 2];
    char* dstText = destinationFromRoot(dstPath, fromRoot);
    // The destination is resolved once its parents exist; the copy, the
    // owner change and the flush all act from that resolution.
    vesk::ResolvedPath dst;
    const bool dstResolved = vesk::resolvePath(dstText, vesk::FinalLink::kFollow, &dst);
    const int dstError = dstResolved ? 0 : errno;

    const bool keepExisting = flags & kKeepExistingFlag;
    CopyVector vector;
    if (!buildCopyVector(source.st.st_mode, keepExisting, src, dstText, &vector)) return -EINVAL;
    // What stands at the destination before the copy: a folder the copy
    // merges into, or a file kept beside the copy under a free name, which
    // the receiving user gets as well.
    struct stat before;
    const bool dstExisted = dstResolved && dst.statAt(&before) == 0;
    if (dstResolved && !dstExisted && errno != ENOENT) {
        // Whose the copy's top becomes depends on it: nothing is copied.
        const int error = errno;
        ALOGE("Failed to stat(%s) : %s", dstText, strerror(error));
        return -error;
    }
    const bool merged = dstExisted && S_ISDIR(before.st_mode) && S_ISDIR(source.st.st_mode);
    const bool keptBeside = dstExisted && !S_ISDIR(before.st_mode) && keepExisting;
    // The receiving user's owner is known before the copy, which gives it
    // to every entry as it makes it: no app's entry is ever re-owned later
    // by a name the app could have pointed elsewhere.
    char owner[vesk::kOwnerBuffer];
    vesk::receivingOwnerText(dstText, &source.st, merged || keptBeside, containerId, owner);
    uid_t uid = 0;
    gid_t gid = 0;
    // Its messages come where the owner change takes over, after the copy.
    const int named = vesk::ownerFromText(owner, &uid, &gid, true);
    vesk::cp::ReceivingOwner receiving(uid, gid);

    // What the copy made and saw, for the whole call: its walk never goes
    // into its own target, and a move removes only what was copied.
    vesk::CallRecord record((flags & kMoveFlag) != 0);
    // The folder that holds the destination is the call's too: a source
    // that held it would hold the destination, which the cp engine refuses
    // before it copies; met later, an app moved it there.
    struct stat dstHolder;
    if (dstResolved && fstat(dst.dir.get(), &dstHolder) == 0) record.addTargetFolder(dstHolder);
    vesk::cp::Resolved resolved{&source.followed, dstResolved ? &dst : nullptr, &record};
    // The source belongs to an app: links and FIFOs it planted below the
    // source stay behind.
    int result =
        vesk::cp::runCp(vector.argc, vector.argv, containerId, vesk::cp::SourceWalk::kStayInTree,
                        &resolved, named == 0 ? &receiving : nullptr);
    ALOGD("cp_main rc=%d %d", result, errno);
    if (result < 0) return result;
    if (result > 0) {
        ALOGD("%d warnings from cp", result);
        return -1;
    }
    if (!dstResolved) return dstError != 0 ? -dstError : -EIO;

    (void)vesk::ownerFromText(owner, &uid, &gid);
    result = named != 0 ? named : receiving.result();
    if (result == 0 && keptBeside)
        result = vesk::chownSameEntryAt(uid, gid, dst.dir.get(), dst.name, dstText, before);
    ALOGD("chown_main %s rc=%d", owner, result);
    if (result < 0) return result;

    if (flags & kMoveFlag) {
        result = flushToStableStorage(dst, dstText);
        if (result < 0) return result;
        // The destination may be the source itself under another name (a
        // link on its path, a doubled "/"): the cp engine left it as it was,
        // and removing the source would remove the only copy. Told by what
        // the name held before the copy, not by what an app has put there
        // since.
        if (dstExisted && vesk::sameEntry(before, source.namedSt)) return 0;
        record.seal();
        result = removeCopiedSource(source.named, source.namedSt, src, &record);
        if (result < 0) return result;
    }
    return 0;
}

}  // namespace vesk
