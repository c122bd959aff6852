// Trees for the chown, rm and mkdir engine tests: owners, listing order, paths
// longer than the kernel takes, read-only mounts, and entries swapped for
// links while an engine walks.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/host_ext.h"
#include "support/harness.h"

namespace vesk_test {

struct Ids {
    uid_t uid;
    gid_t gid;
    bool operator==(const Ids& other) const { return uid == other.uid && gid == other.gid; }
};
inline std::ostream& operator<<(std::ostream& out, const Ids& ids) {
    return out << ids.uid << ":" << ids.gid;
}

inline Ids idsOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Ids{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return Ids{st.st_uid, st.st_gid};
}

inline void setIds(const std::string& path, Ids ids) {
    ASSERT_EQ(lchown(path.c_str(), ids.uid, ids.gid), 0) << path << ": " << strerror(errno);
}

inline void makeLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

// The names of a directory's entries in the order readdir() yields them.
inline std::vector<std::string> listingOrder(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* stream = opendir(dir.c_str())) {
        while (dirent* entry = readdir(stream))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(stream);
    }
    return names;
}

// Makes directories below top so that top + "/" + ... + "/" + leaf is exactly
// `length` characters long (the leaf is a regular file), using descriptors
// since such a path is longer than the kernel takes. Returns the names below
// top, leaf last.
inline std::vector<std::string> makeDeepFile(const std::string& top, size_t length) {
    std::vector<std::string> names;
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t used = top.size();
    while (fd >= 0) {
        size_t left = length - used - 1;  // room for the next name after its "/"
        if (left <= 255) {
            std::string leaf(left, 'f');
            int file = openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (file >= 0) close(file);
            close(fd);
            names.push_back(leaf);
            break;
        }
        std::string name(left - 200 > 255 ? 200 : left - 200, 'd');
        mkdirat(fd, name.c_str(), 0755);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        names.push_back(name);
        used += 1 + name.size();
    }
    return names;
}

// lstat() of top/names..., reached through descriptors. False when missing.
inline bool statDeep(const std::string& top, const std::vector<std::string>& names,
                     struct stat* st) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i + 1 < names.size(); ++i) {
        int next = openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    bool found = fstatat(fd, names.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    close(fd);
    return found;
}

// What a runInChild body returns to have its test skipped.
constexpr int kSkipInChild = 77;

// Makes dir read-only by binding it onto itself. Only inside a private mount
// namespace (runWithPrivateData).
inline bool bindReadOnly(const std::string& dir) {
    return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Runs an action, once, when the engine logs a record with exactly this text:
// the engines log each path before they act on it, which is the moment an
// attacker would swap a directory for a link.
class OnLogRecord {
public:
    OnLogRecord(std::string text, std::function<void()> action)
        : text_(std::move(text)), action_(std::move(action)) {
        vesk_log_set_hook(&OnLogRecord::hook, this);
    }
    ~OnLogRecord() { vesk_log_set_hook(nullptr, nullptr); }
    OnLogRecord(const OnLogRecord&) = delete;
    OnLogRecord& operator=(const OnLogRecord&) = delete;
    bool fired() const { return fired_; }

private:
    static void hook(int, int, const char*, const char* text, void* context) {
        auto* self = static_cast<OnLogRecord*>(context);
        if (self->fired_ || self->text_ != text) return;
        self->fired_ = true;
        int saved = errno;
        self->action_();
        errno = saved;
    }
    std::string text_;
    std::function<void()> action_;
    bool fired_ = false;
};

// Replaces the directory at path by a link to target and moves the directory
// itself to movedTo, as an app with write access to its parent could.
inline void swapForLink(const std::string& path, const std::string& target,
                        const std::string& movedTo) {
    if (rename(path.c_str(), movedTo.c_str()) != 0 || symlink(target.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "cannot swap " << path << ": " << strerror(errno);
}

// Runs an engine call in a child whose working directory is dir, so that
// operands may be relative and standard error is captured; the child prints
// the call's result.
inline ChildResult runEngineIn(const std::string& dir, const std::function<int()>& call) {
    return runInChild([&] {
        if (chdir(dir.c_str()) != 0) return 1;
        printf("%d", call());
        return 0;
    });
}

// One row of an engine's table: its result, standard error and one DEBUG
// record of the main buffer with tag "tarv" ("" for none).
inline void expectRun(const ChildResult& child, int result, const std::string& err,
                      const std::string& message, const std::string& shown) {
    ASSERT_EQ(child.exitCode, 0) << shown;
    EXPECT_EQ(child.out, std::to_string(result)) << shown;
    EXPECT_EQ(child.err, err) << shown;
    if (!message.empty()) {
        EXPECT_TRUE(child.contains(0, 3, "tarv", message)) << shown;
    }
}

// Each of names below dir exists exactly when it is (or, with listedExist
// false, is not) among listed.
inline void expectExisting(const std::string& dir, const std::vector<std::string>& names,
                           const std::vector<std::string>& listed, bool listedExist,
                           const std::string& shown) {
    for (const std::string& name : names) {
        bool inList = std::find(listed.begin(), listed.end(), name) != listed.end();
        EXPECT_EQ(exists(dir + "/" + name), inList == listedExist) << shown << ": " << name;
    }
}

inline std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += word + " ";
    return text;
}

}  // namespace vesk_test
