// The check-in request builder and the argument checks of Checkin: form fields, part headers,
// the exact Content-Length, the chunked decision, refused checksums. Nothing here is sent.
#include "UploadTestSupport.h"

#include "ErrorBookLines.h"
#include "TYNHttpClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace upload_test;

// The private helpers of TYNPLXClient, reached through its test friend.
struct TYNPLXClientTestPeer {
    // Gathers the out parameters of _buildCheckinRequest and releases them in its destructor, so
    // the buffers are freed even when a failed ASSERT leaves the test early.
    struct Request {
        TYNUnicodeString boundary, closingBoundary, statusText;
        // The null and zero defaults matter: a build can fail before it has set everything, and
        // the destructor passes every member to the cleanup regardless.
        char* formFields = nullptr;
        uint64_t formFieldsLength = 0;
        char* closingBoundaryBytes = nullptr;
        uint64_t closingLength = 0, totalLength = 0, receiptLength = 0;
        char** fileHeaders = nullptr;
        unsigned int streamCount = 0;
        unsigned char chunked = 0;
        uint64_t contentLength = 0;
        TYNHttpClient* client = nullptr;
        char* receipt = nullptr;
        char* status = nullptr;
        TYNPLXClientHttpStreamer* streamer = nullptr;
        long result = 0;

        Request() = default;
        // The raw pointers have one owner. A copy would hand the same buffers to the cleanup a
        // second time.
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        ~Request() {
            // The build call never receives statusText, receipt, status and the closing, total and
            // receipt lengths. They are members because the cleanup takes the complete set, and
            // they keep their defaults until then.
            TYNPLXClient::_cleanupCheckinRequest(formFields, formFieldsLength, closingBoundaryBytes,
                                                 closingLength, totalLength, boundary, closingBoundary,
                                                 statusText, streamCount, fileHeaders, chunked, contentLength,
                                                 receiptLength, client, receipt, status, streamer);
        }
        std::string b() const { return boundary.ToUTF8(); }
        // Uses the reported length instead of looking for a terminator, so a wrong
        // formFieldsLength shows up in the comparison. Call it only after a successful build.
        std::string form() const { return std::string(formFields, formFieldsLength); }
        // A slot without a header reads as "(null)", which the zip test relies on. The index is
        // not checked, so it must be below streamCount.
        std::string header(unsigned i) const { return fileHeaders[i] ? fileHeaders[i] : "(null)"; }
    };

    static void build(Request& r, TYNInputStreamSource& source, TYNListValTYNUnicodeString& names,
                      TYNListValTYNUnicodeString& values, unsigned char checksum,
                      TYNPLXClient::StreamHandler handler, unsigned char zstd,
                      const char* cookie = "build-cookie") {
        // The count must be set before the call, which takes it as an argument next to the header
        // array. The result is stored, not asserted, because several tests expect the build to
        // fail.
        r.streamCount = source.getNumberOfStreams();
        r.result = TYNPLXClient::_buildCheckinRequest(
            "T-42", "http://127.0.0.1:9/plx/servlet/plx/checkin", cookie, r.boundary, r.closingBoundary,
            names, values, r.formFields, r.formFieldsLength, r.fileHeaders, r.streamCount, r.chunked,
            r.contentLength, source, r.closingBoundaryBytes, r.streamer, nullptr, r.client, checksum, handler,
            nullptr, zstd);
    }
    // Block and length are passed through by reference, so a test can preset them and see what a
    // failure leaves there.
    static long getFormField(const TYNListValTYNUnicodeString& names,
                             const TYNListValTYNUnicodeString& values, const TYNUnicodeString& boundary,
                             char*& block, uint64_t& length) {
        return TYNPLXClient::_getFormField(names, values, boundary, block, length);
    }
};

namespace {

using Peer = TYNPLXClientTestPeer;

TYNListValTYNUnicodeString list(std::initializer_list<const char*> items) {
    TYNListValTYNUnicodeString l;
    for (const char* item : items)
        l.Append(item);
    return l;
}

// Messages are filed under a session cookie, so a test reads them back with the cookie it gave to
// the call. For the Checkin overload without a cookie argument the tests use "xxx=xxx".
std::vector<std::string> messages(const char* key) {
    return plxtest::errorBookLines(key);
}

// Fills in the checksum text it was given but answers with a failure.
class ChecksumFailingSource : public FileSource {
public:
    using FileSource::FileSource;
    long getStreamChecksum(int index, TYNUnicodeString& checksum) override {
        FileSource::getStreamChecksum(index, checksum);
        return E_FAIL;
    }
};

class CheckinRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        TYNPLXClientTracing::initTracing();
        // The error book is shared by the whole process. It is emptied before and after each test
        // because several tests compare the exact messages or their number.
        TYNPLXClientErrors::flushAllErrors();
    }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    // Streams the built request's body into a recording sink.
    std::string streamBody(Peer::Request& r) {
        // Needs a successful build, since a refused one leaves the streamer null. Streaming reads
        // the source to its end, so a source used for another request must be rewound first.
        RecordingSink sink;
        r.streamer->AttachSink(&sink);
        uint64_t sent = 0;
        int state = 0;
        EXPECT_EQ(r.streamer->Stream(sent, state), S_OK);
        return sink.body;
    }

    TempDir dir;
};

} // namespace

TEST_F(CheckinRequestTest, FormFieldsFollowTheCallersOwnInTableOrder) {
    // The optional values have gaps on purpose: correlation for files 0 and 2, format for files 0
    // and 1. A gap yields no field, and the suffix is the stream's index, so C2 goes out as
    // __plx__corelation_2 and not as _1. Fields are grouped by kind, not by file.
    FileSource source({{dir.write("a", "1"), "a", std::nullopt, std::nullopt, "C0", "F0"},
                       {dir.write("b", "2"), "b", std::nullopt, std::nullopt, std::nullopt, "F1"},
                       {dir.write("c", "3"), "c", std::nullopt, std::nullopt, "C2"}});
    auto names = list({"own"});
    auto values = list({"v"});
    Peer::Request r;
    Peer::build(r, source, names, values, 1, TYNPLXClient::StreamHandlerPlain, 0);
    ASSERT_EQ(r.result, S_OK);
    EXPECT_EQ(r.form(), formBlock(r.b(), {{"own", "v"},
                                          {"__plx__jobTicket", "T-42"},
                                          {"__plx__corelation_0", "C0"},
                                          {"__plx__corelation_2", "C2"},
                                          {"__plx__format_0", "F0"},
                                          {"__plx__format_1", "F1"}}));
    // The appended fields stay in the caller's lists.
    EXPECT_EQ(names.Size(), 6);
    // These lists are indexed from 1: after six fields the last value is at 6.
    EXPECT_EQ(values[6].ToUTF8(), "F1");
    EXPECT_EQ(r.header(1), partHeader(r.b(), "b"));
    EXPECT_EQ(r.closingBoundary.ToUTF8(), closing(r.b()));
    EXPECT_EQ(std::string(r.closingBoundaryBytes), closing(r.b()));
}

TEST_F(CheckinRequestTest, ExistingJobTicketFieldIsKept) {
    FileSource source({{dir.write("a", "1"), "a"}});
    auto names = list({"__plx__jobTicket"});
    auto values = list({"mine"});
    Peer::Request r;
    Peer::build(r, source, names, values, 0, TYNPLXClient::StreamHandlerPlain, 0);
    ASSERT_EQ(r.result, S_OK);
    // The caller's "mine" wins over the ticket T-42 given to the build, and no second job ticket
    // field is added.
    EXPECT_EQ(r.form(), formBlock(r.b(), {{"__plx__jobTicket", "mine"}}));
}

TEST_F(CheckinRequestTest, ContentLengthIsTheExactBodyLengthWithAndWithoutFooters) {
    // A large, an empty and a one-byte file. The last name holds "ï", two bytes in UTF-8, so a
    // length counted in characters would come out one byte short of the body.
    FileSource source({{dir.write("a", randomBytes(150000)), "a"},
                       {dir.write("b", ""), "b"},
                       {dir.write("c", "x"), "naïve \"quoted\".txt"}});
    for (unsigned char checksum : {1, 0}) {
        // The pass before has streamed the files to their end; without the rewind the second body
        // would lack their content.
        source.rewind();
        TYNListValTYNUnicodeString names, values;
        Peer::Request r;
        Peer::build(r, source, names, values, checksum, TYNPLXClient::StreamHandlerPlain, 0);
        ASSERT_EQ(r.result, S_OK);
        EXPECT_EQ(r.chunked, 0);
        EXPECT_EQ(r.b().size(), 12u);
        // Names go into the filename attribute as UTF-8, unescaped.
        EXPECT_EQ(r.header(2), partHeader(r.b(), "naïve \"quoted\".txt"));
        uint64_t length = 0;
        // Starts at 1 so that the 0 expected below can come only from GetType.
        int chunked = 1;
        r.streamer->GetType(length, chunked);
        EXPECT_EQ(chunked, 0);
        EXPECT_EQ(length, r.contentLength);
        // The announced length is compared with the bytes really produced, so any part that is
        // counted but not sent, or sent but not counted, fails here.
        EXPECT_EQ(streamBody(r).size(), r.contentLength) << "checksum " << int(checksum);
    }
}

TEST_F(CheckinRequestTest, FooterSizeIsCountedForTheBoundaryAtHand) {
    // 100 bytes plus the boundary: 112 for the usual 12 characters, fewer for a shorter one.
    for (const char* b : {"vq1700000000", "vq999", "vq0"}) {
        char* bytes = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(TYNPLXClientHttpStreamer::_BuildChecksumFooter(b, "{MD5}d41d8cd98f00b204e9800998ecf8427e",
                                                                 bytes, length),
                  S_OK);
        EXPECT_EQ(std::string(bytes), footer(b, "{MD5}d41d8cd98f00b204e9800998ecf8427e"));
        // By this formula "vq1700000000" gives 100 + 12 = 112, "vq999" gives 105 and "vq0" gives
        // 103. A fixed 112 would announce too much for the short ones.
        EXPECT_EQ(length, 100 + std::strlen(b));
        // The builder allocates the footer and the caller releases it with delete[].
        delete[] bytes;
    }
}

TEST_F(CheckinRequestTest, ChunkingStartsOneByteAboveTheFixedLengthLimit) {
    // The largest content length still sent unchunked: 2040109465 goes out with a fixed length,
    // 2040109466 is chunked.
    constexpr uint64_t kLimit = 2040109465;
    FileSource source({{dir.write("a", ""), "a"}, {dir.write("b", ""), "b"}});
    // The overhead (form block, headers, footers, line ends, closing) depends only on the
    // boundary's length, which is the same for every boundary of this era.
    uint64_t overhead = 0;
    {
        // The override makes the source report a chosen total, so sizes near the limit need no
        // files of that size. With a total of 0 the content length is the overhead alone.
        source.totalOverride = 0;
        TYNListValTYNUnicodeString names, values;
        Peer::Request r;
        Peer::build(r, source, names, values, 1, TYNPLXClient::StreamHandlerPlain, 0);
        ASSERT_EQ(r.result, S_OK);
        overhead = r.contentLength;
    }
    struct Case {
        uint64_t contentLength;
        TYNPLXClient::StreamHandler handler;
        unsigned char zstd;
        unsigned char chunked;
    };
    // The rows take the limit itself, one byte above it, the limit with zstd, which is chunked
    // whatever the size, and a length well below.
    for (const Case& c : {Case{kLimit, TYNPLXClient::StreamHandlerPlain, 0, 0},
                          Case{kLimit + 1, TYNPLXClient::StreamHandlerPlain, 0, 1},
                          Case{kLimit, TYNPLXClient::StreamHandlerZstd, 1, 1},
                          Case{kLimit - 1000, TYNPLXClient::StreamHandlerPlain, 0, 0}}) {
        // Subtracting the overhead makes the complete body hit the wanted length. If the overhead
        // were 1000, the first case would report 2040108465 bytes of files for a content length of
        // 2040109465.
        source.totalOverride = c.contentLength - overhead;
        TYNListValTYNUnicodeString names, values;
        Peer::Request r;
        Peer::build(r, source, names, values, 1, c.handler, c.zstd);
        ASSERT_EQ(r.result, S_OK);
        EXPECT_EQ(r.contentLength, c.contentLength);
        EXPECT_EQ(r.chunked, c.chunked) << c.contentLength;
    }
    // Zip is always chunked.
    source.totalOverride = 10;
    TYNListValTYNUnicodeString names, values;
    Peer::Request r;
    // The total is only 10 bytes here, so it is the handler that decides, not the size.
    Peer::build(r, source, names, values, 1, TYNPLXClient::StreamHandlerZip, 0);
    ASSERT_EQ(r.result, S_OK);
    EXPECT_EQ(r.chunked, 1);
}

TEST_F(CheckinRequestTest, ZipRequestHasOneHeaderNameFieldsAndNoChecksums) {
    FileSource source({{dir.write("a", "1"), "a.txt"}, {dir.write("b", "2"), "b.txt"}});
    TYNListValTYNUnicodeString names, values;
    Peer::Request r;
    // Checksums are asked for with 1, yet the body below must hold no footer: the zip handler
    // overrides the request.
    Peer::build(r, source, names, values, 1, TYNPLXClient::StreamHandlerZip, 0);
    ASSERT_EQ(r.result, S_OK);
    EXPECT_EQ(r.header(0), zipHeader(r.b()));
    // Both files travel in one zip part, so only slot 0 gets a header although the stream count is
    // 2.
    EXPECT_EQ(r.header(1), "(null)");
    EXPECT_EQ(r.form(), formBlock(r.b(), {{"__plx__jobTicket", "T-42"},
                                          {"__plx__filename_0", "a.txt"},
                                          {"__plx__filename_1", "b.txt"}}));
    const std::string body = streamBody(r);
    EXPECT_EQ(body.find("checksumfooter"), std::string::npos);
    const auto entries = readZip(zipPartOf(body, r.b()));
    ASSERT_EQ(entries.size(), 2u);
    // Entries are named by stream index. The real names, a.txt and b.txt, travel in the
    // __plx__filename_ fields, so both sides have to keep the same order.
    EXPECT_EQ(entries[0].first, "0");
    EXPECT_EQ(entries[1].second, "2");
}

TEST_F(CheckinRequestTest, MalformedSuppliedChecksumIsRefusedBeforeAnythingIsSent) {
    // In order: too few digits, no {MD5} prefix, a "g" among the digits, another prefix, and 33
    // digits instead of 32.
    const std::vector<std::string> refused = {
        "{MD5}abc", "d41d8cd98f00b204e9800998ecf8427e", "{MD5}d41d8cd98f00b204e9800998ecf8427g",
        "{SHA}d41d8cd98f00b204e9800998ecf8427e", "{MD5}d41d8cd98f00b204e9800998ecf8427e0"};
    // The streamer sends a supplied text whatever the source answered with it, a failure too.
    for (const std::string& text : refused) {
        for (bool failedAnswer : {false, true}) {
            // Every round uses the same cookie, so messages left from the round before would break
            // the count of one below.
            TYNPLXClientErrors::flushAllErrors();
            const std::vector<SourceFile> files = {{dir.write("a", "1"), "a", text}};
            std::unique_ptr<FileSource> source = failedAnswer ? std::make_unique<ChecksumFailingSource>(files)
                                                              : std::make_unique<FileSource>(files);
            TYNListValTYNUnicodeString names, values;
            Peer::Request r;
            Peer::build(r, *source, names, values, 1, TYNPLXClient::StreamHandlerPlain, 0);
            EXPECT_EQ(r.result, E_INVALIDARG) << text << " failed answer " << failedAnswer;
            // No streamer was created, so there is nothing the request could be sent with.
            EXPECT_EQ(r.streamer, nullptr);
            const auto book = messages("build-cookie");
            ASSERT_EQ(book.size(), 1u);
            EXPECT_NE(book[0].find("expected {MD5} followed by 32 hexadecimal digits"), std::string::npos)
                << book[0];
        }
    }
    // Upper-case digits are hexadecimal too; without footers the checksum is not looked at.
    for (auto [text, checksum] :
         {std::pair<const char*, unsigned char>{"{MD5}D41D8CD98F00B204E9800998ECF8427E", 1},
          std::pair<const char*, unsigned char>{"bogus", 0}}) {
        FileSource source({{dir.write("a", "1"), "a", std::string(text)}});
        TYNListValTYNUnicodeString names, values;
        Peer::Request r;
        Peer::build(r, source, names, values, checksum, TYNPLXClient::StreamHandlerPlain, 0);
        EXPECT_EQ(r.result, S_OK) << text;
    }
}

TEST_F(CheckinRequestTest, FormFieldListsOfDifferentLengthFail) {
    // Both out values start as junk, so the null and 0 expected below show that the failing call
    // reset them. The pointer is never dereferenced or freed.
    char* block = reinterpret_cast<char*>(1);
    uint64_t length = 7;
    EXPECT_EQ(Peer::getFormField(list({"a", "b"}), list({"1"}), "vq1", block, length), E_INVALIDARG);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(length, 0u);

    FileSource source({{dir.write("a", "1"), "a"}});
    auto names = list({"a", "b"});
    auto values = list({"1"});
    Peer::Request r;
    Peer::build(r, source, names, values, 0, TYNPLXClient::StreamHandlerPlain, 0);
    EXPECT_EQ(r.result, E_INVALIDARG);
    const auto book = messages("build-cookie");
    ASSERT_FALSE(book.empty());
    // Only the last message is compared, since the failure may be reported by more than one step.
    // The code in the text is E_INVALIDARG in hexadecimal.
    EXPECT_EQ(book.back(), "Failed to get form field header ! : Return Code 80070057");
}

TEST_F(CheckinRequestTest, SourceWithoutTotalFailsWithItsCode) {
    // Overrides just the byte count. The code it returns must come out of the build unchanged, not
    // turned into a general E_INVALIDARG.
    class NoTotal : public FileSource {
    public:
        long getISSBytesCount(uint64_t&) override { return STG_E_DOCFILECORRUPT; }
    } source;
    TYNListValTYNUnicodeString names, values;
    Peer::Request r;
    Peer::build(r, source, names, values, 0, TYNPLXClient::StreamHandlerPlain, 0);
    EXPECT_EQ(r.result, STG_E_DOCFILECORRUPT);
    EXPECT_EQ(messages("build-cookie"),
              (std::vector<std::string>{
                  "Invalid input stream source getISSBytesCount failed : Return Code 80030109"}));
}

// ---- argument checks of Checkin ----

TEST_F(CheckinRequestTest, CheckinRefusesMissingArgumentsInOrder) {
    FileSource source({{dir.write("a", "1"), "a"}});
    struct Case {
        const char* cookie;
        TYNInputStreamSource* source;
        const char* ticket;
        const char* url;
        const char* message;
    };
    // Each row supplies one more argument than the row before, so the message shows which check
    // comes first. The first row lacks everything and must still report the cookie. A different
    // cookie per row keeps the messages apart.
    for (const Case& c : {Case{"", nullptr, "", "", "Empty KWM session cookie is null"},
                          Case{"k1", nullptr, "", "", "No InputStreamSource to checkin is null"},
                          Case{"k2", &source, "", "", "Empty job ticket"},
                          Case{"k3", &source, "T", "", "Empty checkin URL "}}) {
        TYNListValTYNUnicodeString names, values;
        // Starts with old text to show that the reply is cleared even when the call is refused
        // before any request.
        TYNUnicodeString reply = "stale";
        const long result = TYNPLXClient::Checkin(c.ticket, c.url, c.cookie, names, values, c.source, "",
                                                  reply, nullptr, nullptr, TYNPLXClient::StreamHandlerPlain);
        EXPECT_EQ(result, E_INVALIDARG) << c.message;
        EXPECT_TRUE(reply.IsEmpty());
        EXPECT_EQ(messages(c.cookie),
                  (std::vector<std::string>{std::string(c.message) + " : Return Code 80070057"}));
    }
}

TEST_F(CheckinRequestTest, CheckinOfASourceWithoutStreamsSendsNothing) {
    FileSource empty;
    TYNUnicodeString reply;
    // Port 9 on loopback: a ping would fail, so success shows that nothing was sent.
    EXPECT_EQ(TYNPLXClient::Checkin("T", "http://127.0.0.1:9/plx/servlet/plx/checkin", &empty, reply, nullptr,
                                    nullptr, TYNPLXClient::StreamHandlerPlain),
              0);
    EXPECT_TRUE(messages("xxx=xxx").empty());
}

TEST_F(CheckinRequestTest, UnreachableServerFailsInThePing) {
    FileSource source({{dir.write("a", "1"), "a"}});
    TYNUnicodeString reply;
    // Only the sign is checked: a failure is negative, and its exact code is left open.
    EXPECT_LT(TYNPLXClient::Checkin("T", "http://127.0.0.1:9/plx/servlet/plx/checkin", &source, reply,
                                    nullptr, nullptr, TYNPLXClient::StreamHandlerPlain),
              0);
    const auto book = messages("xxx=xxx");
    // The connection error comes first and the message of the failed GET that wraps it second.
    // Further messages may follow, and only the beginnings are compared, so the rest of the
    // wording can vary.
    ASSERT_GE(book.size(), 2u);
    EXPECT_EQ(book[0].rfind("Failed to connect to 127.0.0.1 port 9", 0), 0u) << book[0];
    EXPECT_EQ(book[1].rfind("HttpClient.Get failed !", 0), 0u) << book[1];
}
