#include <vesk/path_elements.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

std::vector<std::string> elementsOf(char** elements) {
    std::vector<std::string> out;
    for (char** element = elements; *element; ++element) out.push_back(*element);
    return out;
}

TEST(PathElements, SplitsLikeStrtokAndCutsTheTextInPlace) {
    struct Case {
        std::string text;
        char separator;
        std::vector<std::string> elements;
        std::string textAfter;  // the caller's bytes, NULs included
    } cases[] = {
        {"/data/media/0",
         '/',
         {"data", "media", "0"},
         std::string("/data\0media\0"
                     "0",
                     13)},
        {"a//b/", '/', {"a", "b"}, std::string("a\0/b\0", 5)},
        {"a/b", '/', {"a", "b"}, std::string("a\0b", 3)},
        {"abc", '/', {"abc"}, "abc"},
        {"", '/', {}, ""},
        {"///", '/', {}, "///"},
        {"x,y", ',', {"x", "y"}, std::string("x\0y", 3)},
        {"a/b", ',', {"a/b"}, "a/b"},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy: under AddressSanitizer nothing past it is read.
        char* text = static_cast<char*>(malloc(c.text.size() + 1));
        memcpy(text, c.text.c_str(), c.text.size() + 1);
        char** elements = get_path_elements(text, c.separator);
        ASSERT_NE(elements, nullptr) << c.text;
        EXPECT_EQ(elementsOf(elements), c.elements) << c.text;
        EXPECT_EQ(std::string(text, c.text.size()), c.textAfter) << c.text;
        // Copies, not pointers into the caller's text.
        for (char** element = elements; *element; ++element) {
            EXPECT_FALSE(*element >= text && *element <= text + c.text.size()) << c.text;
        }
        free_path_elements(elements);
        free(text);
    }
}

TEST(PathElements, FreeingTakesAnEmptyOrNullArray) {
    free_path_elements(nullptr);
    char** empty = static_cast<char**>(malloc(sizeof(char*)));
    empty[0] = nullptr;
    free_path_elements(empty);  // the leak checker sees the array go
}

// The package list lives at a fixed device path: each check runs where /data
// is a private tmpfs.
TEST(PackageCheck, MatchesOnlyTheFirstFieldOfALine) {
    const std::string longLine = std::string(999, 'z') + "pkg.hidden 10099 0 /data/x\n";
    const std::string list =
        "pkg.alpha 10057 0 /data/user/0/pkg.alpha default:targetSdkVersion=34 3003\n" + longLine +
        "pkg.after 10058 0 /data/user/0/pkg.after\n"
        "tab\tname 10059 0 /x\n"
        "last.line.without.newline 10060";
    struct Case {
        const char* name;
        int valid;
    } cases[] = {
        {"pkg.alpha", 1},  {"pkg.alp", 0},  // a prefix of a name
        {"10057", 0},                       // a later field
        {"Pkg.Alpha", 0},                   // case counts
        {"pkg.hidden", 0},                  // the middle of a cut line is no line of its own
        {"pkg.after", 1},                   // the line after a cut one is read whole
        {"tab\tname", 1},                   // tabs belong to the name
        {"tab", 0},        {"last.line.without.newline", 1},
        {"", 0},
    };
    vesk_test::ChildResult child = vesk_test::runWithPrivateData([&]() -> int {
        if (is_valid_package("pkg.alpha") != 0) return 10;  // no list: no name is valid
        if (mkdir("/data/system", 0775) != 0) return 11;
        FILE* file = fopen("/data/system/packages.list", "we");
        fputs(list.c_str(), file);
        fclose(file);
        for (const Case& c : cases) printf("%s=%d\n", c.name, is_valid_package(c.name));
        // The empty name matches an empty line or one that starts with a space.
        file = fopen("/data/system/packages.list", "ae");
        fputs("\n\n", file);  // ends the last line, then an empty one
        fclose(file);
        printf("empty line=%d\n", is_valid_package(""));
        file = fopen("/data/system/packages.list", "we");
        fputs("pkg.alpha 1\n 10061 0\n", file);
        fclose(file);
        printf("leading space=%d\n", is_valid_package(""));
        return 0;
    });
    VESK_SKIP_IF_SKIPPED(child);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::string expected;
    for (const Case& c : cases)
        expected += std::string(c.name) + "=" + std::to_string(c.valid) + "\n";
    expected += "empty line=1\nleading space=1\n";
    EXPECT_EQ(child.out, expected);
}

}  // namespace
