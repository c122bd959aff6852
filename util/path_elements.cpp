// Path splitting for the daemon, and the check of a package name against the
// platform's list of installed packages.
#include <vesk/path_elements.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char kPackageList[] = "/data/system/packages.list";
constexpr size_t kLineBuffer = 1000;
constexpr size_t kNameMax = 999;

// One slot per separator, one more unless the text ends in a separator, and
// the terminating null: never fewer than the elements strtok can find plus one.
size_t slotsFor(const char* text, char separator) {
    size_t separators = 0;
    const char* last = nullptr;
    for (const char* p = text; *p; ++p) {
        if (*p == separator) {
            ++separators;
            last = p;
        }
    }
    bool endsInSeparator = last != nullptr && last[1] == '\0';
    return separators + (endsInSeparator ? 0 : 1) + 1;
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The name field of a line: everything before the first space or newline.
bool firstFieldEquals(const char* line, const char* name) {
    size_t length = strcspn(line, " \n");
    if (length > kNameMax) length = kNameMax;
    return strlen(name) == length && memcmp(line, name, length) == 0;
}

}  // namespace

extern "C" {

char** get_path_elements(char* text, char separator) {
    size_t slots = slotsFor(text, separator);
    char** elements = static_cast<char**>(malloc(slots * sizeof(char*)));
    if (elements == nullptr) return nullptr;

    const char delimiters[2] = {separator, '\0'};
    size_t count = 0;
    char* position = nullptr;
    for (char* element = strtok_r(text, delimiters, &position); element != nullptr;
         element = strtok_r(nullptr, delimiters, &position)) {
        elements[count] = strdup(element);
        if (elements[count] == nullptr) {
            // A half-filled array would end early and lose the rest without a word.
            elements[count] = nullptr;
            free_path_elements(elements);
            return nullptr;
        }
        ++count;
    }
    elements[count] = nullptr;
    return elements;
}

void free_path_elements(char** elements) {
    if (elements == nullptr) return;
    for (char** element = elements; *element != nullptr; ++element) free(*element);
    free(elements);
}

int is_valid_package(const char* name) {
    if (name == nullptr) return 0;
    UniqueFile list(fopen(kPackageList, "re"));
    if (!list) return 0;
    char line[kLineBuffer];
    // A line longer than the buffer arrives in pieces; only the piece that
    // starts a line holds a name, the others are the middle of later fields.
    bool atLineStart = true;
    for (;;) {
        // fgets() writes the last byte only when it fills the buffer, which
        // tells a cut line from a short one even across NUL bytes.
        line[kLineBuffer - 1] = '\1';
        if (fgets(line, sizeof line, list.get()) == nullptr) break;
        if (atLineStart && firstFieldEquals(line, name)) return 1;
        bool cut = line[kLineBuffer - 1] == '\0' && line[kLineBuffer - 2] != '\n';
        atLineStart = !cut;
    }
    return 0;
}

}  // extern "C"
