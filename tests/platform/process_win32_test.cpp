// Command lines of started programs on Windows: every word reaches the program as it was given.
#if defined(_WIN32)

#include "TYNSystem.h"
#include "TYNWin32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// Every word reaches the started program as it was given, whatever blanks, quotes and
// backslashes it holds: the runtime's own splitting gives the same words back.
TEST(WindowsProcess, CommandLinesSplitBackIntoTheGivenWords) {
    const std::vector<std::vector<std::wstring>> cases = {
        {L"icacls.exe", L"C:\\dir\\file.bin", L"/inheritance:e"},
        {L"C:\\Program Files\\tool.exe", L"with blank", L"", L"tab\there"},
        {L"p", L"say \"hi\"", L"\"", L"\\\"", L"end\\", L"end\\\\", L"a\\\\\"b", L"\\\\server\\share\\"},
        {L"p", L"& del x", L"| calc", L"%PATH%", L"^", L"a b\" /grant Everyone:F"},
    };
    for (const auto& argv : cases) {
        const std::wstring line = TYNWin32CommandLine(argv);
        ASSERT_FALSE(line.empty());
        int count = 0;
        LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(words, nullptr);
        std::vector<std::wstring> back(words, words + count);
        LocalFree(words);
        EXPECT_EQ(back, argv) << std::string(line.begin(), line.end());
    }
    EXPECT_TRUE(TYNWin32CommandLine({L"p", std::wstring(L"a\0b", 3)}).empty());
    EXPECT_TRUE(TYNWin32CommandLine({L"p\"q"}).empty());
}

TEST(WindowsProcess, StartsAProgramFromPathAndReportsItsExitCode) {
    int exitCode = -1;
    ASSERT_EQ(
        TYNStartProcess({TYNUnicodeString("cmd.exe"), TYNUnicodeString("/c"), TYNUnicodeString("exit 7")},
                        exitCode),
        S_OK);
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(TYNStartProcess({TYNUnicodeString("no-such-program-here")}, exitCode), E_FAIL);
    EXPECT_EQ(TYNGetLastError(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
}

} // namespace

#endif
