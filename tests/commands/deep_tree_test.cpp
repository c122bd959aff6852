// Trees an app can build in its own storage to stop a walk: deeper than the
// descriptors the process may hold, or with paths longer than the 4096-byte
// text buffer. Every engine's walk still goes through them completely.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vesk/chown.h>
#include <vesk/copy_file_impl.h>
#include <vesk/cp.h>
#include <vesk/reset.h>
#include <vesk/rm.h>
#include "commands/tree_fixture.h"
#include "support/attacker.h"
#include "support/harness.h"

namespace {

using vesk_test::ChildResult;
using vesk_test::makeDirs;

struct Shape {
    const char* what;
    int levels;
    size_t nameLength;
    rlim_t descriptors;  // the soft RLIMIT_NOFILE the engine runs under; 0 keeps it
};

const Shape kShapes[] = {
    {"500 levels under 64 descriptors", 500, 1, 64},
    {"paths past 4096 bytes", 30, 200, 0},
};

std::string levelName(const Shape& shape) {
    return std::string(shape.nameLength, 'd');
}

// A chain of shape.levels folders below top, each holding a file "f" that
// tells its level, made through descriptors since the paths pass what the
// kernel takes.
void makeChain(const std::string& top, const Shape& shape) {
    makeDirs(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name = levelName(shape);
    for (int level = 0; fd >= 0 && level < shape.levels; ++level) {
        mkdirat(fd, name.c_str(), 0755);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        if (fd < 0) break;
        int file = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string text = std::to_string(level);
        if (file >= 0 && write(file, text.data(), text.size()) < 0) perror("write");
        if (file >= 0) close(file);
    }
    if (fd >= 0) close(fd);
}

// Calls check(folderFd, level) for every folder of the chain and returns how
// many levels were found.
int walkChain(const std::string& top, const Shape& shape,
              const std::function<void(int, int)>& check) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name = levelName(shape);
    int level = 0;
    for (; fd >= 0 && level < shape.levels; ++level) {
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        if (fd < 0) break;
        check(fd, level);
    }
    if (fd >= 0) close(fd);
    return level;
}

bool emptyFolder(const std::string& path) {
    return vesk_test::listingOrder(path).empty();
}

int run(const std::vector<std::string>& words, const std::function<int(int, char**)>& engine) {
    std::vector<std::vector<char>> texts;
    std::vector<char*> argv;
    for (const std::string& word : words) texts.emplace_back(word.begin(), word.end() + 0);
    for (auto& text : texts) {
        text.push_back('\0');
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    return engine(static_cast<int>(words.size()), argv.data());
}

// Runs body in a child with a private /data under the shape's descriptor
// limit; the child prints its findings, which the test compares.
ChildResult underLimit(const Shape& shape, const std::function<void()>& body) {
    return vesk_test::runWithPrivateData([&] {
        if (shape.descriptors != 0) {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = shape.descriptors;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        }
        body();
        return 0;
    });
}

const std::string kTop = "/data/t";

TEST(DeepTree, RemovedCompletely) {
    VESK_REQUIRE_ROOT();
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        ChildResult child = underLimit(shape, [&] {
            makeChain(kTop, shape);
            int result = run({"rm", "-rf", kTop}, rm_tarv);
            printf("%d %d", result, vesk_test::exists(kTop));
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.out, "0 0");
    }
}

TEST(DeepTree, ReOwnedCompletely) {
    VESK_REQUIRE_ROOT();
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        ChildResult child = underLimit(shape, [&] {
            makeChain(kTop, shape);
            int result = run({"chown", "77:77", kTop},
                             [](int argc, char** argv) { return chown_tarv(argc, argv, 1); });
            int wrong = 0;
            int found = walkChain(kTop, shape, [&](int fd, int) {
                struct stat dir, file;
                if (fstat(fd, &dir) != 0 || dir.st_uid != 77 || dir.st_gid != 77) ++wrong;
                if (fstatat(fd, "f", &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_uid != 77) ++wrong;
            });
            printf("%d %d %d", result, found, wrong);
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.out, "0 " + std::to_string(shape.levels) + " 0");
    }
}

TEST(DeepTree, ResetCompletely) {
    VESK_REQUIRE_ROOT();
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        ChildResult child = underLimit(shape, [&] {
            makeChain(kTop, shape);
            int result = resetStorage(kTop.c_str(), 0x1);
            printf("%d %d", result, emptyFolder(kTop));
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.out, "0 1");
        for (const vesk_test::LogRecord& record : child.logs)
            EXPECT_EQ(record.text.find("path too long"), std::string::npos) << record;
    }
}

// Into container user 10, as the copy between users does it.
TEST(DeepTree, CopiedCompletely) {
    VESK_REQUIRE_ROOT();
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        ChildResult child = underLimit(shape, [&] {
            const std::string source = "/data/user/0/com.example/files";
            const std::string target = "/data/user/10/com.example/files";
            makeDirs("/data/user/10");
            makeChain(source, shape);
            std::vector<char> from(source.begin(), source.end()), to(target.begin(), target.end());
            from.push_back('\0');
            to.push_back('\0');
            CopyFileImpl impl;
            int result = impl.CopyCommand(from.data(), 0, to.data(), 10, 0);
            int wrong = 0;
            int found = walkChain(target, shape, [&](int fd, int level) {
                char text[16] = {};
                int file = openat(fd, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (file < 0 || read(file, text, sizeof text - 1) < 0 ||
                    std::to_string(level) != text)
                    ++wrong;
                if (file >= 0) close(file);
            });
            printf("%d %d %d", result, found, wrong);
        });
        VESK_SKIP_IF_SKIPPED(child);
        ASSERT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.out, "0 " + std::to_string(shape.levels) + " 0");
        for (const vesk_test::LogRecord& record : child.logs)
            EXPECT_EQ(record.text.find("name too long"), std::string::npos) << record;
    }
}

// A folder the copy made below more levels than any fixed table of them
// holds still gets the source's mode once it is filled.
TEST(DeepTree, CopiedFoldersGetTheirModeAtAnyDepth) {
    VESK_REQUIRE_ROOT();
    const Shape deep{"5000 levels", 5000, 1, 0};
    ChildResult child = underLimit(deep, [&] {
        makeChain("/data/s", deep);
        int last = -1;
        walkChain("/data/s", deep, [&](int fd, int level) {
            if (level == deep.levels - 1) last = dup(fd);
        });
        // The copy makes its folder writable for itself (0755) to fill it,
        // and gives it 0555 once done.
        if (last < 0 || fchmod(last, 0555) != 0) return;
        close(last);
        int result = run({"cp", "-R", "/data/s", "/data/t"},
                         [](int argc, char** argv) { return cp_tarv(argc, argv, 0); });
        mode_t mode = 0;
        walkChain("/data/t", deep, [&](int fd, int level) {
            struct stat st;
            if (level == deep.levels - 1 && fstat(fd, &st) == 0) mode = st.st_mode & 07777;
        });
        printf("%d %o", result, static_cast<unsigned>(mode));
    });
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "0 555");
}

// Exchanges a and b as an app would, from a child with the app's uid.
void exchangeAsApp(const std::string& a, const std::string& b) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(vesk_test::kAttackerUid) != 0 || setuid(vesk_test::kAttackerUid) != 0) _exit(1);
        _exit(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
        fprintf(stderr, "exchange failed\n");
}

// An app exchanges two deep folders of its tree while the wipe is at the
// bottom of one of them: the way back up finds a parent that is no longer
// the one gone down through, and the wipe starts again from its top instead
// of stopping, climbing out of the tree, or leaving the folder swapped in.
TEST(DeepTree, FoldersMovedDuringAWipeNeitherStopItNorLeadOutside) {
    VESK_REQUIRE_ROOT();
    const Shape deep{"60 levels under 64 descriptors", 60, 1, 64};
    ChildResult child = underLimit(deep, [&] {
        makeDirs("/data/outside");
        vesk_test::writeFile("/data/outside/keep", "k");
        makeChain(kTop + "/a/sub", deep);
        makeChain(kTop + "/b/sub", deep);
        vesk_test::giveTree(kTop, vesk_test::kAttackerUid);
        std::string bottom = kTop + "/a/sub";
        for (int level = 0; level < deep.levels; ++level) bottom += "/d";
        int result;
        {
            vesk_test::OnLogRecord exchange("unlinking " + bottom + "/f ", [] {
                exchangeAsApp(kTop + "/a/sub", kTop + "/b/sub");
            });
            result = resetStorage(kTop.c_str(), 0x1);
            printf("%d %d ", result, exchange.fired());
        }
        printf("%d %d", emptyFolder(kTop), vesk_test::exists("/data/outside/keep"));
    });
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "0 1 1 1") << child.err;
}

}  // namespace
