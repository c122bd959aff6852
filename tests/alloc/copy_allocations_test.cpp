// A copy must not allocate per block: the number of heap allocations made by
// one copy stays the same whether it moves 1 MiB or 64 MiB. Every allocation
// of this process is counted (malloc and its family, and so operator new);
// this binary replaces the allocator, so it is built apart from the other
// suites.
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vesk/copy_file_impl.h>
#include <vesk/cp.h>
#include "platform/properties.h"
#include "support/harness.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void noteAllocation() {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the runtime owns the allocator; its hooks see every
// allocation it serves. (Declared here: gcc ships the runtime, not its header.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
void countingMallocHook(const volatile void*, size_t) {
    noteAllocation();
}
void ignoreFree(const volatile void*) {}
const int gHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(countingMallocHook, ignoreFree);
}  // namespace
#else
// glibc lets a program replace malloc; the replacement counts and hands the
// work to glibc's own allocator.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = memalign(alignment, size);
    if (!pointer) return ENOMEM;
    *out = pointer;
    return 0;
}
void free(void* pointer) {
    __libc_free(pointer);
}
}
#endif

// The chunked copy reads the shutdown properties before every block. The host
// stand-in's lookup makes a std::string of each key, which the device's
// property area never does; this binary answers the lookups itself (no
// property is set), so that only the library's own allocations are counted.
extern "C" int property_get(const char*, char* value, const char* default_value) {
    const char* text = default_value ? default_value : "";
    size_t n = strnlen(text, VESK_PROPERTY_VALUE_MAX - 1);
    memcpy(value, text, n);
    value[n] = '\0';
    return static_cast<int>(n);
}

namespace {

using vesk_test::TempDir;

constexpr long long kMiB = 1 << 20;
// 1 MiB and 8 MiB are mapped by copy_file, 64 MiB streams through its buffer;
// the path copy and the chunked copy move all three block by block.
const long long kSizes[] = {1 * kMiB, 8 * kMiB, 64 * kMiB};

long allocationsDuring(const std::function<void()>& body) {
    gAllocations = 0;
    gCounting = true;
    body();
    gCounting = false;
    return gAllocations.load();
}

// A source with holes holds 64 KiB of data at the start of every MiB, so the
// copies take their hole-keeping path at every size.
enum class Layout { kDense, kWithHoles };
constexpr size_t kDataPerMiB = 64 * 1024;

void writeSized(const std::string& path, long long size, Layout layout = Layout::kDense) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    const size_t run = layout == Layout::kWithHoles ? kDataPerMiB : block.size();
    for (long long done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<long long>(run, size - done));
        ASSERT_EQ(pwrite(fd, block.data(), n, done), static_cast<ssize_t>(n));
        done += static_cast<long long>(block.size());
    }
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

long long sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Copies a source of each size once after a warm-up copy (which may set up
// what a process sets up once) and checks that no size needs more
// allocations than the smallest.
void expectAllocationsFlat(const std::function<long(const std::string& src, long long size)>& copy,
                           Layout layout = Layout::kDense) {
    TempDir dir;
    std::vector<long> counts;
    std::string src = dir / "src";
    writeSized(src, kSizes[0], layout);
    copy(src, kSizes[0]);
    for (long long size : kSizes) {
        writeSized(src, size, layout);
        counts.push_back(copy(src, size));
    }
    for (size_t i = 1; i < counts.size(); ++i) {
        EXPECT_LE(counts[i], counts[0])
            << kSizes[i] / kMiB << " MiB took " << counts[i] << " allocations, " << kSizes[0] / kMiB
            << " MiB " << counts[0];
    }
}

TEST(CopyAllocations, CounterSeesAllocations) {
    char* copy = nullptr;
    EXPECT_GE(allocationsDuring([&copy] { copy = strdup("counted"); }), 1);
    free(copy);
    EXPECT_GE(allocationsDuring([] { std::string text(100, 'x'); }), 1);
}

TEST(CopyAllocations, PathCopyDoesNotAllocatePerBlock) {
    CopyFileImpl impl;
    auto copy = [&impl](const std::string& src, long long size) {
        std::string dst = src + ".copy";
        struct stat st;
        EXPECT_EQ(stat(src.c_str(), &st), 0);
        int rc = -1;
        long count = allocationsDuring([&] { rc = impl.CopyFile(src.c_str(), dst.c_str(), &st); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(sizeOf(dst), size);
        return count;
    };
    for (Layout layout : {Layout::kDense, Layout::kWithHoles}) expectAllocationsFlat(copy, layout);
}

TEST(CopyAllocations, CpCopyFileDoesNotAllocatePerChunk) {
    auto copy = [](const std::string& src, long long size) {
        std::string dst = src + ".cp";
        unlink(dst.c_str());
        char* paths[] = {const_cast<char*>(src.c_str()), nullptr};
        FTS* walk = fts_open(paths, FTS_LOGICAL | FTS_NOCHDIR, nullptr);
        EXPECT_NE(walk, nullptr);
        FTSENT* entry = walk ? fts_read(walk) : nullptr;
        EXPECT_NE(entry, nullptr);
        long count = -1;
        if (entry) {
            snprintf(to.path, sizeof to.path, "%s", dst.c_str());
            to.path_end = to.path + strlen(to.path);
            int rc = -1;
            count = allocationsDuring([&] { rc = copy_file(entry, 1, 0); });
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sizeOf(dst), size);
        }
        if (walk) fts_close(walk);
        return count;
    };
    for (Layout layout : {Layout::kDense, Layout::kWithHoles}) expectAllocationsFlat(copy, layout);
}

// One range of `size` bytes out of a longer source: the call copies the
// range and leaves the session open, so no owner or label needs root.
TEST(CopyAllocations, CopyChunkDoesNotAllocatePerBlock) {
    CopyFileImpl impl;
    TempDir out;
    expectAllocationsFlat([&impl, &out](const std::string& src, long long size) {
        int fd = open(src.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "tail", 4), 4);
        close(fd);
        std::string dst = out / "chunked";
        const long long session = 77;
        int rc = -1;
        long count = allocationsDuring([&] {
            rc = impl.copyChunk(src.c_str(), 0, dst.c_str(), 0, 0, static_cast<long>(size), session,
                                0);
        });
        EXPECT_EQ(rc, 0);
        char temporary[4096];
        impl.getTempPath(temporary, dst.c_str(), session);
        EXPECT_EQ(sizeOf(temporary), size);
        impl.copyCancel(dst.c_str(), session);
        return count;
    });
}

}  // namespace
