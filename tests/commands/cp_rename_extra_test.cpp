/*
 * Checks how rename_extra turns a path into a free one by adding a counter, rewriting the name in
 * the caller's buffer. Most cases go through freeName, which supplies a 4096-byte buffer and
 * expects success; the length cases call rename_extra directly to see its error. Which candidate
 * wins depends on the files each test has put in its own temporary folder.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <vesk/cp.h>
#include "commands/cp_test_util.h"
#include "platform/log.h"
#include "support/harness.h"

namespace {

using vesk_test::TempDir;
using vesk_test::writeFile;

std::string freeName(const std::string& path) {
    char name[4096];
    snprintf(name, sizeof name, "%s", path.c_str());
    EXPECT_EQ(rename_extra(name, sizeof name), 0) << path;
    return name;
}

TEST(RenameExtra, FirstCandidateKeepsAShortExtension) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"file.longextension", "file.longextension (1)"},
        {"x.abcdefgh", "x (1).abcdefgh"},
        {"x.abcdefghi", "x.abcdefghi (1)"},
        {"file.", "file (1)."},
        {".profile", " (1).profile"},
        {"notes", "notes (1)"},
        {"name (4).txt", "name (4) (1).txt"},
        {"a.b/c", "a (1).b/c"},
    };
    // No such files exist here, so the first candidate wins. Eight characters after the last dot
    // still count as an extension, nine do not. The dot is sought in the whole path, so "a.b/c" is
    // split inside its folder name.
    for (const Case& c : cases) EXPECT_EQ(freeName(dir / c.name), dir / c.expected) << c.name;
}

TEST(RenameExtra, CountsUpPastTakenNamesAndLogsEachCandidate) {
    TempDir dir;
    writeFile(dir / "report.pdf", "");
    for (int i = 1; i <= 9; ++i) writeFile(dir / ("report (" + std::to_string(i) + ").pdf"), "");
    vesk_test::LogCapture logs;
    EXPECT_EQ(freeName(dir / "report.pdf"), dir / "report (10).pdf");
    EXPECT_TRUE(logs.contains(0, VESK_LOG_DEBUG, "tarv", "rename_extra " + dir / "report (9).pdf"));

    writeFile(dir / "report (10).pdf", "");
    // After ten taken candidates the count restarts on the last of them, so "report (10)" becomes
    // the new stem.
    EXPECT_EQ(freeName(dir / "report.pdf"), dir / "report (10) (1).pdf");
    writeFile(dir / "notes", "");
    writeFile(dir / "notes (1)", "");
    EXPECT_EQ(freeName(dir / "notes"), dir / "notes (2)");
}

TEST(RenameExtra, EndsWithAnErrorWhereNoCandidateFitsTheBound) {
    TempDir dir;
    std::string full = cp_test::fileWithPathLength(dir, 4095);
    char name[4096];
    snprintf(name, sizeof name, "%s", full.c_str());
    // 4095 characters and the closing null fill the buffer, leaving no room for a suffix.
    EXPECT_EQ(rename_extra(name, sizeof name), -ENAMETOOLONG);

    // One character short: the suffix is cut to " "; when that is taken too,
    // nothing more fits.
    std::string shorter = cp_test::fileWithPathLength(dir, 4094);
    snprintf(name, sizeof name, "%s", shorter.c_str());
    EXPECT_EQ(rename_extra(name, sizeof name), 0);
    EXPECT_EQ(std::string(name), shorter + " ");
    writeFile(shorter + " ", "");
    snprintf(name, sizeof name, "%s", shorter.c_str());
    EXPECT_EQ(rename_extra(name, sizeof name), -ENAMETOOLONG);
    // Even after a failure the buffer holds a terminated string within its bound.
    EXPECT_LE(strlen(name), 4095u);
}

}  // namespace
