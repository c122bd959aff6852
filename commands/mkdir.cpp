// The mkdir engine: creates directories, with -p every missing one along each
// path, giving each one it creates the caller's owner at once.
#define LOG_TAG "tarv"

#include <vesk/mkdir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "commands/chown_internal.h"
#include "commands/mkdir_internal.h"
#include "platform/log.h"
#include "util/arg_vector.h"
#include "util/call_limits.h"
#include "util/errno_and_eintr.h"
#include "util/path_rule.h"
#include "util/unique_fd.h"
#include "util/walk_entry.h"

namespace {

using vesk::kPathBufferSize;
using vesk::UniqueFd;

constexpr mode_t kDirectoryMode = 0777;  // narrowed by the umask
constexpr char kUsage[] =
    "mkdir [OPTION] <target>\n"
    "    --help           display usage and exit\n"
    "    -p, --parents    create parent directories as needed\n";

bool isParentsOption(const char* word) {
    return strcmp(word, "-p") == 0 || strcmp(word, "--parents") == 0;
}

// The operand is resolved under the path rule: a link an app planted on the
// way is refused (ELOOP) instead of leading root's mkdir elsewhere.
int makeDirectory(const char* path) {
    vesk::ResolvedPath resolved;
    if (vesk::resolvePath(path, vesk::FinalLink::kKeep, &resolved) &&
        mkdirat(resolved.dir.get(), resolved.name, kDirectoryMode) == 0)
        return 0;
    return vesk::mkdirFailed(path);
}

// The path created so far, always ending in "/" after its first element, and
// the directory it names held open: each element is looked up and created
// through that descriptor, so a directory of the path swapped for a link once
// this run has passed it cannot redirect what comes after.
class ParentsWalk {
public:
    explicit ParentsWalk(bool absolute) {
        if (absolute) text_[length_++] = '/';
        text_[length_] = '\0';
    }

    // 0, or the command's result for the first failure.
    int step(const char* element, size_t elementLength, const char* owner) {
        if (length_ + elementLength + 2 > kPathBufferSize) {
            ALOGD("Invalid path specified: too long\n");
            return 1;
        }
        memcpy(text_ + length_, element, elementLength);
        length_ += elementLength;
        text_[length_++] = '/';
        text_[length_] = '\0';
        if (elementLength > NAME_MAX) {
            errno = ENAMETOOLONG;
            return mkdirFailed();
        }
        char name[NAME_MAX + 1];
        memcpy(name, element, elementLength);
        name[elementLength] = '\0';

        if (!at_ && !openStart()) return mkdirFailed();
        // A directory that is there already stays as it is.
        int existing = openat(at_.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (existing >= 0) {
            at_.reset(existing);
            return 0;
        }
        // So does a link to one, when the path rule lets it be followed.
        switch (followExistingLink(name)) {
            case LinkFound::kFollowed: return 0;
            case LinkFound::kRefused: return mkdirFailed();
            case LinkFound::kNone: break;
        }
        UniqueFd created;
        int result = vesk::makeOwnedDirectoryAt(at_.get(), name, text_, owner, &created);
        if (result != 0) return result;
        at_.reset(created.release());
        return 0;
    }

private:
    enum class LinkFound { kNone, kFollowed, kRefused };

    // A link in the element's place is followed by the path so far, under
    // the rule, which refuses (ELOOP, with its ERROR record) one an app
    // could have planted. A link that leads to no directory leaves the
    // element to mkdir, which fails on the name as it always has.
    LinkFound followExistingLink(const char* name) {
        struct stat st;
        if (fstatat(at_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return LinkFound::kNone;
        int followed = vesk::openUnderRule(text_, O_PATH | O_DIRECTORY);
        if (followed >= 0) {
            at_.reset(followed);
            return LinkFound::kFollowed;
        }
        return errno == ELOOP ? LinkFound::kRefused : LinkFound::kNone;
    }

    bool openStart() {
        at_.reset(open(text_[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return static_cast<bool>(at_);
    }

    int mkdirFailed() const { return vesk::mkdirFailed(text_); }

    char text_[kPathBufferSize];
    size_t length_ = 0;
    UniqueFd at_;
};

int makeWithParents(const char* operand, const char* owner) {
    ParentsWalk walk(operand[0] == '/');
    const char* element = operand;
    for (;;) {
        element += strspn(element, "/");
        size_t length = strcspn(element, "/");
        if (length == 0) return 0;
        int result = walk.step(element, length, owner);
        if (result != 0) return result;
        element += length;
    }
}

}  // namespace

namespace vesk {

int mkdirFailed(const char* shownPath) {
    ALOGD("mkdir failed for %s, %s\n", shownPath, strerror(errno));
    return -1;
}

// The chown command over the new directory, through the descriptor opened
// from its name in the parent held open: a link swapped in for it is not
// followed, and a folder swapped in holds something, where the one made is
// still empty, and is refused (EEXIST) as not the one to give the owner to.
int makeOwnedDirectoryAt(int parentFd, const char* name, const char* shownPath, const char* owner,
                         UniqueFd* created) {
    if (mkdirat(parentFd, name, kDirectoryMode) != 0) return mkdirFailed(shownPath);
    created->reset(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*created) return mkdirFailed(shownPath);
    int result = -1;
    if (isEmptyFolder(created->get()))
        result = chownTreeOpenedAt(owner, parentFd, name, shownPath, created->get());
    else
        errno = EEXIST;
    // The caller reads the owner change's errno, past the records and the
    // close below.
    android::base::ErrnoRestorer keepErrno;
    const int chownError = errno;
    ALOGD("chown_main %s rc=%d", owner, result);
    if (result < 0) {
        ALOGD("chown failed for %s, %s\n", shownPath, strerror(chownError));
        created->reset();
    }
    return result;
}

}  // namespace vesk

extern "C" {

int mkdir_tarv(int argc, char** argv, const char* owner) {
    // A null owner names nobody: the owner change fails as for a text that
    // names no user, instead of taking the daemon down.
    if (!owner) owner = "";
    if (argv) argc = vesk::countBeforeClosingNull(argc, argv);
    const bool hasFirst = argc >= 2 && argv[1];
    const bool parents = hasFirst && isParentsOption(argv[1]);
    if (!hasFirst || strcmp(argv[1], "--help") == 0 || (parents && argc < 3)) {
        fputs(kUsage, stderr);
        return -1;
    }
    for (int i = parents ? 2 : 1; i < argc && argv[i]; ++i) {
        int result = parents ? makeWithParents(argv[i], owner) : makeDirectory(argv[i]);
        if (result != 0) return result;
    }
    return 0;
}

}  // extern "C"
