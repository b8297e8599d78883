// The check-in body streamer on its own: the chunk buffer, plain parts and footers, the zip part,
// zstd, cancellation and document checks. Send goes to a recording sink, never to a network.
#include "UploadTestSupport.h"

#include "ErrorBookLines.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"
#include "TestStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace upload_test;

namespace {

constexpr uint64_t kChunk = 131072;
const std::string kBoundary = "vq1700000000";
const char* const kKey = "streamer-test-cookie";

// Texts the request builder would have made, kept alive for the streamer.
struct BodyPieces {
    std::string form = formBlock(kBoundary, {{"__plx__jobTicket", "T-1"}});
    std::vector<std::string> headers;
    std::vector<char*> headerPointers;
    std::string closingText = closing(kBoundary);

    void plainHeaders(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            headers.push_back(partHeader(kBoundary, name));
        point();
    }
    void zipHeaders(size_t streams) {
        headers.push_back(zipHeader(kBoundary));
        point();
        headerPointers.resize(streams, nullptr);
    }
    void point() {
        headerPointers.clear();
        for (std::string& h : headers)
            headerPointers.push_back(h.data());
    }
};

struct StreamerOptions {
    bool chunked = false;
    bool footers = false;
    bool zip = false;
    bool zstd = false;
    TYNIPLXClientMonitor* monitor = nullptr;
};

std::unique_ptr<TestStreamer> makeStreamer(BodyPieces& pieces, TYNInputStreamSource* source,
                                           RecordingSink& sink, const StreamerOptions& o) {
    // A body without streams still has a (never read) header array.
    const int streams = static_cast<int>(pieces.headerPointers.size());
    if (pieces.headerPointers.empty())
        pieces.headerPointers.push_back(nullptr);
    auto streamer = std::make_unique<TestStreamer>(pieces.headerPointers.data(), streams, pieces.form.data(),
                                                   pieces.form.size(), pieces.closingText.data(),
                                                   TYNUnicodeString(kKey), source, o.chunked ? 1 : 0, 0,
                                                   TYNUnicodeString(kBoundary.c_str()), o.monitor, 1,
                                                   o.footers ? 1 : 0, o.zip ? 1 : 0, nullptr, o.zstd ? 1 : 0);
    streamer->AttachSink(&sink);
    return streamer;
}

std::vector<std::string> errorBook() {
    return plxtest::errorBookLines(kKey);
}

bool errorBookHas(const std::string& text) {
    for (const std::string& line : errorBook())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class StreamerTest : public ::testing::Test {
protected:
    void SetUp() override { TYNPLXClientErrors::flushAllErrors(); }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }
    TempDir dir;
    RecordingSink sink;
    BodyPieces pieces;
};

} // namespace

// ---- the chunk buffer ----

TEST_F(StreamerTest, ChunkBufferSendsAFullBufferAtOnceAndKeepsOneByteLessWaiting) {
    struct Case {
        uint64_t first;
        uint64_t second;
        std::vector<uint64_t> pushes;
        uint64_t buffered;
    };
    const std::vector<Case> cases = {
        {kChunk, 0, {kChunk}, 0},        // exactly one chunk: sent at once
        {kChunk - 1, 0, {}, kChunk - 1}, // one byte less: waits
        {kChunk - 1, 1, {kChunk}, 0},    // the byte that fills it sends it
        {100, 300000, {kChunk, kChunk}, 100 + 300000 - 2 * kChunk},
    };
    for (const Case& c : cases) {
        RecordingSink recording;
        auto streamer = makeStreamer(pieces, nullptr, recording, {});
        const std::string data = randomBytes(c.first + c.second);
        uint64_t sent = 0;
        int state = 2;
        ASSERT_EQ(streamer->_AddToChunk(data.data(), c.first, sent, state, false), S_OK);
        if (c.second) {
            ASSERT_EQ(streamer->_AddToChunk(data.data() + c.first, c.second, sent, state, false), S_OK);
        }
        EXPECT_EQ(recording.pushes, c.pushes) << c.first << "+" << c.second;
        EXPECT_EQ(streamer->bufferedLength(), c.buffered);
        EXPECT_EQ(recording.body + streamer->buffered(), data);
        EXPECT_EQ(sent, recording.body.size());
    }
}

TEST_F(StreamerTest, FlushSendsWhatIsBufferedEvenWhenNothingIs) {
    auto streamer = makeStreamer(pieces, nullptr, sink, {});
    uint64_t sent = 0;
    int state = 2;
    ASSERT_EQ(streamer->_AddToChunk("", 0, sent, state, true), S_OK);
    ASSERT_EQ(streamer->_AddToChunk("abc", 3, sent, state, false), S_OK);
    ASSERT_EQ(streamer->_AddToChunk("de", 2, sent, state, true), S_OK);
    EXPECT_EQ(sink.pushes, (std::vector<uint64_t>{0, 5}));
    EXPECT_EQ(sink.body, "abcde");
}

TEST_F(StreamerTest, NullDataAndRefusedSendAreRecordedFailures) {
    auto streamer = makeStreamer(pieces, nullptr, sink, {});
    uint64_t sent = 0;
    int state = 2;
    EXPECT_EQ(streamer->_AddToChunk(nullptr, 4, sent, state, false), E_INVALIDARG);
    EXPECT_TRUE(errorBookHas("_AddToChunk : NULL source : Return Code 80070057"));

    sink.failFrom = 0;
    EXPECT_EQ(streamer->_AddToChunk("x", 1, sent, state, true), E_FAIL);
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(errorBookHas("Send chunk buffer failed !"));
}

TEST_F(StreamerTest, FormBlockOfExactlyOneChunkGoesOutInItsOwnSend) {
    for (uint64_t formSize : {kChunk, kChunk - 1}) {
        BodyPieces p;
        p.form = std::string(formSize, 'f');
        p.point();
        FileSource empty;
        RecordingSink recording;
        auto streamer = makeStreamer(p, &empty, recording, {});
        uint64_t sent = 0;
        int state = 0;
        ASSERT_EQ(streamer->Stream(sent, state), S_OK);
        EXPECT_EQ(state, 1);
        // The full block went out alone; one byte less waited and went out with the closing
        // delimiter's first byte.
        const uint64_t closingSize = p.closingText.size();
        const std::vector<uint64_t> expected =
            formSize == kChunk ? std::vector<uint64_t>{kChunk, closingSize}
                               : std::vector<uint64_t>{kChunk, formSize + closingSize - kChunk};
        EXPECT_EQ(recording.pushes, expected);
        EXPECT_EQ(recording.body, p.form + p.closingText);
        EXPECT_EQ(sent, recording.body.size());
    }
}

TEST_F(StreamerTest, BufferLengthFollowsTheVariableUnlessItIsZeroOrNotANumber) {
    const std::vector<std::pair<const char*, uint32_t>> cases = {
        {nullptr, 131072}, {"4096", 4096}, {"0", 131072}, {"abc", 131072}, {"", 131072}, {"1", 1}};
    for (const auto& [text, expected] : cases) {
        ScopedEnv env("PLX_BUFFER_LENGHT", text);
        EXPECT_EQ(TYNPLXClientHttpStreamer::getBufferLen(), expected) << (text ? text : "(unset)");
    }
}

// ---- plain bodies ----

TEST_F(StreamerTest, PlainBodyIsTheRowsOfTheBodyTableWithAndWithoutFooters) {
    const std::string a = randomBytes(300000, 1);
    const std::string b = "small";
    const std::string empty;
    for (bool footers : {true, false}) {
        for (bool chunked : {false, true}) {
            BodyPieces p;
            p.plainHeaders({"a.bin", "b.txt", "empty"});
            FileSource source({{dir.write("a.bin", a), "a.bin"},
                               {dir.write("b.txt", b), "b.txt"},
                               {dir.write("empty", empty), "empty"}});
            RecordingSink recording;
            RecordingMonitor monitor;
            auto streamer = makeStreamer(p, &source, recording, {chunked, footers, false, false, &monitor});
            uint64_t sent = 0;
            int state = 0;
            ASSERT_EQ(streamer->Stream(sent, state), S_OK);
            const std::string expected = plainBody(
                kBoundary, p.form, {{"a.bin", a}, {"b.txt", b}, {"empty", empty}}, footers, chunked);
            EXPECT_EQ(recording.body, expected) << "footers " << footers << " chunked " << chunked;
            EXPECT_EQ(sent, expected.size());
            // Every Send but the last carries a full chunk.
            for (size_t k = 0; k + 1 < recording.pushes.size(); ++k)
                EXPECT_EQ(recording.pushes[k], kChunk);
            EXPECT_EQ(recording.pushes.size(), (expected.size() + kChunk - 1) / kChunk);
            EXPECT_EQ(monitor.events,
                      (std::vector<std::string>{"StartTransfer 300005 3", "StartFile a.bin 300000", "EndFile",
                                                "StartFile b.txt 5", "EndFile", "StartFile empty 0",
                                                "EndFile", "EndTransfer"}));
            EXPECT_EQ(monitor.progressBytes, 300005u);
        }
    }
    // The footer of an empty file carries the MD5 of no bytes.
    EXPECT_EQ(md5Text(""), "{MD5}d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(StreamerTest, SuppliedChecksumGoesIntoTheFooterUnchanged) {
    const std::string supplied = "{MD5}0123456789abcdef0123456789abcdef";
    pieces.plainHeaders({"a"});
    FileSource source({{dir.write("a", "content"), "a", supplied}});
    auto streamer = makeStreamer(pieces, &source, sink, {false, true});
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    EXPECT_EQ(sink.body, pieces.form + partHeader(kBoundary, "a") + "content\r\n" +
                             footer(kBoundary, supplied) + closing(kBoundary));
}

TEST_F(StreamerTest, SmallReadBlocksGiveTheSameBody) {
    ScopedEnv env("PLX_BUFFER_LENGHT", "1000");
    const std::string a = randomBytes(10500, 3);
    pieces.plainHeaders({"a"});
    FileSource source({{dir.write("a", a), "a"}});
    RecordingMonitor monitor;
    auto streamer = makeStreamer(pieces, &source, sink, {false, true, false, false, &monitor});
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    EXPECT_EQ(sink.body, plainBody(kBoundary, pieces.form, {{"a", a}}, true, false));
    EXPECT_EQ(monitor.progressCalls, 11);
}

TEST_F(StreamerTest, MonitorCancellingOnItsFirstProgressStopsBeforeTheFileBytes) {
    // E_FAIL and E_ABORT both ask to stop.
    for (const long answer : {static_cast<long>(E_FAIL), static_cast<long>(E_ABORT)}) {
        SCOPED_TRACE(answer);
        TYNPLXClientErrors::flushAllErrors();
        sink = {};
        pieces = {};
        pieces.plainHeaders({"a", "b"});
        FileSource source({{dir.write("a", "abcdef"), "a"}, {dir.write("b", "b"), "b"}});
        RecordingMonitor monitor;
        monitor.progressAnswer = answer;
        auto streamer = makeStreamer(pieces, &source, sink, {false, true, false, false, &monitor});
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(streamer->Stream(sent, state), E_FAIL);
        EXPECT_EQ(state, 2);
        // Nothing reached the transport; what waits is the form block and the first part header.
        EXPECT_TRUE(sink.pushes.empty());
        EXPECT_EQ(streamer->buffered(), pieces.form + partHeader(kBoundary, "a"));
        EXPECT_EQ(monitor.events, (std::vector<std::string>{"StartTransfer 7 2", "StartFile a 6"}));
        EXPECT_TRUE(errorBookHas("a : _AddFileToChunk failed : Return Code 80004005"));
    }
}

TEST_F(StreamerTest, OnlyEFailOrEAbortFromProgressStops) {
    for (const long answer : {static_cast<long>(E_INVALIDARG), static_cast<long>(E_NOTIMPL)}) {
        SCOPED_TRACE(answer);
        sink = {};
        pieces = {};
        pieces.plainHeaders({"a"});
        FileSource source({{dir.write("a", "abc"), "a"}});
        RecordingMonitor monitor;
        monitor.progressAnswer = answer;
        auto streamer = makeStreamer(pieces, &source, sink, {false, false, false, false, &monitor});
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(streamer->Stream(sent, state), S_OK);
        EXPECT_EQ(sink.body, plainBody(kBoundary, pieces.form, {{"a", "abc"}}, false, false));
    }
}

TEST_F(StreamerTest, FileShorterThanReportedFailsWithoutClosingTheBody) {
    pieces.plainHeaders({"a"});
    FileSource source({{dir.write("a", "abc"), "a", std::nullopt, 10}});
    auto streamer = makeStreamer(pieces, &source, sink, {});
    uint64_t sent = 0;
    int state = 0;
    EXPECT_EQ(streamer->Stream(sent, state), E_FAIL);
    EXPECT_TRUE(errorBookHas("ILB2 ReadAt read less than expected"));
    EXPECT_EQ(streamer->buffered().find(closing(kBoundary)), std::string::npos);
}

TEST_F(StreamerTest, FileEndingEarlyInsideAFullChunkFailsAsAReadNotAsASend) {
    // The file's bytes of a full chunk are read while that chunk is being sent: a short read
    // there is the file's failure, and the chunk never reaches the transport.
    struct Case {
        uint64_t actual;
        uint64_t reported;
        size_t pushes; // full chunks sent before the read that failed
    };
    for (const Case c : {Case{kChunk / 2, 3 * kChunk, 0}, Case{kChunk + 100, 3 * kChunk, 1}}) {
        TYNPLXClientErrors::flushAllErrors();
        BodyPieces p;
        p.plainHeaders({"a"});
        FileSource source({{dir.write("a", randomBytes(c.actual, 9)), "a", std::nullopt, c.reported}});
        RecordingSink recording;
        auto streamer = makeStreamer(p, &source, recording, {});
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(streamer->Stream(sent, state), E_FAIL) << c.actual;
        EXPECT_EQ(recording.pushes.size(), c.pushes) << c.actual;
        EXPECT_TRUE(errorBookHas("ILB2 ReadAt read less than expected"));
        EXPECT_FALSE(errorBookHas("Send chunk buffer failed !"));
        EXPECT_EQ(recording.body.find(closing(kBoundary)), std::string::npos);
    }
}

TEST_F(StreamerTest, StreamCountMismatchFailsAfterTheFormFieldsBeforeAnyFile) {
    pieces.plainHeaders({"a"});
    FileSource source({{dir.write("a", "abc"), "a"}});
    source.streamCountOverride = 2;
    RecordingMonitor monitor;
    auto streamer = makeStreamer(pieces, &source, sink, {false, false, false, false, &monitor});
    uint64_t sent = 0;
    int state = 0;
    EXPECT_EQ(streamer->Stream(sent, state), E_FAIL);
    EXPECT_TRUE(errorBookHas("TYNPLXClientHttpStreamer::Stream error Invalid stream number !"));
    EXPECT_EQ(streamer->buffered(), pieces.form);
    EXPECT_TRUE(monitor.events.empty());
}

TEST_F(StreamerTest, RewindSendsTheSameBodyAgain) {
    pieces.plainHeaders({"a"});
    const std::string a = randomBytes(200000, 9);
    FileSource source({{dir.write("a", a), "a"}});
    auto streamer = makeStreamer(pieces, &source, sink, {false, true});
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    const std::string first = sink.body;
    sink.body.clear();
    ASSERT_EQ(streamer->Rewind(), S_OK);
    EXPECT_EQ(source.rewinds, 1);
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    EXPECT_EQ(sink.body, first);
    EXPECT_EQ(first, plainBody(kBoundary, pieces.form, {{"a", a}}, true, false));
}

TEST_F(StreamerTest, DocumentCheckPassesASoundDocumentAndFailsADamagedOneAfterItsBytes) {
    ScopedEnv env("RZV_CRC_ON", "1");
    const std::string good = documentWithDigest(randomBytes(5000, 4));
    std::string damaged = good;
    damaged[1000] ^= 0x01;
    for (bool zip : {false, true}) {
        for (const std::string* doc : std::vector<const std::string*>{&good, &damaged}) {
            TYNPLXClientErrors::flushAllErrors();
            BodyPieces p;
            if (zip)
                p.zipHeaders(1);
            else
                p.plainHeaders({"doc"});
            FileSource source({{dir.write("doc", *doc), "doc"}});
            RecordingSink recording;
            RecordingMonitor monitor;
            auto streamer = makeStreamer(p, &source, recording, {zip, !zip, zip, false, &monitor});
            uint64_t sent = 0;
            int state = 0;
            const long result = streamer->Stream(sent, state);
            if (doc == &good) {
                EXPECT_EQ(result, S_OK) << "zip " << zip;
                continue;
            }
            EXPECT_EQ(result, STG_E_DOCFILECORRUPT) << "zip " << zip;
            EXPECT_TRUE(
                errorBookHas(zip ? "StreamZipFiles MD5Check Failure" : "StreamFiles MD5Check Failure"));
            EXPECT_EQ(std::count(monitor.events.begin(), monitor.events.end(), "EndFile"), 0);
            if (!zip) {
                EXPECT_NE(streamer->buffered().find(damaged), std::string::npos);
            }
        }
    }
}

// ---- zip ----

TEST_F(StreamerTest, ZipBodyCarriesOneArchiveWithEntriesNamedByIndex) {
    const std::string a = randomBytes(400000, 5);
    const std::string b = std::string(300000, 'z');
    pieces.zipHeaders(3);
    FileSource source(
        {{dir.write("a.txt", a), "a.txt"}, {dir.write("b.txt", b), "b.txt"}, {dir.write("e", ""), "e"}});
    RecordingMonitor monitor;
    auto streamer = makeStreamer(pieces, &source, sink, {true, false, true, false, &monitor});
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    ASSERT_EQ(sink.body.compare(0, pieces.form.size(), pieces.form), 0);
    const auto entries = readZip(zipPartOf(sink.body, kBoundary));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"0", a}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"1", b}));
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"2", ""}));
    for (size_t k = 0; k + 1 < sink.pushes.size(); ++k)
        EXPECT_EQ(sink.pushes[k], kChunk);
    EXPECT_EQ(monitor.events.back(), "EndTransfer");
}

// The streamer gives the zip writer each file's size, so ordinary files travel as plain zip
// entries: version 2.0, no Zip64 extra field, in the local header and in the central directory.
TEST_F(StreamerTest, ZipEntriesOfOrdinaryFilesArePlainZip) {
    pieces.zipHeaders(2);
    FileSource source({{dir.write("a.txt", randomBytes(300000, 9)), "a.txt"}, {dir.write("e", ""), "e"}});
    auto streamer = makeStreamer(pieces, &source, sink, {true, false, true});
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    const std::string zip = zipPartOf(sink.body, kBoundary);
    auto le16 = [&zip](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(zip[at]) |
                                     static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    auto hasZip64Field = [&](size_t at, size_t length) {
        for (size_t end = at + length; at + 4 <= end; at += 4 + le16(at + 2)) {
            if (le16(at) == 0x0001)
                return true;
        }
        return false;
    };
    ASSERT_GE(zip.size(), 22u);
    const size_t eocd = zip.size() - 22;
    ASSERT_EQ(zip.compare(eocd, 4, "PK\x05\x06"), 0);
    ASSERT_EQ(le16(eocd + 10), 2u);
    size_t at = le32(eocd + 16);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(zip.compare(at, 4, "PK\x01\x02"), 0);
        EXPECT_EQ(le16(at + 6), 20u) << "entry " << i;
        EXPECT_FALSE(hasZip64Field(at + 46 + le16(at + 28), le16(at + 30))) << "entry " << i;
        const size_t local = le32(at + 42);
        ASSERT_EQ(zip.compare(local, 4, "PK\x03\x04"), 0);
        EXPECT_EQ(le16(local + 4), 20u) << "entry " << i;
        EXPECT_FALSE(hasZip64Field(local + 30 + le16(local + 26), le16(local + 28))) << "entry " << i;
        at += 46 + le16(at + 28) + le16(at + 30) + le16(at + 32);
    }
    EXPECT_EQ(readZip(zip).size(), 2u);
}

TEST_F(StreamerTest, SmallArchiveReachesTheTransportOnlyWithTheClosingDelimiter) {
    ScopedEnv level("PLXZipLevel", "0");
    pieces.zipHeaders(1);
    FileSource source({{dir.write("a", "hello hello hello"), "a"}});
    auto streamer = makeStreamer(pieces, &source, sink, {true, false, true});
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    EXPECT_EQ(sink.pushes.size(), 1u);
    const auto entries = readZip(zipPartOf(sink.body, kBoundary));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, "hello hello hello");
    // Level 0 stores the entry: its bytes appear as they are.
    EXPECT_NE(sink.body.find("hello hello hello"), std::string::npos);
}

TEST_F(StreamerTest, ZipLevelOutOfRangeIsNamedInTheErrorBook) {
    for (const char* text : {"10", "-2"}) {
        ScopedEnv level("PLXZipLevel", text);
        pieces.zipHeaders(1);
        FileSource source({{dir.write("a", "hello"), "a"}});
        auto streamer = makeStreamer(pieces, &source, sink, {true, false, true});
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(streamer->Stream(sent, state), E_INVALIDARG) << text;
        const std::string expected =
            std::string("PLXZipLevel=") + text + " is out of range: expected a whole number from -1 to 9";
        const auto lines = errorBook();
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(expected + " : Return Code ", 0) == 0;
        });
        EXPECT_TRUE(named) << plxtest::joinedLines(lines);
    }
}

TEST_F(StreamerTest, ZipCancelledDuringTheSecondFileSendsNoClosingDelimiter) {
    class CancelSecond : public RecordingMonitor {
    public:
        long Progress(uint64_t bytes) override {
            RecordingMonitor::Progress(bytes);
            return events.size() >= 4 ? E_FAIL : S_OK; // StartTransfer, StartFile, EndFile, StartFile
        }
    } monitor;
    pieces.zipHeaders(2);
    FileSource source({{dir.write("a", "first"), "a"}, {dir.write("b", "second"), "b"}});
    auto streamer = makeStreamer(pieces, &source, sink, {true, false, true, false, &monitor});
    uint64_t sent = 0;
    int state = 0;
    EXPECT_EQ(streamer->Stream(sent, state), E_FAIL);
    EXPECT_EQ(sink.body.find(closing(kBoundary)), std::string::npos);
    EXPECT_EQ(streamer->buffered().find(closing(kBoundary)), std::string::npos);
}

// Passes every call to the file store it wraps, logs the life-cycle calls (its own end as
// "Release") and fails one of them once.
class FaultyStore final : public plxtest::ForwardingStore {
public:
    FaultyStore(TYNILockBytes2* inner, std::string failing, std::vector<std::string>& log)
        : ForwardingStore(inner), failing_(std::move(failing)), log_(log) {}
    long Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) override {
        return logged("Open", ForwardingStore::Open(mode, disposition, size, result));
    }
    long Close(uint32_t flags) override { return logged("Close", ForwardingStore::Close(flags)); }
    long Purge() override { return logged("Purge", ForwardingStore::Purge()); }

private:
    ~FaultyStore() override { log_.push_back("Release"); }
    long logged(const std::string& call, long result) {
        log_.push_back(call);
        if (call != failing_)
            return result;
        failing_.clear();
        return E_FAIL;
    }
    std::string failing_;
    std::vector<std::string>& log_;
};

TEST_F(StreamerTest, ZipEntryWhoseStoreFailsIsClosedAndPurgedBeforeItIsReleased) {
    class FaultySource : public FileSource {
    public:
        FaultySource(std::vector<SourceFile> files, std::string failing)
            : FileSource(std::move(files)), failing_(std::move(failing)) {}
        long getNextStream(TYNILockBytes2*& stream) override {
            const long result = FileSource::getNextStream(stream);
            if (result >= 0 && stream != nullptr)
                stream = new FaultyStore(stream, failing_, log);
            return result;
        }
        std::vector<std::string> log;

    private:
        std::string failing_;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Open", {"Open", "Close", "Purge", "Release"}},
        {"Close", {"Open", "Close", "Close", "Purge", "Release"}},
        {"Purge", {"Open", "Close", "Purge", "Close", "Purge", "Release"}},
    };
    for (const auto& [failing, calls] : cases) {
        SCOPED_TRACE(failing);
        BodyPieces p;
        p.zipHeaders(1);
        FaultySource source({{dir.write("a", "hello"), "a"}}, failing);
        RecordingSink recording;
        auto streamer = makeStreamer(p, &source, recording, {true, false, true});
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(streamer->Stream(sent, state), E_FAIL);
        EXPECT_EQ(source.log, calls);
    }
}

// ---- zstd ----

TEST_F(StreamerTest, ZstdBodyIsOneFrameOfThePlainChunkedBody) {
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    const std::string a = randomBytes(500000, 6);
    pieces.plainHeaders({"a", "b"});
    FileSource source({{dir.write("a", a), "a"}, {dir.write("b", "bbb"), "b"}});
    auto streamer = makeStreamer(pieces, &source, sink, {false, true, false, true});
    uint64_t length = 0;
    int chunked = 0;
    streamer->GetType(length, chunked);
    EXPECT_EQ(chunked, 1);
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(streamer->Stream(sent, state), S_OK);
    EXPECT_EQ(sent, sink.body.size());
    const auto decoded = zstdDecode(sink.body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, plainBody(kBoundary, pieces.form, {{"a", a}, {"b", "bbb"}}, true, true));
}

TEST_F(StreamerTest, ZstdStreamerWithoutTheLibrarySendsNothingRatherThanAnUncompressedBody) {
    // A library that does not load, and an empty name, which names no library at all (not on
    // Windows, whose C runtime removes a variable set to nothing).
#ifdef _WIN32
    for (const char* library : {"libplx-no-such-zstd.so"}) {
#else
    for (const char* library : {"libplx-no-such-zstd.so", ""}) {
#endif
        SCOPED_TRACE(library);
        TYNPLXClientErrors::flushAllErrors();
        {
            ScopedEnv missing("PLX_ZSTD_LIB", library);
            TYNPLXZstdLoad();
        }
        ASSERT_FALSE(TYNPLXZstdAvailable());
        BodyPieces p;
        p.plainHeaders({"a"});
        FileSource source({{dir.write("a", "abc"), "a"}});
        RecordingSink recording;
        auto streamer = makeStreamer(p, &source, recording, {true, false, false, true});
        TYNPLXZstdLoad();
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(streamer->Stream(sent, state), E_OUTOFMEMORY);
        EXPECT_TRUE(recording.pushes.empty());
        EXPECT_TRUE(errorBookHas("zstd compressor not available"));
    }
}
