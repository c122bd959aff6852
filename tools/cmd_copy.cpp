// vesk-fm copy, prep-dst, owner, chown-tree: copy and move between users,
// destination preparation and the owners of the receiving user.
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <optional>

#include <vesk/copy_file_impl.h>
#include "tools/copy_progress.h"
#include "tools/library_log.h"
#include "tools/subcommand.h"
#include "util/call_limits.h"

namespace vesk::tool {
namespace {

// Four subcommands, each made of a text record, a Registration and a run function. The records
// name the run functions and those name their record when they refuse arguments, so the functions
// are declared before both. A run function takes the options out of the argument list, checks what
// is left, then makes one call on a temporary CopyFileImpl. It turns a result other than 0 into a
// message on standard error and kFailed, so arguments are refused before anything on disk changes.
int runCopy(const std::vector<std::string>& args);
int runPrepDst(const std::vector<std::string>& args);
int runOwner(const std::vector<std::string>& args);
int runChownTree(const std::vector<std::string>& args);

const Subcommand kCopy = {
    "copy", "copy SRC DST --user N [--move] [--keep] [--progress]",
    "Copies the file or directory tree SRC to DST (the full path the copy is\n"
    "to have) in the storage of user N: missing parents of DST are created\n"
    "like their nearest existing ancestor, and everything copied is given the\n"
    "owner of user N (the source's app within that user) and, for a container\n"
    "user, its label. A directory copied onto an existing one is merged.\n"
    "  --move  removes SRC once the copy is complete, owned and on disk\n"
    "  --keep  an entry whose target exists is copied under a free name,\n"
    "          \"name (1).ext\" and on, instead of over it\n"
    "  --progress  shows, on standard error, the share, files and bytes the\n"
    "          copy has handled of the source's, its rate, the time left and\n"
    "          the time taken: one line redrawn on a terminal, otherwise a line\n"
    "          \"progress: P% F/T files B/T bytes ...\" every 2 s and a last one\n"
    "          ending in \"done\". Ctrl-C (or SIGTERM) ends the tool at once\n"
    "          (status 130, 143) and says what the partial copy leaves\n"
    "Exit status 1 when any step failed; what was done before it stays.\n",
    runCopy};
const Subcommand kPrepDst = {
    "prep-dst", "prep-dst DST [--replace]",
    "Creates the missing parent directories of DST, each owned by the owner\n"
    "of the first app-owned ancestor in that user (or by the user's system\n"
    "identity). Only \"/\" within the first 255 characters are looked at.\n"
    "  --replace  first removes what stands at DST: a tree, or a file\n",
    runPrepDst};
const Subcommand kOwner = {"owner", "owner DST --user N --source-uid U",
                           "Prints the owner text (USER:GROUP) that a copy to DST in user N of a\n"
                           "source owned by uid U gets.\n",
                           runOwner};
const Subcommand kChownTree = {
    "chown-tree", "chown-tree PATH UID GID",
    "Gives PATH and everything below it the numeric owner UID and group GID,\n"
    "contents first. Symbolic links are passed over; modes stay as they are.\n",
    runChownTree};

// Objects at namespace scope in one source file are initialised in the order they are defined, so
// keep each registration below the record it receives.
Registration registerCopy(kCopy);
Registration registerPrepDst(kPrepDst);
Registration registerOwner(kOwner);
Registration registerChownTree(kChownTree);

// A uid or gid. A negative one would reach the library as a huge uid, or as
// chown's "leave unchanged".
bool parseId(const std::string& text, int* id) {
    long long value;
    // The value is checked while still a long long: 2147483648 is refused here, where the cast
    // below would have to squeeze it into an int. On refusal *id stays unwritten, so callers
    // return before they read it.
    if (!parseInt(text, &value) || value < 0 || value > INT_MAX) return false;
    *id = static_cast<int>(value);
    return true;
}

// The library's results are negated errno values, or -1 for a step whose
// reason is not known.
void reportFailure(const char* name, const char* what, int result) {
    if (result < -1)
        fprintf(stderr, "vesk-fm %s: %s failed: %s (result %d)\n", name, what, strerror(-result),
                result);
    else
        fprintf(stderr, "vesk-fm %s: %s failed (result %d); %s\n", name, what, result,
                whereTheReasonIs());
}

// The library takes these paths as char*, which c_str() does not give. The terminator is added by
// hand since a vector has none; it also means that empty text gives one NUL byte and data() is
// never null.
std::vector<char> writableText(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

int runCopy(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string userText;
    bool hasUser = takeOption(&args, "--user", &userText);
    bool move = takeFlag(&args, "--move");
    bool keep = takeFlag(&args, "--keep");
    bool progress = takeFlag(&args, "--progress");
    if (int status = checkOperands(kCopy, &args, 2, 2, "needs SRC and DST")) return status;
    int user;
    if (!hasUser || !parseUserId(userText, &user)) return badUsage(kCopy, kUserIdRule);
    unsigned flags = (move ? vesk::kMoveFlag : 0u) | (keep ? vesk::kKeepExistingFlag : 0u);
    // The library's records name the paths as it was given them: the
    // progress display matches them against the same absolute texts.
    const std::string from = absolutePath(args[0]);
    const std::string to = absolutePath(args[1]);
    std::vector<char> src = writableText(from);
    std::vector<char> dst = writableText(to);
    std::optional<CopyProgress> shown;
    if (progress)
        shown.emplace(CopyProgress::Request{from, to, user, move, keep}, sizeOfTree(from.c_str()));
    int result = CopyFileImpl().CopyCommand(src.data(), 0, dst.data(), user, flags);
    shown.reset();
    const char* verb = move ? "moved" : "copied";
    if (result != 0) {
        reportFailure(kCopy.name, move ? "the move" : "the copy", result);
        return kFailed;
    }
    printf("%s %s to %s for user %d\n", verb, args[0].c_str(), args[1].c_str(), user);
    return kSuccess;
}

int runPrepDst(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    bool replace = takeFlag(&args, "--replace");
    if (int status = checkOperands(kPrepDst, &args, 1, 1, "needs DST")) return status;
    const char* dst = args[0].c_str();
    int result = CopyFileImpl().prepCopyDst(dst, replace ? 0x1u : 0u, false, nullptr, 0);
    if (result != 0) {
        reportFailure(kPrepDst.name, "preparing the destination", result);
        return kFailed;
    }
    printf("the parents of %s are ready%s\n", dst, replace ? " and nothing stands at it" : "");
    return kSuccess;
}

int runOwner(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string userText, uidText;
    bool hasUser = takeOption(&args, "--user", &userText);
    bool hasUid = takeOption(&args, "--source-uid", &uidText);
    if (int status = checkOperands(kOwner, &args, 1, 1, "needs DST")) return status;
    int user, uid;
    if (!hasUser || !parseUserId(userText, &user)) return badUsage(kOwner, kUserIdRule);
    if (!hasUid || !parseId(uidText, &uid)) return badUsage(kOwner, "needs --source-uid U");
    struct stat source = {};
    source.st_uid = static_cast<uid_t>(uid);
    char owner[64];
    int capacity = sizeof owner;
    CopyFileImpl().getUserGroup(args[0].c_str(), &source, user, owner, &capacity);
    printf("%s\n", owner);
    return kSuccess;
}

int runChownTree(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (int status = checkOperands(kChownTree, &args, 3, 3, "needs PATH, UID and GID"))
        return status;
    int uid, gid;
    if (!parseId(args[1], &uid) || !parseId(args[2], &gid))
        return badUsage(kChownTree, "UID and GID are numbers from 0");
    std::vector<char> path = writableText(args[0]);
    int result = CopyFileImpl().changePermissionMigrationCommand(path.data(), uid, gid, 0);
    if (result != 0) {
        fprintf(stderr, "vesk-fm chown-tree: changing the owner of %s failed: %s\n",
                args[0].c_str(), strerror(errno));
        return kFailed;
    }
    printf("%s and everything below it are owned by %d:%d\n", args[0].c_str(), uid, gid);
    return kSuccess;
}

}  // namespace
}  // namespace vesk::tool
