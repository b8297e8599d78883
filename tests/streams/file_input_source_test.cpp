// The input stream source over files on disk, and the large-file records it is built from.
#include "TYNFileInputStreamSource.h"
#include "TYNPLXLFFileInfo.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using plxtest::TempDir;

// The content of a test file of that size.
std::string bytes(size_t size) {
    // Only the length matters here: the tests in this file compare sizes and names and do not read
    // the content back.
    return std::string(size, 'z');
}

// Items keep their order, so an item's position in the braces is the stream index the tests pass
// later.
TYNListValTYNUnicodeString listOf(std::initializer_list<std::string> items) {
    TYNListValTYNUnicodeString list;
    for (const auto& item : items)
        list.Append(TYNUnicodeString(item));
    return list;
}

TEST(FileInputSource, TwoPathsGiveTwoStoresThenFail) {
    TempDir dir;
    TYNFileInputStreamSource source(listOf({dir.write("a.bin", bytes(10)), dir.write("b.bin", bytes(25))}),
                                    0);
    EXPECT_EQ(source.getNumberOfStreams(), 2u);
    EXPECT_EQ(source.isFileWriteLock(), 0);
    uint64_t size = 99;
    // No stream has been handed out yet, so there is no current stream whose size could be given.
    EXPECT_EQ(source.getCurrentStreamSize(size), E_FAIL);

    const uint64_t expected[] = {10, 25};
    for (uint64_t want : expected) {
        EXPECT_EQ(source.hasNext(), 1);
        TYNILockBytes2* raw = nullptr;
        ASSERT_EQ(source.getNextStream(raw), S_OK);
        TYNILockBytes2Ref store(raw);
        ASSERT_TRUE(store);
        ASSERT_EQ(source.getCurrentStreamSize(size), S_OK);
        EXPECT_EQ(size, want);
    }
    EXPECT_EQ(source.hasNext(), 0);
    // A non-null start value is what lets the check below prove that a failing call sets the
    // pointer to null; the address itself is not used as a store.
    TYNILockBytes2* none = reinterpret_cast<TYNILockBytes2*>(&size);
    EXPECT_EQ(source.getNextStream(none), E_FAIL);
    EXPECT_EQ(none, nullptr);
    // Asking again past the end fails the same way; the source does not wrap round to the first
    // path.
    EXPECT_EQ(source.getNextStream(none), E_FAIL);
    // Running past the end also drops the current stream: the size was 25 after the second store
    // and is refused now.
    EXPECT_EQ(source.getCurrentStreamSize(size), E_FAIL);

    // Rewind starts over.
    ASSERT_EQ(source.rewind(), S_OK);
    TYNILockBytes2* again = nullptr;
    ASSERT_EQ(source.getNextStream(again), S_OK);
    TYNILockBytes2Ref holder(again);
    ASSERT_EQ(source.getCurrentStreamSize(size), S_OK);
    EXPECT_EQ(size, 10u);
}

TEST(FileInputSource, StreamNamesAreTheLastPathComponent) {
    struct Case {
        const char* path;
        long result;
        const char* name;
    };
    // Slash and backslash both separate, whatever the platform, and the last of either kind wins:
    // in the third path that is the backslash before last.txt, in the fourth the slash. A path
    // with no separator, or with nothing after the last one, has no name and fails.
    const Case cases[] = {
        {"/data/in/report.pdf", S_OK, "report.pdf"},
        {"C:\\work\\in\\model.prt", S_OK, "model.prt"},
        {"/mixed\\dir/sub\\last.txt", S_OK, "last.txt"},
        {"/mixed\\dir\\sub/last.txt", S_OK, "last.txt"},
        {"no-separator.txt", E_FAIL, "unchanged"},
        {"/data/in/", E_FAIL, "unchanged"},
        {"C:\\work\\", E_FAIL, "unchanged"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a failure leaves the output string as it was.
        TYNUnicodeString name("unchanged");
        EXPECT_EQ(TYNFileInputStreamSource::_getFileName(c.path, name), c.result) << c.path;
        EXPECT_EQ(name.ToUTF8(), c.name) << c.path;

        // The same rules must hold through a source. The test creates none of these files, so a
        // name has to come from the path text alone, without opening anything.
        TYNFileInputStreamSource source(listOf({c.path}), 1);
        TYNUnicodeString fromSource("unchanged");
        EXPECT_EQ(source.getStreamName(0, fromSource), c.result) << c.path;
        EXPECT_EQ(fromSource.ToUTF8(), c.name) << c.path;
    }

    TYNFileInputStreamSource source(listOf({"/a/one", "/a/two"}), 1);
    TYNUnicodeString name("unchanged");
    // With two paths the valid indexes are 0 and 1; -1 and 2 lie just outside on either side.
    EXPECT_EQ(source.getStreamName(-1, name), E_FAIL);
    EXPECT_EQ(source.getStreamName(2, name), E_FAIL);
    EXPECT_EQ(name.ToUTF8(), "unchanged");
    ASSERT_EQ(source.getStreamName(1, name), S_OK);
    EXPECT_EQ(name.ToUTF8(), "two");
}

TEST(FileInputSource, OptionalListsAnswerOnlyInsideTheirRange) {
    TYNFileInputStreamSource source(listOf({"/a/one", "/a/two"}), 1);
    TYNUnicodeString out("untouched");
    // A list that was not set answers S_FALSE, which is not a failure code, so a caller that tests
    // for negative results carries on without the value. An index outside a set list gets the same
    // answer, unlike getStreamName, which gives E_FAIL.
    EXPECT_EQ(source.getStreamChecksum(0, out), S_FALSE);
    EXPECT_EQ(source.getStreamCorelationID(0, out), S_FALSE);
    EXPECT_EQ(source.getStreamFormat(0, out), S_FALSE);
    EXPECT_EQ(out.ToUTF8(), "untouched");

    EXPECT_EQ(source.setChecksums(listOf({"c0", "c1"})), S_OK);
    // One ID for two streams is accepted: the list may be shorter than the paths, and stream 1
    // then simply has no ID.
    EXPECT_EQ(source.setCorelationIDs(listOf({"id0"})), S_OK);
    EXPECT_EQ(source.setFormats(listOf({"f0", "f1"})), S_OK);
    EXPECT_EQ(source.getStreamChecksum(5, out), S_FALSE);
    EXPECT_EQ(source.getStreamChecksum(-1, out), S_FALSE);
    EXPECT_EQ(source.getStreamCorelationID(1, out), S_FALSE);
    EXPECT_EQ(out.ToUTF8(), "untouched");
    ASSERT_EQ(source.getStreamChecksum(1, out), S_OK);
    EXPECT_EQ(out.ToUTF8(), "c1");
    ASSERT_EQ(source.getStreamCorelationID(0, out), S_OK);
    EXPECT_EQ(out.ToUTF8(), "id0");
    ASSERT_EQ(source.getStreamFormat(1, out), S_OK);
    EXPECT_EQ(out.ToUTF8(), "f1");
}

TEST(FileInputSource, TotalSizeIsCachedUntilRewind) {
    TempDir dir;
    const std::string first = dir.write("a.bin", bytes(100));
    TYNFileInputStreamSource source(listOf({first, dir.write("b.bin", bytes(50))}), 1);
    uint64_t total = 0;
    ASSERT_EQ(source.getISSBytesCount(total), S_OK);
    EXPECT_EQ(total, 150u);

    // The first file grows from 100 to 1000 bytes behind the source's back. The total stays 100 +
    // 50 = 150 until rewind drops it, then becomes 1000 + 50 = 1050.
    dir.write("a.bin", bytes(1000));
    ASSERT_EQ(source.getISSBytesCount(total), S_OK);
    EXPECT_EQ(total, 150u);
    ASSERT_EQ(source.rewind(), S_OK);
    ASSERT_EQ(source.getISSBytesCount(total), S_OK);
    EXPECT_EQ(total, 1050u);
}

TEST(FileInputSource, AMissingFileFailsTheTotalWithoutCachingIt) {
    TempDir dir;
    // Only the path is built here; the file does not exist until it is written further down.
    const std::string later = (dir / "later.bin").string();
    TYNFileInputStreamSource source(listOf({dir.write("a.bin", bytes(7)), later}), 1);
    uint64_t total = 99;
    EXPECT_LT(source.getISSBytesCount(total), 0);
    // The 7 bytes of the file that does exist are not reported as a partial total; the output is
    // reset to 0.
    EXPECT_EQ(total, 0u);
    dir.write("later.bin", bytes(3));
    // No rewind is needed after a failure, since only a successful total is kept: 7 + 3 = 10.
    ASSERT_EQ(source.getISSBytesCount(total), S_OK);
    EXPECT_EQ(total, 10u);
}

TEST(FileInputSource, LargeFileRecordsWithBackslashSubdirectoriesMapToNativePaths) {
    TempDir dir;
    dir.write("sub/deeper/part.dat", bytes(12));
    dir.write("top.bin", bytes(5));
    TYNPLXLFFileInfo nested("sub\\deeper\\part.dat", "fmt");
    TYNPLXLFFileInfo top("top.bin", "fmt", "Top Logical");
    // The list holds plain pointers to the two local records, so they are declared first and
    // outlive it.
    TYNListPtrTYNPLXLFFileInfo records;
    records.Append(&nested);
    records.Append(nullptr);
    records.Append(&top);

    TYNFileInputStreamSource source(TYNUnicodeString(dir.path().string()), records);
    // The null entry is skipped and takes no index, so the third record becomes stream 1.
    ASSERT_EQ(source.getNumberOfStreams(), 2u);
    EXPECT_EQ(source.isFileWriteLock(), 1);
    TYNUnicodeString name;
    ASSERT_EQ(source.getStreamName(0, name), S_OK);
    EXPECT_EQ(name.ToUTF8(), "part.dat");
    ASSERT_EQ(source.getStreamName(1, name), S_OK);
    // A logical name given in the record wins over the file name top.bin.
    EXPECT_EQ(name.ToUTF8(), "Top Logical");

    uint64_t total = 0;
    ASSERT_EQ(source.getISSBytesCount(total), S_OK);
    // 12 + 5 is reached only if the backslashes in the record were turned into the real sub/deeper
    // directories under the root.
    EXPECT_EQ(total, 17u);
    for (uint64_t want : {12u, 5u}) {
        TYNILockBytes2* raw = nullptr;
        ASSERT_EQ(source.getNextStream(raw), S_OK);
        TYNILockBytes2Ref store(raw);
        uint64_t size = 0;
        ASSERT_EQ(source.getCurrentStreamSize(size), S_OK);
        EXPECT_EQ(size, want);
    }
}

TEST(LargeFileRecords, TheLogicalNameDefaultsToTheLastComponent) {
    struct Case {
        const char* fileName;
        const char* logicalName;
    };
    // Unlike _getFileName, this has no failure result: a name without a separator is its own
    // logical name, and a trailing separator gives an empty one.
    const Case cases[] = {
        {"sub\\part.dat", "part.dat"},
        {"sub/part.dat", "part.dat"},
        {"a\\b/c\\part.dat", "part.dat"},
        {"plain.dat", "plain.dat"},
        {"sub\\", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TYNPLXLFFileInfo(c.fileName, "fmt").logicalName.ToUTF8(), c.logicalName) << c.fileName;
        // An empty logical name counts as not given, so the default applies here too.
        EXPECT_EQ(TYNPLXLFFileInfo(c.fileName, "fmt", "").logicalName.ToUTF8(), c.logicalName) << c.fileName;
    }
    const TYNPLXLFFileInfo named("sub\\part.dat", "fmt", "Given");
    EXPECT_EQ(named.logicalName.ToUTF8(), "Given");
    EXPECT_EQ(named.format.ToUTF8(), "fmt");
    EXPECT_EQ(named.stagingFile, nullptr);
}

TEST(LargeFileRecords, ACopySharesTheStagingSlot) {
    TYNPLXLFFileInfo original("a\\b.dat", "fmt");
    // Because this address is no real staging file, the test also relies on records not freeing
    // the slot when they are copied or destroyed.
    auto* slot = reinterpret_cast<PlxClientUniqueFile*>(&original); // any address: never dereferenced
    original.stagingFile = slot;
    const TYNPLXLFFileInfo copy(original);
    EXPECT_EQ(copy.stagingFile, slot);
    EXPECT_EQ(copy.logicalName.ToUTF8(), "b.dat");
}

TEST(LargeFileRecords, AnEmptyServerStagingPathMeansTheClientPath) {
    TYNUnicodeString client, server;
    const TYNPLXLFStagingInfo same("/mnt/staging", "");
    EXPECT_EQ(same.getClientStagingPath(client), 0);
    EXPECT_EQ(same.getServerStagingPath(server), 0);
    EXPECT_EQ(client.ToUTF8(), "/mnt/staging");
    EXPECT_EQ(server.ToUTF8(), "/mnt/staging");
    const TYNPLXLFStagingInfo both("/mnt/staging", "/srv/staging");
    both.getServerStagingPath(server);
    // The string still held the client path from the earlier call, so this shows that a server
    // path of its own replaces it.
    EXPECT_EQ(server.ToUTF8(), "/srv/staging");
}

} // namespace
