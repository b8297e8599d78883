// Streamed request bodies: the streamer pushes through Send, the transport hands the bytes to
// libcurl as they come, with a fixed Content-Length or chunked.

#include "http_test_helpers.h"

#include "RawHttpListener.h"
#include "TYNHttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

using httptest::Malloced;
using httptest::PatternStreamer;
using httptest::Status;
using plxtest::RawHttpListener;
using plxtest::ScriptedResponse;

namespace {

int Open(TYNHttpClient& client, const RawHttpListener& server) {
    int result = client.OpenRequest("POST", TYNUnicodeString(server.Url("/servlet/plx/checkin").c_str()),
                                    TYN_HTTP_FLAG_KEEP_CONNECTION, nullptr);
    if (result == 0)
        result = client.AddRequestHeaders("Content-Type: multipart/form-data; boundary=vq1\r\n",
                                          TYN_HTTP_ADDREQ_FLAG_COALESCE);
    return result;
}

} // namespace

TEST(HttpStreamed, FixedLengthBodyArrivesByteExact) {
    RawHttpListener server;
    server.Script({.status = 200, .body = "receipt"});
    const uint64_t size = 3 * 131072 + 7;
    PatternStreamer streamer(size, size, false);
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Open(client, server), 0);
    ASSERT_EQ(client.SendRequest(&streamer), 0);
    EXPECT_EQ(Status(client), "200");
    Malloced receipt;
    uint64_t length = 0;
    ASSERT_EQ(client.Download(length, receipt.p), 0);
    EXPECT_EQ(std::string(receipt.p, length), "receipt");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(RawHttpListener::HeaderValue(requests[0], "Content-Length"), std::to_string(size));
    EXPECT_EQ(RawHttpListener::HeaderValue(requests[0], "Transfer-Encoding"), "");
    EXPECT_EQ(requests[0].find("Expect:"), std::string::npos);
    const std::string body = RawHttpListener::Body(requests[0]);
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == streamer.Body());
}

TEST(HttpStreamed, ChunkedBodyArrivesByteExact) {
    RawHttpListener server;
    const uint64_t size = 2 * 131072 + 4321;
    PatternStreamer streamer(0, size, true, 50000);
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Open(client, server), 0);
    ASSERT_EQ(client.SendRequest(&streamer), 0);
    EXPECT_EQ(Status(client), "200");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(RawHttpListener::HeaderValue(requests[0], "Transfer-Encoding"), "chunked");
    EXPECT_EQ(RawHttpListener::HeaderValue(requests[0], "Content-Length"), "");
    const std::string body = RawHttpListener::Body(requests[0]);
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == streamer.Body());
}

TEST(HttpStreamed, EmptyBodiesGoOutWhole) {
    RawHttpListener server;
    for (const bool chunked : {false, true}) {
        PatternStreamer streamer(0, 0, chunked);
        TYNHttpClient client("Vantorque", 1, 1);
        ASSERT_EQ(Open(client, server), 0);
        ASSERT_EQ(client.SendRequest(&streamer), 0) << chunked;
        EXPECT_EQ(Status(client), "200");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RawHttpListener::HeaderValue(requests[0], "Content-Length"), "0");
    EXPECT_EQ(RawHttpListener::Body(requests[1]), "");
}

TEST(HttpStreamed, BodyShorterOrLongerThanAnnouncedFailsWithoutHanging) {
    struct Case {
        uint64_t announced;
        uint64_t produced;
    };
    for (const Case c : {Case{1000, 600}, Case{200000, 131072}, Case{600, 1000}, Case{131072, 131073}}) {
        RawHttpListener server;
        PatternStreamer streamer(c.announced, c.produced, false);
        TYNHttpClient client("Vantorque", 1, 1);
        ASSERT_EQ(Open(client, server), 0);
        EXPECT_EQ(client.SendRequest(&streamer), TYN_HTTP_E_BODY_LENGTH)
            << c.announced << " vs " << c.produced;
        // The failed exchange cannot be read as if it had succeeded.
        Malloced body;
        uint64_t length = 0;
        EXPECT_LT(client.Download(length, body.p), 0);
    }
}

TEST(HttpStreamed, StreamerFailureIsReturnedAndNothingMoreIsSent) {
    class FailingStreamer : public PatternStreamer {
    public:
        FailingStreamer() : PatternStreamer(1000000, 1000000, false) {}
        long Stream(uint64_t& sent, int& state) override {
            sent = 0;
            state = 2;
            if (Send(Body().data(), 1000) < 0)
                return E_FAIL;
            state = 1;
            return STG_E_DOCFILECORRUPT;
        }
    };
    RawHttpListener server;
    FailingStreamer streamer;
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Open(client, server), 0);
    EXPECT_EQ(client.SendRequest(&streamer), STG_E_DOCFILECORRUPT);
    EXPECT_TRUE(server.Requests().empty() || server.Requests()[0].size() < 1000000);
}

TEST(HttpStreamed, AnAnswerBeforeTheEndOfTheUploadKeepsItsStatus) {
    RawHttpListener server;
    server.Script(
        {.status = 413, .reason = "Payload Too Large", .body = "too large", .answerBeforeBody = true});
    const uint64_t size = 64ull * 1024 * 1024; // far more than the socket buffers hold
    PatternStreamer streamer(size, size, false);
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Open(client, server), 0);
    EXPECT_EQ(client.SendRequest(&streamer), 0);
    EXPECT_EQ(Status(client), "413");
    EXPECT_EQ(streamer.failedSend, E_ABORT) << "the streamer is told to stop";
    Malloced body;
    uint64_t length = 0;
    ASSERT_EQ(client.Download(length, body.p), 0);
    EXPECT_EQ(std::string(body.p, length), "too large");
}

TEST(HttpStreamed, SendWithoutATransportIsRefused) {
    class Direct : public PatternStreamer {
    public:
        Direct() : PatternStreamer(10, 10, false) {}
        long Try() { return Send("0123456789", 10); }
    };
    Direct streamer;
    EXPECT_EQ(streamer.Try(), TYN_HTTP_E_INCORRECT_HANDLE_STATE);
}

namespace {

// Produces Pattern(size) alternating Send and SendFrom pieces of `piece` bytes; the source of a
// SendFrom writes the pattern where libcurl asks and may fail once `failAt` bytes of the body
// are written.
class PullingStreamer : public PatternStreamer {
public:
    PullingStreamer(uint64_t size, bool chunked, size_t piece, uint64_t failAt = UINT64_MAX)
        : PatternStreamer(chunked ? 0 : size, size, chunked, piece), piece_(piece), failAt_(failAt) {}

    long Stream(uint64_t& sent, int& state) override {
        bool pull = true;
        return plxtest::streamInPieces(Body().size(), piece_, sent, state, [&](uint64_t at, size_t n) {
            Writer writer(*this, at);
            const long result = pull ? SendFrom(writer, n) : Send(Body().data() + at, n);
            pull = !pull;
            return result;
        });
    }
    size_t fills = 0;
    uint64_t filled = 0;

private:
    class Writer final : public Source {
    public:
        Writer(PullingStreamer& owner, size_t at) : owner_(owner), at_(at) {}
        long Fill(char* dest, size_t length) override {
            if (at_ + length > owner_.failAt_)
                return STG_E_DOCFILECORRUPT;
            std::memcpy(dest, owner_.Body().data() + at_, length);
            at_ += length;
            ++owner_.fills;
            owner_.filled += length;
            return S_OK;
        }

    private:
        PullingStreamer& owner_;
        size_t at_;
    };
    size_t piece_;
    uint64_t failAt_;
};

} // namespace

TEST(HttpStreamed, BytesWrittenOnDemandArriveInOrderWithTheSentOnes) {
    struct Case {
        bool chunked;
        uint64_t size;
        size_t piece;
    };
    // Pieces larger than libcurl's upload buffer take several fills; small ones one each.
    for (const Case c : {Case{false, 5 * 131072 + 11, 131072}, Case{true, 5 * 131072 + 11, 131072},
                         Case{false, 3 * 1000000 + 3, 1000000}, Case{true, 20000, 333}}) {
        RawHttpListener server;
        PullingStreamer streamer(c.size, c.chunked, c.piece);
        TYNHttpClient client("Vantorque", 1, 1);
        ASSERT_EQ(Open(client, server), 0);
        ASSERT_EQ(client.SendRequest(&streamer), 0) << c.chunked << " " << c.size;
        EXPECT_EQ(Status(client), "200");
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string body = RawHttpListener::Body(requests[0]);
        EXPECT_EQ(body.size(), c.size);
        EXPECT_TRUE(body == streamer.Body()) << c.chunked << " " << c.size;
        EXPECT_GE(streamer.fills, (streamer.filled + 131071) / 131072);
    }
}

TEST(HttpStreamed, AFailingSourceStopsTheUploadWithItsResult) {
    for (const bool chunked : {false, true}) {
        RawHttpListener server;
        const uint64_t size = 8ull * 1024 * 1024;
        PullingStreamer streamer(size, chunked, 131072, 3 * 131072 + 5);
        TYNHttpClient client("Vantorque", 1, 1);
        ASSERT_EQ(Open(client, server), 0);
        EXPECT_EQ(client.SendRequest(&streamer), STG_E_DOCFILECORRUPT) << chunked;
        Malloced body;
        uint64_t length = 0;
        EXPECT_LT(client.Download(length, body.p), 0);
        EXPECT_TRUE(server.Requests().empty() || RawHttpListener::Body(server.Requests()[0]).size() < size);
    }
}
