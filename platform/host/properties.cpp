/*
 * Answers a property read from the values set in this process, then from the file named by
 * VESK_PROPERTY_FILE, and last from the caller's default. Writes go only to the in-process map, so
 * they hide the file's value here and stay unseen by other processes.
 */
#include "platform/properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <android-base/errno_restorer.h>

#include "platform/host/host_ext.h"

namespace {

std::mutex gLock;
// Never freed, so the map stays usable while other static objects are destroyed at exit. Callers
// must hold gLock.
std::map<std::string, std::string>& inProcessValues() {
    static auto* values = new std::map<std::string, std::string>();
    return *values;
}

bool lookUpInProcess(const char* key, std::string* value) {
    std::lock_guard<std::mutex> hold(gLock);
    auto& values = inProcessValues();
    auto it = values.find(key);
    if (it == values.end()) return false;
    *value = it->second;
    return true;
}

// The file is read afresh on every call so that another process can announce
// a shutdown while a transfer runs. The last line for a key wins.
bool lookUpInFile(const char* key, std::string* value) {
    const char* path = getenv("VESK_PROPERTY_FILE");
    if (!path || !*path) return false;
    FILE* file = fopen(path, "re");
    if (!file) return false;
    bool found = false;
    size_t keyLength = strlen(key);
    char line[1024];
    while (fgets(line, sizeof line, file)) {
        line[strcspn(line, "\r\n")] = '\0';
        // The '=' must follow the key directly: for key "a.b", the line "a.bc=1" does not match.
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
            *value = line + keyLength + 1;
            found = true;
        }
    }
    fclose(file);
    return found;
}

// The caller's buffer must hold VESK_PROPERTY_VALUE_MAX bytes; longer text is cut to fit with its
// NUL.
int copyOut(char* out, const char* text) {
    size_t n = strnlen(text, VESK_PROPERTY_VALUE_MAX - 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

extern "C" {

int property_get(const char* key, char* value, const char* default_value) {
    android::base::ErrnoRestorer keepErrno;
    std::string found;
    if (key && (lookUpInProcess(key, &found) || lookUpInFile(key, &found))) {
        return copyOut(value, found.c_str());
    }
    return copyOut(value, default_value ? default_value : "");
}

int property_set(const char* key, const char* value) {
    android::base::ErrnoRestorer keepErrno;
    if (!key) return -1;
    std::lock_guard<std::mutex> hold(gLock);
    // A null value is stored as empty text, which still counts as found and hides both file and
    // default.
    inProcessValues()[key] = value ? value : "";
    return 0;
}

void vesk_property_clear(void) {
    std::lock_guard<std::mutex> hold(gLock);
    inProcessValues().clear();
}

}  // extern "C"
