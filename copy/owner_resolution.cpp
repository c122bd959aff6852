// Which identity of the receiving user gets the data a copy writes: the
// source's app within that user, the system for the clipboard store, and for
// system-owned sources the owner of the destination's nearest app-owned
// ancestor.
#define LOG_TAG "tarv"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "copy/owner_resolution.h"

#include <vesk/chown.h>

#include "platform/log.h"
#include "platform/multiuser.h"
#include "util/call_limits.h"
#include "util/path_rule.h"

using vesk::appIdOf;
using vesk::kOwnerBuffer;
using vesk::kPathBufferSize;
using vesk::kSystemAppId;
using vesk::kSystemUid;
using vesk::namesNoApp;
using vesk::userIdOf;

namespace {

constexpr unsigned kRootUid = 0;
// App ids from here on are shared-range ids that map back onto the apps below.
constexpr unsigned kFoldedAppBase = 99000;

constexpr char kClipboardStore[] = "/data/clipboard";
constexpr char kSystemOwner[] = "system:system";

unsigned foldAppId(unsigned appId) {
    return appId >= kFoldedAppBase ? appId - kFoldedAppBase : appId;
}

size_t capacityOf(const int* capacity) {
    return capacity && *capacity > 0 ? static_cast<size_t>(*capacity) : 0;
}

bool inClipboardStore(const char* path) {
    return strncmp(path, kClipboardStore, sizeof kClipboardStore - 1) == 0;
}

// The position of the "/" that ends the parent of path, ignoring a trailing
// "/"; null when path has no "/" before its last character.
char* parentCut(char* path, size_t length) {
    for (size_t i = length - 1; i-- > 0;) {
        if (path[i] == '/') return path + i;
    }
    return nullptr;
}

}  // namespace

namespace vesk {

int ownerTextOf(unsigned int userId, unsigned int appId, char* out, int* capacity) {
    if (appId >= kFoldedAppBase) {
        appId = foldAppId(appId);
        ALOGD("new userId=%d appId=%d", userId, appId);
    }
    char name[32];
    if (namesNoApp(appId)) {
        if (userId == 0)
            snprintf(name, sizeof name, "system");
        else
            snprintf(name, sizeof name, "u%d_system", userId);
    } else {
        snprintf(name, sizeof name, "%d", static_cast<int>(multiuser_get_uid(userId, appId)));
    }
    size_t size = capacityOf(capacity);
    if (out && size > 0) snprintf(out, size, "%s:%s", name, name);
    return 0;
}

int copyOwnerText(const char* dstPath, const struct stat* srcStat, int containerId, char* out,
                  int* capacity) {
    if (inClipboardStore(dstPath)) {
        size_t size = capacityOf(capacity);
        if (out && size > 0) snprintf(out, size, "%s", kSystemOwner);
        ALOGD("getUserGroup has clipboard ret=%s", out && size > 0 ? out : "");
        return 0;
    }
    unsigned user = static_cast<unsigned>(containerId);
    unsigned app = foldAppId(appIdOf(srcStat->st_uid));
    if (app == kSystemAppId) {
        char scratch[kPathBufferSize];
        snprintf(scratch, sizeof scratch, "%s", dstPath);
        unsigned owner = nearestOwnerUid(scratch);
        user = userIdOf(owner);
        app = appIdOf(owner);
    }
    return ownerTextOf(user, app, out, capacity);
}

// Walks up one level at a time. A path that cannot be examined, the rule's
// refusals included, counts as owned by root, so the walk goes on to the
// nearest ancestor that exists.
unsigned int nearestOwnerUid(char* path) {
    for (;;) {
        ALOGD("path=%s", path);
        size_t length = strlen(path);
        if (length < 2) return 0;
        struct stat st;
        vesk::ResolvedPath resolved;
        const bool examined =
            vesk::resolvePath(path, vesk::FinalLink::kKeep, &resolved) && resolved.statAt(&st) == 0;
        unsigned uid = examined ? static_cast<unsigned>(st.st_uid) : 0;
        ALOGD("getFileUID %s %ld", path, static_cast<long>(uid));
        if (uid != kRootUid && uid != kSystemUid) return uid;
        char* cut = parentCut(path, length);
        if (!cut) return uid;
        *cut = '\0';
    }
}

int reownTreeForUser(const char* path, const struct stat* srcStat, int containerId) {
    char owner[kOwnerBuffer];
    int capacity = sizeof owner;
    copyOwnerText(path, srcStat, containerId, owner, &capacity);
    // The chown engine only reads its argument vector.
    char* argv[] = {const_cast<char*>("chown"), owner, const_cast<char*>(path), nullptr};
    int result = chown_tarv(3, argv, 1);
    ALOGD("chown_main %s rc=%d", owner, result);
    return result;
}

void receivingOwnerText(const char* dstPath, const struct stat* srcStat, bool topKeepsOwner,
                        int containerId, char* owner) {
    int capacity = kOwnerBuffer;
    const unsigned app = foldAppId(appIdOf(srcStat->st_uid));
    if (topKeepsOwner || app != kSystemAppId || inClipboardStore(dstPath)) {
        copyOwnerText(dstPath, srcStat, containerId, owner, &capacity);
        return;
    }
    // A system-owned source takes the owner of the nearest app-owned entry
    // from the copy's top up, and the top will carry the source's own owner
    // until then: that decides, unless it names no app either, and then the
    // folders above the top do.
    unsigned uid = static_cast<unsigned>(srcStat->st_uid);
    if (uid == kSystemUid) {
        char scratch[kPathBufferSize];
        snprintf(scratch, sizeof scratch, "%s", dstPath);
        const size_t length = strlen(scratch);
        char* cut = length >= 2 ? parentCut(scratch, length) : nullptr;
        if (cut) {
            *cut = '\0';
            uid = nearestOwnerUid(scratch);
        }
    }
    ownerTextOf(userIdOf(uid), appIdOf(uid), owner, &capacity);
}

// The mode is only reported: migration keeps every entry's own mode.
int reownForMigration(char* path, int uid, int gid, int mode) {
    SLOGI("changePermissionMigrationCommand path %s ", path);
    SLOGI("uid:%d gid:%d mode:%d", uid, gid, mode);
    return chown_migration(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

}  // namespace vesk
