// File-backed byte store and multibuffer.
#include "RZVSysMultiBuffer.h"
#include "TYNILockBytes2.h"
#include "TestData.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using plxtest::patterned;
using plxtest::readFile;
using plxtest::TempDir;
using plxtest::writeFile;

// Creation does not touch the path, so a missing or bad file shows up at Open. The factory hands
// out one reference, which the returned ref takes over; resetting that ref destroys the store. A
// failed creation is recorded, but the test goes on with a null ref.
TYNILockBytes2Ref CreateStore(const std::string& path) {
    TYNILockBytes2* store = nullptr;
    EXPECT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString(path.c_str()), &store, 0), S_OK);
    return TYNILockBytes2Ref(store);
}

#ifdef _WIN32
// Windows lists no handles of a process by path: nothing is found, and the tests that need the
// list skip there.
std::vector<int> DescriptorsOf(const std::string&) {
    // An empty list also satisfies the descriptor check in the close, release and purge test,
    // which runs on Windows too.
    return {};
}
#else
// Descriptors of this process that point at path.
std::vector<int> DescriptorsOf(const std::string& path) {
    std::vector<int> fds;
    std::error_code ec;
    // The links under /proc/self/fd hold resolved paths, so a path that runs through a symbolic
    // link has to be resolved before it can equal one of them. If this fails, wanted stays empty
    // and no regular file matches.
    auto wanted = std::filesystem::canonical(path, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError);
        // A descriptor can vanish between listing and reading its link, such as the one the
        // iteration itself uses, so a failed link is skipped. The entry's file name is the number:
        // /proc/self/fd/7 gives 7. A file opened twice gives two entries.
        if (!linkError && target == wanted)
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Tries an OFD lock of the whole file through a descriptor of its own: 0 or the errno.
int TryOfdLock(const std::string& path, short type, int* keepFd = nullptr) {
    // The access mode has to suit the lock, because a write lock needs a writable descriptor and a
    // read lock a readable one.
    int fd = ::open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    if (fd < 0)
        return errno;
    // Zeroing gives start 0 and length 0, which means the whole file however far it grows. It also
    // sets l_pid to 0, which the OFD commands require.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // An OFD lock belongs to the open file description, not to the process, so this second open
    // conflicts with a lock the store holds in the same process; a classic F_SETLK lock would not.
    // The call does not wait, and errno is saved before close can change it.
    int rc = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
    // The lock lives as long as its descriptor. With keepFd the caller holds the lock until it
    // closes the descriptor; otherwise the close drops the lock at once and the call is a mere
    // probe.
    if (keepFd && rc == 0) {
        *keepFd = fd;
    } else {
        ::close(fd);
    }
    return rc;
}

#endif

} // namespace

TEST(FileStore, WritesAtOffsetsAndReadsTheBytesBack) {
    // Locals are destroyed in reverse order, so with dir declared first the store lets go of its
    // file before the directory object goes.
    TempDir dir;
    std::string path = (dir / "out.bin").string();
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);

    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(0, "hello", 5, &written), S_OK);
    EXPECT_EQ(written, 5u);
    ASSERT_EQ(store->WriteAt(10, "world", 5, &written), S_OK); // leaves a hole of zeros
    EXPECT_EQ(written, 5u);
    ASSERT_EQ(store->WriteAt(3, "LO", 2, &written), S_OK);

    TYNSTATSTG stat;
    ASSERT_EQ(store->Stat(&stat, TYN_STATFLAG_NONAME), S_OK);
    // The last write ends at 10 + 5 = 15; the overwrite at 3 lies inside and adds nothing.
    EXPECT_EQ(stat.size, 15u);

    char back[15] = {};
    uint32_t done = 0;
    ASSERT_EQ(store->ReadAt(0, back, sizeof(back), &done), S_OK);
    EXPECT_EQ(done, 15u);
    // The length is passed because the literal contains zero bytes, at which a plain C string
    // would end after "helLO". Bytes 5 to 9 are the hole between the first two writes.
    EXPECT_EQ(std::string(back, 15), std::string("helLO\0\0\0\0\0world", 15));

    EXPECT_EQ(store->Flush(), S_OK);
    EXPECT_EQ(store->Close(0), S_OK);
    EXPECT_EQ(store->Purge(), S_OK);
    EXPECT_EQ(readFile(path), std::string("helLO\0\0\0\0\0world", 15));
}

TEST(FileStore, CreateTruncatesAnExistingFileWithModeUnderTheUmask) {
    TempDir dir;
    std::string path = (dir / "old.bin").string();
    // The old content must be longer than the new: without truncation the file would read
    // "newvious content that is longer".
    writeFile(path, "previous content that is longer");
    ::chmod(path.c_str(), 0600);

    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(0, "new", 3, &written), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    EXPECT_EQ(readFile(path), "new");

#ifndef _WIN32 // Windows keeps no POSIX mode bits
    // A new file gets 0666 under the umask.
    mode_t previous = ::umask(027);
    std::string fresh = (dir / "fresh.bin").string();
    auto created = CreateStore(fresh);
    // Until the umask is restored the checks are EXPECTs. A failing ASSERT would leave the test at
    // once and keep the changed umask for the whole process.
    EXPECT_EQ(created->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    EXPECT_EQ(created->Close(0), S_OK);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // 0666 without the bits of 027 is 0640. The mask 0777 removes the file type that st_mode also
    // carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST(FileStore, OpenRejectsMissingFilesAndBadArguments) {
    TempDir dir;
    std::string existing = (dir / "here.bin").string();
    writeFile(existing, "x");

    struct Case {
        std::string path;
        uint32_t mode;
        uint32_t disposition;
        long expected;
    } cases[] = {
        {(dir / "missing.bin").string(), TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN,
         TYN_STG_E_FILENOTFOUND},
        {(dir / "missing.bin").string(), TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, TYN_STG_E_FILENOTFOUND},
        {(dir / "no/such/dir/file.bin").string(), TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE,
         TYN_STG_E_FILENOTFOUND},
        {existing, TYN_OPEN_READ_SHARED, TYN_DISPOSITION_CREATE, E_INVALIDARG}, // read never creates
        {existing, TYN_OPEN_READ_SHARED, 7, E_INVALIDARG},
        {existing, 0x80008003u, TYN_DISPOSITION_OPEN, E_INVALIDARG},
        {(dir / "").string(), TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, E_INVALIDARG}, // a directory
    };
    for (const auto& c : cases) {
        // Creating the store works for each of these paths; the verdict comes from Open. Each case
        // gets a store of its own, so no case depends on an earlier one.
        auto store = CreateStore(c.path);
        EXPECT_EQ(store->Open(c.mode, c.disposition, 0, nullptr), c.expected)
            << c.path << " mode " << std::hex << c.mode;
    }
    // The rejected combinations with the existing file, above all reading with the create
    // disposition, must not have truncated it.
    EXPECT_EQ(readFile(existing), "x");

    // A marker that is never dereferenced. It shows that the factory sets the out pointer to null
    // on failure instead of leaving it alone.
    TYNILockBytes2* store = reinterpret_cast<TYNILockBytes2*>(1);
    EXPECT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString(""), &store, 0), E_INVALIDARG);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(TYNCreateFileILockBytes2(static_cast<const char16_t*>(nullptr), &store, 0), E_INVALIDARG);
    EXPECT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString("x"), nullptr, 0), E_INVALIDARG);
}

TEST(FileStore, ReadInsideTheSizeFillsTheWholeBlockAndAShortFileGivesWhatItHas) {
    TempDir dir;
    std::string path = (dir / "in.bin").string();
    // 1000003 bytes are seven full blocks of 131072 (917504 bytes) and a last one of 82499, so the
    // loop meets both the full and the short case.
    std::string content = patterned(1000003);
    writeFile(path, content);
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);

    const uint32_t block = 131072;
    std::vector<char> buffer(block);
    std::string back;
    uint64_t offset = 0;
    while (offset < content.size()) {
        uint32_t done = 0;
        ASSERT_EQ(store->ReadAt(offset, buffer.data(), block, &done), S_OK);
        uint64_t expected = std::min<uint64_t>(block, content.size() - offset);
        // This has to stop the test: a read that succeeds with 0 bytes would not move offset, and
        // the loop would never end.
        ASSERT_EQ(done, expected) << "at " << offset;
        back.append(buffer.data(), done);
        offset += done;
    }
    EXPECT_EQ(back, content);

    // At and past the end: success with nothing read.
    uint32_t done = 99;
    EXPECT_EQ(store->ReadAt(content.size(), buffer.data(), block, &done), S_OK);
    EXPECT_EQ(done, 0u);
    // The low 32 bits of this offset are zero. If the offset were cut to 32 bits anywhere, the
    // read would start at byte 0 and return a full block.
    EXPECT_EQ(store->ReadAt(uint64_t{1} << 40, buffer.data(), block, &done), S_OK);
    EXPECT_EQ(done, 0u);

    // A file shorter than the block.
    std::string shortPath = (dir / "short.bin").string();
    writeFile(shortPath, "abc");
    auto shortStore = CreateStore(shortPath);
    ASSERT_EQ(shortStore->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ASSERT_EQ(shortStore->ReadAt(0, buffer.data(), block, &done), S_OK);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::string(buffer.data(), 3), "abc");
    // Four bytes are asked for at offset 2 of a file of three, so one comes back, still with
    // success.
    ASSERT_EQ(shortStore->ReadAt(2, buffer.data(), 4, &done), S_OK);
    EXPECT_EQ(done, 1u);

    // A store opened for reading refuses writes and size changes.
    uint32_t written = 0;
    // Failure codes are negative, so this accepts any refusal without fixing which code it is.
    EXPECT_LT(store->WriteAt(0, "z", 1, &written), 0);
    EXPECT_LT(store->SetSize(0), 0);
    EXPECT_EQ(readFile(path), content);
}

TEST(FileStore, DenyWriteTakesAnAdvisoryReadLockAndSharedReadDoesNot) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX open-file-description locks; Windows keeps writers out by the share mode";
#else
    TempDir dir;
    std::string path = (dir / "locked.bin").string();
    writeFile(path, "content");

    {
        auto store = CreateStore(path);
        ASSERT_EQ(store->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
        // The probe must run while the store is open, since the lock belongs to the store's
        // descriptor. TryOfdLock closes its own descriptor after each probe, so the read lock
        // taken next does not disturb the later write probe.
        EXPECT_EQ(TryOfdLock(path, F_WRLCK), EAGAIN); // cooperating writers are kept out
        EXPECT_EQ(TryOfdLock(path, F_RDLCK), 0);      // other readers are not
        ASSERT_EQ(store->Close(0), S_OK);
        EXPECT_EQ(TryOfdLock(path, F_WRLCK), 0); // Close drops the lock
    }
    {
        auto store = CreateStore(path);
        ASSERT_EQ(store->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
        // The store is still open here, so it is the shared mode, not a missing descriptor, that
        // lets the writer in.
        EXPECT_EQ(TryOfdLock(path, F_WRLCK), 0);
    }
    // A file that someone holds write-locked does not open for deny-write reading, but opens
    // for shared reading.
    int writerFd = -1;
    // Keeping the descriptor keeps the write lock in force for both Opens below; it ends with the
    // close of writerFd.
    ASSERT_EQ(TryOfdLock(path, F_WRLCK, &writerFd), 0);
    auto denied = CreateStore(path);
    // Open reports the conflict at once rather than waiting for the writer, which in this thread
    // would never let go.
    EXPECT_EQ(denied->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr),
              TYN_STG_E_SHAREVIOLATION);
    auto shared = CreateStore(path);
    EXPECT_EQ(shared->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ::close(writerFd);
#endif
}

TEST(FileStore, DescriptorsAreCloseOnExecAndGoAwayWithCloseOrTheLastRelease) {
#ifdef _WIN32
    GTEST_SKIP() << "no list of a process's open files by path on Windows";
#else
    TempDir dir;
    std::string path = (dir / "fd.bin").string();
    writeFile(path, "content");

    // A raw pointer instead of the ref type, because the test counts the references by hand and
    // needs to make the last Release itself.
    TYNILockBytes2* store = nullptr;
    ASSERT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString(path.c_str()).GetWideString(), &store, 0), S_OK);
    EXPECT_TRUE(DescriptorsOf(path).empty()); // created, not yet opened
    ASSERT_EQ(store->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    auto fds = DescriptorsOf(path);
    ASSERT_EQ(fds.size(), 1u);
    // With this flag a program started through exec does not inherit the open file.
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);

    // Creation left the count at 1, so AddRef returns 2 and the first Release brings it back to 1.
    // That Release must leave the descriptor open.
    EXPECT_EQ(store->AddRef(), 2u);
    EXPECT_EQ(store->Release(), 1u);
    EXPECT_EQ(DescriptorsOf(path).size(), 1u);
    EXPECT_EQ(store->Release(), 0u); // destroyed while open: the descriptor is closed
    EXPECT_TRUE(DescriptorsOf(path).empty());
#endif
}

TEST(FileStore, PurgeAfterCloseKeepsTheFileAndAClosedStoreRefusesIo) {
    TempDir dir;
    std::string path = (dir / "kept.bin").string();
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(0, "kept", 4, &written), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    EXPECT_EQ(store->Close(0), S_OK); // closing twice does nothing
    ASSERT_EQ(store->Purge(), S_OK);
    EXPECT_EQ(readFile(path), "kept");

    char buffer[4];
    // A nonzero start value shows that a failed read resets the count, so a caller who looks at
    // the count alone does not take stale bytes for data.
    uint32_t done = 7;
    EXPECT_LT(store->ReadAt(0, buffer, 4, &done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_LT(store->WriteAt(0, "x", 1, &written), 0);

    // Stat without an open descriptor still gives the size; the store can be opened again.
    TYNSTATSTG stat;
    ASSERT_EQ(store->Stat(&stat, TYN_STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.size, 4u);
    ASSERT_EQ(store->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    // The refused second Open leaves the first one intact: the read that follows still works.
    EXPECT_EQ(store->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), E_FAIL); // already open
    ASSERT_EQ(store->ReadAt(0, buffer, 4, &done), S_OK);
    EXPECT_EQ(std::string(buffer, done), "kept");
}

TEST(FileStore, WriteModeWithDispositionOpenKeepsTheContentAndSetSizeTruncates) {
    TempDir dir;
    std::string path = (dir / "edit.bin").string();
    writeFile(path, "0123456789");
    auto store = CreateStore(path);
    // The disposition, not the mode, decides whether old content survives. The same mode with
    // TYN_DISPOSITION_CREATE empties the file.
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(2, "ab", 2, &written), S_OK);
    // The write may still be held back here, so it has to take effect before the cut: "0123456789"
    // becomes "01ab456789" and then, at size 6, "01ab45".
    ASSERT_EQ(store->SetSize(6), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    EXPECT_EQ(readFile(path), "01ab45");
}

TEST(FileStore, PathsAreUtf8OnDisk) {
    TempDir dir;
    // Byte escapes keep the name independent of the encoding in which the compiler reads the
    // source.
    const char* name = "d\xC3\xA9j\xC3\xA0-\xE6\x96\x87.bin";
    // The library's path in UTF-8; the file system's own name (UTF-16 on Windows) for the check.
    const std::filesystem::path onDisk = dir.path() / std::u8string(reinterpret_cast<const char8_t*>(name));
    // u8string gives UTF-8 on each platform, and copying it byte by byte keeps it so. On Windows,
    // string() would convert to the narrow code page, which may lack these characters.
    const std::u8string base = dir.path().u8string();
    std::string path = std::string(base.begin(), base.end()) + "/" + name;
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    EXPECT_TRUE(std::filesystem::exists(onDisk));
}

// ---- write-behind of stores opened for writing ----

namespace {

// Test sizes are mostly derived from this limit. Some fixed ones, such as blocks of 4096 bytes,
// rely on being below a quarter of it, because a larger write with nothing held back goes straight
// to the file.
constexpr uint64_t kRun = TYN_FILE_WRITE_BEHIND_BYTES;

// What an unbuffered file would hold after the same calls.
struct FileModel {
    std::string bytes;
    void Write(uint64_t offset, const std::string& data) {
        // Growing first fills a gap with zeros and also keeps replace valid, which throws for an
        // offset past the end. With 5 bytes held, writing 5 at offset 10 grows the string to 15
        // and leaves bytes 5 to 9 zero.
        if (bytes.size() < offset + data.size())
            bytes.resize(offset + data.size(), '\0');
        bytes.replace(offset, data.size(), data);
    }
    // Like a file, the model loses its tail when shrunk and gains zeros when grown.
    void SetSize(uint64_t size) { bytes.resize(size, '\0'); }
};

// Writes data at offset in blocks of at most block bytes; false on the first failure.
bool WriteInBlocks(TYNILockBytes2* store, uint64_t offset, const std::string& data, size_t block) {
    // The block must not be 0, or the loop would not advance. 2500 bytes in blocks of 1000 make
    // writes of 1000, 1000 and 500; empty data makes no call and counts as success.
    for (size_t at = 0; at < data.size(); at += block) {
        uint32_t length = static_cast<uint32_t>(std::min(block, data.size() - at));
        uint32_t written = 0;
        // A success code with a smaller count is a failure too, since the next block would
        // otherwise leave a gap.
        if (store->WriteAt(offset + at, data.data() + at, length, &written) != S_OK || written != length)
            return false;
    }
    return true;
}

// The result is cut to the bytes really read, so a read across the end compares equal to the
// shorter expected text. An EXPECT is used because a fatal ASSERT cannot stand in a function that
// returns a value.
std::string ReadBack(TYNILockBytes2* store, uint64_t offset, uint32_t length) {
    std::string back(length, '\0');
    uint32_t done = 0;
    EXPECT_EQ(store->ReadAt(offset, back.data(), length, &done), S_OK);
    back.resize(done);
    return back;
}

// Asks the system by path and so bypasses the store: bytes still held back are not counted, unlike
// with the store's own Stat. A file that cannot be examined counts as 0.
uint64_t SizeOnDisk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

TEST(FileStoreWriteBehind, ManySmallSequentialWritesReadBackWholeAndHoldBackAtMostOneRun) {
    TempDir dir;
    std::string path = (dir / "seq.bin").string();
    const std::string content = patterned(3 * kRun + 12345);
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);

    // After each block, at + length bytes have been accepted. The lag check adds kRun to the size
    // on disk instead of subtracting the two sizes, which avoids wrapping below zero in unsigned
    // arithmetic.
    for (size_t at = 0; at < content.size(); at += 4096) {
        uint32_t length = static_cast<uint32_t>(std::min<size_t>(4096, content.size() - at));
        uint32_t written = 0;
        ASSERT_EQ(store->WriteAt(at, content.data() + at, length, &written), S_OK);
        ASSERT_EQ(written, length); // accepted in full, even while held back
        // Other readers of the file lag behind by less than one run.
        ASSERT_GE(SizeOnDisk(path) + kRun, at + length) << "at " << at;
    }
    // The store itself never lags.
    TYNSTATSTG stat;
    // Stat has to write held bytes out, and so does ReadAt; this is why both can return a write
    // error in the failure test further down.
    ASSERT_EQ(store->Stat(&stat, TYN_STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.size, content.size());
    EXPECT_EQ(ReadBack(store.get(), 0, static_cast<uint32_t>(content.size())), content);
    EXPECT_EQ(store->Flush(), S_OK);
    EXPECT_EQ(readFile(path), content);
    EXPECT_EQ(store->Close(0), S_OK);
    EXPECT_EQ(readFile(path), content);
}

// A long deterministic mix of continuing writes, jumps back and forward, overlaps, holes,
// writes larger than a run, truncation and reads, checked after every step against what an
// unbuffered file would hold.
TEST(FileStoreWriteBehind, EveryOperationSeesWhatAnUnbufferedFileWouldHold) {
    TempDir dir;
    std::string path = (dir / "mixed.bin").string();
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);

    // Each successful change goes to the store and then to the model, so at any check the model is
    // the expected content of the file.
    FileModel model;
    // The start value must not be zero, because the shifts and XORs below would then yield zero
    // forever. Being fixed, it gives the same steps in each run, so a step number from a failure
    // can be reproduced.
    uint32_t x = 88172645u;
    // Returns a value from 0 to bound - 1. The bound must not be 0, since it is a divisor.
    auto next = [&x](uint32_t bound) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % bound;
    };
    // Where the last write ended. SetSize does not move it, so after a truncation a continuing
    // write can start past the end and leave a hole.
    uint64_t cursor = 0;
    for (int step = 0; step < 600; ++step) {
        // Of the 100 values, 60 continue, 15 jump, 10 call Stat, 10 read, 3 resize and 2 flush.
        // Continuing writes dominate so that runs can build up before another operation forces
        // them out.
        const uint32_t kind = next(100);
        SCOPED_TRACE("step " + std::to_string(step) + " kind " + std::to_string(kind));
        if (kind < 60) { // continue where the last write ended, mostly small
            // About one write in ten may be as long as kRun + 4999 bytes, which covers those too
            // large to hold back; the others have 1 to 9000 bytes.
            const size_t length = next(10) == 0 ? next(kRun + 5000) : 1 + next(9000);
            const std::string data = patterned(length);
            // The block is at least as long as the data, so the data reaches the store in a single
            // WriteAt.
            ASSERT_TRUE(WriteInBlocks(store.get(), cursor, data, std::max<size_t>(length, 1)));
            model.Write(cursor, data);
            cursor += length;
        } else if (kind < 75) { // somewhere else: inside, overlapping the end, or past it
            // The position can lie up to 19999 bytes past the end, which makes a hole. The added
            // constant also keeps the bound above 0 while the model is empty.
            cursor = next(static_cast<uint32_t>(model.bytes.size() + 20000));
            const std::string data(1 + next(3000), static_cast<char>('a' + next(26)));
            ASSERT_TRUE(WriteInBlocks(store.get(), cursor, data, data.size()));
            model.Write(cursor, data);
            cursor += data.size();
        } else if (kind < 85) {
            TYNSTATSTG stat;
            ASSERT_EQ(store->Stat(&stat, TYN_STATFLAG_NONAME), S_OK);
            ASSERT_EQ(stat.size, model.bytes.size());
        } else if (kind < 95) {
            // An empty model would give next a bound of 0, hence the separate case. Otherwise from
            // is below the size, so substr cannot throw.
            const uint64_t from = model.bytes.empty() ? 0 : next(static_cast<uint32_t>(model.bytes.size()));
            const uint32_t length = 1 + next(70000);
            // substr stops at the end just as ReadBack does: with 100 bytes held, 50 asked for at
            // 90 give 10 on both sides.
            const std::string expected = model.bytes.substr(from, length);
            ASSERT_EQ(ReadBack(store.get(), from, length), expected);
        } else if (kind < 98) {
            // The new size can be up to 999 bytes above the present one, so this both cuts and
            // extends the file.
            const uint64_t size = next(static_cast<uint32_t>(model.bytes.size() + 1000));
            ASSERT_EQ(store->SetSize(size), S_OK);
            model.SetSize(size);
        } else {
            // readFile goes by path and would miss held bytes, so the flush has to come first.
            ASSERT_EQ(store->Flush(), S_OK);
            ASSERT_EQ(readFile(path), model.bytes);
        }
    }
    ASSERT_EQ(store->Close(0), S_OK);
    EXPECT_EQ(readFile(path), model.bytes);
}

TEST(FileStoreWriteBehind, AWriteOfARunOrMoreGoesStraightToTheFileAfterWhatWasHeldBack) {
    TempDir dir;
    std::string path = (dir / "large.bin").string();
    const std::string small = patterned(4096);
    const std::string large = patterned(kRun + 1);
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(0, small.data(), 4096, &written), S_OK);
    // The small write is still held when this one arrives. It must reach the file first, since the
    // large one bypasses the run.
    ASSERT_EQ(store->WriteAt(4096, large.data(), static_cast<uint32_t>(large.size()), &written), S_OK);
    EXPECT_EQ(written, large.size());
    EXPECT_EQ(readFile(path), small + large); // no Flush needed: nothing is held back
}

// A write of a quarter run or more goes to the file at once while nothing is held back; behind
// held bytes that it continues, it joins the run.
TEST(FileStoreWriteBehind, AQuarterRunWithNothingHeldBackGoesStraightToTheFile) {
    TempDir dir;
    std::string path = (dir / "quarter.bin").string();
    const std::string quarter = patterned(kRun / 4, 1);
    const std::string small = patterned(100, 2);
    // Alone, this would be long enough to go straight to the file. It is held only because it
    // continues the 100 held bytes, and together they stay below one run.
    const std::string next = patterned(kRun / 4 + 1, 3);
    auto store = CreateStore(path);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(0, quarter.data(), static_cast<uint32_t>(quarter.size()), &written), S_OK);
    EXPECT_EQ(written, quarter.size());
    EXPECT_EQ(readFile(path), quarter); // nothing held back
    ASSERT_EQ(store->WriteAt(quarter.size(), small.data(), static_cast<uint32_t>(small.size()), &written),
              S_OK);
    ASSERT_EQ(store->WriteAt(quarter.size() + small.size(), next.data(), static_cast<uint32_t>(next.size()),
                             &written),
              S_OK);
    EXPECT_EQ(written, next.size());
    // Both later writes have been accepted, yet the file still ends after the first quarter.
    EXPECT_EQ(SizeOnDisk(path), quarter.size()); // both held back in one run
    EXPECT_EQ(store->Flush(), S_OK);
    EXPECT_EQ(readFile(path), quarter + small + next);
    EXPECT_EQ(store->Close(0), S_OK);
}

TEST(FileStoreWriteBehind, CloseTheLastReleaseAndPurgeWriteTheHeldBytesOut) {
    TempDir dir;
    const std::string content = patterned(10000);
    struct Case {
        const char* name;
        void (*finish)(TYNILockBytes2Ref&);
    } cases[] = {
        {"close", [](TYNILockBytes2Ref& s) { EXPECT_EQ(s->Close(0), S_OK); }},
        {"release", [](TYNILockBytes2Ref& s) { s.reset(); }},
        {"purge", [](TYNILockBytes2Ref& s) { EXPECT_EQ(s->Purge(), S_OK); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (dir / (std::string(c.name) + ".bin")).string();
        auto store = CreateStore(path);
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        // Ten writes of 1000 bytes, each small enough to be held back, so the finishing step has
        // something left to write out.
        ASSERT_TRUE(WriteInBlocks(store.get(), 0, content, 1000));
        c.finish(store);
        // Checked while the store variable is still in scope: after Close and Purge the content
        // must be there without the help of the store's destruction.
        EXPECT_EQ(readFile(path), content);
        // Purge on an open store therefore also closes the descriptor, and it keeps the file.
        EXPECT_TRUE(DescriptorsOf(path).empty());
    }
}

// /dev/full refuses every write with ENOSPC; a pipe (opened through /proc) refuses positioned
// writes. The bytes held back are accepted, and the operation that has to write them out fails,
// as does every later one until Close, which reports the failure once more and lets go.
TEST(FileStoreWriteBehind, AFailedWriteOutIsTheResultOfTheOperationThatNeededIt) {
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full and no pipe by path on Windows";
#else
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The path leads to the pipe only while pipeFds[1] is open, so both ends are closed after the
    // last case.
    const std::string pipePath = "/proc/self/fd/" + std::to_string(pipeFds[1]);

    struct Target {
        std::string path;
        long fault;
    } targets[] = {{"/dev/full", TYN_STG_E_MEDIUMFULL}, {pipePath, TYN_STG_E_WRITEFAULT}};
    struct Trigger {
        const char* name;
        long (*run)(TYNILockBytes2*);
    } triggers[] = {
        {"Flush", [](TYNILockBytes2* s) { return s->Flush(); }},
        {"Close", [](TYNILockBytes2* s) { return s->Close(0); }},
        {"WriteAt elsewhere",
         [](TYNILockBytes2* s) {
             // Starts at 99 so that the check for 0 proves that a failing write resets the count.
             uint32_t written = 99;
             // The held run ends at 4096, so a write at 1000000 does not continue it and forces it
             // out first.
             long r = s->WriteAt(1000000, "x", 1, &written);
             EXPECT_EQ(written, 0u);
             return r;
         }},
        {"WriteAt that does not fit",
         [](TYNILockBytes2* s) {
             // This continues the run at 4096 and is itself shorter than a run, but together they
             // would make kRun + 3996 bytes, so the held part has to go out first.
             const std::string more(kRun - 100, 'm');
             uint32_t written = 99;
             long r = s->WriteAt(4096, more.data(), static_cast<uint32_t>(more.size()), &written);
             EXPECT_EQ(written, 0u);
             return r;
         }},
        {"Stat",
         [](TYNILockBytes2* s) {
             TYNSTATSTG stat;
             return s->Stat(&stat, TYN_STATFLAG_NONAME);
         }},
        {"ReadAt",
         [](TYNILockBytes2* s) {
             char buffer[16];
             uint32_t done = 0;
             return s->ReadAt(0, buffer, sizeof(buffer), &done);
         }},
        {"SetSize", [](TYNILockBytes2* s) { return s->SetSize(0); }},
    };
    const std::string block = patterned(4096);
    for (const auto& target : targets) {
        for (const auto& trigger : triggers) {
            SCOPED_TRACE(target.path + " " + trigger.name);
            // A new store for each pair, because a failure stays with its store until Close.
            auto store = CreateStore(target.path);
            ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
            uint32_t written = 0;
            ASSERT_EQ(store->WriteAt(0, block.data(), 4096, &written), S_OK);
            EXPECT_EQ(written, 4096u);
            EXPECT_EQ(trigger.run(store.get()), target.fault);
            // When Close is the trigger it has already reported the failure and let go, so these
            // two checks would not hold. The name becomes a std::string because comparing two char
            // pointers would compare addresses.
            if (std::string(trigger.name) != "Close") {
                EXPECT_EQ(store->Flush(), target.fault); // still held, not dropped
                EXPECT_EQ(store->Close(0), target.fault);
            }
            EXPECT_EQ(store->Close(0), S_OK); // closed now
        }
        // A write too large to be held back fails at once.
        auto store = CreateStore(target.path);
        ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        // Exactly one run is already too long to be held back, so the error belongs to this very
        // write.
        const std::string large(kRun, 'L');
        uint32_t written = 99;
        EXPECT_EQ(store->WriteAt(0, large.data(), static_cast<uint32_t>(large.size()), &written),
                  target.fault);
        EXPECT_EQ(written, 0u);
        // Close succeeds here because nothing was held: the failed write was reported to its
        // caller and left no bytes behind.
        EXPECT_EQ(store->Close(0), S_OK);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
#endif
}

TEST(MultiBuffer, TheFirstBufferExistsFromCreation) {
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, 131072, 1), S_OK);
    int count = 0;
    uint32_t size = 0;
    ASSERT_EQ(buffer->GetBuffersInfo(count, size), S_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 131072u);
    uint64_t total = 1;
    ASSERT_EQ(buffer->GetSize(total), S_OK);
    EXPECT_EQ(total, 0u);
    char* first = nullptr;
    EXPECT_EQ(buffer->GetBuffer(0, first), S_OK);
    EXPECT_NE(first, nullptr);
    // Buffer 1 does not exist until bytes arrive that no longer fit into buffer 0.
    EXPECT_EQ(buffer->GetBuffer(1, first), E_FAIL);
    EXPECT_EQ(buffer->Release(), 0u);

    EXPECT_EQ(RZVSysCreateMultiBuffer(&buffer, 0, 1), E_INVALIDARG);
    EXPECT_EQ(RZVSysCreateMultiBuffer(nullptr, 16, 1), E_INVALIDARG);
}

TEST(MultiBuffer, IndicesAndTotalsStayStableAfterFlushBuffer) {
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, 16, 1), S_OK);
    // 53 bytes in buffers of 16 fill buffers 0 to 2 and leave 5 bytes in buffer 3, which makes the
    // count of 4 below.
    std::string bytes = patterned(16 * 3 + 5);
    // Odd-sized writes that straddle buffer boundaries.
    for (size_t at = 0; at < bytes.size();) {
        // The third piece covers bytes 14 to 20, so two of them end buffer 0 and five begin buffer
        // 1.
        size_t n = std::min<size_t>(7, bytes.size() - at);
        ASSERT_EQ(buffer->Write(bytes.data() + at, n), S_OK);
        at += n;
    }
    int count = 0;
    uint32_t size = 0;
    ASSERT_EQ(buffer->GetBuffersInfo(count, size), S_OK);
    EXPECT_EQ(count, 4);

    // The argument is the first index to keep: 0 and 1 are given back, 2 and 3 stay under their
    // old numbers.
    ASSERT_EQ(buffer->FlushBuffer(2), S_OK);
    char* p = nullptr;
    EXPECT_EQ(buffer->GetBuffer(0, p), E_FAIL);
    EXPECT_EQ(buffer->GetBuffer(1, p), E_FAIL);
    ASSERT_EQ(buffer->GetBuffer(2, p), S_OK);
    EXPECT_EQ(std::string(p, 16), bytes.substr(32, 16));
    ASSERT_EQ(buffer->GetBuffer(3, p), S_OK);
    EXPECT_EQ(std::string(p, 5), bytes.substr(48, 5));
    ASSERT_EQ(buffer->GetBuffersInfo(count, size), S_OK);
    // The count and the total include what was given back, so they can still serve as positions in
    // the whole stream.
    EXPECT_EQ(count, 4);
    uint64_t total = 0;
    ASSERT_EQ(buffer->GetSize(total), S_OK);
    EXPECT_EQ(total, bytes.size());

    // Flushing nothing, again, or past the buffer being filled.
    EXPECT_EQ(buffer->FlushBuffer(0), S_OK);
    EXPECT_EQ(buffer->FlushBuffer(-3), S_OK);
    EXPECT_EQ(buffer->FlushBuffer(2), S_OK);
    EXPECT_EQ(buffer->FlushBuffer(4), E_INVALIDARG); // the last one is not full
    EXPECT_EQ(buffer->FlushBuffer(5), E_INVALIDARG);

    // Writing on continues in buffer 3, then 4.
    ASSERT_EQ(buffer->Write("0123456789abcdefXYZ", 19), S_OK);
    ASSERT_EQ(buffer->GetBuffer(3, p), S_OK);
    // Buffer 3 held 5 bytes and takes 11 more to reach 16; the other 8 of the 19 go to buffer 4.
    EXPECT_EQ(std::string(p, 16), bytes.substr(48, 5) + "0123456789a");
    ASSERT_EQ(buffer->GetBuffer(4, p), S_OK);
    EXPECT_EQ(std::string(p, 8), "bcdefXYZ");
    // A null pointer is accepted as long as the length is 0.
    EXPECT_EQ(buffer->Write(nullptr, 0), S_OK);
    EXPECT_EQ(buffer->Write(nullptr, 1), E_INVALIDARG);
    buffer->Release();
}

TEST(MultiBuffer, AFullLastBufferGetsASuccessorOnlyWhenMoreBytesCome) {
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, 8, 1), S_OK);
    ASSERT_EQ(buffer->Write("01234567", 8), S_OK);
    int count = 0;
    uint32_t size = 0;
    ASSERT_EQ(buffer->GetBuffersInfo(count, size), S_OK);
    // The write ends exactly at the buffer's edge, and no empty buffer 1 is opened in advance.
    EXPECT_EQ(count, 1);
    // A full last buffer may be given back; the next byte opens buffer 1.
    ASSERT_EQ(buffer->FlushBuffer(1), S_OK);
    ASSERT_EQ(buffer->Write("8", 1), S_OK);
    ASSERT_EQ(buffer->GetBuffersInfo(count, size), S_OK);
    EXPECT_EQ(count, 2);
    char* p = nullptr;
    ASSERT_EQ(buffer->GetBuffer(1, p), S_OK);
    EXPECT_EQ(p[0], '8');
    uint64_t total = 0;
    ASSERT_EQ(buffer->GetSize(total), S_OK);
    // 8 bytes already given back and 1 new one: the total counts what was written, not what is
    // still held.
    EXPECT_EQ(total, 9u);
    buffer->Release();
}
