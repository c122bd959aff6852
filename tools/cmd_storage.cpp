// vesk-fm holders, reset, default-dirs: storage maintenance from a shell.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <vesk/default_dirs.h>
#include <vesk/process_killer.h>
#include <vesk/reset.h>
#include "platform/profile.h"
#include "tools/library_log.h"
#include "tools/subcommand.h"

namespace vesk::tool {
namespace {

// Three maintenance subcommands that check their arguments and then leave the work to the library.
// The reset and the default folders report through a return value, which becomes one line and an
// exit status. The process scan reports through the log instead: runHolders puts a LibraryLogTap
// around it, collectFinding sorts the lines by their wording and prints or counts them, and a
// ScanReport carries the findings back. The log wording is therefore something this code depends
// on.
int runHolders(const std::vector<std::string>& args);
int runReset(const std::vector<std::string>& args);
int runDefaultDirs(const std::vector<std::string>& args);

const Subcommand kHolders = {
    "holders", "holders PATH [--kill | --term] [--reverse SIGNAL]",
    "Finds the processes (other than vesk-fm itself) that have a file under PATH\n"
    "open or mapped, or their working directory, root directory or executable\n"
    "there, and prints one line for each. The system server is never signalled.\n"
    "  (default)          report only\n"
    "  --kill             send SIGKILL to each\n"
    "  --term             send SIGTERM to each\n"
    "  --reverse SIGNAL   scan in descending name order, send the signal number\n"
    "                     SIGNAL (0: report only) and wait up to 1.5 s for each\n",
    runHolders};
Registration registerHolders(kHolders);

const Subcommand kReset = {
    "reset", "reset PATH [--options N] [--root]",
    "Removes every regular file below PATH, killing the processes that hold one\n"
    "that cannot be removed and trying again. Links, FIFOs, sockets and device\n"
    "nodes stay. N is a bit mask (decimal or 0x...):\n"
    "  0x1  remove each emptied directory, PATH included (never a storage root)\n"
    "  0x2  best effort: what cannot be removed does not fail the reset\n"
    "  0x4  keep PATH itself; with --root, keep the Radizez folder (emptied)\n"
    "--root treats PATH as a storage root: its Android folder is not touched.\n",
    runReset};
Registration registerReset(kReset);

const Subcommand kDefaultDirs = {
    "default-dirs", "default-dirs --user N BASE",
    "Creates the ten standard media folders (Alarms ... Ringtones) in BASE with\n"
    "mode 0771 under the umask and labels them for container user N.\n",
    runDefaultDirs};
Registration registerDefaultDirs(kDefaultDirs);

// Shared by runHolders and collectFinding, which gets it as the tap's untyped context. signalName
// has to be set before the scan starts, since lines are printed while it runs; the other two are
// read after it.
struct ScanReport {
    std::string signalName;  // what the scan sends, for the lines that say so
    int holders = 0;
    bool failed = false;
};

// The scans report through the log; the tool shows their findings as its output.
void collectFinding(int, int, const char* tag, const char* text, void* context) {
    // Lines logged under other tags, or under none, are not findings and are dropped.
    if (!tag || strcmp(tag, "ProcessKiller") != 0) return;
    auto* report = static_cast<ScanReport*>(context);
    // Some lines carry a "!@" mark in front; it is skipped for the match and for the output.
    const char* finding = strncmp(text, "!@", 2) == 0 ? text + 2 : text;
    // Both parts must match, so that another line starting with "Process " does not raise the
    // count. If the library's wording changes, holders go uncounted without an error.
    if (strncmp(finding, "Process ", 8) == 0 && strstr(finding, ") has ")) {
        printf("%s\n", finding);
        ++report->holders;
    } else if (strstr(text, "is System server process")) {
        // Shown but not counted: this line only says what the process is.
        printf("%s\n", text);
    } else if (strncmp(text, "Sending ", 8) == 0 && strstr(text, " to process ")) {
        // Names the signal as this tool was asked to send it, and takes from the log line only
        // what follows " to process ". The condition above has already found that text, so strstr
        // is not null here.
        printf("  sent %s to process %s\n", report->signalName.c_str(),
               strstr(text, " to process ") + strlen(" to process "));
    } else if (strstr(text, "dir failed (")) {
        // Only noted here; runHolders turns it into the error message and the exit status once the
        // scan is over.
        report->failed = true;
    }
}

int runHolders(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string reverseSignal;
    bool reverse = takeOption(&args, "--reverse", &reverseSignal);
    bool killAll = takeFlag(&args, "--kill");
    bool terminate = takeFlag(&args, "--term");
    if (int status = checkOperands(kHolders, &args, 1, 1, "needs PATH")) return status;
    if (killAll && terminate) return badUsage(kHolders, "--kill and --term exclude each other");
    long long signal = 0;
    if (reverse && (killAll || terminate))
        return badUsage(kHolders, "--reverse takes its own signal");
    if (reverse && (!parseInt(reverseSignal, &signal) || signal < 0 || signal >= NSIG))
        return badUsage(kHolders, "SIGNAL must be a signal number (0 to report only)");

    ScanReport report;
    report.signalName = reverse     ? "signal " + std::to_string(signal)
                        : killAll   ? "SIGKILL"
                        : terminate ? "SIGTERM"
                                    : "";
    {
        LibraryLogTap tap(collectFinding, &report);
        if (reverse)
            ProcessKiller::KillProcessesWithOpenFilesViaReverse(args[0].c_str(),
                                                                static_cast<int>(signal));
        else
            ProcessKiller::killProcessesWithOpenFiles(args[0].c_str(), killAll     ? 2
                                                                       : terminate ? 1
                                                                                   : 0);
    }

    if (report.failed) {
        fprintf(stderr, "vesk-fm holders: cannot list the processes in /proc\n");
        return kFailed;
    }
    printf("%d process%s found%s under %s\n", report.holders, report.holders == 1 ? "" : "es",
           report.holders == 0 ? "" : " holding files", args[0].c_str());
    return kSuccess;
}

// A bit mask: decimal, or hexadecimal after "0x".
bool parseMask(const std::string& text, long long* value) {
    // Anything without the prefix and at least one character after it is left to parseInt, so "16"
    // is read as sixteen and a bare "0x" does not reach the hexadecimal branch.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return parseInt(text, value);
    // strtoll would skip blanks and accept a sign, so without this test "0x-5" would pass as -5.
    if (!isxdigit(static_cast<unsigned char>(text[2]))) return false;
    // strtoll sets errno on overflow but does not clear it on success; an old value would make a
    // good mask look bad.
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text.c_str() + 2, &end, 16);
    // The end test refuses trailing text: "0x1g" stops at the "g". "0x5" gives 5, which is bits
    // 0x1 and 0x4 together.
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

int runReset(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string optionsText;
    long long options = 0;
    if (takeOption(&args, "--options", &optionsText) &&
        (!parseMask(optionsText, &options) || options < 0 || options > 0x7fffffff))
        return badUsage(kReset, "--options takes a non-negative number");
    bool storageRoot = takeFlag(&args, "--root");
    if (int status = checkOperands(kReset, &args, 1, 1, "needs PATH")) return status;

    const char* path = args[0].c_str();
    int result = storageRoot ? resetStorage(path, static_cast<int>(options))
                             : reset(path, static_cast<int>(options), false);
    if (result != 0) {
        printf("reset of %s failed: something could not be removed; %s\n", path,
               whereTheReasonIs());
        return kFailed;
    }
    printf("reset of %s done\n", path);
    return kSuccess;
}

int runDefaultDirs(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string userText;
    int userId = 0;
    bool hasUser = takeOption(&args, "--user", &userText);
    if (int status = checkOperands(kDefaultDirs, &args, 1, 1, "needs a BASE directory"))
        return status;
    if (!hasUser || !parseUserId(userText, &userId)) return badUsage(kDefaultDirs, kUserIdRule);

    if (makeDefaultDirectories(userId, args[0].c_str()) != 0) {
        if (!isVeskUser(userId))
            printf("user %d is not a container user: nothing created\n", userId);
        else
            printf("a default folder in %s could not be labelled; %s\n", args[0].c_str(),
                   whereTheReasonIs());
        return kFailed;
    }
    printf("default folders of user %d ready in %s\n", userId, args[0].c_str());
    return kSuccess;
}

}  // namespace
}  // namespace vesk::tool
