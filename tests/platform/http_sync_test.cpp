// Synchronous transport against a raw loopback listener: what goes on the wire, how answers and
// bodies come back, cookies, connection reuse and transport failures.

#include "http_test_helpers.h"

#include "RawHttpListener.h"
#include "TYNHttpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using httptest::Malloced;
using httptest::Status;
using plxtest::RawHttpListener;
using plxtest::ScriptedResponse;

namespace {

constexpr unsigned long kCoalesce = TYN_HTTP_ADDREQ_FLAG_COALESCE;

int Post(TYNHttpClient& client, const std::string& url, const std::string& body) {
    const int opened =
        client.OpenRequest("POST", TYNUnicodeString(url.c_str()), TYN_HTTP_FLAG_KEEP_CONNECTION, nullptr);
    if (opened != 0)
        return opened;
    return client.SendRequest(body.data(), body.size());
}

std::string ReadAllWithDownload(TYNHttpClient& client) {
    Malloced body;
    uint64_t length = 0;
    if (client.Download(length, body.p) < 0)
        return "<failed>";
    return body.p != nullptr ? std::string(body.p, length) : std::string();
}

} // namespace

TEST(HttpSync, RequestHeaderLinesGoOnTheWireInTheCallersOrder) {
    RawHttpListener server;
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(client.OpenRequest("POST", TYNUnicodeString(server.Url("/servlet/plx/ticket").c_str()),
                                 TYN_HTTP_FLAG_KEEP_CONNECTION, nullptr),
              0);
    const std::vector<std::string> lines = {"Content-Type: application/x-www-form-urlencoded",
                                            "Accept: */*; q=.2",
                                            "Accept-Language: en-us",
                                            "x-VqEncoding: UTF8",
                                            "Cache-Control: no-cache",
                                            "Pragma: no-cache",
                                            "plxversion: PLX_1.plx_16.R30",
                                            "networkcheckoutchecksum: true"};
    for (const auto& line : lines)
        ASSERT_EQ(client.AddRequestHeaders((line + "\r\n").c_str(), kCoalesce), 0);
    // Coalescing joins a second line of the same name into the first one, in place.
    ASSERT_EQ(client.AddRequestHeaders("Cache-Control: max-age=0\r\n", kCoalesce), 0);
    const std::string body = httptest::Pattern(5000); // large enough for libcurl to want Expect
    ASSERT_EQ(client.SendRequest(body.data(), body.size()), 0);
    EXPECT_EQ(Status(client), "200");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];
    EXPECT_EQ(raw.rfind("POST /servlet/plx/ticket HTTP/1.1\r\n", 0), 0u);
    std::vector<std::string> expected = lines;
    expected[4] = "Cache-Control: no-cache, max-age=0";
    std::vector<std::string> seen;
    for (const auto& line : RawHttpListener::HeaderLines(raw))
        for (const auto& wanted : expected)
            if (line == wanted)
                seen.push_back(line);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(RawHttpListener::HeaderValue(raw, "User-Agent"), "Vantorque");
    EXPECT_EQ(RawHttpListener::HeaderValue(raw, "Content-Length"), "5000");
    EXPECT_EQ(raw.find("Expect:"), std::string::npos);
    EXPECT_EQ(raw.find("Accept: */*\r\n"), std::string::npos) << "the caller's Accept replaces libcurl's";
    EXPECT_EQ(RawHttpListener::Body(raw), body);
}

TEST(HttpSync, MalformedHeaderLinesAreRefused) {
    TYNHttpClient client("Vantorque", 1, 1);
    EXPECT_LT(client.AddRequestHeaders("no colon here\r\n", kCoalesce), 0);
    EXPECT_LT(client.AddRequestHeaders(": empty name\r\n", kCoalesce), 0);
    EXPECT_LT(client.AddRequestHeaders("Bad Name: x\r\n", kCoalesce), 0);
    EXPECT_LT(client.AddRequestHeaders(nullptr, kCoalesce), 0);
}

TEST(HttpSync, ResponseHeadersAreFoundByNameWithOrWithoutColonAndAnyCase) {
    RawHttpListener server;
    server.Script({.status = 200,
                   .headers = {"__file_count__: 3", "__total_bytes__:   1234  ", "X-CorelationID: abc",
                               "Accept-Encoding: zstd, gzip"},
                   .body = "body"});
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Post(client, server.Url("/servlet/plx/checkout"), "a=b"), 0);

    struct Case {
        const char* name;
        const char* value;
    };
    for (const Case& c : {Case{"__file_count__: ", "3"}, Case{"__total_bytes__", "1234"},
                          Case{"x-corelationid: ", "abc"}, Case{"Accept-Encoding", "zstd, gzip"}}) {
        Malloced value;
        uint64_t length = 99;
        uint64_t index = 0;
        ASSERT_EQ(client.GetResponseHeaders(value.p, &length, &index, TYN_HTTP_QUERY_CUSTOM, c.name), 0)
            << c.name;
        ASSERT_NE(value.p, nullptr);
        EXPECT_STREQ(value.p, c.value);
        EXPECT_EQ(length, std::string(c.value).size());
    }
    Malloced missing;
    uint64_t length = 7;
    EXPECT_LT(
        client.GetResponseHeaders(missing.p, &length, nullptr, TYN_HTTP_QUERY_CUSTOM, "Content-Encoding: "),
        0);
    EXPECT_EQ(missing.p, nullptr);

    Malloced status;
    ASSERT_EQ(client.GetResponseHeaders(status.p, &length, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr), 0);
    EXPECT_STREQ(status.p, "200");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(ReadAllWithDownload(client), "body");
}

TEST(HttpSync, ErrorStatusIsAnAnswerNotATransportFailure) {
    RawHttpListener server;
    server.Script({.status = 500, .reason = "Internal Server Error", .body = "Network Checksum Error"});
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Post(client, server.Url("/servlet/plx/checkin"), "x"), 0);
    EXPECT_EQ(Status(client), "500");
    EXPECT_EQ(ReadAllWithDownload(client), "Network Checksum Error");
}

TEST(HttpSync, GetReturnsTheWholeBodyAndStatusAndKeepsTheHeaders) {
    RawHttpListener server;
    server.Script({.status = 200, .headers = {"Accept-Encoding: zstd"}, .body = "pong", .chunked = true});
    server.Script({.status = 404, .reason = "Not Found", .body = ""});
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(client.AddRequestHeaders("plxversion: PLX_1.plx_16.R30\r\n", kCoalesce), 0);
    const std::string user = "ping-user";
    const std::string password = "not-traced";
    ASSERT_EQ(client.SetOptions(TYN_HTTP_OPTION_USERNAME, user.data(), user.size()), 0);
    ASSERT_EQ(client.SetOptions(TYN_HTTP_OPTION_PASSWORD, password.data(), password.size()), 0);

    Malloced body;
    uint64_t length = 0;
    long status = 0;
    ASSERT_EQ(
        client.Get(TYNUnicodeString(server.Url("/servlet/plx/ping").c_str()), 1, body.p, length, status), 0);
    EXPECT_EQ(status, 200);
    ASSERT_NE(body.p, nullptr);
    EXPECT_EQ(std::string(body.p, length), "pong");
    Malloced accept;
    ASSERT_EQ(client.GetResponseHeaders(accept.p, &length, nullptr, TYN_HTTP_QUERY_CUSTOM, "Accept-Encoding"),
              0);
    EXPECT_STREQ(accept.p, "zstd");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /servlet/plx/ping HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(RawHttpListener::HeaderValue(requests[0], "plxversion"), "PLX_1.plx_16.R30");

    // Any HTTP status is a successful GET; an empty body is an empty zero-terminated buffer.
    Malloced empty;
    TYNHttpClient second("Vantorque", 1, 1);
    ASSERT_EQ(second.Get(TYNUnicodeString(server.Url("/nothing").c_str()), 1, empty.p, length, status), 0);
    EXPECT_EQ(status, 404);
    ASSERT_NE(empty.p, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(HttpSync, ConnectionRefusedIsANegativeResult) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(RawHttpListener::ClosedPort()) + "/servlet/plx/ping";
    TYNHttpClient client("Vantorque", 1, 1);
    EXPECT_EQ(Post(client, url, "a=b"), TYN_HTTP_E_CANNOT_CONNECT);
    Malloced status;
    EXPECT_LT(client.GetResponseHeaders(status.p, nullptr, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr), 0);
    Malloced body;
    uint64_t length = 0;
    long code = 0;
    TYNHttpClient pinger("Vantorque", 1, 1);
    EXPECT_EQ(pinger.Get(TYNUnicodeString(url.c_str()), 1, body.p, length, code), TYN_HTTP_E_CANNOT_CONNECT);
    EXPECT_EQ(body.p, nullptr);
}

TEST(HttpSync, CallsOutOfOrderAreRefused) {
    TYNHttpClient client("Vantorque", 1, 1);
    Malloced buffer;
    uint64_t length = 0;
    int done = 0;
    EXPECT_EQ(client.DownloadEx(4096, length, buffer.p, done), TYN_HTTP_E_INCORRECT_HANDLE_STATE);
    EXPECT_EQ(client.Download(length, buffer.p), TYN_HTTP_E_INCORRECT_HANDLE_STATE);
    EXPECT_EQ(client.SendRequest("x", 1), TYN_HTTP_E_INCORRECT_HANDLE_STATE);
}

TEST(HttpSync, DownloadExReturnsSmallBlocksInOrderThroughOneBoundedBuffer) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(6 * 1024 * 1024 + 123);
    server.Script({.status = 200, .body = body});
    httptest::ProbeClient client;
    ASSERT_EQ(Post(client, server.Url("/servlet/plx/checkout"), "a=b"), 0);

    std::string received;
    int done = 0;
    size_t blocks = 0;
    while (!done) {
        Malloced block;
        uint64_t length = 0;
        ASSERT_EQ(client.DownloadEx(4096, length, block.p, done), 0);
        ASSERT_LE(length, 4096u);
        if (length > 0)
            received.append(block.p, length);
        ASSERT_LT(++blocks, 10000u) << "no end in sight";
    }
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    // The reader is far slower than loopback, so the buffer fills up and the transfer pauses;
    // it never holds more than its fixed size.
    EXPECT_GT(client.PeakBuffered(), 0u);
    EXPECT_LE(client.PeakBuffered(), TYN_HTTP_DOWNLOAD_BUFFER);
    // After the end: nothing more, done again.
    Malloced after;
    uint64_t length = 1;
    EXPECT_EQ(client.DownloadEx(4096, length, after.p, done), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(done, 1);
}

// DownloadBlock hands over the download buffer itself: every block but the last fills it so far
// that one more receive of libcurl's would not fit, none is larger, each is terminated,
// and the bytes arrive whole and in order, also after a few small DownloadEx reads. A body cut
// short hands out what arrived, then fails, never done.
TEST(HttpSync, DownloadBlockHandsOverLargeBlocksOfTheWholeBody) {
    struct Case {
        const char* name;
        size_t smallReadsFirst;
        int64_t dropAfter;
    };
    const Case cases[] = {{"whole", 0, -1}, {"after small reads", 3, -1}, {"cut short", 0, 2500000}};
    const size_t kFull = TYN_HTTP_DOWNLOAD_BUFFER - tynhttp::SyncExchange::kLargestPiece;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpListener server;
        const std::string body = httptest::Pattern(5 * 1024 * 1024 + 321, 5);
        server.Script({.status = 200, .body = body, .dropAfterBodyBytes = c.dropAfter});
        httptest::ProbeClient client;
        ASSERT_EQ(Post(client, server.Url("/servlet/plx/checkout"), "a=b"), 0);
        std::string received;
        int done = 0;
        for (size_t i = 0; i < c.smallReadsFirst; ++i) {
            Malloced block;
            uint64_t length = 0;
            ASSERT_EQ(client.DownloadEx(1000, length, block.p, done), 0);
            received.append(block.p, length);
        }
        std::vector<uint64_t> sizes;
        long result = 0;
        while (!done && result >= 0) {
            Malloced block;
            uint64_t length = 0;
            result = client.DownloadBlock(length, block.p, done);
            if (length > 0) {
                ASSERT_EQ(block.p[length], '\0');
                received.append(block.p, length);
                sizes.push_back(length);
            }
            ASSERT_LT(sizes.size(), 1000u) << "no end in sight";
        }
        ASSERT_FALSE(sizes.empty());
        for (size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_GE(sizes[i], kFull) << "block " << i;
            EXPECT_LE(sizes[i], TYN_HTTP_DOWNLOAD_BUFFER) << "block " << i;
        }
        EXPECT_LE(client.PeakBuffered(), TYN_HTTP_DOWNLOAD_BUFFER);
        if (c.dropAfter < 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(done, 1);
            EXPECT_TRUE(received == body);
        } else {
            EXPECT_EQ(result, TYN_HTTP_E_CONNECTION_ABORTED);
            EXPECT_EQ(done, 0);
            EXPECT_TRUE(received == body.substr(0, static_cast<size_t>(c.dropAfter)));
        }
    }
}

TEST(HttpSync, DownloadAfterSomeBlocksReturnsTheRestOfAChunkedBody) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(200000, 7);
    server.Script({.status = 200, .body = body, .chunked = true});
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Post(client, server.Url("/x"), "a"), 0);
    Malloced first;
    uint64_t length = 0;
    int done = 0;
    ASSERT_EQ(client.DownloadEx(1000, length, first.p, done), 0);
    ASSERT_GT(length, 0u);
    std::string received(first.p, length);
    received += ReadAllWithDownload(client);
    EXPECT_TRUE(received == body);
}

TEST(HttpSync, ABodyCutShortIsAFailureNeverADoneBody) {
    RawHttpListener server;
    server.Script({.status = 200, .body = httptest::Pattern(300000), .dropAfterBodyBytes = 100000});
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(Post(client, server.Url("/x"), "a"), 0);
    long result = 0;
    uint64_t total = 0;
    for (int i = 0; i < 1000; ++i) {
        Malloced block;
        uint64_t length = 0;
        int done = 0;
        result = client.DownloadEx(4096, length, block.p, done);
        ASSERT_EQ(done, 0) << "a truncated body must not end as done";
        total += length;
        if (result < 0)
            break;
    }
    EXPECT_EQ(result, TYN_HTTP_E_CONNECTION_ABORTED);
    EXPECT_EQ(total, 100000u);
}

TEST(HttpSync, DecodingOptionDecodesGzipWithoutAddingRequestLines) {
    static const unsigned char gzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0x4b,
                                            0x49, 0x4d, 0xce, 0x4f, 0x49, 0x4d, 0x51, 0x48, 0xaa, 0x54, 0x28,
                                            0xc9, 0x48, 0x55, 0x28, 0x29, 0x4a, 0xcc, 0x2b, 0x2e, 0xc8, 0x2f,
                                            0x2a, 0x51, 0x48, 0x19, 0x95, 0x18, 0x95, 0x18, 0x95, 0x18, 0x2e,
                                            0x12, 0x00, 0xe7, 0xaa, 0xda, 0x56, 0xe8, 0x03, 0x00, 0x00};
    const std::string encoded(reinterpret_cast<const char*>(gzipped), sizeof gzipped);
    std::string plain;
    for (int i = 0; i < 40; ++i)
        plain += "decoded by the transport ";

    RawHttpListener server;
    server.SetDefault({.status = 200, .headers = {"Content-Encoding: gzip"}, .body = encoded});
    for (const unsigned char on : {1, 0}) {
        TYNHttpClient client("Vantorque", 1, 1);
        ASSERT_EQ(client.SetOptions(TYN_HTTP_OPTION_DECODING, &on, 1), 0);
        ASSERT_EQ(Post(client, server.Url("/x"), "a"), 0);
        EXPECT_EQ(ReadAllWithDownload(client), on ? plain : encoded);
    }
    for (const auto& raw : server.Requests())
        EXPECT_EQ(raw.find("Accept-Encoding"), std::string::npos);
}

TEST(HttpSync, RegisteredCookieGoesToItsHostOnly) {
    RawHttpListener server;
    const std::string base = "/servlet/plx/";
    ASSERT_EQ(TYNSysSetCookie(TYNUnicodeString(server.Url(base + "ping").c_str()),
                              TYNUnicodeString("SyncSID=abc123 ; Path=/ ; Version=1 ;"), 0),
              0);
    // Without Path the cookie belongs to the directory of the URL's path.
    ASSERT_EQ(TYNSysSetCookie(TYNUnicodeString(server.Url(base + "ping").c_str()),
                              TYNUnicodeString("DirSID=d1"), 0),
              0);

    TYNHttpClient same("Vantorque", 1, 1);
    ASSERT_EQ(Post(same, server.Url(base + "checkin"), "a"), 0);
    TYNHttpClient otherPath("Vantorque", 1, 1);
    ASSERT_EQ(Post(otherPath, server.Url("/elsewhere"), "a"), 0);
    TYNHttpClient otherHost("Vantorque", 1, 1);
    ASSERT_EQ(Post(otherHost, "http://localhost:" + std::to_string(server.Port()) + base + "checkin", "a"),
              0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string sameCookies = RawHttpListener::HeaderValue(requests[0], "Cookie");
    EXPECT_NE(sameCookies.find("SyncSID=abc123"), std::string::npos) << sameCookies;
    EXPECT_NE(sameCookies.find("DirSID=d1"), std::string::npos) << sameCookies;
    const std::string pathCookies = RawHttpListener::HeaderValue(requests[1], "Cookie");
    EXPECT_NE(pathCookies.find("SyncSID=abc123"), std::string::npos);
    EXPECT_EQ(pathCookies.find("DirSID"), std::string::npos);
    EXPECT_EQ(requests[2].find("SyncSID"), std::string::npos);
    EXPECT_EQ(requests[2].find("DirSID"), std::string::npos);
}

TEST(HttpSync, CookiesThatCannotBelongToTheUrlAreRefused) {
    const TYNUnicodeString url("http://127.0.0.1:9/servlet/plx/ping");
    EXPECT_LT(TYNSysSetCookie(url, TYNUnicodeString("novalue"), 0), 0);
    EXPECT_LT(TYNSysSetCookie(url, TYNUnicodeString("=v"), 0), 0);
    EXPECT_LT(TYNSysSetCookie(url, TYNUnicodeString("a=b ; Domain=example.com"), 0), 0);
    EXPECT_LT(TYNSysSetCookie(TYNUnicodeString("not a url"), TYNUnicodeString("a=b"), 0), 0);
    EXPECT_EQ(TYNSysSetCookie(TYNUnicodeString("http://files.example.com/servlet/plx/"),
                              TYNUnicodeString("a=b ; Domain=.example.com"), 0),
              0);
}

TEST(HttpSync, ConsecutiveClientsShareAHandfulOfConnections) {
    RawHttpListener server;
    server.SetDefault({.status = 200, .body = "receipt"});
    // A ping followed by a ticket, then many short exchanges, each on a new client object.
    {
        TYNHttpClient ping("Vantorque", 1, 1);
        Malloced body;
        uint64_t length = 0;
        long status = 0;
        ASSERT_EQ(
            ping.Get(TYNUnicodeString(server.Url("/servlet/plx/ping").c_str()), 1, body.p, length, status),
            0);
    }
    {
        TYNHttpClient ticket("Vantorque", 1, 1);
        ASSERT_EQ(Post(ticket, server.Url("/servlet/plx/ticket"), "a=b"), 0);
        EXPECT_EQ(ReadAllWithDownload(ticket), "receipt");
    }
    EXPECT_EQ(server.ConnectionCount(), 1);
    for (int i = 0; i < 100; ++i) {
        TYNHttpClient client("Vantorque", 1, 1);
        ASSERT_EQ(Post(client, server.Url("/servlet/plx/ticket"), "n=" + std::to_string(i)), 0);
        ASSERT_EQ(ReadAllWithDownload(client), "receipt");
    }
    EXPECT_EQ(server.Requests().size(), 102u);
    EXPECT_LE(server.ConnectionCount(), 3);
}

TEST(HttpSync, TracedUrlsNeverShowCredentials) {
    EXPECT_EQ(tynhttp::TraceableUrl("http://user:secret@host:8080/servlet/plx/ping"),
              "http://***@host:8080/servlet/plx/ping");
    EXPECT_EQ(tynhttp::TraceableUrl("https://host/a@b"), "https://host/a@b");
    EXPECT_EQ(tynhttp::TraceableUrl("http://host/servlet/plx/"), "http://host/servlet/plx/");
}
