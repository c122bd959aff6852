#include "util/data_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "support/sparse_file.h"
#include "util/unique_fd.h"

namespace {

using vesk::DataCopyOptions;
using vesk::DataCopyResult;
using vesk::DataSide;
using vesk::UniqueFd;
using vesk_test::TempDir;

// Small blocks, so that a copy through the buffer takes many of them and a
// kernel block shows by being larger.
constexpr size_t kBlock = 4096;
constexpr size_t kKernelBlock = 1 << 20;

// What the copy told, and a side it is refused before (with ECANCELED).
class Steps final : public vesk::DataProgress {
public:
    DataSide refuse = DataSide::kNone;
    std::vector<std::pair<long long, long long>> seen;  // block, total

    bool mayGoOn(DataSide next) override {
        if (next != refuse) return true;
        errno = ECANCELED;
        return false;
    }
    void moved(long long block, long long total) override { seen.emplace_back(block, total); }

    // Every total is the one before and its block, and the last is `total`.
    bool grewTo(long long total) const {
        long long sum = 0;
        for (const auto& step : seen) {
            if (step.first <= 0 || step.second != sum + step.first) return false;
            sum = step.second;
        }
        return sum == total;
    }
    long long largestBlock() const {
        long long largest = 0;
        for (const auto& step : seen) largest = std::max(largest, step.first);
        return largest;
    }
};

// One copy through the small block, with what it told recorded.
struct Copier {
    char block[kBlock];
    Steps steps;
    DataCopyOptions options{block, sizeof block, &steps};

    explicit Copier(bool kernel) {
        options.kernelCopy = kernel;
        options.kernelBlock = kKernelBlock;
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;
    DataCopyResult run(int source, int target) {
        return vesk::transferData(source, target, options);
    }
    // A copy that succeeds with `moved` bytes, told as they went; the target
    // is closed afterwards, for its content to be read.
    void expectCopied(int source, UniqueFd& target, long long moved) {
        const DataCopyResult copied = run(source, target.get());
        target.reset();
        EXPECT_TRUE(copied.ok()) << static_cast<int>(copied.failed) << " " << copied.error;
        EXPECT_EQ(copied.moved, moved);
        EXPECT_TRUE(steps.grewTo(moved));
    }
};

struct Pipe {
    UniqueFd read, write;
    explicit Pipe(int flags = 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | flags) != 0) abort();
        read.reset(ends[0]);
        write.reset(ends[1]);
    }
};

UniqueFd openPath(const std::string& path, int flags) {
    return UniqueFd(open(path.c_str(), flags | O_CLOEXEC, 0644));
}

std::string drain(int fd) {
    std::string bytes;
    char block[kBlock];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
    return bytes;
}

// Every end the copy meets: files through the kernel or the buffer, a pipe
// the kernel refuses, pipes read and written within the idle bound, and a
// target of -1 that only measures. A pipe holds the whole content, so that
// nothing waits for a reader.
TEST(DataCopy, MovesEveryByteThroughTheKernelOrTheBuffer) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const std::string content = vesk_test::runBytes({0, 60000});
    vesk_test::writeFile(dir / "source", content);
    enum class End { kFile, kPipe, kPolledPipe, kNone };
    const struct Case {
        const char* name;
        End from, into;
        bool kernel;
        bool throughBuffer;  // every block at most the buffer's
    } cases[] = {
        {"kernel copy between files", End::kFile, End::kFile, true, false},
        {"buffered copy between files", End::kFile, End::kFile, false, true},
        {"kernel refused by a pipe", End::kFile, End::kPipe, true, true},
        {"polled pipe into a file", End::kPolledPipe, End::kFile, true, true},
        {"file into a polled pipe", End::kFile, End::kPolledPipe, true, true},
        {"measured only", End::kFile, End::kNone, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in(c.from == End::kPolledPipe ? O_NONBLOCK : 0);
        Pipe out(O_NONBLOCK);
        UniqueFd source = openPath(dir / "source", O_RDONLY);
        if (c.from != End::kFile) {
            ASSERT_EQ(write(in.write.get(), content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            in.write.reset();
            source = std::move(in.read);
        }
        UniqueFd target;
        if (c.into == End::kFile) target = openPath(dir / "target", O_WRONLY | O_CREAT | O_TRUNC);
        if (c.into == End::kPipe || c.into == End::kPolledPipe) target.reset(dup(out.write.get()));
        if (c.into == End::kPipe) fcntl(target.get(), F_SETFL, 0);
        Copier copy(c.kernel);
        copy.options.sourcePolls = c.from == End::kPolledPipe;
        copy.options.targetPolls = c.into == End::kPolledPipe;
        errno = EDOM;
        copy.expectCopied(source.get(), target, static_cast<long long>(content.size()));
        EXPECT_EQ(errno, EDOM) << "a refused kernel copy keeps errno";
        if (c.throughBuffer) {
            EXPECT_LE(copy.steps.largestBlock(), static_cast<long long>(kBlock));
        } else {
            EXPECT_GT(copy.steps.largestBlock(), static_cast<long long>(kBlock));
        }
        const bool intoPipe = c.into == End::kPipe || c.into == End::kPolledPipe;
        const std::string received = c.into == End::kFile ? vesk_test::readFile(dir / "target")
                                     : intoPipe           ? drain(out.read.get())
                                                          : content;
        EXPECT_TRUE(received == content);
    }
}

// A source with holes: its data extents are copied, the holes stay holes,
// and the bytes read back are the source's, through the kernel or the
// buffer, and cut at a length.
TEST(DataCopy, SparseSourceKeepsItsHolesAndItsBytes) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    if (!vesk_test::storesHoles(dir.path())) GTEST_SKIP() << "no holes on this file system";
    struct Case {
        vesk_test::SparseCase layout;
        bool kernel;
        long long length;
    };
    std::vector<Case> cases;
    for (const vesk_test::SparseCase& layout : vesk_test::sparseCases())
        cases.push_back({layout, true, vesk::kWholeInput});
    const vesk_test::SparseCase small = vesk_test::sparseCases().front();
    cases.push_back({{"through the buffer", small.size, small.runs}, false, vesk::kWholeInput});
    cases.push_back({{"cut at a length", small.size, small.runs}, true, 5 << 20});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.name);
        vesk_test::writeSparseFile(dir / "source", c.layout.size, c.layout.runs);
        UniqueFd source = openPath(dir / "source", O_RDONLY);
        UniqueFd target = openPath(dir / "target", O_WRONLY | O_CREAT | O_TRUNC);
        struct stat st;
        ASSERT_EQ(fstat(source.get(), &st), 0);
        ASSERT_TRUE(vesk::holesCanStay(st, target.get(), 0));
        Copier copy(c.kernel);
        copy.options.keepHoles = true;
        copy.options.length = c.length;
        copy.options.sourceSize = st.st_size;
        const long long size = std::min<long long>(c.layout.size, c.length);
        copy.expectCopied(source.get(), target, size);
        std::string expected = vesk_test::sparseContent(c.layout.size, c.layout.runs);
        expected.resize(static_cast<size_t>(size));
        EXPECT_TRUE(vesk_test::readFile(dir / "target") == expected);
        EXPECT_TRUE(vesk_test::keptTheHoles(dir / "source", dir / "target"))
            << vesk_test::blocksOf(dir / "source") << " < " << vesk_test::blocksOf(dir / "target");
    }
}

// A range is written at its offset and nowhere else, and ends early where
// the source does.
TEST(DataCopy, RangeCopiesFromItsOffsetUpToItsLength) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    const std::string content = vesk_test::runBytes({0, 10000});
    vesk_test::writeFile(dir / "source", content);
    const struct Case {
        long long offset, length, moved;
        bool kernel;
    } cases[] = {
        {4096, 4096, 4096, false}, {8192, 4096, 1808, false}, {8192, 4096, 1808, true},
        {0, 0, 0, false},          {10000, 4096, 0, false},   {100, -3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        const std::string before(12288, 'x');
        vesk_test::writeFile(dir / "target", before);
        UniqueFd source = openPath(dir / "source", O_RDONLY);
        UniqueFd target = openPath(dir / "target", O_WRONLY);
        Copier copy(c.kernel);
        copy.options.fromOffset = true;
        copy.options.offset = c.offset;
        copy.options.length = c.length;
        copy.expectCopied(source.get(), target, c.moved);
        std::string expected = before;
        expected.replace(
            static_cast<size_t>(c.offset), static_cast<size_t>(c.moved),
            content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.moved)));
        EXPECT_TRUE(vesk_test::readFile(dir / "target") == expected);
    }
}

// A failure names the side it happened on and its errno, and errno still
// holds it for the caller's message.
TEST(DataCopy, FailureNamesItsSideAndErrno) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    vesk_test::writeFile(dir / "source", vesk_test::runBytes({0, 20000}));
    const std::string file = dir / "source", folder = dir.path();
    const struct Case {
        const char* name;
        std::string from, into;
        int intoFlags;
        DataSide refuse;
        long long offset;  // -1: from the current offsets
        DataSide side;
        bool placing;
        int error;
    } cases[] = {
        {"a folder read as data", folder, dir / "target", O_WRONLY | O_CREAT, DataSide::kNone, -1,
         DataSide::kRead, false, EISDIR},
        {"a full device", file, "/dev/full", O_WRONLY, DataSide::kNone, -1, DataSide::kWrite, false,
         ENOSPC},
        {"a target open only for reading", file, file, O_RDONLY, DataSide::kNone, -1,
         DataSide::kWrite, false, EBADF},
        {"the progress refuses the read", file, dir / "target", O_WRONLY | O_CREAT, DataSide::kRead,
         -1, DataSide::kRead, false, ECANCELED},
        {"the progress refuses the write", file, dir / "target", O_WRONLY | O_CREAT,
         DataSide::kWrite, -1, DataSide::kWrite, false, ECANCELED},
        {"an offset before the start", file, dir / "target", O_WRONLY | O_CREAT, DataSide::kNone,
         -5, DataSide::kWrite, true, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd source = openPath(c.from, O_RDONLY);
        UniqueFd target = openPath(c.into, c.intoFlags);
        ASSERT_TRUE(source.valid() && target.valid());
        // A kernel copy asks only before reads: the refusals go through the
        // buffer.
        Copier copy(c.refuse == DataSide::kNone);
        copy.steps.refuse = c.refuse;
        copy.options.fromOffset = c.offset != -1;
        copy.options.offset = c.offset;
        const DataCopyResult copied = copy.run(source.get(), target.get());
        const int error = errno;
        EXPECT_EQ(copied.failed, c.side);
        EXPECT_EQ(copied.placing, c.placing);
        EXPECT_EQ(copied.error, c.error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(copied.moved, 0);
    }
}

}  // namespace
