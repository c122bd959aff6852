// vesk-fm chown, rm and mkdir: the library's small command engines, each
// handed the words after "--" as its argument vector.
#include <cerrno>
#include <cstring>

#include <vesk/chown.h>
#include <vesk/mkdir.h>
#include <vesk/rm.h>
#include "tools/subcommand.h"

namespace vesk::tool {
namespace {

// Declared ahead because the tables below hold these functions and the functions pass the tables
// on for usage errors.
int runChown(const std::vector<std::string>& args);
int runRm(const std::vector<std::string>& args);
int runMkdir(const std::vector<std::string>& args);

const Subcommand kChown = {
    "chown", "chown [--recursive] -- OWNER PATH...",
    "Runs the chown engine with the argument vector \"chown\" OWNER PATH...\n"
    "OWNER is USER, USER:GROUP or USER.GROUP, each a name (system, u10_system,\n"
    "u10_a55, or one of this machine's) or a number. With --recursive only the\n"
    "first PATH is walked: everything below it, then itself; symbolic links are\n"
    "passed over. Prints the engine's result; exit status 1 when it failed.\n",
    runChown};
const Subcommand kRm = {
    "rm", "rm -- [-r|-R] [-f] PATH...",
    "Runs the rm engine with the argument vector \"rm\" followed by the words\n"
    "after \"--\". -r removes directories with their contents (a symbolic link\n"
    "is removed, never what it points to); -f makes a missing path no failure.\n"
    "Prints the engine's result; exit status 1 when it failed.\n",
    runRm};
const Subcommand kMkdir = {
    "mkdir", "mkdir [--owner TEXT] -- [-p|--parents] PATH...",
    "Runs the mkdir engine with the argument vector \"mkdir\" followed by the\n"
    "words after \"--\". With -p every missing directory along each PATH is\n"
    "made and given the owner TEXT (as chown reads it; default system:system)\n"
    "right after it is made. Prints the engine's result; exit status 1 when it\n"
    "failed.\n",
    runMkdir};
Registration registerChown(kChown);
Registration registerRm(kRm);
Registration registerMkdir(kMkdir);

// What is left after vesk-fm's own options must start with "--", which is
// dropped, and hold at least one operand: an engine run on no operand would
// only print its usage, or report success for nothing done.
bool takeEngineArguments(const Subcommand& command, std::vector<std::string>* args,
                         const char* missing, int* status) {
    if (!args->empty() && (*args)[0] != "--" && looksLikeOption((*args)[0])) {
        *status = badUsage(command, "unknown option '" + (*args)[0] + "'");
        return false;
    }
    if (args->empty() || (*args)[0] != "--") {
        *status = badUsage(command, "the engine's arguments follow \"--\"");
        return false;
    }
    args->erase(args->begin());
    bool hasOperand = false;
    for (const std::string& word : *args) hasOperand = hasOperand || word.empty() || word[0] != '-';
    if (!hasOperand) {
        *status = badUsage(command, missing);
        return false;
    }
    return true;
}

// Turns an engine's result into the printed line and the exit status: 0 is success and any other
// value, positive ones included, a failure. The failure text is not used on success.
int report(const char* name, int result, const char* failure) {
    if (result == 0) {
        printf("%s: done\n", name);
        return kSuccess;
    }
    printf("%s: failed (result %d: %s)\n", name, result, failure);
    return kFailed;
}

int runChown(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    bool recursive = takeFlag(&args, "--recursive");
    int status = kSuccess;
    if (!takeEngineArguments(kChown, &args, "needs OWNER and PATH after \"--\"", &status))
        return status;
    std::vector<char*> argv = argumentVector("chown", &args);
    errno = 0;
    int result = chown_tarv(static_cast<int>(argv.size()) - 1, argv.data(), recursive ? 1 : 0);
    int error = errno;
    if (result == 10) {
        printf("chown: too few arguments (result 10)\n");
        return kBadUsage;
    }
    // The walk reports -1 and leaves the cause in errno.
    return report("chown", result, strerror(result == -1 ? error : -result));
}

int runRm(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    int status = kSuccess;
    if (!takeEngineArguments(kRm, &args, "needs a PATH after \"--\"", &status)) return status;
    std::vector<char*> argv = argumentVector("rm", &args);
    int result = rm_tarv(static_cast<int>(argv.size()) - 1, argv.data());
    return report("rm", result, result < 0 ? strerror(-result) : "");
}

int runMkdir(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string owner = "system:system";
    takeOption(&args, "--owner", &owner);
    int status = kSuccess;
    if (!takeEngineArguments(kMkdir, &args, "needs a PATH after \"--\"", &status)) return status;
    std::vector<char*> argv = argumentVector("mkdir", &args);
    int result = mkdir_tarv(static_cast<int>(argv.size()) - 1, argv.data(), owner.c_str());
    const char* failure = result == 1    ? "path too long"
                          : result == -1 ? "a directory was not made, or bad usage"
                          : result < 0   ? "owner change failed"
                                         : "";
    return report("mkdir", result, failure);
}

}  // namespace
}  // namespace vesk::tool
