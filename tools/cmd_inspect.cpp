// vesk-fm stat: one line per path with its type, mode, owner and label.
#include <sys/stat.h>

#include <cstring>

#include "tools/file_label.h"
#include "tools/subcommand.h"

namespace vesk::tool {
namespace {

// Prints one line of type, mode, owner and label for each path in the order given, from lstat and
// readOwnLabel. A path that cannot be examined gets a message on standard error instead, and the
// rest are still handled.
int runStat(const std::vector<std::string>& args);

const Subcommand kStat = {"stat", "stat PATH...",
                          "Prints type, permission bits, owner uid:gid and label of each path,\n"
                          "without following a final symbolic link.\n",
                          runStat};
Registration registerStat(kStat);

char typeLetter(mode_t mode) {
    if (S_ISDIR(mode)) return 'd';
    if (S_ISLNK(mode)) return 'l';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISCHR(mode)) return 'c';
    if (S_ISBLK(mode)) return 'b';
    if (S_ISSOCK(mode)) return 's';
    // Regular files end here, as does a type that none of the tests above knows.
    return '-';
}

int runStat(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (int status = checkOperands(kStat, &args, 1, SIZE_MAX, "needs a PATH")) return status;
    int status = kSuccess;
    for (const std::string& path : args) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            fprintf(stderr, "vesk-fm stat: %s: %s\n", path.c_str(), strerror(errno));
            status = kFailed;
            continue;
        }
        char label[256];
        // A link's own label, like its own type, mode and owner.
        if (!readOwnLabel(path.c_str(), label, sizeof label)) strcpy(label, "(no label)");
        printf("%c%04o %u:%u %s %s\n", typeLetter(st.st_mode),
               static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_gid), label, path.c_str());
    }
    return status;
}

}  // namespace
}  // namespace vesk::tool
