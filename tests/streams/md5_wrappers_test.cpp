// MD5 byte-store wrappers over real file stores.
#include "MD5ILockBytes.h"
#include "TYNDigest.h"
#include "TYNPLXClientErrors.h"
#include "TestData.h"
#include "TestFiles.h"
#include "TestStores.h"
#include "ThreadNames.h"
#include "streams/TYNPLXMD5Pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using plxtest::patterned;
using plxtest::readFile;
using plxtest::TempDir;
using plxtest::writeFile;

std::string RawMd5(const std::string& bytes) {
    unsigned char digest[TYN_MD5_DIGEST_BYTES] = {};
    TYNMD5Of(bytes.data(), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

TYNILockBytes2* FileStore(const std::string& path) {
    TYNILockBytes2* store = nullptr;
    EXPECT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString(path.c_str()), &store, 0), S_OK);
    return store;
}

// Reads the whole store from offset 0 in blocks of block bytes; the bytes read.
std::string ReadAll(TYNILockBytes2& store, uint32_t block) {
    TYNSTATSTG stat;
    EXPECT_EQ(store.Stat(&stat, TYN_STATFLAG_NONAME), S_OK);
    std::string back;
    std::vector<char> buffer(block);
    uint64_t offset = 0;
    while (offset < stat.size) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, stat.size - offset));
        uint32_t done = 0;
        EXPECT_EQ(store.ReadAt(offset, buffer.data(), n, &done), S_OK);
        EXPECT_EQ(done, n);
        if (done == 0)
            break;
        back.append(buffer.data(), done);
        offset += done;
    }
    return back;
}

// A document: a 64-byte header (with "md5\0" and the digest of the rest when withDigest)
// followed by body.
std::string Document(const std::string& body, bool withDigest) {
    std::string header = patterned(64, 77);
    if (withDigest) {
        header.replace(36, 4, std::string("md5\0", 4));
        header.replace(40, 16, RawMd5(body));
    } else {
        header.replace(36, 4, "none");
    }
    return header + body;
}

// Turns the library's trace channel on and collects what it writes while alive.
class TraceCapture {
public:
    TraceCapture() {
        TYNPLXClientTracing::initTracing();
        RZVSysTraceEnable("TYNPLXClient");
        testing::internal::CaptureStderr();
    }
    std::string Stop() {
        std::string text = testing::internal::GetCapturedStderr();
        if (TYNPLXClientTracing::PLXTrace)
            TYNPLXClientTracing::PLXTrace->SetActive(false);
        return text;
    }
};

// The input is a C string whose length ends at its zero byte. The checksum has the form GetCKSUM
// returns: the prefix {MD5} and 32 lowercase hex digits.
struct VectorCase {
    const char* input;
    const char* checksum;
};

// RFC 1321, appendix A.5.
const VectorCase kRfc1321[] = {
    {"", "{MD5}d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "{MD5}0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "{MD5}900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "{MD5}f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "{MD5}c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "{MD5}d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "{MD5}57edf4a22be3c955ac49da2e2107b67a"},
};

} // namespace

TEST(MD5ILockBytes, RfcVectorsReadInBlocksOfSeveralSizesGiveTheirChecksums) {
    TempDir dir;
    for (const auto& vector : kRfc1321) {
        std::string path = (dir / "vector.bin").string();
        writeFile(path, vector.input);
        for (uint32_t block : {1u, 3u, 64u, 4096u}) {
            auto* md5 = new MD5ILockBytes(FileStore(path));
            ASSERT_EQ(md5->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
            EXPECT_EQ(ReadAll(*md5, block), vector.input);
            EXPECT_EQ(md5->Close(0), S_OK);
            EXPECT_EQ(md5->Purge(), S_OK);
            EXPECT_EQ(md5->GetCKSUM().ToUTF8(), vector.checksum)
                << '"' << vector.input << "\" in blocks of " << block;
            EXPECT_EQ(md5->Release(), 0u);
        }
    }
}

TEST(MD5ILockBytes, AnEmptyStreamGivesTheDigestOfNoBytesWithOrWithoutOpen) {
    TempDir dir;
    std::string path = (dir / "empty.bin").string();
    writeFile(path, "");
    auto* opened = new MD5ILockBytes(FileStore(path));
    ASSERT_EQ(opened->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    EXPECT_EQ(opened->GetCKSUM().ToUTF8(), "{MD5}d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(opened->GetCKSUM().ToUTF8(), "{MD5}d41d8cd98f00b204e9800998ecf8427e"); // asked again
    opened->Release();

    auto* unopened = new MD5ILockBytes(FileStore(path));
    EXPECT_EQ(unopened->GetCKSUM().ToUTF8(), "{MD5}d41d8cd98f00b204e9800998ecf8427e");
    unopened->Release();
}

TEST(MD5ILockBytes, WrittenBytesAreHashedInTheOrderTheyPassAndReachTheFile) {
    TempDir dir;
    std::string path = (dir / "written.bin").string();
    std::string content = patterned(300001);
    auto* md5 = new MD5ILockBytes(FileStore(path));
    ASSERT_EQ(md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
    for (size_t at = 0; at < content.size(); at += 4099) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(4099, content.size() - at));
        uint32_t written = 0;
        ASSERT_EQ(md5->WriteAt(at, content.data() + at, n, &written), S_OK);
        ASSERT_EQ(written, n);
    }
    EXPECT_EQ(md5->Flush(), S_OK);
    EXPECT_EQ(md5->Close(0), S_OK);
    EXPECT_EQ(md5->Purge(), S_OK);
    EXPECT_EQ(md5->GetCKSUM(),
              MD5ILockBytes::FormatChecksum(reinterpret_cast<const unsigned char*>(RawMd5(content).data())));
    md5->Release();
    EXPECT_EQ(readFile(path), content);
}

TEST(MD5ILockBytes, OpenStartsAFreshDigest) {
    TempDir dir;
    std::string path = (dir / "twice.bin").string();
    writeFile(path, "abc");
    auto* md5 = new MD5ILockBytes(FileStore(path));
    ASSERT_EQ(md5->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ReadAll(*md5, 2);
    ASSERT_EQ(md5->Close(0), S_OK);
    ASSERT_EQ(md5->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ReadAll(*md5, 2);
    EXPECT_EQ(md5->GetCKSUM().ToUTF8(), "{MD5}900150983cd24fb0d6963f7d28e17f72");
    md5->Release();
}

TEST(MD5ILockBytes, ReleaseAtTheLastReferenceDestroysItAndReleasesTheInnerStoreOnce) {
    TempDir dir;
    std::string path = (dir / "ref.bin").string();
    writeFile(path, "x");
    TYNILockBytes2* inner = FileStore(path);
    ASSERT_EQ(inner->AddRef(), 2u); // the test's own reference, beside the one handed over

    auto* md5 = new MD5ILockBytes(inner);
    EXPECT_EQ(md5->AddRef(), 2u);
    EXPECT_EQ(md5->Release(), 1u);
    EXPECT_EQ(inner->AddRef(), 3u); // still held by the wrapper
    EXPECT_EQ(inner->Release(), 2u);
    EXPECT_EQ(md5->Release(), 0u);
    EXPECT_EQ(inner->AddRef(), 2u); // the wrapper gave back exactly one
    EXPECT_EQ(inner->Release(), 1u);
    EXPECT_EQ(inner->Release(), 0u);

    TYNILockBytes2* docInner = FileStore(path);
    ASSERT_EQ(docInner->AddRef(), 2u);
    auto* doc = new TYNDOCMD5ILockBytes(docInner, TYNUnicodeString("key"));
    EXPECT_EQ(doc->AddRef(), 2u);
    EXPECT_EQ(doc->Release(), 1u);
    EXPECT_EQ(doc->Release(), 0u);
    EXPECT_EQ(docInner->Release(), 0u); // only the test's reference was left
}

TEST(MD5ILockBytes, WithoutAnInnerStoreEveryOperationFails) {
    auto* md5 = new MD5ILockBytes(nullptr);
    char buffer[4];
    uint32_t done = 0;
    TYNSTATSTG stat;
    EXPECT_EQ(md5->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), E_FAIL);
    EXPECT_EQ(md5->ReadAt(0, buffer, 4, &done), E_FAIL);
    EXPECT_EQ(md5->WriteAt(0, buffer, 4, &done), E_FAIL);
    EXPECT_EQ(md5->Stat(&stat, 1), E_FAIL);
    EXPECT_EQ(md5->Flush(), E_FAIL);
    EXPECT_EQ(md5->SetSize(0), E_FAIL);
    EXPECT_EQ(md5->LockRegion(0, 1, 1), E_FAIL);
    EXPECT_EQ(md5->UnlockRegion(0, 1, 1), E_FAIL);
    EXPECT_EQ(md5->Close(0), E_FAIL);
    EXPECT_EQ(md5->Purge(), E_FAIL);
    void* object = nullptr;
    EXPECT_EQ(md5->QueryInterface(nullptr, &object), E_FAIL);
    md5->Release();

    auto* doc = new TYNDOCMD5ILockBytes(nullptr, TYNUnicodeString("key"));
    EXPECT_EQ(doc->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), E_FAIL);
    EXPECT_EQ(doc->ReadAt(0, buffer, 4, &done), E_FAIL);
    EXPECT_EQ(doc->WriteAt(0, buffer, 4, &done), E_FAIL);
    EXPECT_EQ(doc->Close(0), E_FAIL);
    EXPECT_EQ(doc->MD5Check(), S_OK); // nothing was examined
    doc->Release();
}

TEST(TYNDOCMD5ILockBytes, AGoodDocumentPassesAndADamagedOneFailsForEveryBlockSize) {
    TempDir dir;
    std::string body = patterned(10007, 5);
    std::string good = Document(body, true);
    std::string damaged = good;
    damaged[64 + 5000] ^= 0x01;
    std::string damagedFirstByte = good;
    damagedFirstByte[64] ^= 0x80;
    std::string headerScribbled = good; // bytes 0..35 and 56..63 are not examined
    headerScribbled[3] ^= 0x55;
    headerScribbled[60] ^= 0x55;

    struct Case {
        const char* what;
        const std::string* document;
        long expected;
    } cases[] = {
        {"good", &good, S_OK},
        {"damaged body", &damaged, STG_E_DOCFILECORRUPT},
        {"damaged first body byte", &damagedFirstByte, STG_E_DOCFILECORRUPT},
        {"scribbled header", &headerScribbled, S_OK},
    };
    for (const auto& c : cases) {
        std::string path = (dir / "doc.bin").string();
        writeFile(path, *c.document);
        for (uint32_t block : {1u, 7u, 64u, 65u, 4096u}) {
            auto* doc = new TYNDOCMD5ILockBytes(FileStore(path), TYNUnicodeString("doc-key"));
            ASSERT_EQ(doc->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
            EXPECT_EQ(ReadAll(*doc, block), *c.document);
            EXPECT_EQ(doc->Close(0), S_OK);
            EXPECT_EQ(doc->Purge(), S_OK);
            EXPECT_EQ(doc->MD5Check(), c.expected) << c.what << " in blocks of " << block;
            EXPECT_EQ(doc->MD5Check(), c.expected) << "asked again";
            doc->Release();
        }
    }
}

TEST(TYNDOCMD5ILockBytes, ADocumentWithoutTheMarkerIsAcceptedUnchecked) {
    TempDir dir;
    std::string path = (dir / "plain.bin").string();
    std::string document = Document(patterned(500), false);
    writeFile(path, document);
    TraceCapture trace;
    auto* doc = new TYNDOCMD5ILockBytes(FileStore(path), TYNUnicodeString("doc-key"));
    ASSERT_EQ(doc->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    EXPECT_EQ(ReadAll(*doc, 100), document);
    EXPECT_EQ(doc->MD5Check(), S_OK);
    doc->Release();
    std::string lines = trace.Stop();
    EXPECT_NE(lines.find("TYNDOCMD5ILockBytes::Open: no MD5 in document header"), std::string::npos) << lines;
    EXPECT_NE(lines.find("TYNDOCMD5ILockBytes::MD5Check DOCCKSum not computed"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("DOCMD5 ReadAt"), std::string::npos) << lines;
}

TEST(TYNDOCMD5ILockBytes, AStoreOfSixtyFourBytesIsNeverExamined) {
    TempDir dir;
    std::string path = (dir / "short.bin").string();
    // A header that claims a digest, but no document behind it.
    std::string header = Document("", true);
    header.replace(40, 16, std::string(16, '\x5A'));
    ASSERT_EQ(header.size(), 64u);
    writeFile(path, header);

    TraceCapture trace;
    auto* doc = new TYNDOCMD5ILockBytes(FileStore(path), TYNUnicodeString("doc-key"));
    ASSERT_EQ(doc->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    EXPECT_EQ(ReadAll(*doc, 7), header);
    EXPECT_EQ(doc->MD5Check(), S_OK);
    doc->Release();
    std::string lines = trace.Stop();
    EXPECT_NE(lines.find("TYNDOCMD5ILockBytes::MD5Check DOCCKSum not computed"), std::string::npos) << lines;

    // One byte more and the header is examined: the wrong digest is caught.
    writeFile(path, header + "x");
    auto* longer = new TYNDOCMD5ILockBytes(FileStore(path), TYNUnicodeString("doc-key"));
    ASSERT_EQ(longer->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    ReadAll(*longer, 7);
    EXPECT_EQ(longer->MD5Check(), STG_E_DOCFILECORRUPT);
    longer->Release();
}

TEST(TYNDOCMD5ILockBytes, TracesTheStoredDigestAndEachHashedRead) {
    TempDir dir;
    std::string path = (dir / "traced.bin").string();
    std::string body = "the body of the document";
    std::string document = Document(body, true);
    writeFile(path, document);
    std::string expected =
        MD5ILockBytes::FormatChecksum(reinterpret_cast<const unsigned char*>(RawMd5(body).data())).ToUTF8();

    TraceCapture trace;
    auto* doc = new TYNDOCMD5ILockBytes(FileStore(path), TYNUnicodeString("doc-key"));
    ASSERT_EQ(doc->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
    char buffer[70];
    uint32_t done = 0;
    ASSERT_EQ(doc->ReadAt(0, buffer, 60, &done), S_OK);  // header only: not hashed
    ASSERT_EQ(doc->ReadAt(60, buffer, 70, &done), S_OK); // straddles offset 64
    EXPECT_EQ(done, static_cast<uint32_t>(document.size() - 60));
    EXPECT_EQ(doc->MD5Check(), S_OK);
    doc->Release();
    std::string lines = trace.Stop();
    for (const std::string& text : {
             "TYNDOCMD5ILockBytes::Open  " + expected,
             std::string("DOCMD5 ReadAt: offset: 60"),
             std::string("DOCMD5 ReadAt: LengthToRead: 70"),
             "DOCMD5 ReadAt: LengthRead: " + std::to_string(document.size() - 60),
             std::string("DOCMD5 ReadAt: offset in buffer: 4"),
             "DOCMD5 ReadAt: len: " + std::to_string(body.size()),
             std::string("MD5_Update"),
             "TYNDOCMD5ILockBytes::MD5Check returns " + expected + " cksum",
         }) {
        EXPECT_NE(lines.find(text), std::string::npos) << text << "\n" << lines;
    }
    // The read of the header alone hashes nothing.
    size_t first = lines.find("DOCMD5 ReadAt: LengthRead: 60");
    ASSERT_NE(first, std::string::npos) << lines;
    EXPECT_LT(lines.find("DOCMD5 ReadAt: offset: 60"), lines.find("MD5_Update"));
}

namespace {

// A file store whose reads fail or come back empty, for the header-read failures.
class FaultyReads final : public plxtest::ForwardingStore {
public:
    FaultyReads(TYNILockBytes2* inner, long failure) : ForwardingStore(inner), failure_(failure) {}
    long ReadAt(uint64_t, void*, uint32_t, uint32_t* done) override {
        *done = 0;
        return failure_;
    }

private:
    ~FaultyReads() override = default;
    long failure_;
};

} // namespace

TEST(TYNDOCMD5ILockBytes, HeaderReadFailuresAreRecordedUnderTheErrorKey) {
    TempDir dir;
    std::string path = (dir / "doc.bin").string();
    writeFile(path, Document(patterned(100), true));

    struct Case {
        long readResult;
        long expected;
        const char* message;
    } cases[] = {
        {TYN_STG_E_READFAULT, TYN_STG_E_READFAULT,
         "TYNDOCMD5ILockBytes::Open ILB2 ReadAt failed ! : Return Code 8003001e"},
        {S_OK, E_FAIL, "TYNDOCMD5ILockBytes::Open ILB2 ReadAt read 0 len : Return Code 80004005"},
    };
    for (const auto& c : cases) {
        TYNUnicodeString key("md5-wrapper-test-key");
        auto* doc = new TYNDOCMD5ILockBytes(new FaultyReads(FileStore(path), c.readResult), key);
        EXPECT_EQ(doc->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), c.expected);
        TYNUnicodeString last;
        TYNPLXClientErrors::getLastErrorMsg(key, last);
        EXPECT_EQ(last.ToUTF8(), c.message);
        doc->Close(0);
        doc->Release();
    }

    // A store that does not open is not read.
    auto* missing = new TYNDOCMD5ILockBytes(FileStore((dir / "missing.bin").string()), TYNUnicodeString("k"));
    EXPECT_EQ(missing->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr), TYN_STG_E_FILENOTFOUND);
    missing->Release();
}

namespace {

// Streams of a few of these are hashed by the wrapper's worker thread.
constexpr size_t kMiB = 1024 * 1024;

TYNUnicodeString ChecksumOf(const std::string& bytes) {
    return MD5ILockBytes::FormatChecksum(reinterpret_cast<const unsigned char*>(RawMd5(bytes).data()));
}

// Writes content through the wrapper in writes of block bytes.
void WriteAll(MD5ILockBytes& md5, const std::string& content, size_t block) {
    for (size_t at = 0; at < content.size(); at += block) {
        uint32_t n = static_cast<uint32_t>(std::min(block, content.size() - at));
        uint32_t written = 0;
        ASSERT_EQ(md5.WriteAt(at, content.data() + at, n, &written), S_OK);
        ASSERT_EQ(written, n);
    }
}

// The number of MD5 worker threads of this process, found by their name (other threads, such as
// a sanitizer's own, do not count); -1 when the system does not list them.
long ThreadCount() {
    return plxtest::threadsNamed(TYNPLXMD5Pipeline::kWorkerThreadName);
}

// Whether the thread count comes to expected within two seconds: a joined thread may still be
// listed for a moment after the join returned.
bool ThreadCountBecomes(long expected) {
    for (int i = 0; i < 200; ++i) {
        if (ThreadCount() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(MD5ILockBytes, LongStreamsWrittenInSmallBlocksGiveTheDigestOfTheirBytes) {
    TempDir dir;
    // Above the threshold, across slot boundaries, with and without a partial last slot.
    struct Case {
        size_t size;
        size_t block;
    } cases[] = {
        {kMiB + 1, 4096},      {5 * kMiB + 3, 4096},         {4 * kMiB, 4093},
        {2 * kMiB + 12345, 7}, {6 * kMiB + 7, 4 * kMiB + 1},
    };
    for (const auto& c : cases) {
        std::string content = patterned(c.size, static_cast<uint32_t>(c.size));
        std::string path = (dir / "long.bin").string();
        auto* md5 = new MD5ILockBytes(FileStore(path));
        ASSERT_EQ(md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        WriteAll(*md5, content, c.block);
        EXPECT_EQ(md5->Close(0), S_OK);
        EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content)) << c.size << " bytes in writes of " << c.block;
        EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content)) << "asked again";
        EXPECT_EQ(md5->Release(), 0u);
        EXPECT_EQ(readFile(path), content);
    }
}

TEST(MD5ILockBytes, LongStreamsReadInLargeBlocksGiveTheDigestOfTheirBytes) {
    TempDir dir;
    std::string path = (dir / "long.bin").string();
    std::string content = patterned(9 * kMiB + 5, 99);
    writeFile(path, content);
    // Blocks smaller than a slot, a slot and a bit, and larger than the whole ring.
    for (uint32_t block : {131072u, 262145u, 3u * 1048576u + 1u}) {
        auto* md5 = new MD5ILockBytes(FileStore(path));
        ASSERT_EQ(md5->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr), S_OK);
        EXPECT_EQ(ReadAll(*md5, block), content);
        // Right after the last byte, without a Close between.
        EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content)) << "in blocks of " << block;
        EXPECT_EQ(md5->Release(), 0u);
    }
}

TEST(MD5ILockBytes, OnlyAStreamLongerThanTheThresholdIsHashedOnAWorkerThatEndsWithTheDigest) {
    constexpr size_t kThreshold = MD5ILockBytes::kHashedByWorkerAbove;
    long before = ThreadCount();
    if (before < 0)
        GTEST_SKIP() << "the system does not list the threads of a process";
    TempDir dir;
    struct Case {
        size_t size;
        long extraThreads;
    } cases[] = {{kThreshold, 0}, {kThreshold + 1, 1}, {2 * kThreshold, 1}, {4 * kMiB + 5, 1}};
    for (const auto& c : cases) {
        std::string content = patterned(c.size, 3);
        auto* md5 = new MD5ILockBytes(FileStore((dir / "count.bin").string()));
        ASSERT_EQ(md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        WriteAll(*md5, content, 4096);
        EXPECT_EQ(ThreadCount(), before + c.extraThreads) << c.size << " bytes";
        EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content));
        EXPECT_TRUE(ThreadCountBecomes(before)) << "the worker is joined by GetCKSUM";
        md5->Release();
    }
}

TEST(MD5ILockBytes, AWrapperReleasedMidStreamStopsItsWorkerAndKeepsTheBytesWritten) {
    TempDir dir;
    long before = ThreadCount();
    // Just past the threshold with a partial slot, and with every slot likely still pending.
    for (size_t size : {size_t(MD5ILockBytes::kHashedByWorkerAbove) + 100, kMiB + 100, 8 * kMiB}) {
        std::string content = patterned(size, 11);
        std::string path = (dir / "dropped.bin").string();
        auto* md5 = new MD5ILockBytes(FileStore(path));
        ASSERT_EQ(md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        WriteAll(*md5, content, 2 * kMiB);
        EXPECT_EQ(md5->Close(0), S_OK);
        EXPECT_EQ(md5->Release(), 0u); // no GetCKSUM
        EXPECT_EQ(readFile(path), content);
        if (before >= 0) {
            EXPECT_TRUE(ThreadCountBecomes(before)) << size << " bytes";
        }
    }
}

TEST(MD5ILockBytes, OpenAfterALongStreamStartsAFreshDigest) {
    TempDir dir;
    std::string path = (dir / "again.bin").string();
    std::string content = patterned(3 * kMiB + 1, 21);
    writeFile(path, content);
    auto open = [](MD5ILockBytes& md5) {
        return md5.Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr);
    };

    // Opened again mid-stream, after a whole stream, and after its checksum was given.
    auto* md5 = new MD5ILockBytes(FileStore(path));
    ASSERT_EQ(open(*md5), S_OK);
    char buffer[131072];
    uint32_t done = 0;
    for (uint64_t offset = 0; offset < 2 * kMiB; offset += sizeof buffer)
        ASSERT_EQ(md5->ReadAt(offset, buffer, sizeof buffer, &done), S_OK);
    ASSERT_EQ(md5->Close(0), S_OK);
    ASSERT_EQ(open(*md5), S_OK);
    EXPECT_EQ(ReadAll(*md5, 131072), content);
    ASSERT_EQ(md5->Close(0), S_OK);
    ASSERT_EQ(open(*md5), S_OK);
    EXPECT_EQ(ReadAll(*md5, 4096), content);
    EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content));
    ASSERT_EQ(md5->Close(0), S_OK);
    ASSERT_EQ(open(*md5), S_OK);
    EXPECT_EQ(ReadAll(*md5, 65536), content);
    EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content));
    // A short stream after a long one is hashed inline from the start.
    ASSERT_EQ(md5->Close(0), S_OK);
    ASSERT_EQ(open(*md5), S_OK);
    ASSERT_EQ(md5->ReadAt(0, buffer, 3, &done), S_OK);
    EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content.substr(0, 3)));
    md5->Release();
}

namespace {

// Writes content through the wrapper the way the asynchronous check-out does: every block of
// block bytes is a malloc'd copy handed to the wrapper with AdoptBlock, written in writes of at
// most piece bytes and ended with EndBlock. With fromCopy, the second half of every block is
// written from another buffer instead, which the wrapper must hash as it would any bytes.
void WriteAdopted(MD5ILockBytes& md5, const std::string& content, size_t block, size_t piece,
                  bool fromCopy = false) {
    for (size_t at = 0; at < content.size(); at += block) {
        const size_t n = std::min(block, content.size() - at);
        char* bytes = static_cast<char*>(std::malloc(n));
        ASSERT_NE(bytes, nullptr);
        std::memcpy(bytes, content.data() + at, n);
        md5.AdoptBlock(bytes, n);
        for (size_t done = 0; done < n;) {
            const uint32_t len = static_cast<uint32_t>(std::min(piece, n - done));
            const char* from = fromCopy && done >= n / 2 ? content.data() + at + done : bytes + done;
            uint32_t written = 0;
            ASSERT_EQ(md5.WriteAt(at + done, from, len, &written), S_OK);
            ASSERT_EQ(written, len);
            done += len;
        }
        md5.EndBlock();
    }
}

} // namespace

// Blocks smaller and larger than a slot, the threshold crossed inside a block, many writes from
// one block, and blocks half written from elsewhere: the digest and the file are those of the bytes.
TEST(MD5ILockBytes, BytesWrittenFromAdoptedBlocksGiveTheDigestOfTheirBytes) {
    TempDir dir;
    struct Case {
        size_t size;
        size_t block;
        size_t piece;
        bool fromCopy;
    } cases[] = {
        {5 * kMiB + 3, 131072, 131072, false},
        {3 * kMiB + 1, 16384, 4096, false},
        {MD5ILockBytes::kHashedByWorkerAbove + 100, 65536, 65536, false},
        {9 * kMiB, kMiB + 1, 1000, false},
        {4 * kMiB + 17, 131072, 8192, true},
        {100000, 16384, 16384, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.block));
        const std::string content = patterned(c.size, static_cast<uint32_t>(c.size + c.piece));
        const std::string path = (dir / "adopted.bin").string();
        auto* md5 = new MD5ILockBytes(FileStore(path));
        ASSERT_EQ(md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        WriteAdopted(*md5, content, c.block, c.piece, c.fromCopy);
        EXPECT_EQ(md5->Close(0), S_OK);
        EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content));
        EXPECT_EQ(md5->Release(), 0u);
        EXPECT_EQ(readFile(path), content);
    }
}

// A transfer that fails or is cancelled mid-body: the wrapper goes with blocks still waiting for
// the worker, or with a block adopted and not ended; a checksum asked for before the last block
// was ended still covers its bytes, and the block stays readable until EndBlock. Nothing leaks
// and nothing is freed twice (the sanitizer builds check).
TEST(MD5ILockBytes, AdoptedBlocksAreFreedWhereverTheStreamEnds) {
    TempDir dir;
    const std::string content = patterned(6 * kMiB + 5, 41);
    for (int ending = 0; ending < 3; ++ending) {
        SCOPED_TRACE(ending);
        auto* md5 = new MD5ILockBytes(FileStore((dir / "ends.bin").string()));
        ASSERT_EQ(md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK);
        WriteAdopted(*md5, content.substr(0, 6 * kMiB), 131072, 131072);
        char* last = static_cast<char*>(std::malloc(5));
        std::memcpy(last, content.data() + 6 * kMiB, 5);
        md5->AdoptBlock(last, 5);
        uint32_t written = 0;
        ASSERT_EQ(md5->WriteAt(6 * kMiB, last, 5, &written), S_OK);
        if (ending == 1) {
            EXPECT_EQ(md5->GetCKSUM(), ChecksumOf(content));
            EXPECT_EQ(std::string(last, 5), content.substr(6 * kMiB));
            md5->EndBlock();
        } else if (ending == 2) {
            md5->EndBlock();
        }
        EXPECT_EQ(md5->Release(), 0u); // ending 0: the block was never ended
    }
}
