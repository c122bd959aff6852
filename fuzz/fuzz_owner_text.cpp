// The chown engine's owner text ("user", "user:group", "user.group"; names or
// numbers): any text must be read within its 32-byte copy, and must give
// either -22 with the file untouched, or 0 with the owner that the text's
// first 31 bytes name. As root the owner change is made on a real file and
// read back; for anyone else the text is read over a name that does not
// exist, which checks the reading alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/chown_internal.h"
#include "platform/users.h"

namespace {

constexpr uid_t kStartOwner = 4242;
constexpr id_t kKeep = static_cast<id_t>(-1);
constexpr char kFile[] = "f";

int workFolder = -1;
bool asRoot = false;

// The reading the text must get: a known name, else a number as strtoul()
// reads it in base 0 (digits first, anything after them ignored).
template <typename Lookup>
bool expectedId(Lookup lookup, const char* name, id_t* id) {
    if (lookup(name, id)) return true;
    char* end = nullptr;
    unsigned long value = strtoul(name, &end, 0);
    if (end == name) return false;
    *id = static_cast<id_t>(value);
    return true;
}

bool userByName(const char* name, id_t* id) {
    const passwd* entry = vesk_getpwnam(name);
    if (entry) *id = entry->pw_uid;
    return entry != nullptr;
}

bool groupByName(const char* name, id_t* id) {
    const group* entry = vesk_getgrnam(name);
    if (entry) *id = entry->gr_gid;
    return entry != nullptr;
}

// False when the text names no user or group.
bool expectedOwner(const std::string& text, id_t* uid, id_t* gid) {
    std::string cut = text.substr(0, 31);
    size_t separator = cut.find(':');
    if (separator == std::string::npos) separator = cut.find('.');
    std::string user = cut.substr(0, separator);
    *uid = *gid = kKeep;
    if (!expectedId(userByName, user.c_str(), uid)) return false;
    if (separator == std::string::npos) return true;
    return expectedId(groupByName, cut.substr(separator + 1).c_str(), gid);
}

struct stat fileStatus() {
    struct stat st {};
    if (fstatat(workFolder, kFile, &st, AT_SYMLINK_NOFOLLOW) != 0) abort();
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VESK_LOG_LEVEL", "F", 0);
    char pattern[] = "/tmp/vesk-fuzz-owner-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    static std::string folder = pattern;
    atexit([] {
        unlinkat(workFolder, kFile, 0);
        rmdir(folder.c_str());
    });
    workFolder = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    asRoot = geteuid() == 0;
    if (asRoot) {
        int fd = openat(workFolder, kFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) abort();
        close(fd);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 12) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strnlen(text.c_str(), size));
    if (asRoot && fchownat(workFolder, kFile, kStartOwner, kStartOwner, 0) != 0) abort();

    const char* name = asRoot ? kFile : "missing";
    int result = vesk::chownTreeAt(text.c_str(), workFolder, name, name);
    id_t uid, gid;
    bool names = expectedOwner(text, &uid, &gid);
    if (result != (names ? 0 : -EINVAL)) {
        fprintf(stderr, "owner text [%s]: result %d, expected %d\n", text.c_str(), result,
                names ? 0 : -EINVAL);
        abort();
    }
    if (!asRoot) return 0;
    struct stat st = fileStatus();
    uid_t wantUid = names && uid != kKeep ? uid : kStartOwner;
    gid_t wantGid = names && gid != kKeep ? gid : kStartOwner;
    if (st.st_uid != wantUid || st.st_gid != wantGid) {
        fprintf(stderr, "owner text [%s]: owner %u:%u, expected %u:%u\n", text.c_str(), st.st_uid,
                st.st_gid, wantUid, wantGid);
        abort();
    }
    return 0;
}
