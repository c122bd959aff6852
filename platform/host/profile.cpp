#include "platform/profile.h"

#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <android-base/errno_restorer.h>

#include "platform/host/host_ext.h"

namespace {

constexpr const char kLabelAttribute[] = "security.selinux";
constexpr const char kDefaultType[] = "media_rw_data_file";
constexpr const char kDefaultContainerUsers[] = "10,100-199";
constexpr size_t kLabelMax = 256;

// "10,100-199": ids and inclusive ranges.
bool listContains(const char* list, long userId) {
    const char* p = list;
    while (*p) {
        char* end = nullptr;
        long first = strtol(p, &end, 10);
        if (end == p) return false;
        long last = first;
        p = end;
        if (*p == '-') {
            last = strtol(p + 1, &end, 10);
            if (end == p + 1) return false;
            p = end;
        }
        if (userId >= first && userId <= last) return true;
        while (*p == ',' || *p == ' ') ++p;
    }
    return false;
}

// The library names an entry it holds open by its descriptor's /proc link,
// which the kernel resolves to that entry. The descriptor itself is the
// cheaper way to its label; -1 for any other path.
int heldDescriptor(const char* path) {
    static const char* const kPrefixes[] = {"/proc/thread-self/fd/", "/proc/self/fd/"};
    for (const char* prefix : kPrefixes) {
        size_t length = strlen(prefix);
        if (strncmp(path, prefix, length) != 0) continue;
        char* end = nullptr;
        long fd = strtol(path + length, &end, 10);
        bool whole =
            end != path + length && *end == '\0' && path[length] >= '0' && path[length] <= '9';
        return whole && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

// A handle only (O_PATH) gives no label through the descriptor: the /proc
// link still leads to it.
ssize_t readLabelAttribute(const char* path, char* buf, size_t size) {
    int fd = heldDescriptor(path);
    if (fd >= 0) {
        ssize_t n = fgetxattr(fd, kLabelAttribute, buf, size);
        if (n >= 0 || errno != EBADF) return n;
    }
    return getxattr(path, kLabelAttribute, buf, size);
}

int writeLabelAttribute(const char* path, const char* label, size_t length) {
    int fd = heldDescriptor(path);
    if (fd >= 0) {
        int result = fsetxattr(fd, kLabelAttribute, label, length, 0);
        if (result == 0 || errno != EBADF) return result;
    }
    return setxattr(path, kLabelAttribute, label, length, 0);
}

// The TYPE of "u:object_r:TYPE:s0...", or the default when there is no label.
void currentType(const char* path, char* type, size_t size) {
    char label[kLabelMax] = {};
    ssize_t n = readLabelAttribute(path, label, sizeof label - 1);
    snprintf(type, size, "%s", kDefaultType);
    if (n <= 0) return;
    label[n] = '\0';
    const char* start = label;
    for (int colons = 0; colons < 2 && start; ++colons) {
        start = strchr(start, ':');
        if (start) ++start;
    }
    if (!start) return;
    size_t length = strcspn(start, ":");
    if (length == 0 || length >= size) return;
    memcpy(type, start, length);
    type[length] = '\0';
}

int writeLabel(const char* path, const char* type, int userId) {
    // Room for the longest type a label read back can hold, plus the fields
    // around it: setxattr() is handed as many bytes as the text has.
    char label[kLabelMax + 64];
    unsigned user = static_cast<unsigned>(userId);
    int n = snprintf(label, sizeof label, "u:object_r:%s:s0:c%u,c%u", type, 512 + (user & 255),
                     768 + ((user >> 8) & 255));
    if (n < 0 || static_cast<size_t>(n) >= sizeof label) {
        errno = ERANGE;
        return -1;
    }
    return writeLabelAttribute(path, label, static_cast<size_t>(n));
}

// Every platform call leaves errno as it found it unless it reports its own
// failure: callers read the errno of an earlier call after a log record has
// been written. 0, or -1 with the write's errno.
int writeLabelKeepingErrno(const char* path, const char* type, int userId) {
    const int before = errno;
    if (writeLabel(path, type, userId) != 0) return -1;
    errno = before;
    return 0;
}

int labelWithUserCategories(const char* path, int userId) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    char type[kLabelMax];
    {
        android::base::ErrnoRestorer keepErrno;
        currentType(path, type, sizeof type);
    }
    return writeLabelKeepingErrno(path, type, userId);
}

// getxattr() or lgetxattr(): the label without its trailing NUL bytes.
int readLabelInto(ssize_t (*read)(const char*, const char*, void*, size_t), const char* path,
                  char* buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = read(path, kLabelAttribute, buf, size - 1);
    if (n < 0) return -1;
    while (n > 0 && buf[n - 1] == '\0') --n;
    buf[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

extern "C" {

int isVeskUser(int userId) {
    android::base::ErrnoRestorer keepErrno;
    const char* list = getenv("VESK_CONTAINER_USERS");
    return listContains(list ? list : kDefaultContainerUsers, userId) ? 1 : 0;
}

int setCategory(int userId, const char* path) {
    return labelWithUserCategories(path, userId);
}

int selinux_android_setcategory(const char* path, int userId) {
    return labelWithUserCategories(path, userId) == 0 ? 0 : -1;
}

int selinux_android_restorecon_internal(const char* path, int userId, int /*flags*/) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return writeLabelKeepingErrno(path, kDefaultType, userId);
}

int vesk_get_label(const char* path, char* buf, size_t size) {
    return readLabelInto(getxattr, path, buf, size);
}

int vesk_get_own_label(const char* path, char* buf, size_t size) {
    return readLabelInto(lgetxattr, path, buf, size);
}

}  // extern "C"
