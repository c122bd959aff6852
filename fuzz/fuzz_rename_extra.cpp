// The free-name search on any name in a buffer of any size, in a folder where
// many candidates are taken: it must stay inside the buffer, keep it
// terminated, and end either on a name under which nothing exists or, when
// the name has reached the length bound and can no longer change, with
// -ENAMETOOLONG.
//
// Input: two bytes of buffer size (past the prepared folder's path, at most
// 4096 in all), one byte of starting depth, then the name (up to a NUL)
// within the prepared folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <vesk/cp.h>

namespace {

std::string folder;  // ends in "/"

void prepareFolder() {
    static const char* const taken[] = {
        "a",
        "a (1)",
        "a (2)",
        "a.txt",
        "a (1).txt",
        "a (2).txt",
        "a (3).txt",
        "a (4).txt",
        "a (5).txt",
        "a (6).txt",
        "a (7).txt",
        "a (8).txt",
        "a (9).txt",
        "a (10).txt",
        "a (10) (1).txt",
        ".profile",
        " (1).profile",
        "n (4).txt",
        "n (4) (1).txt",
        "x.",
        "x (1).",
        "archive.tar.gz",
        "archive.tar (1).gz",
        "d.b/c",
    };
    char pattern[] = "/tmp/vesk-fuzz-rename-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    folder = std::string(pattern) + "/";
    if (mkdir((folder + "d.b").c_str(), 0755) != 0) abort();
    for (const char* name : taken) {
        int fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) abort();
        close(fd);
    }
    atexit([] {
        for (const char* name : taken) unlink((folder + name).c_str());
        rmdir((folder + "d.b").c_str());
        rmdir(folder.c_str());
    });
}

[[noreturn]] void fail(const char* what, const char* name, int size, int result) {
    fprintf(stderr, "rename_extra: %s (size %d, result %d, name [%.*s])\n", what, size, result,
            size, name);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VESK_LOG_LEVEL", "F", 0);
    prepareFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int room = CP_PATH_MAX - static_cast<int>(folder.size());
    const int bufferSize = static_cast<int>(folder.size()) + (data[0] | data[1] << 8) % room + 1;
    const int depth = data[2] % 4;
    const char* text = reinterpret_cast<const char*>(data + 3);
    size_t length = std::min(strnlen(text, size - 3), bufferSize - 1 - folder.size());

    // Exactly the size the call is told, so that the sanitizer sees any write
    // past it.
    std::unique_ptr<char[]> name(new char[bufferSize]);
    memcpy(name.get(), folder.data(), folder.size());
    memcpy(name.get() + folder.size(), text, length);
    name[folder.size() + length] = '\0';

    int result = rename_extra_internal(name.get(), bufferSize, depth);
    if (!memchr(name.get(), '\0', bufferSize))
        fail("not terminated", name.get(), bufferSize, result);
    const size_t bound = std::min(bufferSize - 1, CP_PATH_MAX - 1);
    struct stat st;
    if (result == 0) {
        if (stat(name.get(), &st) == 0)
            fail("ended on a taken name", name.get(), bufferSize, result);
    } else if (result == -ENAMETOOLONG) {
        if (strlen(name.get()) != bound)
            fail("gave up below the bound", name.get(), bufferSize, result);
    } else {
        fail("unexpected result", name.get(), bufferSize, result);
    }
    return 0;
}
