// The single-part body manager fed from memory: content and footer split anywhere, checksum
// footers, zip archives and the failures at the end of the body.
#include "DownloadTestSupport.h"

#include "MD5ILockBytes.h"
#include "TYNPLXMonopartManagerAsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace dltest;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Members are destroyed in reverse order, so the manager goes first, while the monitor and the
// record it may still reach through its store are alive. The record is shared with the store,
// which lets a test read what was written even after the manager is gone.
struct Fixture {
    std::shared_ptr<StoreRecord> record = std::make_shared<StoreRecord>();
    RecordingMonitor monitor;
    std::unique_ptr<TYNPLXMonopartManagerAsync> manager;

    // With checksum set, the digest store wraps the memory store and Open goes through the
    // wrapper, so content bytes pass the digest on their way to the record. The store is opened
    // before the manager receives it.
    Fixture(uint64_t expected, bool checksum, int zip = 0) {
        TYNILockBytes2* store = new MemoryStore(record);
        if (checksum)
            store = new MD5ILockBytes(store);
        store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr);
        manager = std::make_unique<TYNPLXMonopartManagerAsync>(expected, "file.bin", store, &monitor,
                                                               checksum ? 1 : 0, "SyncClient", zip, nullptr);
    }
    // An empty block is passed as a null pointer with size 0, which is how these tests signal the
    // end of the body. The block is taken by value so that read gets a writable buffer.
    long read(std::string block) {
        return manager->read(block.empty() ? nullptr : block.data(), static_cast<unsigned>(block.size()));
    }
};

std::string footerFor(const std::string& content) {
    return "\r\nchecksumfooter\r\n" + md5Text(content) + "\r\n";
}

// The content holds the footer word and a digest prefix itself, so a manager that searched for the
// word would cut the file short. Only the announced length may separate content from footer.
TEST(MonopartManager, ContentAndFooterInEveryBlockSplitGiveTheSameFileAndCalls) {
    const std::string content = "0123456789abcdef\r\nchecksumfooter\r\n{MD5}in the content itself";
    const std::string body = content + footerFor(content);
    std::vector<std::string> reference;
    for (size_t blockSize : {size_t(0), size_t(1), size_t(7)}) {
        Fixture f(content.size(), true);
        EXPECT_EQ(feed(*f.manager, body, blockSize), 0) << ::testing::PrintToString(f.monitor.errors());
        EXPECT_EQ(f.record->content, content);
        EXPECT_EQ(f.record->closes, 1);
        EXPECT_EQ(f.monitor.progressBytes(), content.size());
        // The first pass supplies the calls that the later passes must repeat. If it recorded
        // none, the reference would stay empty and the final check for a single EndFile would
        // fail.
        if (reference.empty())
            reference = f.monitor.calls();
        EXPECT_EQ(f.monitor.calls(), reference);
    }
    EXPECT_THAT(reference, ElementsAre("EndFile"));
}

// Of the second block's 20 bytes, the first four complete the length of 10 and the other 16 go to
// the footer. Without a checksum, that footer text is not judged and the empty read still
// succeeds.
TEST(MonopartManager, BytesBeyondTheContentLengthBecomeTheFooter) {
    Fixture f(10, false);
    EXPECT_EQ(f.read("abcdef"), 0);
    EXPECT_EQ(f.read("ghij0123456789ABCDEF"), 0);
    EXPECT_EQ(f.record->content, "abcdefghij");
    EXPECT_EQ(f.read(""), 0);
}

// The limit counts the footer collected over several reads: 4096 bytes after the one content byte
// pass, and a single further byte in the next read makes 4097 and fails.
TEST(MonopartManager, FooterOfMoreThan4096BytesFailsAndExactly4096IsAccepted) {
    {
        Fixture f(1, false);
        EXPECT_EQ(f.read("x" + std::string(4096, 'f')), 0);
        EXPECT_EQ(f.read(""), 0);
    }
    {
        Fixture f(1, false);
        EXPECT_EQ(f.read("x" + std::string(4096, 'f')), 0);
        EXPECT_EQ(f.read("f"), E_FAIL);
        EXPECT_THAT(f.monitor.errors(), ElementsAre("SyncClient : failure : footer too big > 4096 bytes"));
    }
}

// A body that must fail at its end. The expected field is the announced content length, and
// message omits the "SyncClient : " prefix that the test adds.
struct EndCase {
    const char* label;
    bool checksum;
    int zip;
    uint64_t expected;
    std::string body;
    std::string message;
};

// A zip end-of-central-directory record without a comment: the 4-byte signature and 18 zero bytes,
// 22 in all.
std::string zipEnd() {
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
}

class MonopartEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(MonopartEnd, FailsAtTheEndWithTheStoreClosed) {
    const EndCase& c = GetParam();
    for (size_t blockSize : {size_t(0), size_t(1), size_t(7)}) {
        Fixture f(c.expected, c.checksum, c.zip);
        EXPECT_EQ(feed(*f.manager, c.body, blockSize), E_FAIL);
        EXPECT_THAT(f.monitor.errors(), ElementsAre("SyncClient : " + c.message))
            << "block size " << blockSize;
        EXPECT_THAT(f.monitor.calls(), ::testing::Not(Contains("EndFile")));
        // The release is checked only after the manager is destroyed, since the manager may hold
        // its store until then.
        f.manager.reset();
        EXPECT_TRUE(f.record->released);
    }
}

// ShortDigest and ShortDigestBeforeMoreText differ in what follows. The first ends after "{MD5}"
// and 15 digits, so no digest is found. The second has enough text after its single digit to be
// compared as a digest, and so ends as a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Monopart, MonopartEnd,
    ::testing::Values(EndCase{"ShortBody", false, 0, 20, "only ten b",
                              "Inconsistency between content length and data size"},
                      EndCase{"NoFooterWord", true, 0, 3, "abc\r\nchecksum\r\n" + md5Text("abc") + "\r\n",
                              "CheckSum not found"},
                      EndCase{"NoLineFeedAfterWord", true, 0, 3, "abc\r\nchecksumfooter" + md5Text("abc"),
                              "CheckSum not found"},
                      EndCase{"ValueNotADigest", true, 0, 3, "abc\r\nchecksumfooter\r\n{SHA}0123\r\n",
                              "CheckSum not found"},
                      EndCase{"NoFooterAtAll", true, 0, 3, "abc", "CheckSum not found"},
                      EndCase{"WrongDigest", true, 0, 3,
                              "abc\r\nchecksumfooter\r\n" + md5Text("abd") + "\r\n", "Bad CheckSum"},
                      EndCase{"ShortDigest", true, 0, 3,
                              "abc\r\nchecksumfooter\r\n" + md5Text("abc").substr(0, 20),
                              "CheckSum not found"},
                      EndCase{"ShortDigestBeforeMoreText", true, 0, 3,
                              "abc\r\nchecksumfooter\r\n{MD5}0\r\n" + std::string(40, 'x'), "Bad CheckSum"},
                      EndCase{"ZipWithoutEndRecord", false, 1, TYNPLXMonopartManagerAsync::kUnknownLength,
                              std::string(100, 'z'), "Invalid End of Zip"},
                      EndCase{"ZipShorterThanItsEndRecord", false, 1,
                              TYNPLXMonopartManagerAsync::kUnknownLength, std::string("PK\x05\x06", 4),
                              "Invalid End of Zip"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MonopartManager, ZipArchiveIsWrittenWhole) {
    const std::string body = std::string(5000, 'z') + zipEnd();
    for (size_t blockSize : {size_t(0), size_t(1), size_t(7)}) {
        Fixture f(TYNPLXMonopartManagerAsync::kUnknownLength, false, 1);
        EXPECT_EQ(feed(*f.manager, body, blockSize), 0);
        EXPECT_EQ(f.record->content, body);
    }
}

// The loop starts at 5 to leave the "{MD5}" prefix as it is. The footer word is in upper case too,
// a bare line feed follows it, and nothing follows the digest.
TEST(MonopartManager, FooterWithDigestInUpperCaseIsTheSameDigest) {
    std::string digest = md5Text("abc");
    for (size_t i = 5; i < digest.size(); ++i)
        digest[i] = static_cast<char>(std::toupper(digest[i]));
    Fixture f(3, true);
    EXPECT_EQ(feed(*f.manager, "abc\r\nCHECKSUMFOOTER\n" + digest, 0), 0);
}

// The empty read completes the transfer, after which the manager has no store left, so a late byte
// must give an error.
TEST(MonopartManager, ReadAfterCompletionReportsTheMissingStore) {
    Fixture f(1, false);
    EXPECT_EQ(f.read("x"), 0);
    EXPECT_EQ(f.read(""), 0);
    EXPECT_EQ(f.read("y"), E_FAIL);
    EXPECT_THAT(f.monitor.errors(), ElementsAre("SyncClient : failure : ILockByte is NULL"));
}

TEST(MonopartManager, CancelFromTheMonitorEndsTheTransferWithItsCode) {
    Fixture f(10, false);
    f.monitor.answerProgressWith(E_ABORT);
    EXPECT_EQ(f.read("abc"), E_ABORT);
}

} // namespace
