// The staging slots and the file operations of the large-file transfers.
#include "TYNPLXClientLargeFile.h"
#include "TYNPLXFSTk.h"
#include "TYNSystem.h"

#include "LargeFileTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

// Gives the tests a way to _largeFileActionUrl. It stands outside the unnamed namespace so that it
// is one type a class elsewhere can name, for example as a friend.
struct TYNPLXClientLargeFileTestPeer {
    static TYNUnicodeString actionUrl(const TYNUnicodeString& url, const char* action) {
        return TYNPLXClientLargeFile::_largeFileActionUrl(url, action);
    }
};

namespace {

using namespace largefile_test;

TYNUnicodeString U(const fs::path& path) {
    return TYNUnicodeString(path.string());
}
std::string S(const TYNUnicodeString& text) {
    return text.ToUTF8();
}

// Builds a slot with fixed names and touches no disk, so paths can be compared literally. Tests
// that need the directories call MakeDirs on it.
PlxClientUniqueFile namedSlot(const fs::path& client, const std::string& server) {
    PlxClientUniqueFile slot(U(client), TYNUnicodeString(server));
    slot.subDir1 = "1a2b";
    slot.subDir2 = "c3d";
    slot.fileName = "1a2.c3d";
    return slot;
}

TEST(PlxClientUniqueFile, JoinsClientPathsNativelyAndServerPathsWithSlashes) {
    const PlxClientUniqueFile slot = namedSlot("/stage/client", "//server/share");
    // The same variable takes each result, so every getter has to replace the old text and not add
    // to it.
    TYNUnicodeString path;
    slot.getSubDir1PathClient(path);
    EXPECT_EQ(S(path), "/stage/client" TYN_PATH_SEPARATOR "1a2b");
    slot.getFullPathClient(path);
    EXPECT_EQ(S(path), "/stage/client" TYN_PATH_SEPARATOR "1a2b" TYN_PATH_SEPARATOR "c3d");
    slot.getFullPathWithFileClient(path);
    EXPECT_EQ(S(path), "/stage/client" TYN_PATH_SEPARATOR "1a2b" TYN_PATH_SEPARATOR "c3d" TYN_PATH_SEPARATOR
                       "1a2.c3d");
    // The server path ends at the second directory: the file name travels in a field of its own.
    // The two slashes at its start must survive joining, as they mark a network share.
    slot.getFullPathServer(path);
    EXPECT_EQ(S(path), "//server/share/1a2b/c3d");

    // Both bases already end in a separator, and joining must not add a second one: "/stage/"
    // gives "/stage/1a2b".
    const PlxClientUniqueFile trailing = namedSlot("/stage/", "/srv/stage/");
    trailing.getFullPathWithFileClient(path);
    EXPECT_EQ(S(path), "/stage/1a2b" TYN_PATH_SEPARATOR "c3d" TYN_PATH_SEPARATOR "1a2.c3d");
    trailing.getFullPathServer(path);
    EXPECT_EQ(S(path), "/srv/stage/1a2b/c3d");
}

TEST(PLXRandomNum, DrawsFifteenBitNumbers) {
    std::set<int> seen;
    for (int i = 0; i < 1000; ++i) {
        const int draw = TYNPLXFSTk::PLXRandomNum();
        ASSERT_GE(draw, 0);
        ASSERT_LE(draw, 0x7FFF);
        seen.insert(draw);
    }
    // 1000 draws out of 32768 values give about 985 different ones on average, so 900 leaves ample
    // room for chance and still catches a generator that repeats itself.
    EXPECT_GT(seen.size(), 900u);
}

TEST(GenerateUniqueFile, NamesTheSlotFromTwoDrawsTheTimeAndTheUserAndCreatesItsDirectories) {
    TempDir staging;
    ASSERT_TRUE(staging.ok());
    const TYNUnicodeString user = "jdoe";
    // The slot reads the clock itself, so its time can be checked only as lying between one
    // reading before and one after.
    const auto before = static_cast<uint32_t>(TYNTime::GetCurrentLocalTime().Gettime_t());
    PlxClientUniqueFile slot(U(staging.path()), "/srv/stage");
    ASSERT_EQ(TYNPLXFSTk::GenerateUniqueFile(user, slot), 0);
    const auto after = static_cast<uint32_t>(TYNTime::GetCurrentLocalTime().Gettime_t());

    std::smatch m;
    const std::string first = S(slot.subDir1);
    ASSERT_TRUE(std::regex_match(first, m, std::regex("([0-9a-f]{3,4}?)([0-9a-f]+)"))) << first;
    // The draw has three or four digits; the time takes the rest.
    bool timeMatches = false;
    // The text does not show where the draw ends, so both lengths are tried. With a draw of 1a2b
    // the directory starts with "1a2b" and the file name with its first three digits, "1a2".
    for (size_t drawLength : {3u, 4u}) {
        if (first.size() <= drawLength)
            continue;
        // 64 bits wide: a wrong split gives nine digits, more than a Windows unsigned long holds.
        const auto t = static_cast<uint32_t>(std::stoull(first.substr(drawLength), nullptr, 16));
        if (t >= before && t <= after && first.substr(0, 3) == S(slot.fileName).substr(0, 3))
            timeMatches = true;
    }
    EXPECT_TRUE(timeMatches) << first;

    // The second directory is the user's hash in hex followed by the second draw. Cutting off the
    // known hash leaves the draw.
    const std::string hash = S(TYNUnicodeString::Format("%x", user.ComputeHashKey()));
    const std::string second = S(slot.subDir2);
    ASSERT_EQ(second.compare(0, hash.size(), hash), 0) << second;
    const std::string drawB = second.substr(hash.size());
    EXPECT_TRUE(std::regex_match(drawB, std::regex("[0-9a-f]{3,4}"))) << second;

    const std::string name = S(slot.fileName);
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{3}\\.[0-9a-f]{3}"))) << name;
    // In a name such as "1a2.c3d" the part after the dot starts at position 4 and repeats the
    // first three digits of the second draw.
    EXPECT_EQ(name.substr(4), drawB.substr(0, 3));

    EXPECT_TRUE(fs::is_directory(staging.path() / first / second));
    // Only directories are created; the file itself is put there by the later link, copy or
    // server.
    EXPECT_TRUE(fs::is_empty(staging.path() / first / second));
}

TEST(GenerateUniqueFile, SlotsMadeOnSeveralThreadsAtOnceAreDistinct) {
    TempDir staging;
    constexpr int kThreads = 8;
    constexpr int kSlots = 20;
    // One list per thread, all created beforehand: each thread appends to its own, so no lock is
    // needed and the outer vector does not move.
    std::vector<std::vector<PlxClientUniqueFile>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSlots; ++i) {
                PlxClientUniqueFile slot(U(staging.path()), "/srv");
                // A clash of both draws within one second is possible and then refused by mkdir.
                if (TYNPLXFSTk::GenerateUniqueFile(TYNUnicodeString("user" + std::to_string(t)), slot) == 0)
                    made[t].push_back(slot);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> directories;
    size_t total = 0;
    for (const auto& slots : made) {
        for (const PlxClientUniqueFile& slot : slots) {
            TYNUnicodeString path;
            slot.getFullPathClient(path);
            directories.insert(S(path));
            ++total;
        }
    }
    // A set drops duplicates, so equal sizes mean that no two calls were given the same directory.
    EXPECT_EQ(directories.size(), total);
    // Of 160 attempts more than 144 must succeed. Without this, a run in which nearly all calls
    // failed would count as distinct.
    EXPECT_GT(total, static_cast<size_t>(kThreads * kSlots * 9 / 10));
}

TEST(MakeDirs, AnExistingDirectoryFailsWithTheMkdirTrace) {
    TempDir staging;
    const PlxClientUniqueFile slot = namedSlot(staging.path(), "/srv");
    ASSERT_EQ(TYNPLXFSTk::MakeDirs(slot), 0);
    // Starts after the first, successful call, so the captured lines belong to the refused one.
    CapturedTrace trace;
    // A directory that exists may be another transfer's slot, so it is an error and not silently
    // shared.
    EXPECT_EQ(TYNPLXFSTk::MakeDirs(slot), E_FAIL);
    const std::string lines = trace.take();
    // The trace carries errno, which TYNMkdir sets on Windows too.
    constexpr int kExists = EEXIST;
    const std::string expected =
        "TYNPLXFSTk::MakeDirs mkdir error for path: " + (staging.path() / "1a2b").string() +
        ", errno: " + std::to_string(kExists);
    EXPECT_NE(lines.find(expected), std::string::npos) << lines;
}

TEST(MakeDirs, AMissingStagingDirectoryFails) {
    TempDir staging;
    // The staging directory itself is not created on demand: a wrong path has to fail, and the
    // empty listing shows that nothing was made on the way.
    EXPECT_EQ(TYNPLXFSTk::MakeDirs(namedSlot(staging / "absent", "/srv")), E_FAIL);
    EXPECT_TRUE(entriesUnder(staging.path()).empty());
}

// A slot whose two directories MakeDirs made under a fresh staging directory.
class DeleteDirAndContent : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TYNPLXFSTk::MakeDirs(slot), 0); }
    // The slot's file and its companion, as a check-in leaves them.
    void writeTheFileAndItsCompanion() const {
        writeFile(staging.path() / "1a2b/c3d/1a2.c3d", "data");
        // The companion is named by putting TST before the slot's file name, the same prefix a
        // check-in ticket sends as __lfplx__tstFileprefix.
        writeFile(staging.path() / "1a2b/c3d/TST1a2.c3d", "companion");
    }

    TempDir staging;
    // Built from staging, so it has to be declared after it: members are initialised in the order
    // of declaration.
    const PlxClientUniqueFile slot = namedSlot(staging.path(), "/srv");
};

TEST_F(DeleteDirAndContent, RemovesTheFileTheCompanionAndBothDirectories) {
    writeTheFileAndItsCompanion();
    EXPECT_EQ(TYNPLXFSTk::DeleteDirAndContent(slot), 0);
    EXPECT_TRUE(entriesUnder(staging.path()).empty());
}

TEST_F(DeleteDirAndContent, FilesAlreadyGoneReportAFailureButBothDirectoriesGo) {
    // The failure to delete the files is reported, yet the work goes on to the directories.
    // Stopping at the first error would leave an empty slot behind.
    EXPECT_EQ(TYNPLXFSTk::DeleteDirAndContent(slot), E_FAIL);
    EXPECT_TRUE(entriesUnder(staging.path()).empty());
}

TEST_F(DeleteDirAndContent, AForeignFileKeepsTheInnerDirectoryAndFails) {
    writeTheFileAndItsCompanion();
    writeFile(staging.path() / "1a2b/c3d/other", "left by someone else");
    EXPECT_EQ(TYNPLXFSTk::DeleteDirAndContent(slot), E_FAIL);
    // The two known files are removed by name and nothing else is. The foreign file keeps c3d from
    // being empty, and so 1a2b stays as well.
    EXPECT_EQ(entriesUnder(staging.path() / "1a2b"), (std::vector<std::string>{"c3d", "c3d/other"}));
}

TEST(PLXCreateLink, LinksTheFileAndReplacesAnExistingLinkName) {
    TempDir dir;
    writeFile(dir / "source", "new content");
    writeFile(dir / "link", "old content");
    EXPECT_EQ(TYNPLXFSTk::PLXCreateLink(U(dir / "source"), U(dir / "link")), 0);
    // Equal content would also result from a copy; sharing the inode is what proves a hard link.
    EXPECT_TRUE(sameInode(dir / "source", dir / "link"));
    EXPECT_EQ(readFile(dir / "link"), "new content");
}

TEST(PLXCreateLink, AMissingSourceFailsWithTheSystemError) {
    TempDir dir;
    CapturedTrace trace;
    EXPECT_EQ(TYNPLXFSTk::PLXCreateLink(U(dir / "absent"), U(dir / "link")), E_FAIL);
    const std::string lines = trace.take();
    // ENOENT is 2, the same number as the Windows code for a file that is not found, so one
    // expectation serves both platforms.
    EXPECT_NE(lines.find("TYNPLXFSTk::PLXCreateLink CreateHardLink failure: 0, GetLastError: " +
                         std::to_string(ENOENT)),
              std::string::npos)
        << lines;
    EXPECT_FALSE(fs::exists(dir / "link"));
}

// A second file system for the cross-volume cases: /dev/shm on most Linux systems.
bool otherFileSystem(const TempDir& here, fs::path& other) {
#ifdef _WIN32
    (void)here;
    (void)other;
    return false;
#else
    std::error_code ec;
    // The caller's path is filled in even when the answer is false, so it may be used only after a
    // true result. The write check keeps a read-only mount from failing the test.
    other = "/dev/shm";
    return fs::is_directory(other, ec) && ::access(other.c_str(), W_OK) == 0 &&
           !sameFileSystem(here.path(), other);
#endif
}

TEST(PLXCreateLink, AndPLXMoveFileFailAcrossFileSystems) {
    TempDir here;
    fs::path shm;
    if (!otherFileSystem(here, shm))
        GTEST_SKIP() << "no second file system at /dev/shm";
    TempDir there(shm);
    ASSERT_TRUE(there.ok());
    writeFile(there / "source", "far away");
    EXPECT_EQ(TYNPLXFSTk::PLXCreateLink(U(there / "source"), U(here / "link")), E_FAIL);
    // A plain rename stops at a file system border and the move does not switch to copying. The
    // large-file check-out depends on this failure to fall back.
    EXPECT_EQ(TYNPLXFSTk::PLXMoveFile(U(there / "source"), U(here / "moved")), E_FAIL);
    // A failed move must leave the source where it was, or the file would be lost.
    EXPECT_TRUE(fs::exists(there / "source"));
    EXPECT_FALSE(fs::exists(here / "link"));
    EXPECT_FALSE(fs::exists(here / "moved"));
    // A copy crosses file systems.
    EXPECT_EQ(TYNPLXFSTk::PLXCopyFile(U(there / "source"), U(here / "copy")), 0);
    EXPECT_EQ(readFile(here / "copy"), "far away");
}

TEST(PLXMoveFile, MovesAndReplacesAnExistingTarget) {
    TempDir dir;
    writeFile(dir / "source", "moving");
    writeFile(dir / "target", "old");
    // An existing target is no error: its old content is replaced in the same call.
    EXPECT_EQ(TYNPLXFSTk::PLXMoveFile(U(dir / "source"), U(dir / "target")), 0);
    EXPECT_FALSE(fs::exists(dir / "source"));
    EXPECT_EQ(readFile(dir / "target"), "moving");
}

TEST(PLXCopyFile, AMissingSourceAnswersThePlatformCode) {
    TempDir dir;
    EXPECT_EQ(TYNPLXFSTk::PLXCopyFile(U(dir / "absent"), U(dir / "copy")), E_FAIL);
}

TEST(PLXDeleteFileAndDir, AnswerZeroOrEFail) {
    TempDir dir;
    writeFile(dir / "sub/file", "x");
    // A directory is removed only when empty, which is what protects foreign files in a slot.
    EXPECT_EQ(TYNPLXFSTk::PLXDeleteDir(U(dir / "sub")), E_FAIL); // not empty
    EXPECT_EQ(TYNPLXFSTk::PLXDeleteFile(U(dir / "sub/file")), 0);
    EXPECT_EQ(TYNPLXFSTk::PLXDeleteFile(U(dir / "sub/file")), E_FAIL);
    EXPECT_EQ(TYNPLXFSTk::PLXDeleteDir(U(dir / "sub")), 0);
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(PLXChmod, InheritanceGivesTheFileItsDirectorysReadBits) {
    TempDir dir;
#ifdef _WIN32
    const std::string tool = "icacls.exe";
#else
    const std::string tool = "TYNInheritDirectoryAccess";
#endif
    // The parent is opened to group and others as well, because the others' bit also depends on
    // whether they can reach the directory. The closed parent in the next test shows the
    // difference.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir / "shared");
    // Set explicitly, since the mode of a new directory is cut down by the process umask.
    fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    writeFile(dir / "shared/file", "x");
    fs::permissions(dir / "shared/file", fs::perms::owner_read | fs::perms::owner_write);
    CapturedTrace trace;
    EXPECT_EQ(TYNPLXFSTk::PLXChmod("/inheritance:e", U(dir / "shared/file")), 0);
    const std::string lines = trace.take();
    EXPECT_NE(lines.find("TYNPLXFSTk::PLXChmod acces mode: /inheritance:e - file: " +
                         (dir / "shared/file").string()),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("TYNPLXFSTk::PLXChmod TYNStartProcess OK: " + tool + " \"" +
                         (dir / "shared/file").string() + "\" /inheritance:e"),
              std::string::npos)
        << lines;
#ifdef _WIN32
    GTEST_SKIP() << "the inherited rights are in the access control list; the permission bits "
                    "the C++ library shows on Windows reflect only the read-only attribute";
#endif
    const fs::perms perms = fs::status(dir / "shared/file").permissions();
    // The file goes from 0600 to 0644: it takes the read bits of its directory (0755) but not the
    // execute bits.
    EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read);
}

TEST(PLXChmod, OthersGainNoReadingWhereTheyCannotReachTheDirectory) {
#ifdef _WIN32
    GTEST_SKIP() << "reaching a directory through its parents' execute bits is POSIX; Windows "
                    "checks only the file's own access control list";
#endif
    TempDir dir; // made for its owner only
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    writeFile(dir / "shared/file", "x");
    fs::permissions(dir / "shared/file", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(TYNPLXFSTk::PLXChmod("/inheritance:e", U(dir / "shared/file")), 0);
    // The result is 0640: the closed parent withholds the others' read bit, while the group still
    // gains its own from the shared directory.
    EXPECT_EQ(fs::status(dir / "shared/file").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(PLXChmod, AnUnknownModeOrAMissingFileFails) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::permissions(dir / "file", fs::perms::owner_read | fs::perms::owner_write);
    // Modes other than the inheritance one are refused here as a failure, and the check below
    // shows that the file keeps its 0600.
    EXPECT_EQ(TYNPLXFSTk::PLXChmod("/grant:everyone", U(dir / "file")), E_FAIL);
#ifndef _WIN32
    // Windows shows no permission bits but the read-only attribute; the rights are unchanged
    // there because the refused mode runs no tool at all.
    EXPECT_EQ(fs::status(dir / "file").permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(TYNPLXFSTk::PLXChmod("/inheritance:e", U(dir / "absent")), E_FAIL);
}

TEST(CheckExistence, WaitsForAFileThatAppearsLater) {
    TempDir dir;
    const fs::path late = dir / "late";
    std::thread writer([late] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        writeFile(late, "here");
    });
    const auto start = std::chrono::steady_clock::now();
    // The file is absent when this starts, so an answer of 0 requires the function to keep looking
    // for at least the writer's half second.
    EXPECT_EQ(TYNPLXFSTk::CheckExistence(U(late)), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    writer.join();
    // The writer's sleep may begin before start is taken, so the measured wait can be a little
    // under 500 ms; 400 allows for that.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    // For a file that is already there the same call succeeds as well, so it can be used without
    // checking first.
    EXPECT_EQ(TYNPLXFSTk::CheckExistence(U(late)), 0);
}

TEST(LargeFileActionUrl, RewritesTheActionOnce) {
    // The rows pin which occurrence changes: the action at the end of the path gains "LF", while
    // the same word in the host or the query stays. An address already ending in "LF" is not
    // extended again, and one without the action comes back unchanged.
    struct Case {
        const char* url;
        const char* action;
        const char* expected;
    } cases[] = {
        {"http://h:1/plx/servlet/plx/checkin", "checkin", "http://h:1/plx/servlet/plx/checkinLF"},
        {"http://h:1/plx/servlet/plx/checkinLF", "checkin", "http://h:1/plx/servlet/plx/checkinLF"},
        {"http://h:1/plx/servlet/plx/checkin?x=checkin", "checkin",
         "http://h:1/plx/servlet/plx/checkinLF?x=checkin"},
        {"http://h:1/plx/servlet/plx/checkout", "checkout", "http://h:1/plx/servlet/plx/checkoutLF"},
        {"http://h:1/plx/servlet/plx/checkoutLF", "checkout", "http://h:1/plx/servlet/plx/checkoutLF"},
        // A host whose name holds the action keeps its name.
        {"http://checkin.example:1/plx/servlet/plx/checkin", "checkin",
         "http://checkin.example:1/plx/servlet/plx/checkinLF"},
        {"http://h:1/other/checkin", "checkin", "http://h:1/other/checkinLF"},
        {"http://h:1/plx/servlet/plx/ticket", "checkin", "http://h:1/plx/servlet/plx/ticket"},
    };
    for (const Case& c : cases) {
        // The address is added to the message because all rows share this one check.
        EXPECT_EQ(S(TYNPLXClientLargeFileTestPeer::actionUrl(c.url, c.action)), c.expected) << c.url;
    }
}

} // namespace
