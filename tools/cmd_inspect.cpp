// vesk-fm stat: what the copy operations change, in one line per path.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>

#include "platform/host/host_ext.h"
#include "tools/subcommand.h"

namespace vesk_tool {
namespace {

int runStat(const std::vector<std::string>& args);

const Subcommand kStat = {
    "stat", "stat PATH...",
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
    return '-';
}

// The host layer's reader follows links; a link's own label is read here, so
// that the line shows the link and not what it points to.
bool readLabel(const char* path, bool isLink, char* label, size_t size) {
    if (!isLink) return vesk_get_label(path, label, size) >= 0;
    ssize_t n = lgetxattr(path, "security.selinux", label, size - 1);
    if (n < 0) return false;
    while (n > 0 && label[n - 1] == '\0') --n;
    label[n] = '\0';
    return true;
}

int runStat(const std::vector<std::string>& args) {
    if (args.empty()) return badUsage(kStat, "no path given");
    int status = kSuccess;
    for (const std::string& path : args) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            fprintf(stderr, "vesk-fm stat: %s: %s\n", path.c_str(), strerror(errno));
            status = kFailed;
            continue;
        }
        char label[256];
        if (!readLabel(path.c_str(), S_ISLNK(st.st_mode), label, sizeof label))
            strcpy(label, "(no label)");
        printf("%c%04o %u:%u %s %s\n", typeLetter(st.st_mode),
               static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_gid), label, path.c_str());
    }
    return status;
}

}  // namespace
}  // namespace vesk_tool
