// A daemon may define functions whose names the library also exports (usage,
// reset and copy_file are generic names). This program defines, as its own,
// every exported function that the library calls itself, and is linked so
// that its definitions are in its dynamic symbol table, where they would
// take over the library's calls if those went through the dynamic linker.
// The library must still run its own: each run below shows the library's
// behaviour, and none of the program's definitions may ever run.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vesk/filemanager.h>
#include "support/harness.h"

namespace {

std::atomic<int> gOwnCalls{0};

// Written to standard error so that a child's calls show in its capture.
void ranOwn(const char* name) {
    ++gOwnCalls;
    fprintf(stderr, "the program's own %s ran\n", name);
}

}  // namespace

// --- the program's own definitions of the names the library calls ---------
extern "C" {
int usage(void) {
    return ranOwn("usage"), 0;
}
int copy_file(FTSENT*, int, int) {
    return ranOwn("copy_file"), 0;
}
int setfile(struct stat*, int) {
    return ranOwn("setfile"), 0;
}
int copy_fifo(struct stat*, int) {
    return ranOwn("copy_fifo"), 0;
}
int copy_special(struct stat*, int) {
    return ranOwn("copy_special"), 0;
}
int rename_extra(char*, int) {
    return ranOwn("rename_extra"), 0;
}
int rename_extra_internal(char*, int, int) {
    return ranOwn("rename_extra_internal"), 0;
}
int reset(const char*, int, bool) {
    return ranOwn("reset"), 0;
}
int cp_tarv(int, char**, int) {
    return ranOwn("cp_tarv"), 0;
}
int chown_tarv(int, char**, int) {
    return ranOwn("chown_tarv"), 0;
}
int chown_migration(const char*, uid_t, gid_t) {
    return ranOwn("chown_migration"), 0;
}
int rm_tarv(int, char**) {
    return ranOwn("rm_tarv"), 0;
}
int mkdir_tarv(int, char**, const char*) {
    return ranOwn("mkdir_tarv"), 0;
}
void free_path_elements(char**) {
    ranOwn("free_path_elements");
}
}

Mutex::Mutex() {
    ranOwn("Mutex::Mutex");
}
Mutex::~Mutex() {
    ranOwn("Mutex::~Mutex");
}
void Mutex::lock() {
    ranOwn("Mutex::lock");
}
void Mutex::unlock() {
    ranOwn("Mutex::unlock");
}
Lock::Lock(Mutex& mutex) : mMutex(mutex), mOwned(false) {
    ranOwn("Lock::Lock");
}
Lock::~Lock() {
    ranOwn("Lock::~Lock");
}

int CopyFileImpl::removeSrc(const char*, unsigned int, unsigned int) {
    return ranOwn("removeSrc"), 0;
}
int CopyFileImpl::prepare(const char*, struct stat*, int) {
    return ranOwn("prepare"), 0;
}
int CopyFileImpl::getUserNameFromId(unsigned int, unsigned int, char*, int*) {
    return ranOwn("getUserNameFromId"), 0;
}
int CopyFileImpl::getUserGroup(const char*, struct stat*, int, char*, int*) {
    return ranOwn("getUserGroup"), 0;
}
unsigned int CopyFileImpl::getFileUID(char*) {
    return ranOwn("getFileUID"), 0;
}
int CopyFileImpl::changeUid(const char*, struct stat*, int, int) {
    return ranOwn("changeUid"), 0;
}
long long CopyFileImpl::CopyFile(int, int, long long) {
    return ranOwn("CopyFile(fd)"), 0;
}
ssize_t CopyFileImpl::FullRead(int, void*, size_t) {
    return ranOwn("FullRead"), 0;
}
ssize_t CopyFileImpl::FullWrite(int, const void*, size_t) {
    return ranOwn("FullWrite"), 0;
}
CopyFileImpl::dirList* CopyFileImpl::dirList::Instance() {
    return ranOwn("dirList::Instance"), nullptr;
}
CopyFileImpl::dirList::dirList() : mKey(0), mState(0), mStream(nullptr) {
    ranOwn("dirList::dirList");
}
int CopyFileImpl::dirList::getNextFile(const char*, char*, long) {
    return ranOwn("dirList::getNextFile"), -1;
}

int ProcessKiller::checkFileDescriptorSymLinks(int, const char*, char*, size_t) {
    return ranOwn("checkFileDescriptorSymLinks"), -1;
}
int ProcessKiller::checkFileMaps(int, const char*, char*, size_t) {
    return ranOwn("checkFileMaps"), -1;
}
int ProcessKiller::getPid(const char*) {
    return ranOwn("getPid"), -1;
}
void ProcessKiller::killProcessesWithOpenFiles(const char*, int) {
    ranOwn("killProcessesWithOpenFiles");
}

namespace {

using vesk_test::ChildResult;
using vesk_test::exists;
using vesk_test::makeDirs;
using vesk_test::readFile;
using vesk_test::TempDir;
using vesk_test::writeFile;

constexpr char kOwnRan[] = "the program's own ";

// The program's own cp_tarv shadows the library's for the program's calls:
// the library's is looked up in the library itself.
using CpEntry = int (*)(int, char**, int);
CpEntry librarysCp() {
    void* library = dlopen("libvesk_filemanager.so.1", RTLD_NOW | RTLD_NOLOAD);
    return library ? reinterpret_cast<CpEntry>(dlsym(library, "cp_tarv")) : nullptr;
}

int runLibrarysCp(std::vector<std::string> args) {
    args.insert(args.begin(), "cp");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return librarysCp()(static_cast<int>(args.size()), argv.data(), 0);
}

struct stat statusOf(const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

// Checks made in a child; each failure is written to standard error.
struct Checks {
    int failures = 0;
    void expect(bool ok, const std::string& what) {
        if (ok) return;
        ++failures;
        fprintf(stderr, "check failed: %s\n", what.c_str());
    }
    int result() const { return failures + gOwnCalls.load(); }
};

#define EXPECT_LIBRARYS_OWN_RAN(child)                                          \
    do {                                                                        \
        VESK_SKIP_IF_SKIPPED(child);                                            \
        EXPECT_TRUE((child).exited) << "signal " << (child).signal;             \
        EXPECT_EQ((child).exitCode, 0) << (child).err;                          \
        EXPECT_EQ((child).err.find(kOwnRan), std::string::npos) << (child).err; \
    } while (0)

TEST(OwnDefinitions, CpRunsTheLibrarysUsageAndEntryCopiers) {
    VESK_REQUIRE_ROOT();
    ASSERT_NE(librarysCp(), nullptr) << dlerror();
    ASSERT_NE(librarysCp(), &cp_tarv);
    TempDir dir;
    ChildResult wrongOption = vesk_test::runInChild([&] {
        return runLibrarysCp({"-z", dir / "a", dir / "b"}) == -EINVAL ? gOwnCalls.load() : 100;
    });
    EXPECT_LIBRARYS_OWN_RAN(wrongOption);
    EXPECT_NE(wrongOption.err.find("usage: cp [-R [-H | -L | -P]] [-f | -i] [-alNpv] src target\n"),
              std::string::npos)
        << wrongOption.err;

    // -Rp: a file (through copy_file and setfile), a FIFO and a device node;
    // then -rq onto a taken name (through rename_extra).
    makeDirs(dir / "src");
    writeFile(dir / "src/f", "data", 0640);
    ASSERT_EQ(chown((dir / "src/f").c_str(), 10055, 10055), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src/f").c_str(), old, 0), 0);
    ASSERT_EQ(mkfifo((dir / "src/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((dir / "src/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    writeFile(dir / "taken", "kept");
    ChildResult preserving = vesk_test::runInChild([&] {
        Checks check;
        check.expect(runLibrarysCp({"-Rp", dir / "src", dir / "dst"}) == 0, "cp -Rp result 0");
        // The engine's exported state has one definition, which the program
        // sees as the run left it.
        check.expect(Rflag == 1 && pflag == 1 && rflag == 0, "the run's flags seen by the program");
        check.expect(std::string(to.path).rfind(dir / "dst", 0) == 0,
                     "the run's target record seen by the program: " + std::string(to.path));
        const struct stat copied = statusOf(dir / "dst/f");
        check.expect(readFile(dir / "dst/f") == "data", "the file's data copied");
        check.expect(copied.st_uid == 10055 && (copied.st_mode & 07777) == 0640 &&
                         copied.st_mtime == 1000000000,
                     "owner, mode and time kept");
        check.expect(S_ISFIFO(statusOf(dir / "dst/fifo").st_mode), "the FIFO made");
        const struct stat node = statusOf(dir / "dst/null");
        check.expect(S_ISCHR(node.st_mode) && node.st_rdev == makedev(1, 3),
                     "the device node made");
        check.expect(runLibrarysCp({"-rq", dir / "src/f", dir / "taken"}) == 0, "cp -rq result 0");
        check.expect(readFile(dir / "taken") == "kept" && readFile(dir / "taken (1)") == "data",
                     "the copy under a free name");
        return check.result();
    });
    EXPECT_LIBRARYS_OWN_RAN(preserving);
}

TEST(OwnDefinitions, CopyCommandCopiesAndMovesUnderTheLibrarysOwnLockAndOwners) {
    VESK_REQUIRE_ROOT();
    ChildResult child = vesk_test::runWithPrivateData([] {
        const std::string app0 = "/data/user/0/com.example", app10 = "/data/user/10/com.example";
        makeDirs(app0 + "/files/sub", 0771);
        makeDirs("/data/user/10", 0771);
        writeFile(app0 + "/files/a.txt", "note a", 0660);
        writeFile(app0 + "/files/sub/b.txt", "note b", 0600);
        for (const char* entry : {"", "/files", "/files/sub", "/files/a.txt", "/files/sub/b.txt"})
            chown((app0 + entry).c_str(), 10055, 10055);
        Checks check;
        for (unsigned flags : {0u, 0x4u}) {  // a copy, then a move
            const std::string dst = app10 + (flags ? "/moved" : "/files");
            std::string srcText = app0 + "/files", dstText = dst;
            CopyFileImpl impl;
            check.expect(impl.CopyCommand(&srcText[0], 0, &dstText[0], 10, flags) == 0,
                         dst + ": result 0");
            check.expect(readFile(dst + "/sub/b.txt") == "note b", dst + ": the tree copied");
            for (const char* entry : {"", "/a.txt", "/sub", "/sub/b.txt"})
                check.expect(statusOf(dst + entry).st_uid == 1010055,
                             dst + entry + " owned by 1010055");
        }
        check.expect(!exists(app0 + "/files"), "the moved source removed");
        return check.result();
    });
    EXPECT_LIBRARYS_OWN_RAN(child);
}

TEST(OwnDefinitions, ResetStorageWipesTheTreeWithTheLibrarysOwnReset) {
    VESK_REQUIRE_ROOT();
    TempDir root;
    makeDirs(root / "Music/album");
    writeFile(root / "Music/album/song.mp3", "song");
    writeFile(root / "notes.txt", "notes");
    ChildResult child = vesk_test::runInChild([&] {
        Checks check;
        check.expect(resetStorage(root.path().c_str(), 0x1) == 0, "result 0");
        check.expect(vesk_test::entriesIn(root.path()) == 0, "the tree wiped");
        check.expect(exists(root.path()), "the storage root kept");
        return check.result();
    });
    EXPECT_LIBRARYS_OWN_RAN(child);
}

// The rest of what the library calls of its own: the whole-file copy's read,
// write and descriptor copy, the listing's iterator and the process
// killer's scans.
TEST(OwnDefinitions, FileCopyListingAndHolderScansRunTheLibrarysOwn) {
    TempDir dir;
    writeFile(dir / "a", std::string(100000, 'x'));
    CopyFileImpl impl;
    struct stat st = statusOf(dir / "a");
    EXPECT_EQ(impl.CopyFile((dir / "a").c_str(), (dir / "b").c_str(), &st), 0);
    EXPECT_EQ(readFile(dir / "b"), std::string(100000, 'x'));

    std::set<std::string> listed;
    char name[4096];
    while (impl.getDirNextFile(dir.path().c_str(), name, 7) == 0) listed.insert(name);
    EXPECT_EQ(listed, (std::set<std::string>{"a", "b"}));

    const int held = open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, held, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(ProcessKiller::checkFileDescriptorSymLinks(getpid(), dir.path().c_str()), 1);
    EXPECT_EQ(ProcessKiller::checkFileMaps(getpid(), dir.path().c_str()), 1);
    munmap(mapped, 4096);
    close(held);
    EXPECT_EQ(gOwnCalls.load(), 0);
}

}  // namespace
