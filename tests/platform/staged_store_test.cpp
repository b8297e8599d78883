// Staged file stores: the target keeps its content until Commit, every other ending leaves the
// directory as it was, and a committed file takes the place (and the mode) of the old one.
#include "TYNILockBytes2.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>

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

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.string().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

#if defined(_WIN32)
// Windows has no unnamed files: a hidden temporary stands beside the target while it is written.
constexpr size_t kStagingEntries = 1;
// Access is an access control list there, not mode bits.
constexpr bool kModeBits = false;
constexpr int kNoSuchDirectory = 3; // ERROR_PATH_NOT_FOUND
const char* const kNullDevice = "NUL";
#else
constexpr size_t kStagingEntries = 0;
constexpr bool kModeBits = true;
constexpr int kNoSuchDirectory = ENOENT;
const char* const kNullDevice = "/dev/null";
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
            if (kModeBits)
                fs::permissions(target, fs::perms(0640));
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
        if (c.targetExists && kModeBits) {
            EXPECT_EQ(ModeOf(target), 0640u);
        }
        EXPECT_EQ(Names(dir.path()).size(), fs::exists(target) ? 1u : 0u);
    }
}

TEST(StagedStore, ALinkStaysALinkAndItsFileIsReplaced) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows: making a symbolic link needs a privilege that tests do not have, and a "
                    "staged store replaces the name it is given (a link is replaced by the file)";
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
    {
        TYNILockBytes2Ref store = StagedStore(kNullDevice);
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        EXPECT_EQ(WriteText(store.get(), "gone"), S_OK);
        EXPECT_EQ(CommitOf(store.get())->Commit(), S_OK);
        store.reset();
#if !defined(_WIN32)
        struct stat st {};
        ASSERT_EQ(::stat(kNullDevice, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
    }
    // A target whose directory does not exist: the open fails and the store names path and errno.
    {
        TempDir dir;
        const std::string path = (dir / "missing" / "f.bin").string();
        TYNILockBytes2Ref store = StagedStore(path);
        EXPECT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr),
                  TYN_STG_E_FILENOTFOUND);
        TYNILockBytes2Commit* commit = CommitOf(store.get());
        EXPECT_EQ(commit->LastOsError(), kNoSuchDirectory);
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

} // namespace
