// Check-in end to end against plx-server: the bytes the server received (recorded), plain with
// and without footers, zip and zstd; the receipt rules; cancellation; document checks.
#include "UploadTestSupport.h"

#include "ErrorBookLines.h"
#include "PlxServerProcess.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"

#include <gtest/gtest.h>

using namespace upload_test;

namespace {

// checkin passes this cookie to the client and book() reads the error book with it, so the exact
// comparisons below see the errors of this suite's calls.
const char* const kCookie = "SID=checkin-itest";

std::vector<std::string> book() {
    return plxtest::errorBookLines(kCookie);
}
using plxtest::joinedLines;

// The boundary of a recorded check-in, from its content type (moved aside by the server).
std::string boundaryOf(const plxtest::RecordedRequest& r) {
    std::string type = r.header("Content-Type");
    if (type.empty())
        type = r.header("X-Plx-Content-Type");
    const size_t at = type.find("boundary=");
    return at == std::string::npos ? std::string() : type.substr(at + 9);
}

// One server (zstd on, recording) for the suite: stopping a server waits for the client's
// kept-alive connection, so starting one per test would cost seconds each.
class CheckinItest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new plxtest::PlxServerProcess(plxtest::PlxServerProcess::Options{{"--zstd"}, true, false});
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(shared->running()) << shared->startError();
        ASSERT_TRUE(shared->reset());
        // checkin and lastCheckin go through this pointer rather than through shared, so a test
        // can redirect both to a server of its own.
        server = shared;
        // The error book is reached through static calls and outlives a test. Lines left in it
        // would break the tests that compare book() with an exact list.
        TYNPLXClientErrors::flushAllErrors();
    }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    long checkin(TYNInputStreamSource& source, TYNPLXClient::StreamHandler handler,
                 const char* checksum = nullptr, TYNIPLXClientMonitor* monitor = nullptr,
                 const char* ticket = "T-itest") {
        TYNListValTYNUnicodeString names, values;
        names.Append("caller");
        values.Append("field");
        TYNUnicodeString value = checksum ? checksum : "";
        TYNHashDico options;
        if (checksum)
            options.Put("networkcheckinchecksum", &value);
        reply.Empty();
        return TYNPLXClient::Checkin(ticket, server->url("checkin").c_str(), kCookie, names, values, &source,
                                     "", reply, monitor, &options, handler);
    }

    // The one check-in the server recorded (pings are recorded too).
    plxtest::RecordedRequest lastCheckin() const {
        plxtest::RecordedRequest found;
        for (const auto& r : server->recorded())
            if (r.target().find("/checkin") != std::string::npos)
                found = r;
        EXPECT_NE(found.number, 0) << "no check-in recorded";
        return found;
    }

    static plxtest::PlxServerProcess* shared;
    plxtest::PlxServerProcess* server = nullptr;
    TempDir dir;
    TYNUnicodeString reply;
};

plxtest::PlxServerProcess* CheckinItest::shared = nullptr;

} // namespace

TEST_F(CheckinItest, PlainBodyReceivedIsTheBodyTableByteForByteWithAndWithoutFooters) {
    const std::string a = randomBytes(200000, 11);
    const std::string b = "second file\n";
    for (const char* checksum : {"true", "false"}) {
        const bool footers = std::string(checksum) == "true";
        FileSource source({{dir.write("a.bin", a), "a.bin"},
                           {dir.write("b.txt", b), "b.txt"},
                           {dir.write("empty", ""), "empty"}});
        ASSERT_EQ(checkin(source, TYNPLXClient::StreamHandlerPlain, checksum), 0) << joinedLines(book());
        EXPECT_FALSE(reply.IsEmpty());
        EXPECT_NE(reply.LastChar(), u'.');

        const auto r = lastCheckin();
        const std::string bnd = boundaryOf(r);
        ASSERT_EQ(bnd.size(), 12u) << r.head;
        const std::string expected =
            plainBody(bnd, formBlock(bnd, {{"caller", "field"}, {"__plx__jobTicket", "T-itest"}}),
                      {{"a.bin", a}, {"b.txt", b}, {"empty", ""}}, footers, false);
        EXPECT_EQ(r.body, expected) << "footers " << footers;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("networkcheckinchecksum"), footers ? "true" : "");
        EXPECT_EQ(server->storedFile("T-itest", "a.bin"), a);
    }
}

TEST_F(CheckinItest, NetworkCrcVariableOverridesTheOption) {
    // The variable says false and the option says true. Neither the header nor a footer may
    // appear, so the variable wins.
    ScopedEnv env("PLX_NETWORK_CRC", "false");
    FileSource source({{dir.write("a", "abc"), "a"}});
    ASSERT_EQ(checkin(source, TYNPLXClient::StreamHandlerPlain, "true"), 0) << joinedLines(book());
    const auto r = lastCheckin();
    EXPECT_EQ(r.header("networkcheckinchecksum"), "");
    EXPECT_EQ(r.body.find("checksumfooter"), std::string::npos);
}

TEST_F(CheckinItest, ZipCheckinCarriesAnArchiveWithEntriesByIndexAndNoChecksums) {
    const std::string a = randomBytes(300000, 12);
    const std::string b = std::string(250000, 'b');
    FileSource source(
        {{dir.write("a", a), "a.txt"}, {dir.write("b", b), "b.txt"}, {dir.write("e", ""), "e.txt"}});
    ASSERT_EQ(checkin(source, TYNPLXClient::StreamHandlerZip, "true"), 0) << joinedLines(book());
    const auto r = lastCheckin();
    EXPECT_NE(
        r.header("X-Plx-Content-Type").append(r.header("Content-Type")).find("multipart/x-form-data-zip"),
        std::string::npos);
    EXPECT_EQ(r.header("networkcheckinchecksum"), "");
    EXPECT_NE(r.header("Transfer-Encoding").find("chunked"), std::string::npos);
    const auto entries = readZip(zipPartOf(r.body, boundaryOf(r)));
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::string> contents = {a, b, ""};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].first, std::to_string(i));
        EXPECT_EQ(entries[i].second, contents[i]) << i;
    }
    EXPECT_EQ(server->storedFile("T-itest", "b.txt"), b);
}

TEST_F(CheckinItest, ZstdCheckinDecodesToThePlainChunkedBody) {
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    const std::string a = randomBytes(400000, 13);
    FileSource source({{dir.write("a", a), "a"}, {dir.write("b", "bb"), "b"}});
    ASSERT_EQ(checkin(source, TYNPLXClient::StreamHandlerZstd, "true"), 0) << joinedLines(book());
    const auto r = lastCheckin();
    EXPECT_EQ(r.header("Content-Encoding"), "zstd");
    EXPECT_NE(r.header("Transfer-Encoding").find("chunked"), std::string::npos);
    const auto decoded = zstdDecode(r.body);
    ASSERT_TRUE(decoded.has_value());
    const std::string bnd = boundaryOf(r);
    EXPECT_EQ(*decoded, plainBody(bnd, formBlock(bnd, {{"caller", "field"}, {"__plx__jobTicket", "T-itest"}}),
                                  {{"a", a}, {"b", "bb"}}, true, true));
    EXPECT_EQ(server->storedFile("T-itest", "a"), a);
}

TEST_F(CheckinItest, ZstdRequestedFromAServerWithoutItGoesPlain) {
    plxtest::PlxServerProcess plain(plxtest::PlxServerProcess::Options{{}, true, false});
    ASSERT_TRUE(plain.running()) << plain.startError();
    // plain is destroyed when the test body ends, before TearDown. TearDown must therefore not go
    // through server.
    server = &plain;
    FileSource source({{dir.write("a", "abc"), "a"}});
    // The missing zstd support is no error for the caller: the check-in succeeds with a plain body
    // of known length.
    ASSERT_EQ(checkin(source, TYNPLXClient::StreamHandlerZstd, "true"), 0) << joinedLines(book());
    const auto r = lastCheckin();
    EXPECT_EQ(r.header("Content-Encoding"), "");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(CheckinItest, ReceiptEndingInAPeriodIsAnErrorText) {
    // A well-formed but wrong checksum: the server answers with its checksum error.
    FileSource wrong({{dir.write("a", "abc"), "a", "{MD5}00000000000000000000000000000000"}});
    EXPECT_EQ(checkin(wrong, TYNPLXClient::StreamHandlerPlain, "true"), STG_E_DOCFILECORRUPT);
    EXPECT_EQ(reply.ToUTF8(), "Network Checksum Error.");
    EXPECT_EQ(book(),
              (std::vector<std::string>{
                  "Unexpected response of the server\nNetwork Checksum Error. : Return Code 80030109"}));

    // Any other text ending in "." fails with E_FAIL and is recorded cut at 1000 characters.
    TYNPLXClientErrors::flushAllErrors();
    const std::string longText = std::string(1499, 'x') + ".";
    ASSERT_TRUE(server->arm("status", {{"target", "checkin"}, {"status", "200"}, {"body", longText}}));
    FileSource fine({{dir.write("b", "abc"), "b"}});
    EXPECT_EQ(checkin(fine, TYNPLXClient::StreamHandlerPlain), E_FAIL);
    EXPECT_EQ(reply.ToUTF8(), longText);
    EXPECT_EQ(book(), (std::vector<std::string>{"Unexpected response of the server\n" +
                                                longText.substr(0, 1000) + " : Return Code 80004005"}));
}

TEST_F(CheckinItest, StatusOtherThan200IsRecordedWithTheStatus) {
    ASSERT_TRUE(server->arm("status", {{"target", "checkin"}, {"status", "503"}, {"body", "busy"}}));
    FileSource source({{dir.write("a", "abc"), "a"}});
    EXPECT_EQ(checkin(source, TYNPLXClient::StreamHandlerPlain), E_FAIL);
    EXPECT_EQ(book(), (std::vector<std::string>{"Server reply status code: 503 : Return Code 80004005"}));
}

TEST_F(CheckinItest, MonitorCancellingOnFirstProgressSendsNoFileBytesAndNoClosingDelimiter) {
    RecordingMonitor monitor;
    monitor.progressAnswer = E_FAIL;
    const std::string a = "precious content";
    FileSource source({{dir.write("a", a), "a"}});
    // Requests recorded before this call are skipped by starting the loop at this count. The loop
    // may find no check-in at all, since a cancelled body need not reach the server.
    const size_t before = server->recorded().size();
    EXPECT_EQ(checkin(source, TYNPLXClient::StreamHandlerPlain, "true", &monitor, "T-cancel"), E_FAIL);
    const auto lines = book();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests for a prefix. The transport's failure is recorded last, after
    // the streamer's own line about the file.
    EXPECT_EQ(lines.back().rfind("HttpClient::SendRequest failed", 0), 0u) << joinedLines(lines);
    EXPECT_NE(joinedLines(lines).find("a : _AddFileToChunk failed"), std::string::npos);
    const auto recorded = server->recorded();
    for (size_t k = before; k < recorded.size(); ++k) {
        const auto& r = recorded[k];
        EXPECT_EQ(r.body.find(a), std::string::npos);
        // A multipart body ends with "--" after the boundary. Without that ending a receiver
        // cannot take the cancelled body for a complete one.
        EXPECT_EQ(r.body.find("--\r\n"), std::string::npos);
    }
    // The separate ticket keeps this check apart from the file "a" that other tests store under
    // T-itest.
    EXPECT_FALSE(server->hasStored("T-cancel", "a"));
}

TEST_F(CheckinItest, DocumentCheckAcceptsASoundDocumentAndRefusesADamagedOne) {
    ScopedEnv env("RZV_CRC_ON", "1");
    const std::string good = documentWithDigest(randomBytes(10000, 14));
    std::string damaged = good;
    damaged[5000] ^= 0x20;
    FileSource sound({{dir.write("good", good), "good"}});
    ASSERT_EQ(checkin(sound, TYNPLXClient::StreamHandlerPlain, "true"), 0) << joinedLines(book());
    EXPECT_EQ(server->storedFile("T-itest", "good"), good);

    FileSource broken({{dir.write("bad", damaged), "bad"}});
    EXPECT_LT(checkin(broken, TYNPLXClient::StreamHandlerPlain, "true"), 0);
    EXPECT_NE(joinedLines(book()).find("StreamFiles MD5Check Failure : Return Code 80030109"),
              std::string::npos)
        << joinedLines(book());
    EXPECT_FALSE(server->hasStored("T-itest", "bad"));
}

TEST_F(CheckinItest, ShortFormUsesThePlaceholderCookie) {
    FileSource source({{dir.write("a", "abc"), "a"}});
    ASSERT_EQ(TYNPLXClient::Checkin("T-short", server->url("checkin").c_str(), &source, reply, nullptr,
                                    nullptr, TYNPLXClient::StreamHandlerPlain),
              0);
    EXPECT_NE(lastCheckin().header("Cookie").find("xxx=xxx"), std::string::npos);
    EXPECT_EQ(server->storedFile("T-short", "a"), "abc");
}
