// The byte store and the file utilities where Windows behaves its own way: share modes, targets
// that another program holds open, paths past 260 characters, names outside the ANSI code page,
// and the command lines of started programs.
#if defined(_WIN32)

#include "TYNILockBytes2.h"
#include "TYNSystem.h"
#include "TYNWin32.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plxtest::readFile;
using plxtest::TempDir;
using plxtest::writeFile;

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path FromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

TYNILockBytes2Ref Store(const fs::path& path, int flags) {
    TYNILockBytes2* store = nullptr;
    TYNUnicodeString name;
    const std::string utf8 = Utf8(path);
    EXPECT_EQ(name.BuildFromUTF8(utf8.data(), utf8.size()), S_OK);
    EXPECT_EQ(TYNCreateFileILockBytes2(name, &store, flags), S_OK);
    return TYNILockBytes2Ref(store);
}

TYNILockBytes2Commit* CommitOf(TYNILockBytes2* store) {
    void* capability = nullptr;
    if (store->QueryInterface(TYN_IID_ILockBytes2Commit, &capability) < 0)
        return nullptr;
    return static_cast<TYNILockBytes2Commit*>(capability);
}

long WriteText(TYNILockBytes2* store, const std::string& text) {
    uint32_t done = 0;
    return store->WriteAt(0, text.data(), static_cast<uint32_t>(text.size()), &done);
}

std::set<std::wstring> Names(const fs::path& directory) {
    std::set<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().wstring());
    return names;
}

// A handle of the test's own on path, sharing what share allows (as another program would).
HANDLE Hold(const fs::path& path, DWORD access, DWORD share) {
    return CreateFileW(path.wstring().c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsFileStore, DenyWriteIsAShareModeThatKeepsWritersOut) {
    TempDir dir;
    const fs::path path = dir / "shared.bin";
    writeFile(path, "content");
    {
        TYNILockBytes2Ref store = Store(path, 0);
        ASSERT_EQ(store->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
        HANDLE writer = Hold(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        HANDLE reader = Hold(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE); // readers are welcome
        CloseHandle(reader);
        ASSERT_EQ(store->Close(0), S_OK);
        writer = Hold(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_NE(writer, INVALID_HANDLE_VALUE); // Close lets go
        CloseHandle(writer);
    }
    // A file that someone writes does not open for deny-write reading, but opens for shared reading.
    HANDLE writer = Hold(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    TYNILockBytes2Ref denied = Store(path, 0);
    EXPECT_EQ(denied->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr),
              TYN_STG_E_SHAREVIOLATION);
    TYNILockBytes2Ref shared = Store(path, 0);
    EXPECT_EQ(shared->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    CloseHandle(writer);
}

TEST(WindowsFileStore, ByteRangeLocksExcludeOtherStores) {
    TempDir dir;
    const fs::path path = dir / "locked.bin";
    writeFile(path, std::string(100, 'x'));
    TYNILockBytes2Ref first = Store(path, 0);
    TYNILockBytes2Ref second = Store(path, 0);
    ASSERT_EQ(first->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ASSERT_EQ(second->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ASSERT_EQ(first->LockRegion(10, 20, 2), S_OK);
    EXPECT_EQ(second->LockRegion(0, 15, 2), TYN_STG_E_LOCKVIOLATION);
    EXPECT_EQ(second->LockRegion(40, 10, 2), S_OK); // elsewhere is free
    ASSERT_EQ(first->UnlockRegion(10, 20, 2), S_OK);
    EXPECT_EQ(second->LockRegion(0, 15, 2), S_OK);
}

// The temporary is hidden while it is written and gone after every ending; the committed file
// is an ordinary one.
TEST(WindowsStagedStore, TheTemporaryIsHiddenAndTheCommittedFileIsNot) {
    TempDir dir;
    const fs::path target = dir / "t.bin";
    writeFile(target, "old");
    TYNILockBytes2Ref store = Store(target, TYN_FILE_STORE_STAGED);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    ASSERT_EQ(WriteText(store.get(), "new"), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    std::set<std::wstring> names = Names(dir.path());
    ASSERT_EQ(names.size(), 2u);
    names.erase(L"t.bin");
    const fs::path temporary = dir.path() / *names.begin();
    EXPECT_NE(GetFileAttributesW(temporary.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    ASSERT_EQ(CommitOf(store.get())->Commit(), S_OK);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(GetFileAttributesW(target.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(Names(dir.path()), std::set<std::wstring>{L"t.bin"});
}

// A target that another program holds open without sharing delete cannot be replaced: the open
// says so before anything is written, and a commit that meets such a holder fails the same
// way; the store names the target, and the target keeps its content.
TEST(WindowsStagedStore, ATargetHeldOpenFailsNamingItAndKeepsItsContent) {
    TempDir dir;
    const fs::path target = dir / "held.bin";
    writeFile(target, "old content");
    const DWORD holderShare = FILE_SHARE_READ | FILE_SHARE_WRITE; // no FILE_SHARE_DELETE
    {
        HANDLE holder = Hold(target, GENERIC_READ, holderShare);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        TYNILockBytes2Ref store = Store(target, TYN_FILE_STORE_STAGED);
        EXPECT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr),
                  TYN_STG_E_SHAREVIOLATION);
        TYNILockBytes2Commit* commit = CommitOf(store.get());
        EXPECT_EQ(commit->LastOsError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(commit->TargetPath().ToUTF8(), Utf8(target));
        EXPECT_NE(TYNSystemErrorText(static_cast<unsigned long>(commit->LastOsError())).ToUTF8(), "");
        CloseHandle(holder);
    }
    EXPECT_EQ(readFile(target), "old content");
    EXPECT_EQ(Names(dir.path()), std::set<std::wstring>{L"held.bin"});

    // Opened while nobody held it; held from then on.
    TYNILockBytes2Ref store = Store(target, TYN_FILE_STORE_STAGED);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    ASSERT_EQ(WriteText(store.get(), "new"), S_OK);
    HANDLE holder = Hold(target, GENERIC_READ, holderShare);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const long committed = CommitOf(store.get())->Commit();
    if (committed == S_OK && UnderWine()) {
        CloseHandle(holder);
        GTEST_SKIP() << "Wine renames over a file that another handle holds open without sharing delete; "
                        "Windows refuses (error 5 or 32)";
    }
    EXPECT_LT(committed, 0);
    const int error = CommitOf(store.get())->LastOsError();
    EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) << error;
    CloseHandle(holder);
    store.reset();
    EXPECT_EQ(readFile(target), "old content");
    EXPECT_EQ(Names(dir.path()), std::set<std::wstring>{L"held.bin"});
}

// Paths past the classic limit of 260 characters, and names outside any ANSI code page, pass
// through the store and the file utilities as they are.
TEST(WindowsPaths, LongAndUnicodePathsWorkThroughStoresAndUtilities) {
    TempDir dir;
    struct Case {
        const char* what;
        fs::path directory;
        std::string name; // UTF-8
    } cases[] = {
        {"long", dir.path() / std::string(120, 'a') / std::string(120, 'b') / std::string(40, 'c'),
         "long-file.bin"},
        {"unicode", dir.path() / FromUtf8("d\xC3\xA9p\xC3\xB4t-\xE6\x96\x87\xE4\xBB\xB6"),
         "\xCE\xB1\xCE\xB2\xCE\xB3-\xF0\x9F\x93\x84.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = c.directory / FromUtf8(c.name);
        // The directories through the library too, one level at a time.
        std::vector<fs::path> levels;
        for (fs::path at = c.directory; at != dir.path(); at = at.parent_path())
            levels.insert(levels.begin(), at);
        for (const fs::path& level : levels) {
            const std::string utf8 = Utf8(level);
            TYNUnicodeString name;
            ASSERT_EQ(name.BuildFromUTF8(utf8.data(), utf8.size()), S_OK);
            ASSERT_EQ(TYNMkdir(name), 0) << utf8;
        }
        if (std::string(c.what) == "long") {
            EXPECT_GT(Utf8(target).size(), 260u);
        }

        TYNILockBytes2Ref store = Store(target, TYN_FILE_STORE_STAGED);
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        ASSERT_EQ(WriteText(store.get(), "staged"), S_OK);
        ASSERT_EQ(CommitOf(store.get())->Commit(), S_OK);
        store.reset();

        TYNUnicodeString file;
        const std::string utf8 = Utf8(target);
        ASSERT_EQ(file.BuildFromUTF8(utf8.data(), utf8.size()), S_OK);
        TYNStat64 stat;
        ASSERT_EQ(TYNFileStat64(file, &stat, 2), S_OK);
        EXPECT_EQ(stat.size, 6u);
        EXPECT_TRUE(stat.isRegular);

        TYNILockBytes2Ref reader = Store(target, 0);
        ASSERT_EQ(reader->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
        char back[16] = {};
        uint32_t done = 0;
        ASSERT_EQ(reader->ReadAt(0, back, sizeof back, &done), S_OK);
        EXPECT_EQ(std::string(back, done), "staged");
        reader.reset();

        const TYNUnicodeString copy = file + ".copy";
        const TYNUnicodeString link = file + ".link";
        const TYNUnicodeString moved = file + ".moved";
        ASSERT_EQ(TYNFCopy(file, copy, 0), S_OK);
        EXPECT_EQ(TYNFCopy(file, file, 0), E_FAIL); // never onto itself
        ASSERT_EQ(TYNCreateHardLink(link, file), S_OK);
        ASSERT_EQ(TYNMoveFile(copy, moved), S_OK);
        EXPECT_EQ(TYNMoveFile(link, moved), E_FAIL); // no replacing
        EXPECT_EQ(TYNGetLastError(), static_cast<unsigned long>(ERROR_ALREADY_EXISTS));
        ASSERT_EQ(TYNReplaceFile(moved, link), S_OK);
        EXPECT_TRUE(TYNPathExists(link));
        EXPECT_FALSE(TYNPathExists(moved));
        EXPECT_EQ(_TYNFileAccess(link, 4), S_OK);
        EXPECT_EQ(readFile(c.directory / FromUtf8(c.name + ".link")), "staged");
        EXPECT_EQ(_TYNDeleteFile(link), S_OK);
        EXPECT_EQ(_TYNDeleteFile(file), S_OK);
        EXPECT_FALSE(TYNPathExists(file));
    }
}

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
