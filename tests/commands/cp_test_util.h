// Small helpers shared by the cp engine's tests.
#pragma once

#include <fts.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <vesk/cp.h>
#include "support/harness.h"

namespace cp_test {

// A walker entry as the walk hands it to copy_file: a path and its
// walk-time status, which may be stale by the time of the copy.
struct Entry {
    FTSENT entry{};
    struct stat status {};
    std::string path;

    explicit Entry(const std::string& source) : path(source) {
        lstat(path.c_str(), &status);
        entry.fts_path = &path[0];
        entry.fts_statp = &status;
    }
};

inline void setTarget(const std::string& target) {
    snprintf(to.path, sizeof to.path, "%s", target.c_str());
    to.path_end = to.path + strlen(to.path);
}

// Runs cp_tarv on "cp", args..., NULL; countClosingNull counts the null
// pointer in argc, as some callers do.
inline int runCp(const std::vector<std::string>& args, int userId = 0,
                 bool countClosingNull = false) {
    std::vector<std::string> storage(args);
    storage.insert(storage.begin(), "cp");
    std::vector<char*> argv;
    for (std::string& text : storage) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    return cp_tarv(static_cast<int>(storage.size()) + (countClosingNull ? 1 : 0), argv.data(),
                   userId);
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline ino_t inodeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_ino;
}

// Makes a file whose path has exactly `length` characters, below dir.
inline std::string fileWithPathLength(const vesk_test::TempDir& dir, size_t length,
                                      const std::string& content = "kept") {
    std::string path = dir.path();
    while (path.size() + 1 + 200 < length) {
        path += "/" + std::string(199, 'd');
        mkdir(path.c_str(), 0755);
    }
    path += "/" + std::string(length - path.size() - 1, 'f');
    vesk_test::writeFile(path, content);
    return path;
}

}  // namespace cp_test
