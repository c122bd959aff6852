// The host platform layer's observable contract: tests, the tool and outside
// checks rely on its log lines, property lookups, user names and labels.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <err.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <thread>
#include <vector>

#include "platform/host/host_ext.h"
#include "platform/log.h"
#include "platform/multiuser.h"
#include "platform/profile.h"
#include "platform/progname.h"
#include "platform/properties.h"
#include "platform/users.h"
#include "support/harness.h"

using namespace vesk_test;

TEST(HostLog, WritesOneEscapedLinePerRecordToTheLogFile) {
    // The child prints its own log file on standard output, which is how the parent gets to
    // compare the file's raw text.
    ChildResult result = runInChild([] {
        __android_log_buf_print(3, VESK_LOG_ERROR, "tarv", "a\\b\n");
        __android_log_print(VESK_LOG_DEBUG, nullptr, "x=%d", 5);
        __android_log_buf_print(4, VESK_LOG_INFO, "t", "radio");
        const char* file = getenv("VESK_LOG_FILE");
        printf("%s", readFile(file).c_str());
        return 0;
    });
    // A line is buffer, level letter, tag and text. Buffer 3 shows as "system",
    // __android_log_print() writes to "main", and 4 shows as its number; a null tag becomes "-".
    // The backslash and newline inside the first text are escaped, so the one real newline is the
    // one that ends the record.
    EXPECT_EQ(result.out, "system E tarv: a\\\\b\\n\nmain D -: x=5\n4 I t: radio\n");
    // Read back as a record, the text has its backslash and newline again: the escaping loses
    // nothing.
    EXPECT_TRUE(result.contains(3, VESK_LOG_ERROR, "tarv", "a\\b\n"));
}

TEST(HostLog, FiltersStandardErrorByLevelAndKeepsErrno) {
    ChildResult result = runInChild([] {
        unsetenv("VESK_LOG_FILE");
        setenv("VESK_LOG_LEVEL", "I", 1);
        // Set before both calls, the filtered one and the written one, so the exit code covers
        // both paths.
        errno = EXDEV;
        __android_log_print(VESK_LOG_DEBUG, "tag", "hidden");
        __android_log_print(VESK_LOG_INFO, "tag", "shown");
        return errno == EXDEV ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "main I tag: shown\n");
}

TEST(HostLog, HookSeesEveryRecord) {
    LogCapture log;
    // Verbose lies below the level "I" used above, yet the capture must get the record, with its
    // text already formatted.
    __android_log_buf_print(3, VESK_LOG_VERBOSE, "ProcessKiller", "quiet %s", "one");
    EXPECT_TRUE(log.contains(3, VESK_LOG_VERBOSE, "ProcessKiller", "quiet one"));
}

// A walk that runs out of descriptors must still be able to log why.
TEST(HostLog, KeepsItsFileOpenAtTheDescriptorLimitAndFollowsANewName) {
    TempDir dir;
    std::string other = dir / "other.log";
    ChildResult result = runInChild([&other] {
        __android_log_print(VESK_LOG_INFO, "t", "opens the file");
        int held = entriesIn("/proc/self/fd");
        rlimit low = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
        std::vector<int> fillers;
        for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) fillers.push_back(fd);
        if (errno != EMFILE) return 11;
        __android_log_print(VESK_LOG_ERROR, "t", "at the limit");
        // The old descriptor is given up before the new name is opened, so
        // even a full table lets the log move.
        setenv("VESK_LOG_FILE", other.c_str(), 1);
        __android_log_print(VESK_LOG_ERROR, "t", "in the other file");
        for (int fd : fillers) close(fd);
        return entriesIn("/proc/self/fd") == held ? 0 : 12;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.contains(0, VESK_LOG_INFO, "t", "opens the file"));
    EXPECT_TRUE(result.contains(0, VESK_LOG_ERROR, "t", "at the limit"));
    EXPECT_EQ(result.logs.size(), 2u);
    std::vector<LogRecord> moved = readLogFile(other);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].text, "in the other file");
}

// A record below every sink's level is dropped before it is formatted: the
// call then returns 0 rather than the message's length.
TEST(HostLog, RecordsBelowEveryLevelAreNotFormatted) {
    ChildResult result = runInChild([] {
        unsetenv("VESK_LOG_FILE");
        setenv("VESK_LOG_LEVEL", "S", 1);
        struct Seen {
            int records = 0;
        } seen;
        vesk_log_set_hook_from([](int, int, const char*, const char*,
                                  void* context) { ++static_cast<Seen*>(context)->records; },
                               &seen, VESK_LOG_WARN);
        int hidden = __android_log_print(VESK_LOG_INFO, "t", "hidden %d", 1);
        int hooked = __android_log_print(VESK_LOG_FATAL, "t", "hooked");
        vesk_log_set_hook_from(nullptr, nullptr, VESK_LOG_VERBOSE);
        int silent = __android_log_print(VESK_LOG_FATAL, "t", "silent");
        return hidden == 0 && hooked == 6 && silent == 0 && seen.records == 1 ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
}

TEST(HostProperties, InProcessValuesWinOverTheFileWhichIsReadAfresh) {
    TempDir dir;
    std::string file = dir / "props";
    writeFile(file, "sys.powerctl=reboot\nother=1\n");
    setenv("VESK_PROPERTY_FILE", file.c_str(), 1);
    char value[VESK_PROPERTY_VALUE_MAX];
    // The result is the length of the value: 6 for "reboot", 4 for the default "none", and 0 for a
    // null default, which leaves an empty string in the buffer.
    EXPECT_EQ(property_get("sys.powerctl", value, "none"), 6);
    EXPECT_STREQ(value, "reboot");
    // The key goes from the file between two lookups. A cached copy of the file would still answer
    // "reboot".
    writeFile(file, "other=2\n");
    EXPECT_EQ(property_get("sys.powerctl", value, "none"), 4);
    EXPECT_STREQ(value, "none");
    EXPECT_EQ(property_get("sys.powerctl", value, nullptr), 0);
    EXPECT_STREQ(value, "");
    // The file still says other=2. The value set here hides it until vesk_property_clear() drops
    // what was set in the process.
    EXPECT_EQ(property_set("other", "3"), 0);
    property_get("other", value, "");
    EXPECT_STREQ(value, "3");
    vesk_property_clear();
    property_get("other", value, "");
    EXPECT_STREQ(value, "2");
    unsetenv("VESK_PROPERTY_FILE");
}

TEST(HostProperties, LongValuesAreCutTo91Characters) {
    property_set("long", std::string(200, 'x').c_str());
    char value[VESK_PROPERTY_VALUE_MAX];
    // 200 characters go in; the result counts the 91 that were kept, not the length that was set.
    EXPECT_EQ(property_get("long", value, ""), 91);
    EXPECT_EQ(std::string(value), std::string(91, 'x'));
    // Values set in the process outlive the test, so they are dropped here.
    vesk_property_clear();
}

TEST(HostUsers, AndroidNamesResolveForUsersAndGroups) {
    struct Case {
        const char* name;
        unsigned id;
    } cases[] = {{"root", 0},          {"system", 1000},
                 {"u0_system", 1000},  {"u10_system", 1001000},
                 {"u10_a55", 1010055}, {"u150_a0", 15010000}};
    for (const Case& c : cases) {
        passwd* user = vesk_getpwnam(c.name);
        group* grp = vesk_getgrnam(c.name);
        ASSERT_NE(user, nullptr) << c.name;
        ASSERT_NE(grp, nullptr) << c.name;
        EXPECT_EQ(user->pw_uid, c.id) << c.name;
        EXPECT_EQ(grp->gr_gid, c.id) << c.name;
    }
    EXPECT_EQ(vesk_getpwnam("u10_a90000"), getpwnam("u10_a90000"));  // past the app range
    EXPECT_EQ(vesk_getpwnam("u10_systemx"), nullptr);
    EXPECT_EQ(multiuser_get_uid(10, 10055), 1010055u);
}

// The chown engine may run on several threads at once: an entry of the host's
// own database that one thread got must not change when another thread looks
// up another name before the first has read it.
TEST(HostUsers, HostEntriesStayWithTheThreadThatAskedForThem) {
    if (!getpwnam("nobody") || !getgrnam("nogroup") || !getpwnam("daemon") || !getgrnam("daemon"))
        GTEST_SKIP() << "the host database lacks daemon, nobody or nogroup";
    passwd* user = vesk_getpwnam("daemon");
    group* grp = vesk_getgrnam("daemon");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(grp, nullptr);
    // Copied by value before the other thread runs, since the entries behind the pointers are what
    // is being tested.
    const uid_t uid = user->pw_uid;
    const gid_t gid = grp->gr_gid;
    std::thread other([] {
        vesk_getpwnam("nobody");
        vesk_getgrnam("nogroup");
    });
    // Joining fixes the order: lookup here, lookup there, read here. With storage shared between
    // threads, the entries below would now read "nobody" and "nogroup".
    other.join();
    EXPECT_STREQ(user->pw_name, "daemon");
    EXPECT_EQ(user->pw_uid, uid);
    EXPECT_STREQ(grp->gr_name, "daemon");
    EXPECT_EQ(grp->gr_gid, gid);
}

TEST(HostProfile, ContainerUsersComeFromTheEnvironment) {
    unsetenv("VESK_CONTAINER_USERS");
    EXPECT_EQ(isVeskUser(10), 1);
    EXPECT_EQ(isVeskUser(150), 1);
    EXPECT_EQ(isVeskUser(0), 0);
    EXPECT_EQ(isVeskUser(11), 0);
    setenv("VESK_CONTAINER_USERS", "11,20-21", 1);
    // A list in the environment replaces the default users instead of adding to them, so 10 no
    // longer counts. Ranges include their last id, here 21.
    EXPECT_EQ(isVeskUser(10), 0);
    EXPECT_EQ(isVeskUser(11), 1);
    EXPECT_EQ(isVeskUser(21), 1);
    unsetenv("VESK_CONTAINER_USERS");
}

TEST(HostProfile, LabelsKeepTheTypeAndCarryTheUsersCategories) {
    VESK_REQUIRE_ROOT();  // security.* attributes need the admin capability
    TempDir dir;
    std::string file = dir / "f";
    writeFile(file, "x");
    EXPECT_EQ(setCategory(10, file.c_str()), 0);
    // The low byte of the user id is added to 512 and the rest to 768: user 10 gives c522 and
    // c768. User 300 is 1 * 256 + 44, which gives c556 and c769 below.
    EXPECT_EQ(labelOf(file), "u:object_r:media_rw_data_file:s0:c522,c768");
    const char typed[] = "u:object_r:app_data_file:s0:c1,c2";
    ASSERT_EQ(setxattr(file.c_str(), "security.selinux", typed, sizeof typed, 0), 0);
    EXPECT_EQ(selinux_android_setcategory(file.c_str(), 300), 0);
    EXPECT_EQ(labelOf(file), "u:object_r:app_data_file:s0:c556,c769");
    // Unlike the category call before it, this one also puts the media type back.
    EXPECT_EQ(selinux_android_restorecon_internal(file.c_str(), 10, 0x90), 0);
    EXPECT_EQ(labelOf(file), "u:object_r:media_rw_data_file:s0:c522,c768");
}

TEST(HostProfile, LabelsKeepATypeAsLongAsALabelCanHold) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    std::string file = dir / "f";
    writeFile(file, "x");
    // A label that the user's categories make longer than 256 bytes.
    const std::string type(240, 't');
    // 11 + 240 + 3 = 254 bytes; the ten of ":c522,c768" bring the label to 264.
    const std::string typed = "u:object_r:" + type + ":s0";
    ASSERT_EQ(setxattr(file.c_str(), "security.selinux", typed.c_str(), typed.size(), 0), 0);
    EXPECT_EQ(setCategory(10, file.c_str()), 0);
    EXPECT_EQ(labelOf(file), typed + ":c522,c768");
}

// The library names entries it holds open by their descriptors' /proc links:
// the label goes on the entry held, whether the descriptor can be read and
// written or is a handle only, and whatever its name has come to mean.
TEST(HostProfile, LabelsFollowADescriptorsProcLinkToTheEntryHeld) {
    VESK_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "victim", "x");
    for (int flags : {O_RDONLY, O_PATH}) {
        SCOPED_TRACE(flags == O_PATH ? "handle" : "readable");
        writeFile(dir / "f", "x");
        int fd = open((dir / "f").c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The open entry moves to "held", and "f" becomes a link to "victim". Labelling by the old
        // name would now reach the wrong file.
        ASSERT_EQ(rename((dir / "f").c_str(), (dir / "held").c_str()), 0);
        ASSERT_EQ(symlink("victim", (dir / "f").c_str()), 0);
        for (const char* form : {"/proc/thread-self/fd/%d", "/proc/self/fd/%d"}) {
            char path[64];
            snprintf(path, sizeof path, form, fd);
            // Without a label there is no type to keep, so setCategory() has to supply the media
            // type itself. ENODATA means there was none to remove.
            ASSERT_TRUE(removexattr((dir / "held").c_str(), "security.selinux") == 0 ||
                        errno == ENODATA);
            EXPECT_EQ(setCategory(10, path), 0) << path;
            EXPECT_EQ(labelOf(dir / "held"), "u:object_r:media_rw_data_file:s0:c522,c768");
            // User 11 gives c523, so this check cannot pass on the label that setCategory() has
            // just written.
            EXPECT_EQ(selinux_android_restorecon_internal(path, 11, 0x90), 0) << path;
            EXPECT_EQ(labelOf(dir / "held"), "u:object_r:media_rw_data_file:s0:c523,c768");
        }
        EXPECT_EQ(labelOf(dir / "victim"), "");
        close(fd);
        // Otherwise the next round's writeFile() would go through the link into "victim".
        ASSERT_EQ(unlink((dir / "f").c_str()), 0);
    }
    // A descriptor that is not open is no way to any entry.
    EXPECT_NE(setCategory(10, "/proc/self/fd/999999"), 0);
}

TEST(HostProfile, LabellingAMissingPathFailsWithErrno) {
    // Cleared first, so that ENOENT must come from the call.
    errno = 0;
    EXPECT_NE(setCategory(10, "/nonexistent/vesk"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(selinux_android_setcategory("/nonexistent/vesk", 10), 0);
    EXPECT_LT(selinux_android_restorecon_internal("/nonexistent/vesk", 10, 0x90), 0);
}

TEST(HostProgname, WarnShowsTheNameSet) {
    // The program name belongs to the whole process, so it is changed in a child.
    ChildResult result = runInChild([] {
        setprogname("/system/bin/cp");
        errno = ENOENT;
        warn("%s", "x");
        return strcmp(getprogname(), "cp") == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "cp: x: No such file or directory\n");
}
