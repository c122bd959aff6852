// Files with holes for the copy tests: data where the case puts it, holes
// everywhere else, and the blocks a file really occupies.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk_test {

struct DataRun {
    off_t offset;
    size_t length;
};

// Bytes that differ from run to run and from zero, so a run copied to the
// wrong place or lost to a hole shows.
inline std::string runBytes(const DataRun& run) {
    std::string bytes(run.length, '\0');
    for (size_t i = 0; i < run.length; ++i)
        bytes[i] = static_cast<char>(1 + ((static_cast<size_t>(run.offset) / 4096 + i * 13) % 251));
    return bytes;
}

// A file of `size` bytes holding the runs, and holes between and around them.
inline void writeSparseFile(const std::string& path, off_t size, const std::vector<DataRun>& runs) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const DataRun& run : runs) {
        std::string bytes = runBytes(run);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), run.offset),
                  static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fsync(fd), 0);  // allocated blocks are counted once written back
    close(fd);
}

// The whole content a file with these runs reads as.
inline std::string sparseContent(off_t size, const std::vector<DataRun>& runs) {
    std::string content(static_cast<size_t>(size), '\0');
    for (const DataRun& run : runs)
        content.replace(static_cast<size_t>(run.offset), run.length, runBytes(run));
    return content;
}

// Blocks of 512 bytes, after the file's data has reached the storage.
inline long long blocksOf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    fsync(fd);
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    return static_cast<long long>(st.st_blocks);
}

// At most the source's blocks and 1 % more: metadata of the extents may cost
// a block or two, writing out a hole costs many.
inline bool keptTheHoles(const std::string& source, const std::string& copy) {
    return blocksOf(copy) * 100 <= blocksOf(source) * 101;
}

// Whether the file system under dir stores holes at all.
inline bool storesHoles(const std::string& dir) {
    std::string probe = dir + "/.hole-probe";
    writeSparseFile(probe, 8 << 20, {});
    bool holes = blocksOf(probe) < 1024;
    unlink(probe.c_str());
    return holes;
}

// A kernel attribute file: it claims a page and no blocks, and its reads end
// after a few bytes. "" when this host has none.
inline std::string fileReadingShortOfItsSize() {
    const char* path = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (stat(path, &st) != 0 || st.st_blocks != 0 || st.st_size == 0) return "";
    return path;
}

// The layouts every copy of a file with holes is checked on: holes at the
// start, in the middle and at the end; a file that is one hole; and sizes on
// both sides of the cp engine's 8 MiB snapshot limit.
struct SparseCase {
    const char* name;
    off_t size;
    std::vector<DataRun> runs;
};
inline std::vector<SparseCase> sparseCases() {
    constexpr off_t kMiB = 1 << 20;
    return {
        {"holes-around-small", 6 * kMiB, {{1 * kMiB, 70000}, {4 * kMiB + 123, 5000}}},
        {"holes-around-large", 48 * kMiB, {{16 * kMiB, 1 * kMiB}, {30 * kMiB + 7, 200000}}},
        {"data-first-hole-last", 20 * kMiB, {{0, 300000}, {9 * kMiB, 4096}}},
        {"hole-first-data-last", 12 * kMiB, {{11 * kMiB, 1 * kMiB}}},
        {"only-a-hole", 32 * kMiB, {}},
    };
}

}  // namespace vesk_test
