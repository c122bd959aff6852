// vesk-fm cp: runs the cp engine on an argument vector given word for word.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vesk/cp.h>
#include "tools/library_log.h"
#include "tools/subcommand.h"

namespace vesk::tool {
namespace {

// Passes a command line through to the cp engine: the tool's own --user and the "--" are taken
// off, the remaining words become an argument vector with "cp" in front, and cp_tarv runs on it.
// Its numeric result is then put into words on standard output and reduced to an exit status.
int runCp(const std::vector<std::string>& args);

const Subcommand kCp = {
    "cp", "cp --user N -- [OPTIONS] SOURCE... TARGET",
    "Runs the cp engine with the argument vector \"cp\", then every word after\n"
    "\"--\" unchanged, and N as the receiving user whose label created entries\n"
    "get. Options (grouped as in -rq): -r recursive, -R recursive recreating\n"
    "FIFOs and devices, -H/-L/-P links with -R, -q copy under a free name\n"
    "(\" (1)\" and on) where the target exists, -p preserve owner, mode and\n"
    "times, -f replace targets that cannot be opened, -i ask before\n"
    "overwriting (on a terminal), -l hard links, -v one line per entry.\n"
    "A target that is an existing directory receives the sources' contents.\n"
    "cp's own lines (-v, warnings, progress on SIGUSR1) show as they come;\n"
    "the result follows in plain words. Exit status 0 when cp's result is 0,\n"
    "1 otherwise.\n",
    runCp};
Registration registerCp(kCp);

// The results whose errno text would mislead.
const char* resultMeaning(int result) {
    switch (result) {
        case 0: return "done, every entry copied";
        case 1: return "some entries were not copied";
        case -1: return "conflicting options, or the walk could not start; nothing copied";
        case -77: return "the target or the first source cannot be examined; nothing copied";
        case -EINVAL: return "arguments refused (see the usage text); nothing copied";
        default: return nullptr;
    }
}

void describeResult(int result) {
    if (result == 1)
        printf("cp: result 1: %s; %s\n", resultMeaning(result), whereTheReasonIs());
    else if (const char* meaning = resultMeaning(result))
        printf("cp: result %d: %s\n", result, meaning);
    else
        printf("cp: result %d: %s\n", result, strerror(result < 0 ? -result : result));
}

int runCp(const std::vector<std::string>& given) {
    std::vector<std::string> args(given);
    std::string userText;
    int userId = 0;
    bool hasUser = takeOption(&args, "--user", &userText);
    if (!args.empty() && args.front() != "--" && looksLikeOption(args.front()))
        return badUsage(kCp, "unknown option '" + args.front() + "'");
    if (!hasUser || !parseUserId(userText, &userId)) return badUsage(kCp, kUserIdRule);
    if (args.empty() || args.front() != "--")
        return badUsage(kCp, "cp's arguments go after \"--\"");
    args.erase(args.begin());

    // Line by line, so that -v lines and the result keep their order on a
    // pipe as on a terminal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<char*> argv = argumentVector("cp", &args);
    int result = cp_tarv(static_cast<int>(argv.size()) - 1, argv.data(), userId);
    describeResult(result);
    return result == 0 ? kSuccess : kFailed;
}

}  // namespace
}  // namespace vesk::tool
