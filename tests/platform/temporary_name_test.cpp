// Temporary names beside a target: ".<name>.<tag>.part", the name cut to fit one directory entry
// at a character boundary, the tag always whole.
#include "TYNFileCommit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TemporaryFileName, FitsOneDirectoryEntryAndKeepsTheTagAndWholeCharacters) {
    const std::string tag = "4242-abcdefghij";
    const std::string e = "\xc3\xa9"; // two bytes
    struct Case {
        const char* what;
        std::string name;
        std::string expected;
    } cases[] = {
        {"short name kept", "report.pdf", ".report.pdf." + tag + ".part"},
        {"longest name cut", std::string(255, 'n'), "." + std::string(255 - 22, 'n') + "." + tag + ".part"},
        {"cut before a split character", std::string(232, 'n') + e + e,
         "." + std::string(232, 'n') + "." + tag + ".part"},
        {"cut after a whole character", std::string(231, 'n') + e + e,
         "." + std::string(231, 'n') + e + "." + tag + ".part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string made = TYNTemporaryFileName(c.name, tag);
        EXPECT_EQ(made, c.expected);
        EXPECT_LE(made.size(), TYN_NAME_MAX_BYTES);
    }
    // A tag that takes the whole entry leaves no room for the name, but is kept.
    EXPECT_EQ(TYNTemporaryFileName("name", std::string(250, 't')), ".." + std::string(250, 't') + ".part");
}

} // namespace
