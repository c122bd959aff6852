#include "platform/users.h"

#include "platform/multiuser.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <android-base/errno_restorer.h>

namespace {

// Wide, so that a name's user id times the range cannot overflow before the
// range check.
constexpr uint64_t kPerUserRange = vesk::kPerUserRange;
constexpr uint64_t kSystemAppId = vesk::kSystemAppId;
constexpr uint64_t kFirstApplicationId = 10000;

// Reads a run of decimal digits; false when there is none or it overflows.
bool readNumber(const char** text, uint64_t* value) {
    const char* p = *text;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so the next multiplication by ten cannot overflow 64 bits. On
        // failure the caller's pointer and value stay unchanged.
        if (v > UINT32_MAX) return false;
    }
    *value = v;
    *text = p;
    return true;
}

// Android's names: root, system, uN_system, uN_aM.
bool androidNameToId(const char* name, uint32_t* id) {
    if (strcmp(name, "root") == 0) {
        *id = 0;
        return true;
    }
    if (strcmp(name, "system") == 0) {
        *id = kSystemAppId;
        return true;
    }
    if (name[0] != 'u') return false;
    const char* p = name + 1;
    uint64_t user = 0;
    if (!readNumber(&p, &user)) return false;
    uint64_t value = 0;
    if (strcmp(p, "_system") == 0) {
        value = user * kPerUserRange + kSystemAppId;
    } else if (strncmp(p, "_a", 2) == 0) {
        p += 2;
        uint64_t app = 0;
        if (!readNumber(&p, &app) || *p != '\0' || app >= kPerUserRange - kFirstApplicationId)
            return false;
        value = user * kPerUserRange + kFirstApplicationId + app;
    } else {
        return false;
    }
    if (value > UINT32_MAX) return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// Holds an entry together with the text its pointers refer to, so both live equally long.
struct PasswdSlot {
    passwd entry;
    char name[64];
    char empty[1];
};
struct GroupSlot {
    group entry;
    char name[64];
    char empty[1];
    char* members[1];
};

// The host's own database, answered into storage of the calling thread, as
// the device's C library does: the plain getpwnam()/getgrnam() of the host
// share one entry among all threads, so a lookup on one thread would change
// the entry another thread is still reading.
template <typename Entry>
using ReentrantLookup = int (*)(const char*, Entry*, char*, size_t, Entry**);

template <typename Entry>
Entry* lookUpInHostDatabase(ReentrantLookup<Entry> lookup, const char* name) {
    if (!name) return nullptr;  // names nobody
    constexpr size_t kFirstSize = 1024;
    constexpr size_t kMaxSize = size_t{1} << 24;
    static thread_local Entry entry;
    // The entry's strings point into this buffer, so a later lookup that rewrites or grows it
    // invalidates them. Its size is kept between calls.
    static thread_local std::vector<char> text(kFirstSize);
    for (;;) {
        Entry* found = nullptr;
        int error = lookup(name, &entry, text.data(), text.size(), &found);
        // Doubles the buffer from 1024 bytes until the entry fits; at 16 MiB ERANGE is passed on
        // to the caller.
        if (error == ERANGE && text.size() < kMaxSize) {
            text.resize(text.size() * 2);
            continue;
        }
        // The reentrant lookups return their error, while callers of the plain ones expect it in
        // errno. An unknown name may simply give null with no error.
        if (error != 0) errno = error;
        return found;
    }
}

// The entry of a name that the Android ids give, made by `fill` in a slot of
// the calling thread; any other name is looked up in the host's database.
template <typename Slot, typename Entry, typename Fill>
Entry* androidOrHostEntry(const char* name, ReentrantLookup<Entry> lookup, Fill fill) {
    uint32_t id = 0;
    if (!name || !androidNameToId(name, &id)) return lookUpInHostDatabase(lookup, name);
    android::base::ErrnoRestorer keepErrno;
    static thread_local Slot slot;
    snprintf(slot.name, sizeof slot.name, "%s", name);
    slot.empty[0] = '\0';
    fill(slot, id);
    return &slot.entry;
}

}  // namespace

extern "C" {

passwd* vesk_getpwnam(const char* name) {
    return androidOrHostEntry<PasswdSlot>(name, getpwnam_r, [](PasswdSlot& slot, uint32_t id) {
        slot.entry = passwd{};
        slot.entry.pw_name = slot.name;
        slot.entry.pw_passwd = slot.empty;
        slot.entry.pw_uid = id;
        slot.entry.pw_gid = id;
        slot.entry.pw_gecos = slot.empty;
        slot.entry.pw_dir = slot.empty;
        slot.entry.pw_shell = slot.empty;
    });
}

group* vesk_getgrnam(const char* name) {
    return androidOrHostEntry<GroupSlot>(name, getgrnam_r, [](GroupSlot& slot, uint32_t id) {
        slot.members[0] = nullptr;
        slot.entry = group{};
        slot.entry.gr_name = slot.name;
        slot.entry.gr_passwd = slot.empty;
        slot.entry.gr_gid = id;
        slot.entry.gr_mem = slot.members;
    });
}

}  // extern "C"
