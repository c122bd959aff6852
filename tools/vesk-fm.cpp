// vesk-fm: runs the library's operations from a shell, one subcommand each.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/multiuser.h"
#include "tools/library_log.h"
#include "tools/subcommand.h"

namespace vesk::tool {

namespace {
// Collects the subcommands during static initialization, then lets main() pick one by name and run
// it on the remaining words. main() strips the global flags, answers help requests and sets up the
// log display before it calls run. The parsing helpers edit the argument vector in place:
// takeOption() and takeFlag() remove what they recognise, and checkOperands() judges what is left,
// so it has to come last. An option lacking its value travels between takeOption() and
// checkOperands() in a file-level string.
std::vector<Subcommand>& registry() {
    // Built on first use, so a Registration in another source file finds a constructed vector
    // whatever the order of static initialization.
    static std::vector<Subcommand> commands;
    return commands;
}

void printOverview(FILE* out) {
    fprintf(out,
            "usage: vesk-fm [--verbose] SUBCOMMAND [ARGS...]\n"
            "       vesk-fm SUBCOMMAND --help\n"
            "       vesk-fm --version\n\n"
            "Runs one operation of libvesk_filemanager. Exit status: 0 success,\n"
            "1 the operation failed, 2 bad usage. The library's log records show on\n"
            "standard error only with --verbose (from I up, or from a lower level\n"
            "VESK_LOG_LEVEL names) or when VESK_LOG_LEVEL names a level (V, D, I, W,\n"
            "E, F; S for none). VESK_LOG_FILE=PATH keeps every record in PATH.\n\n"
            "subcommands:\n");
    for (const Subcommand& command : registry()) fprintf(out, "  %s\n", command.synopsis);
}
}  // namespace

Registration::Registration(const Subcommand& command) {
    // The struct is copied but its texts are only pointed to, so they must live as long as the
    // process uses the registry.
    registry().push_back(command);
}

const std::vector<Subcommand>& subcommands() {
    return registry();
}

bool wantsHelp(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

int badUsage(const Subcommand& command, const char* why) {
    fprintf(stderr, "vesk-fm %s: %s\nusage: vesk-fm %s\n", command.name, why, command.synopsis);
    return kBadUsage;
}

int badUsage(const Subcommand& command, const std::string& why) {
    return badUsage(command, why.c_str());
}

namespace {
// The first option that takeOption found without a value; one subcommand
// runs per process.
std::string gOptionWithoutValue;
}  // namespace

bool looksLikeOption(const std::string& word) {
    // A lone "-" and an empty word count as operands.
    return word.size() > 1 && word[0] == '-' && !isdigit(static_cast<unsigned char>(word[1]));
}

int checkOperands(const Subcommand& command, std::vector<std::string>* args, size_t least,
                  size_t most, const char* missing) {
    // Comes first because takeOption() has already removed the name, and the operand checks below
    // could no longer explain the mistake.
    if (!gOptionWithoutValue.empty())
        return badUsage(command, gOptionWithoutValue + " needs a value");
    size_t end = 0;
    for (; end < args->size() && (*args)[end] != "--"; ++end)
        if (looksLikeOption((*args)[end]))
            return badUsage(command, "unknown option '" + (*args)[end] + "'");
    // Only the first "--" goes, and the words after it are not checked as options: "a -- -x"
    // leaves the operands "a" and "-x".
    if (end < args->size()) args->erase(args->begin() + static_cast<long>(end));
    if (args->size() > most) return badUsage(command, "unexpected word '" + (*args)[most] + "'");
    if (args->size() < least) return badUsage(command, missing);
    return kSuccess;
}

bool parseInt(const std::string& text, long long* value) {
    // strtoll would stop at the NUL of an empty text without an error here, and it would pass as
    // 0.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    // Base 10 only: "010" is ten, as an operator reading it means, not eight.
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

const char kUserIdRule[] = "needs --user N, a user id from 0 to 21474";

bool parseUserId(const std::string& text, int* user) {
    // INT_MAX / 100000 is 21474, whose first uid is 2147400000; user 21475 would start at
    // 2147500000, beyond INT_MAX.
    constexpr long long kHighestUserId = INT_MAX / vesk::kPerUserRange;
    long long value;
    if (!parseInt(text, &value) || value < 0 || value > kHighestUserId) return false;
    *user = static_cast<int>(value);
    return true;
}

// Takes one occurrence per call. The next word is the value whatever it looks like, even "--"; a
// repeated option stays in args.
bool takeOption(std::vector<std::string>* args, const char* name, std::string* value) {
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] == "--") return false;
        if ((*args)[i] != name) continue;
        if (i + 1 == args->size()) {
            // The caller sees the option as absent; the recorded name makes checkOperands() fail
            // later.
            if (gOptionWithoutValue.empty()) gOptionWithoutValue = name;
            args->pop_back();
            return false;
        }
        *value = (*args)[i + 1];
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        return true;
    }
    return false;
}

bool takeFlag(std::vector<std::string>* args, const char* name) {
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] == "--") return false;
        if ((*args)[i] == name) {
            args->erase(args->begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    // Without a working directory the relative path is returned unchanged.
    if (!getcwd(cwd, sizeof cwd)) return path;
    const std::string base(cwd);
    return base == "/" ? "/" + path : base + "/" + path;
}

std::vector<char*> argumentVector(const char* name, std::vector<std::string>* storage) {
    // The name goes in before any pointer is taken, because inserting moves the strings. Changing
    // storage afterwards would leave the returned pointers dangling.
    storage->insert(storage->begin(), name);
    std::vector<char*> argv;
    for (std::string& text : *storage) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    return argv;
}

}  // namespace vesk::tool

int main(int argc, char** argv) {
    using namespace vesk::tool;
    bool verbose = argc > 1 && strcmp(argv[1], "--verbose") == 0;
    if (verbose) {
        // Shifting by one puts the subcommand at argv[1] with or without the leading flag.
        --argc;
        ++argv;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("vesk-fm %s\n", VESK_VERSION);
        return kSuccess;
    }
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        printOverview(argc < 2 ? stderr : stdout);
        return argc < 2 ? kBadUsage : kSuccess;
    }
    for (const Subcommand& command : subcommands()) {
        if (strcmp(command.name, argv[1]) != 0) continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        // Checked before anything is parsed, so help appears even when the other words are wrong.
        if (wantsHelp(args)) {
            printf("usage: vesk-fm %s\n\n%s", command.synopsis, command.help);
            return kSuccess;
        }
        // The flag also works after the subcommand's name, up to a "--", and is removed so that
        // checkOperands() does not call it unknown.
        if (takeFlag(&args, "--verbose")) verbose = true;
        showLibraryRecords(verbose);
        return command.run(args);
    }
    fprintf(stderr, "vesk-fm: unknown subcommand '%s' (see vesk-fm --help)\n", argv[1]);
    return kBadUsage;
}
