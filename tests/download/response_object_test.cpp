// The response object over header sets held in memory: status and special headers, the choice
// of body manager, zstd decoding, error bodies, transport errors and the abort report.
#include "DownloadTestSupport.h"

#include "TYNPLXZstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zstd.h>

using namespace dltest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// One response with the sink and monitor it talks to. The destructor's body releases the response
// before the members are destroyed, so whatever it still reports on its way out reaches live
// objects.
struct Exchange {
    MemorySink sink;
    RecordingMonitor monitor;
    // Owned through one reference. A test that releases it early must set this to null, otherwise
    // the destructor releases it a second time.
    MemoryHeadersResponse* response;

    explicit Exchange(bool checksum = false) {
        TYNUnicodeString name("R");
        response = new MemoryHeadersResponse(new TYNHttpAsyncClient("Vantorque", 1, 1, true), &sink,
                                             checksum ? 1 : 0, TYNPLXClient::StreamHandlerPlain, &monitor, 1,
                                             name, nullptr, nullptr);
    }
    ~Exchange() {
        if (response)
            response->Release();
    }
    // Delivers body in blocks of blockSize (0: one block), then the end; answers the last result.
    long run(const std::string& body, size_t blockSize = 0) {
        // An empty body with blockSize 0 would give a step of 0; the lower bound of 1 keeps the
        // step positive, and the loop then runs no round, so just the end is delivered.
        const size_t step = blockSize == 0 ? std::max<size_t>(body.size(), 1) : blockSize;
        int index = 0;
        for (size_t at = 0; at < body.size(); at += step) {
            const long r =
                deliverBlock(*response, body.data() + at, std::min(step, body.size() - at), index++);
            if (r < 0)
                return r;
        }
        return deliverBlock(*response, nullptr, 0, index);
    }
};

// Replaces the whole header list, so tests add further headers after this call. size is the
// announced total and need not match the body that is run, which lets a test stop short of it.
void singleFileHeaders(MemoryHeadersResponse& r, const std::string& disposition, uint64_t size) {
    r.headers = {{"__file_count__", "1"},
                 {"__total_bytes__", std::to_string(size)},
                 {"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", disposition}};
}

TEST(ResponseObject, ErrorStatusTurnsEveryBodyBlockIntoAMessageAndFails) {
    Exchange x;
    x.response->status = "404";
    // Twelve characters in blocks of seven arrive as "No such" and " job.", then the empty end
    // block, which gives the three message lines after the status line. run stops at a negative
    // result, so both text blocks were accepted and E_FAIL is the end block's answer.
    EXPECT_EQ(x.run("No such job.", 7), E_FAIL);
    EXPECT_THAT(x.monitor.errors(),
                ElementsAre("R : Bad reply status : Code 404", "R : No such", "R :  job.", "R : "));
    EXPECT_TRUE(x.sink.asked().empty());
    EXPECT_EQ(x.monitor.status(), E_FAIL);
    EXPECT_EQ(x.monitor.calls().back(), "EndTransfer");
    // The response is still alive here, so a count of 1 shows that it holds no reference to the
    // monitor once the transfer has ended, and not only after its destruction.
    EXPECT_EQ(x.monitor.refs(), 1);
}

TEST(ResponseObject, SingleFileIsWrittenUnderItsQuotedName) {
    Exchange x(true);
    singleFileHeaders(*x.response, "attachment; filename=\"a b.txt\"", 5);
    // Blocks of three cut the body as "hel", "lo\r", "\nch": the line end between content and
    // footer is split, so the parser has to carry state from block to block.
    EXPECT_EQ(x.run("hello\r\nchecksumfooter\r\n" + md5Text("hello") + "\r\n", 3), 0)
        << ::testing::PrintToString(x.monitor.errors());
    EXPECT_EQ(x.sink.record("a b.txt")->content, "hello");
    EXPECT_THAT(x.monitor.calls(), ElementsAre("StartTransfer(5,1)", "StartFile(a b.txt,5)", "EndFile",
                                               "SetStatus(0)", "EndTransfer"));
}

TEST(ResponseObject, FileNameWithoutClosingQuoteIsAFailure) {
    Exchange x;
    singleFileHeaders(*x.response, "attachment; filename=\"a.txt", 1);
    EXPECT_LT(x.run("x"), 0);
    EXPECT_THAT(x.monitor.errors(), Contains("R : bad content disposition header no filename="));
    EXPECT_TRUE(x.sink.asked().empty());
}

TEST(ResponseObject, ZipMarkerMustBeExactlyTrue) {
    for (const char* marker : {"true", "TRUE", "true "}) {
        Exchange x(true);
        singleFileHeaders(*x.response, "attachment; filename=\"t.zip\"", 10);
        x.response->headers.emplace_back("__plx_server_zip__", marker);
        // The result is ignored: ten bytes without a footer are no complete checksummed body, and
        // the test asks only which way the sink was opened.
        x.run(std::string(10, 'z'));
        const bool zip = std::string(marker) == "true";
        EXPECT_THAT(x.sink.asked(), ElementsAre(zip ? "zip:t.zip" : "name:t.zip")) << marker;
    }
}

TEST(ResponseObject, CorrelationIdIsAskedFirstAndNameOnlyWhenTheSinkDoesNotKnowIds) {
    {
        Exchange x;
        x.sink.mapCorelation("ID-7", "target");
        singleFileHeaders(*x.response, "attachment; filename=\"f\"", 1);
        x.response->headers.emplace_back("X-CorelationID", "ID-7");
        EXPECT_EQ(x.run("x"), 0);
        EXPECT_THAT(x.sink.asked(), ElementsAre("id:ID-7"));
        EXPECT_EQ(x.sink.record("target")->content, "x");
    }
    {
        Exchange x;
        singleFileHeaders(*x.response, "attachment; filename=\"f\"", 1);
        x.response->headers.emplace_back("X-CorelationID", "ID-7");
        EXPECT_EQ(x.run("x"), 0);
        // This sink was told of no id, so the lookup by id finds nothing and the response falls
        // back to the name, in that order.
        EXPECT_THAT(x.sink.asked(), ElementsAre("id:ID-7", "name:f"));
    }
}

TEST(ResponseObject, MissingRequiredHeaderIsReportedByName) {
    Exchange x;
    x.response->headers = {{"__file_count__", "1"}, {"Content-Type", "application/octet-stream"}};
    EXPECT_LT(x.run("x"), 0);
    EXPECT_THAT(x.monitor.errors(),
                Contains("RpHttpAsyncClient->GetResponseHeaders Failed for header: __total_bytes__: "));
}

TEST(ResponseObject, MultipartWithoutBoundaryFails) {
    Exchange x;
    // The boundary parameter is present but empty, which has to count as missing: with an empty
    // delimiter the two parts could not be told apart.
    x.response->headers = {
        {"__file_count__", "2"}, {"__total_bytes__", "2"}, {"Content-Type", "multipart/mixed; boundary="}};
    EXPECT_LT(x.run("x"), 0);
    EXPECT_THAT(x.monitor.errors(), Contains("R : bad content type header no boundary"));
}

TEST(ResponseObject, TransportErrorEndsTheTransferWithItsStatus) {
    Exchange x;
    singleFileHeaders(*x.response, "attachment; filename=\"f\"", 10);
    EXPECT_EQ(deliverBlock(*x.response, "abc", 3, 0), 0);
    // The transport's error comes with an empty block. The response answers with the very code it
    // was given and hands it to the monitor as the final status.
    EXPECT_EQ(deliverBlock(*x.response, nullptr, 0, 1, E_ABORT), E_ABORT);
    EXPECT_THAT(x.monitor.errors(),
                Contains("R : TYNPLXHttpAsyncObject::ReceiveCallBack called with an Error"));
    EXPECT_EQ(x.monitor.status(), E_ABORT);
    // Once the transfer is over, further blocks are refused without a report.
    const size_t calls = x.monitor.calls().size();
    EXPECT_EQ(deliverBlock(*x.response, "x", 1, 2), E_FAIL);
    EXPECT_EQ(x.monitor.calls().size(), calls);
}

TEST(ResponseObject, DestroyedBeforeTheEndReportsAborting) {
    Exchange x;
    singleFileHeaders(*x.response, "attachment; filename=\"f\"", 10);
    EXPECT_EQ(deliverBlock(*x.response, "abc", 3, 0), 0);
    x.response->Release();
    x.response = nullptr;
    const auto calls = x.monitor.calls();
    // Fatal on purpose: the iterator end() - 3 below is valid only with at least three calls.
    // 80004005 is E_FAIL in hexadecimal.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
                ElementsAre("SetStatus(80004005)", "PushError(|Aborting)", "EndTransfer"));
    EXPECT_EQ(x.monitor.refs(), 1);
    EXPECT_TRUE(x.sink.record("f")->released);
}

TEST(ResponseObject, ForgottenMonitorHearsNothingMore) {
    Exchange x;
    x.response->Forget();
    // No end was delivered before this release, as in the test above, where the monitor hears of
    // the abort; after Forget it must hear none of that.
    x.response->Release();
    x.response = nullptr;
    EXPECT_TRUE(x.monitor.calls().empty());
    EXPECT_EQ(x.monitor.refs(), 1);
}

// One zstd frame, made with the library the client loaded.
std::string zstdFrame(const std::string& input) {
    const TYNPLXZstdFunctions& z = TYNPLXZstdTable();
    ZSTD_CCtx_s* stream = z.createCStream();
    std::string out;
    std::vector<char> buffer(z.CStreamOutSize());
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    // Each round offers the remaining input with ZSTD_e_end and a fresh output buffer. zstd
    // returns how much is still to be flushed, so 0 means that the frame is complete, and a
    // positive value that another round is needed.
    for (;;) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const size_t left = z.compressStream2(stream, reinterpret_cast<ZSTD_outBuffer_s*>(&o),
                                              reinterpret_cast<ZSTD_inBuffer_s*>(&in), ZSTD_e_end);
        out.append(buffer.data(), o.pos);
        if (z.isError(left) || left == 0)
            break;
    }
    z.freeCStream(stream);
    return out;
}

TEST(ResponseObject, ZstdBodyIsDecodedInEveryBlockSplit) {
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    // Highly compressible files decompress to far more than one output buffer per block.
    const std::vector<Part> parts = {{"zeros.bin", std::string(3u << 20, '\0'), ""},
                                     {"text.txt", "some text\r\n", ""},
                                     {"tail.bin", std::string(200000, 'q'), ""}};
    const std::string frame = zstdFrame(multipartBody(parts, "zb", 'B', true));
    for (size_t blockSize : {size_t(0), size_t(1000), size_t(7)}) {
        Exchange x(true);
        // 3345739 is the sum of the three contents: 3 * 1048576 = 3145728, plus 11 for the text
        // with its line end, plus 200000. It counts decoded bytes, not those of the frame.
        x.response->headers = {{"__file_count__", "3"},
                               {"__total_bytes__", "3345739"},
                               {"Content-Type", "multipart/mixed; boundary=zb"},
                               {"Content-Encoding", "zstd"}};
        EXPECT_EQ(x.run(frame, blockSize), 0) << blockSize << ::testing::PrintToString(x.monitor.errors());
        for (const Part& part : parts)
            EXPECT_EQ(x.sink.record(part.name)->content, part.content) << blockSize;
    }
}

TEST(ResponseObject, BrokenZstdBodyFails) {
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    Exchange x;
    singleFileHeaders(*x.response, "attachment; filename=\"f\"", 10);
    x.response->headers.emplace_back("Content-Encoding", "zstd");
    ::testing::internal::CaptureStdout();
    const long result = x.run("definitely not a zstd frame");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_LT(result, 0);
    EXPECT_THAT(x.monitor.errors(), Contains("R : Failed to process zstd decompress"));
    // The failed step's code, in decimal, once (beside the trace channel's ERROR lines).
    const std::string line = std::to_string(result) + "\r\n";
    // Position 0 means that the code is the first thing printed; the second search starts just
    // behind it, so a repeated code would be found.
    EXPECT_EQ(printed.find(line), 0u) << printed;
    EXPECT_EQ(printed.find(line, line.size()), std::string::npos) << printed;
}

} // namespace
