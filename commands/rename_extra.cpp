// The free-name search: "report.pdf" becomes "report (1).pdf", then
// "report (2).pdf" and on, until a name is found under which nothing exists.
#define LOG_TAG "tarv"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vesk/cp.h>
#include "platform/log.h"
#include "util/path_rule.h"

namespace vesk {
namespace {

constexpr size_t kNameMax = CP_PATH_MAX - 1;
constexpr size_t kExtensionSearch = 9;  // the dot may lie this far from the end
constexpr size_t kSuffixMax = 31;

bool isSingleDigitSuffix(const char* stem, size_t length) {
    if (length < 4) return false;
    const char* tail = stem + length - 4;
    return tail[0] == ' ' && tail[1] == '(' && tail[2] >= '1' && tail[2] <= '9' && tail[3] == ')';
}

// Appends text at *length, cut short at the bound; keeps the name terminated.
void appendBounded(char* name, size_t* length, size_t bound, const char* text) {
    size_t room = bound - *length;
    size_t n = strnlen(text, room);
    memcpy(name + *length, text, n);
    *length += n;
    name[*length] = '\0';
}

// Rewrites name into the candidate that follows it after `depth` rejected
// candidates. Returns the new length.
size_t nextCandidate(char* name, size_t bound, int depth) {
    size_t length = strnlen(name, bound);
    name[length] = '\0';

    size_t stem = length;
    char extension[kExtensionSearch] = "";
    bool hasDot = false;
    size_t lowest = length > kExtensionSearch ? length - kExtensionSearch : 0;
    for (size_t i = length; i-- > lowest;) {
        if (name[i] == '.') {
            hasDot = true;
            stem = i;
            memcpy(extension, name + i + 1, length - i - 1);
            extension[length - i - 1] = '\0';
            break;
        }
    }

    char suffix[kSuffixMax + 1] = " (1)";
    if (depth >= 1 && isSingleDigitSuffix(name, stem)) {
        int previous = name[stem - 2] - '0';
        snprintf(suffix, sizeof suffix, " (%d)", previous + 1);
        stem -= 4;
    }

    size_t rebuilt = stem;
    name[rebuilt] = '\0';
    appendBounded(name, &rebuilt, bound, suffix);
    if (hasDot) {
        appendBounded(name, &rebuilt, bound, ".");
        appendBounded(name, &rebuilt, bound, extension);
    }
    return rebuilt;
}

// Anything under the name, a symbolic link included, takes it: a link that
// an app left there is no free name to write through. The candidate's
// folder is reached under the path rule.
bool nameIsTaken(const char* name) {
    vesk::ResolvedPath candidate;
    struct stat st;
    return vesk::resolvePath(name, vesk::FinalLink::kKeep, &candidate) &&
           candidate.statAt(&st) == 0;
}

}  // namespace
}  // namespace vesk

extern "C" {

// One candidate per step, in a loop rather than one stack frame each: a
// directory with thousands of taken names must not exhaust the caller's
// stack.
int rename_extra_internal(char* name, int size, int depth) {
    if (!name || size < 1) return -EINVAL;
    const size_t bound = static_cast<size_t>(size) - 1 < vesk::kNameMax
                             ? static_cast<size_t>(size) - 1
                             : vesk::kNameMax;
    char previous[CP_PATH_MAX];
    for (;; ++depth) {
        ALOGD("rename_extra %s", name);
        size_t length = strnlen(name, bound);
        memcpy(previous, name, length);
        previous[length] = '\0';

        size_t candidate = vesk::nextCandidate(name, bound, depth);
        // At the length bound the suffix no longer fits and the candidate
        // stops changing: testing it again would never end.
        if (candidate == length && memcmp(previous, name, length) == 0) return -ENAMETOOLONG;

        if (!vesk::nameIsTaken(name)) return 0;
    }
}

int rename_extra(char* name, int size) {
    return rename_extra_internal(name, size, 0);
}

}  // extern "C"
