// Staged file stores: the target keeps its content until Commit, every other ending leaves the
// directory as it was, and a committed file takes the place (and the mode) of the old one. At the
// end, the stores and file utilities where Windows behaves its own way.
#include "TYNILockBytes2.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#ifdef _WIN32
#include "TYNSystem.h"

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using plxtest::readFile;
using plxtest::TempDir;
using plxtest::writeFile;

TYNILockBytes2Ref StagedStore(const std::string& path) {
    TYNILockBytes2* store = nullptr;
    EXPECT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString(path), &store, TYN_FILE_STORE_STAGED), S_OK);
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

std::set<std::string> Names(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

#ifdef _WIN32
// Windows has no unnamed files: a hidden temporary stands beside the target while it is written.
constexpr size_t kStagingEntries = 1;
#else
constexpr size_t kStagingEntries = 0;
#endif

#ifndef _WIN32
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.string().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

TEST(StagedStore, OnlyCommitReplacesTheTargetAndNothingElseIsLeft) {
    enum class Ending { Commit, Discard, Release };
    struct Case {
        const char* what;
        bool targetExists;
        Ending ending;
    } cases[] = {
        {"new target, commit", false, Ending::Commit},   {"new target, discard", false, Ending::Discard},
        {"new target, release", false, Ending::Release}, {"old target, commit", true, Ending::Commit},
        {"old target, discard", true, Ending::Discard},  {"old target, release", true, Ending::Release},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir / "t.bin";
        if (c.targetExists) {
            writeFile(target, "old");
            ::chmod(target.string().c_str(), 0640);
        }
        TYNILockBytes2Ref store = StagedStore(target.string());
        TYNILockBytes2Commit* commit = CommitOf(store.get());
        ASSERT_NE(commit, nullptr);
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        ASSERT_EQ(WriteText(store.get(), "new content"), S_OK);
        ASSERT_EQ(store->Close(0), S_OK);
        // Closed but not committed: the target is as it was.
        EXPECT_EQ(fs::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(readFile(target), "old");
        }
        EXPECT_EQ(Names(dir.path()).size(), (c.targetExists ? 1u : 0u) + kStagingEntries);

        if (c.ending == Ending::Commit) {
            EXPECT_EQ(commit->Commit(), S_OK);
        }
        if (c.ending == Ending::Discard) {
            EXPECT_EQ(commit->Discard(), S_OK);
        }
        EXPECT_EQ(commit->Committed(), c.ending == Ending::Commit);
        store.reset();

        const bool replaced = c.ending == Ending::Commit;
        EXPECT_EQ(fs::exists(target), replaced || c.targetExists);
        if (replaced) {
            EXPECT_EQ(readFile(target), "new content");
        }
        if (!replaced && c.targetExists) {
            EXPECT_EQ(readFile(target), "old");
        }
#ifndef _WIN32 // Windows keeps no POSIX mode bits
        if (c.targetExists) {
            EXPECT_EQ(ModeOf(target), 0640u);
        }
#endif
        EXPECT_EQ(Names(dir.path()).size(), fs::exists(target) ? 1u : 0u);
    }
}

TEST(StagedStore, ALinkStaysALinkAndItsFileIsReplaced) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
    TempDir dir;
    fs::create_directories(dir / "real");
    writeFile(dir / "real" / "f.bin", "old");
    fs::create_symlink(dir / "real" / "f.bin", dir / "link.bin");
    TYNILockBytes2Ref store = StagedStore((dir / "link.bin").string());
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    ASSERT_EQ(WriteText(store.get(), "new"), S_OK);
    ASSERT_EQ(CommitOf(store.get())->Commit(), S_OK);
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_EQ(readFile(dir / "real" / "f.bin"), "new");
    EXPECT_EQ(Names(dir / "real"), std::set<std::string>{"f.bin"});
}

TEST(StagedStore, WhatCannotBeRenamedIsWrittenInPlaceAndFailuresTellWhy) {
    // A device is written in place; commit has nothing to rename.
#ifndef _WIN32 // the null device of Windows is no path of the file system
    {
        TYNILockBytes2Ref store = StagedStore("/dev/null");
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        EXPECT_EQ(WriteText(store.get(), "gone"), S_OK);
        EXPECT_EQ(CommitOf(store.get())->Commit(), S_OK);
        store.reset();
        struct stat st {};
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
#endif
    // A target whose directory does not exist: the open fails and the store names path and errno.
    {
        TempDir dir;
        const std::string path = (dir / "missing" / "f.bin").string();
        TYNILockBytes2Ref store = StagedStore(path);
        EXPECT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr),
                  TYN_STG_E_FILENOTFOUND);
        TYNILockBytes2Commit* commit = CommitOf(store.get());
#ifdef _WIN32
        EXPECT_EQ(commit->LastOsError(), ERROR_PATH_NOT_FOUND);
#else
        EXPECT_EQ(commit->LastOsError(), ENOENT);
#endif
        EXPECT_EQ(commit->TargetPath().ToUTF8(), path);
        EXPECT_LT(commit->Commit(), 0);
    }
    // Without the flag a store has no commit capability and writes its target directly.
    {
        TempDir dir;
        TYNILockBytes2* raw = nullptr;
        ASSERT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString((dir / "d.bin").string()), &raw, 0), S_OK);
        TYNILockBytes2Ref store(raw);
        EXPECT_EQ(CommitOf(store.get()), nullptr);
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        ASSERT_EQ(WriteText(store.get(), "direct"), S_OK);
        ASSERT_EQ(store->Close(0), S_OK);
        EXPECT_EQ(readFile(dir / "d.bin"), "direct");
    }
}

#if defined(_WIN32)
// Where Windows behaves its own way: share modes, targets that another program holds open, paths
// past 260 characters and names outside any ANSI code page.

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path FromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

TYNILockBytes2Ref StoreAt(const fs::path& path, int flags) {
    TYNILockBytes2* store = nullptr;
    TYNUnicodeString name;
    const std::string utf8 = Utf8(path);
    EXPECT_EQ(name.BuildFromUTF8(utf8.data(), utf8.size()), S_OK);
    EXPECT_EQ(TYNCreateFileILockBytes2(name, &store, flags), S_OK);
    return TYNILockBytes2Ref(store);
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
        TYNILockBytes2Ref store = StoreAt(path, 0);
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
    TYNILockBytes2Ref denied = StoreAt(path, 0);
    EXPECT_EQ(denied->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr),
              TYN_STG_E_SHAREVIOLATION);
    TYNILockBytes2Ref shared = StoreAt(path, 0);
    EXPECT_EQ(shared->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    CloseHandle(writer);
}

TEST(WindowsFileStore, ByteRangeLocksExcludeOtherStores) {
    TempDir dir;
    const fs::path path = dir / "locked.bin";
    writeFile(path, std::string(100, 'x'));
    TYNILockBytes2Ref first = StoreAt(path, 0);
    TYNILockBytes2Ref second = StoreAt(path, 0);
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
    TYNILockBytes2Ref store = StoreAt(target, TYN_FILE_STORE_STAGED);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    ASSERT_EQ(WriteText(store.get(), "new"), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    std::set<std::string> names = Names(dir.path());
    ASSERT_EQ(names.size(), 2u);
    names.erase("t.bin");
    const fs::path temporary = dir.path() / *names.begin();
    EXPECT_NE(GetFileAttributesW(temporary.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    ASSERT_EQ(CommitOf(store.get())->Commit(), S_OK);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(GetFileAttributesW(target.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"t.bin"});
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
        TYNILockBytes2Ref store = StoreAt(target, TYN_FILE_STORE_STAGED);
        EXPECT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr),
                  TYN_STG_E_SHAREVIOLATION);
        TYNILockBytes2Commit* commit = CommitOf(store.get());
        EXPECT_EQ(commit->LastOsError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(commit->TargetPath().ToUTF8(), Utf8(target));
        EXPECT_NE(TYNSystemErrorText(static_cast<unsigned long>(commit->LastOsError())).ToUTF8(), "");
        CloseHandle(holder);
    }
    EXPECT_EQ(readFile(target), "old content");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"held.bin"});

    // Opened while nobody held it; held from then on.
    TYNILockBytes2Ref store = StoreAt(target, TYN_FILE_STORE_STAGED);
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
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"held.bin"});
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

        TYNILockBytes2Ref store = StoreAt(target, TYN_FILE_STORE_STAGED);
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

        TYNILockBytes2Ref reader = StoreAt(target, 0);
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

#endif

} // namespace
