// The reference file server, driven with raw HTTP requests over loopback: what it accepts, what
// it refuses and the exact bytes it serves.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <dlfcn.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace {

using plxtest::Fields;
using plxtest::HttpReply;
using plxtest::PlxServerProcess;
using plxtest::readFile;
using plxtest::runProcess;

// Shared by fieldPart, Upload::body and Upload::headers. The body and its Content-Type have to
// agree on it, or the server rejects the check-in.
constexpr const char* kBoundary = "vq1700000000";

// libcrypto and libzstd are reached through dlopen: the test links none of them.
void* library(const char* name) {
    // The handle is never closed, because the function pointers taken from it are valid only while
    // the library stays loaded. EXPECT is used since ASSERT cannot return from a function that has
    // a result.
    void* handle = dlopen(name, RTLD_NOW);
    EXPECT_NE(handle, nullptr) << name;
    return handle;
}

// Gives the form used in checksum footers: the tag {MD5} and 32 lowercase hex digits, 37
// characters in all. Both the uploads and the expected check-out bodies are built with it.
std::string md5Tagged(const std::string& data) {
    using Md5Fn = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);
    // Being static, the lookup runs on the first call only.
    static auto md5 = reinterpret_cast<Md5Fn>(dlsym(library("libcrypto.so.3"), "MD5"));
    unsigned char digest[16];
    md5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string text = "{MD5}";
    // Room for two digits and the terminating null. The format pads with a zero, so byte 10 gives
    // 0a and the digest keeps its fixed length.
    char hex[3];
    for (const unsigned char byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

std::string zstdCompress(const std::string& data) {
    using CompressFn = std::size_t (*)(void*, std::size_t, const void*, std::size_t, int);
    static auto compress = reinterpret_cast<CompressFn>(dlsym(library("libzstd.so.1"), "ZSTD_compress"));
    // Data that does not compress grows a little, so the buffer is larger than the input. The call
    // returns the size really used, and the string is cut to it.
    std::string out(data.size() + 1024, '\0');
    out.resize(compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::string zstdDecompress(const std::string& data) {
    void* zstd = library("libzstd.so.1");
    auto create = reinterpret_cast<ZSTD_DCtx* (*)()>(dlsym(zstd, "ZSTD_createDCtx"));
    auto step = reinterpret_cast<std::size_t (*)(ZSTD_DCtx*, ZSTD_outBuffer*, ZSTD_inBuffer*)>(
        dlsym(zstd, "ZSTD_decompressStream"));
    auto release = reinterpret_cast<std::size_t (*)(ZSTD_DCtx*)>(dlsym(zstd, "ZSTD_freeDCtx"));
    ZSTD_DCtx* context = create();
    std::string out;
    char block[65536];
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Starts above zero so that the loop is entered. The library returns 0 once a frame is fully
    // decoded and written out.
    std::size_t left = 1;
    // Used-up input is not enough to stop, since decoded bytes may still wait for room in the
    // block. A body of 200000 bytes needs at least four rounds of 65536.
    while (in.pos < in.size || left != 0) {
        ZSTD_outBuffer buffer{block, sizeof block, 0};
        left = step(context, &buffer, &in);
        out.append(block, buffer.pos);
        // With no input left and nothing produced, another round cannot help; this ends the loop
        // for a frame that was cut short.
        if (buffer.pos == 0 && in.pos == in.size)
            break;
    }
    release(context);
    return out;
}

// ---- check-in bodies as the client frames them ----

std::string fieldPart(const std::string& name, const std::string& value) {
    // The part ends with a line break, which the next delimiter needs in front of it. Parts can
    // therefore be joined directly, in any number, before the closing delimiter.
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"\r\n\r\n" + value + "\r\n";
}

// Describes one check-in, from which body() and headers() are derived separately. Tests can so
// pair the headers of one variant with the body of another to produce a request that contradicts
// itself.
struct Upload {
    // Tests that look for stored files under T-1 rely on this default.
    Fields fields{{"__plx__jobTicket", "T-1"}};
    std::vector<std::pair<std::string, std::string>> files; // name, content
    // Controls both the footer parts in the body and the header that announces them, so a plain
    // Upload is consistent.
    bool footers = true;
    // Has to be set for a chunked check-in, which the server rejects without this field.
    bool doneWithFile = false;

    // The order matters: form fields come first, each footer directly follows the file it covers,
    // and the closing delimiter is last.
    std::string body() const {
        std::string text;
        for (const auto& [name, value] : fields)
            text += fieldPart(name, value);
        for (const auto& [name, content] : files) {
            text += std::string("--") + kBoundary +
                    "\r\nContent-Disposition: form-data; name=\"fileData\"; filename=\"" + name +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
            if (footers)
                text += fieldPart("checksumfooter", md5Tagged(content));
        }
        if (doneWithFile)
            text += fieldPart("__plx__doneWithFile", "true");
        // The two dashes after the boundary mark the end of the form. Bytes after this final line
        // break make the server reject the body.
        return text + "--" + kBoundary + "--\r\n";
    }
    // The zip variant changes only the media type; the boundary stays the same.
    Fields headers(bool zip = false) const {
        Fields headers{
            {"Content-Type", std::string(zip ? "multipart/x-form-data-zip" : "multipart/form-data") +
                                 "; boundary=" + kBoundary}};
        if (footers)
            headers.emplace_back("networkcheckinchecksum", "true");
        return headers;
    }
};

HttpReply checkin(const PlxServerProcess& server, const Upload& upload, bool chunked = false) {
    return server.request("POST", "checkin", upload.headers(), upload.body(), chunked);
}

HttpReply checkout(const PlxServerProcess& server, const Fields& fields, const Fields& headers = {}) {
    // The caller's headers are added behind the content type, so a test passes only what is
    // special about its request.
    Fields all{{"Content-Type", "application/x-www-form-urlencoded"}};
    all.insert(all.end(), headers.begin(), headers.end());
    return server.request("POST", "checkout", all, PlxServerProcess::formBody(fields));
}

class PlxServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.running()) << server.startError(); }
    // Built anew for every test, so the exact counts and recorded requests that tests compare
    // start from nothing.
    PlxServerProcess server{PlxServerProcess::Options{{}, true, true}};
};

// ---- ping and tickets ----

TEST(PlxServerPing, AdvertisesZstdOnlyWhenStartedWithIt) {
    // The option is given when the process starts, so each setting needs its own server.
    for (const bool zstd : {false, true}) {
        PlxServerProcess server(zstd ? std::vector<std::string>{"--zstd"} : std::vector<std::string>{});
        ASSERT_TRUE(server.running()) << server.startError();
        EXPECT_EQ(server.baseUrl(),
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/plx/servlet/plx/");
        const HttpReply reply = server.request("GET", "ping");
        EXPECT_EQ(reply.status, 200);
        EXPECT_FALSE(reply.body.empty());
        // Compares presence with the flag, so one line covers both the offer and its absence.
        EXPECT_EQ(reply.header("Accept-Encoding").find("zstd") != std::string::npos, zstd);
        EXPECT_TRUE(server.stop()) << "the server must end with status 0 on SIGTERM";
    }
}

TEST_F(PlxServerTest, PingFollowsTheLatencySchedule) {
    // One delay in milliseconds per ping, in order: the first is answered at once, the second
    // after 150.
    ASSERT_TRUE(server.setPingDelays({0, 150}));
    // The steady clock is unaffected by changes to the system time. The cast drops fractions, so
    // 149.9 ms counts as 149 and fails the limit.
    auto timed = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(server.request("GET", "ping").status, 200);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    // Uses up the delay of 0. Its time is not checked, because a slow machine could exceed any
    // upper limit.
    timed();
    EXPECT_GE(timed(), 150);
    EXPECT_EQ(server.stat("ping"), 2);
}

TEST_F(PlxServerTest, TicketDecodesTheFormStrictlyAndAnswersWhatItIsTold) {
    // The form mixes a plus sign, a name without a value, a lowercase escape and a final line
    // break, all of which have to be accepted.
    const HttpReply ok =
        server.request("POST", "ticket", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "__plx__jobTicket=T&note=a+b&c%2fd\r\n");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "OK");
    const auto requests = server.recorded();
    ASSERT_EQ(requests.size(), 1u);
    // The record keeps the body as it was sent, with escapes undecoded and the line break in
    // place.
    EXPECT_EQ(requests[0].body, "__plx__jobTicket=T&note=a+b&c%2fd\r\n");
    EXPECT_EQ(requests[0].target(), "/plx/servlet/plx/ticket");

    ASSERT_TRUE(server.setTicketAnswer(500, "Server failure."));
    // The action name is not a known one, yet the configured ticket answer is returned.
    const HttpReply failed = server.request("POST", "anyAction", {}, "__plx__jobTicket=T\r\n");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Server failure.");

    // zz is not a pair of hex digits, so the form is refused even though the ticket field is
    // present. The next request is well formed but has no ticket.
    EXPECT_EQ(server.request("POST", "ticket", {}, "__plx__jobTicket=T&bad=%zz\r\n").status, 400);
    EXPECT_EQ(server.request("POST", "ticket", {}, "other=1\r\n").status, 400);
}

// ---- check-in ----

TEST_F(PlxServerTest, CheckinWithFootersIsStoredUnderTheTicket) {
    Upload upload;
    // The number at the end counts files from zero, so this value belongs to the second file. It
    // comes back below when that file is checked out.
    upload.fields.emplace_back("__plx__corelation_1", "C-2");
    // The second content starts like a delimiter and holds a null byte, so a server that stops at
    // either would store too little. The length 10 is spelled out because a string built from the
    // literal alone would end at the null. With alpha the total is 5 + 10 = 15 bytes.
    upload.files = {{"a.txt", "alpha"}, {"b \"q\".bin", std::string("\r\n--vq17\0x", 10)}};
    const HttpReply reply = checkin(server, upload);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "received 2 files, 15 bytes");
    EXPECT_EQ(server.storedFile("T-1", "a.txt"), "alpha");
    EXPECT_EQ(server.storedFile("T-1", "b \"q\".bin"), std::string("\r\n--vq17\0x", 10));

    const HttpReply back =
        checkout(server, {{"__plx__jobTicket", "T-1"}, {"__plx__filename_0", "b \"q\".bin"}});
    EXPECT_EQ(back.header("X-CorelationID"), "C-2");
}

TEST_F(PlxServerTest, CheckinWithADamagedFooterIsAnsweredNetworkChecksumError) {
    Upload upload;
    upload.files = {{"a.txt", "alpha"}};
    std::string body = upload.body();
    // The tag is five characters long, so this changes the first digit of the digest. The body
    // keeps its length and structure, and only the checksum can be at fault.
    body[body.find("{MD5}") + 5] ^= 1;
    const HttpReply reply = server.request("POST", "checkin", upload.headers(), body);
    // A failed check-in is still answered with status 200; the client has to read the body to
    // learn of the failure.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Network Checksum Error.");
    EXPECT_FALSE(server.hasStored("T-1", "a.txt"));
}

TEST_F(PlxServerTest, CheckinBreakingARuleIsAnsweredWithAReasonEndingInAPeriod) {
    Upload upload;
    upload.files = {{"a.txt", "alpha"}};
    // Every case starts from this valid body or a variant of its Upload, so each request breaks
    // one rule.
    const std::string good = upload.body();
    Upload noTicket = upload;
    noTicket.fields.clear();
    Upload badName = upload;
    badName.files = {{"../x", "alpha"}};
    Upload noFooter = upload;
    noFooter.footers = false;
    struct Case {
        const char* what;
        Fields headers;
        std::string body;
        bool chunked;
    };
    // Cutting 8 characters removes the final dashes, the line break and the last four digits of
    // the boundary, so no complete delimiter closes the form. The missing footer is made by
    // sending the usual headers with a body built without footers.
    const Case cases[] = {
        {"bytes after the closing delimiter", upload.headers(), good + "\r\n", false},
        {"no closing delimiter", upload.headers(), good.substr(0, good.size() - 8), false},
        {"no job ticket", noTicket.headers(), noTicket.body(), false},
        {"a file name with a path", badName.headers(), badName.body(), false},
        {"a footer missing although announced", upload.headers(), noFooter.body(), false},
        {"a chunked body without doneWithFile", upload.headers(), good, true},
        {"a wrong boundary", {{"Content-Type", "multipart/form-data; boundary=vq1"}}, good, false},
    };
    for (const Case& c : cases) {
        const HttpReply reply = server.request("POST", "checkin", c.headers, c.body, c.chunked);
        EXPECT_EQ(reply.status, 200) << c.what;
        EXPECT_EQ(reply.body.rfind("Rejected check-in: ", 0), 0u) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.body.back(), '.') << c.what;
        EXPECT_FALSE(server.hasStored("T-1", "a.txt")) << c.what;
    }
    // All cases go to the same server, so its counter must equal the number of rows in the table.
    EXPECT_EQ(server.stat("checkins_rejected"), static_cast<long long>(std::size(cases)));
    EXPECT_NE(server.log().find("check-in rejected"), std::string::npos);
}

TEST_F(PlxServerTest, ChunkedCheckinWithDoneWithFileIsAccepted) {
    Upload upload;
    // The name, the size and the repeated byte are checked again after the transfer, so chunk
    // framing left in the content would show.
    upload.files = {{"big.bin", std::string(300000, 'z')}};
    upload.doneWithFile = true;
    const HttpReply reply = checkin(server, upload, true);
    EXPECT_EQ(reply.body, "received 1 file, 300000 bytes");
    EXPECT_EQ(server.storedFile("T-1", "big.bin"), std::string(300000, 'z'));
    const auto requests = server.recorded();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[0].body, upload.body()) << "the record holds the body after de-chunking";
}

TEST_F(PlxServerTest, ZipCheckinNamesItsEntriesThroughTheForm) {
    // The scratch directory lies beside the server's root, so its files cannot be mistaken for
    // stored ones.
    const std::filesystem::path work = server.root().parent_path() / "zipwork";
    std::filesystem::create_directories(work);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // zip reads it.
    std::ofstream(work / "0") << "first";
    std::ofstream(work / "1") << "second!";
    // The -j option drops the directories, so the entries are called just 0 and 1. Those numbers
    // match the ends of the filename fields below.
    const plxtest::ProcessResult zipped = runProcess(
        {"zip", "-q", "-j", (work / "a.zip").string(), (work / "0").string(), (work / "1").string()});
    ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
    Upload upload;
    // Only the fields and headers of this Upload are used. The zip body carries no footers, so the
    // headers must not announce them.
    upload.footers = false;
    upload.fields.emplace_back("__plx__filename_0", "one.txt");
    upload.fields.emplace_back("__plx__filename_1", "two.txt");
    std::string body;
    for (const auto& [name, value] : upload.fields)
        body += fieldPart(name, value);
    // The body is put together by hand because Upload::body cannot describe an archive. The zip
    // flag comes before the archive and the end mark after it, as the body is sent in chunks.
    body += fieldPart("__plx__zipStream", "true") + "--" + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"fileData\"; filename=\"vqzip\"\r\n"
            "Content-Type: application/zip\r\n\r\n" +
            readFile(work / "a.zip") + "\r\n" + fieldPart("__plx__doneWithFile", "true") + "--" + kBoundary +
            "--\r\n";
    const HttpReply reply = server.request("POST", "checkin", upload.headers(true), body, true);
    // The count is of unpacked content, 5 + 7 bytes, and not of the archive's size.
    EXPECT_EQ(reply.body, "received 2 files, 12 bytes");
    EXPECT_EQ(server.storedFile("T-1", "one.txt"), "first");
    EXPECT_EQ(server.storedFile("T-1", "two.txt"), "second!");
}

TEST_F(PlxServerTest, ZstdCheckinIsDecodedAsOneBody) {
    Upload upload;
    upload.files = {{"a.txt", std::string(100000, 'a')}};
    upload.doneWithFile = true;
    Fields headers = upload.headers();
    headers.emplace_back("Content-Encoding", "zstd");
    // The complete multipart body is compressed, delimiters included, so the server must decode it
    // before it can look for parts.
    const std::string compressed = zstdCompress(upload.body());
    const HttpReply reply = server.request("POST", "checkin", headers, compressed, true);
    EXPECT_EQ(reply.body, "received 1 file, 100000 bytes");
    EXPECT_EQ(server.storedFile("T-1", "a.txt"), std::string(100000, 'a'));
    // Without its last three bytes the compressed frame is incomplete, and the request must be
    // rejected even though the chunked transfer itself ends properly.
    const HttpReply cut =
        server.request("POST", "checkin", headers, compressed.substr(0, compressed.size() - 3), true);
    EXPECT_EQ(cut.body.rfind("Rejected check-in: ", 0), 0u) << cut.body;
    ASSERT_EQ(server.recorded().size(), 2u);
    EXPECT_EQ(server.recorded()[0].body, compressed) << "the record holds the body before zstd decoding";
}

// ---- check-out ----

TEST_F(PlxServerTest, SinglePartCheckoutCarriesHeadersAndTheChecksumFooter) {
    server.putFile("T-2", "one.bin", "payload", "CID-9");
    const HttpReply reply = checkout(server, {{"__plx__jobTicket", "T-2"}, {"__plx__nohtml", "true"}},
                                     {{"networkcheckoutchecksum", "true"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"one.bin\"");
    EXPECT_EQ(reply.header("__file_count__"), "1");
    EXPECT_EQ(reply.header("__total_bytes__"), "7");
    EXPECT_EQ(reply.header("X-CorelationID"), "CID-9");
    // The footer follows the content directly, with no delimiter. The body has 7 + 2 + 14 + 2 + 37
    // + 2 = 64 bytes, while the total above counts only the 7 of the file.
    EXPECT_EQ(reply.body, "payload\r\nchecksumfooter\r\n" + md5Tagged("payload") + "\r\n");
    // Without the request header the same file comes back bare, so the footer is sent only on
    // demand.
    EXPECT_EQ(checkout(server, {{"__plx__jobTicket", "T-2"}}).body, "payload");
    EXPECT_EQ(checkout(server, {{"__plx__jobTicket", "unknown"}}).status, 404);
}

// One combination of the server's layout option and the client's wish for checksums.
struct LayoutCase {
    char layout;
    bool checksums;
};

class MultipartLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MultipartLayout, BodyIsByteExact) {
    const LayoutCase param = GetParam();
    PlxServerProcess server({"--multipart-layout", std::string(1, param.layout)});
    ASSERT_TRUE(server.running()) << server.startError();
    server.putFile("T", "a.txt", "AAA", "c-a");
    // A file without content still gets its own part, with a length of 0, and counts as a file.
    server.putFile("T", "b.txt", "");
    const HttpReply reply =
        checkout(server, {{"__plx__jobTicket", "T"}},
                 param.checksums ? Fields{{"networkcheckoutchecksum", "true"}} : Fields{});
    ASSERT_EQ(reply.status, 200);
    const std::string type = reply.header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/mixed; boundary=", 0), 0u) << type;
    // The server chooses the boundary, so it is read from the reply; 9 is the length of the text
    // boundary=.
    const std::string b = "--" + type.substr(type.find("boundary=") + 9);
    const std::string ck = "Content-Disposition: form-data; name=\"checksumfooter\"\r\n";
    // Builds the expected bytes of one file part, with its footer if checksums are on. The
    // correlation header is left out entirely when there is no value.
    auto part = [&](const std::string& name, const std::string& content, const std::string& corelation) {
        std::string text = b + "\r\nContent-Disposition: attachment; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\nContent-length: " +
                           std::to_string(content.size()) + "\r\n" +
                           (corelation.empty() ? "" : "X-CorelationID: " + corelation + "\r\n") + "\r\n" +
                           content;
        if (!param.checksums)
            return text + "\r\n";
        // Layout A puts a line break before the footer's delimiter and a blank line before the
        // digest. Layout B has neither, and places its blank line after the digest.
        if (param.layout == 'A')
            return text + "\r\n" + b + "\r\n" + ck + "\r\n" + md5Tagged(content) + "\r\n";
        return text + b + "\r\n" + ck + md5Tagged(content) + "\r\n\r\n";
    };
    // Layout B also starts the body with a line break. Without checksums that is the only
    // difference between the two.
    const std::string expected = (param.layout == 'B' ? "\r\n" : "") + part("a.txt", "AAA", "c-a") +
                                 part("b.txt", "", "") + b + "--\r\n";
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(reply.header("__file_count__"), "2");
    EXPECT_EQ(reply.header("__total_bytes__"), "3");
}

INSTANTIATE_TEST_SUITE_P(PlxServer, MultipartLayout,
                         ::testing::Values(LayoutCase{'A', false}, LayoutCase{'A', true},
                                           LayoutCase{'B', false}, LayoutCase{'B', true}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs each to be unique; the four cases give names such
                             // as LayoutAWithChecksums.
                             return std::string("Layout") + info.param.layout +
                                    (info.param.checksums ? "WithChecksums" : "Plain");
                         });

TEST(PlxServerCheckout, ZipAndZstdBodies) {
    PlxServerProcess server({"--zstd"});
    ASSERT_TRUE(server.running()) << server.startError();
    server.putFile("T", "a.txt", "AAA");
    server.putFile("T", "b.txt", std::string(200000, 'b'));

    const HttpReply zip = checkout(server, {{"__plx__jobTicket", "T"}, {"__plx__zipStream", "true"}},
                                   {{"networkcheckoutchecksum", "true"}});
    EXPECT_EQ(zip.header("__plx_server_zip__"), "true");
    // The size before compression, 3 + 200000, so a client cannot compare it with the length of
    // the archive.
    EXPECT_EQ(zip.header("__total_bytes__"), "200003");
    EXPECT_EQ(zip.header("Content-Disposition"), "attachment; filename=\"T.zip\"");
    // Guards the subtraction below, which would wrap around for a shorter body.
    ASSERT_GE(zip.body.size(), 22u);
    // A zip archive without a comment ends in a 22-byte record with this signature. Finding it
    // exactly there shows that no checksum footer follows, although one was requested.
    EXPECT_EQ(zip.body.substr(zip.body.size() - 22, 4), std::string("PK\5\6"));
    const std::filesystem::path archive = server.root().parent_path() / "out.zip";
    std::ofstream(archive, std::ios::binary) << zip.body;
    // An independent program reads the archive, so the check does not depend on the server's own
    // idea of the format.
    const plxtest::ProcessResult listing = runProcess({"unzip", "-l", archive.string()});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find("b.txt"), std::string::npos);

    // The same file is fetched with and without the offer of zstd, so the decoded body can be
    // compared with the plain one.
    const HttpReply plain = checkout(server, {{"__plx__jobTicket", "T"}, {"__plx__filename_0", "b.txt"}});
    const HttpReply zstd = checkout(server, {{"__plx__jobTicket", "T"}, {"__plx__filename_0", "b.txt"}},
                                    {{"Accept-Encoding", "gzip, zstd"}});
    EXPECT_EQ(zstd.header("Content-Encoding"), "zstd");
    EXPECT_EQ(zstdDecompress(zstd.body), plain.body);
    EXPECT_EQ(plain.body, std::string(200000, 'b'));
}

// ---- fault hooks ----

TEST_F(PlxServerTest, CheckoutFaultsBreakTheNextResponseOnly) {
    const std::string content(100000, 'x');
    server.putFile("T", "f.bin", content);
    const Fields form{{"__plx__jobTicket", "T"}};
    const Fields sums{{"networkcheckoutchecksum", "true"}};

    ASSERT_TRUE(server.arm("refuse", {{"target", "checkout"}}));
    EXPECT_EQ(checkout(server, form).status, 0) << "no response at all";
    EXPECT_EQ(server.stat("refused"), 1);

    ASSERT_TRUE(server.arm("status", {{"target", "checkout"}, {"status", "404"}, {"body", "No such job."}}));
    const HttpReply missing = checkout(server, form);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "No such job.");

    ASSERT_TRUE(server.arm("truncate"));
    const HttpReply truncated = checkout(server, form);
    // All the content arrives, yet the reply does not end as it should. A client that looks only
    // at the bytes received would miss this fault.
    EXPECT_FALSE(truncated.complete);
    EXPECT_EQ(truncated.body, content);

    ASSERT_TRUE(server.arm("drop"));
    const HttpReply dropped = checkout(server, form);
    EXPECT_FALSE(dropped.complete);
    // Here the connection ends inside the content, unlike the fault before it.
    EXPECT_LT(dropped.body.size(), content.size());

    ASSERT_TRUE(server.arm("trailing"));
    EXPECT_EQ(checkout(server, form).body, content + "\r\n");

    ASSERT_TRUE(server.arm("bad_digest"));
    // Checksums are requested because there would otherwise be no digest to falsify. The transfer
    // itself is complete, so only comparing digests reveals the damage.
    const HttpReply bad = checkout(server, form, sums);
    EXPECT_TRUE(bad.complete);
    EXPECT_EQ(bad.body.find(md5Tagged(content)), std::string::npos);

    const HttpReply good = checkout(server, form, sums);
    EXPECT_TRUE(good.complete);
    EXPECT_NE(good.body.find(md5Tagged(content)), std::string::npos);
    // Six faulty checkouts and the good one make seven; the refused request is counted too.
    EXPECT_EQ(server.stat("checkout"), 7);
    EXPECT_EQ(server.stat("connections"), 7) << "every raw request opened its own connection";
}

// ---- large files ----

TEST_F(PlxServerTest, LargeFileTicketsUseTheStagingSlots) {
    // The form names this directory under /srv/share, while the file lies under the server's own
    // staging directory. The server has to exchange the base and keep the rest, ab1/cd2.
    const std::filesystem::path slot = server.stagingDir() / "ab1" / "cd2";
    std::filesystem::create_directories(slot);
    std::ofstream(slot / "x1.y1") << "staged";
    const std::string base = "/srv/share";
    // The order matters to this test, since the directory entry is later changed by its position.
    Fields in{{"__plx__jobTicket", "LF"},
              {"__lfplx__step", "checkin"},
              {"__lfplx__stageBaseDir", base},
              {"__lfplx__stageFileNumber", "1"},
              {"__lfplx__stageDir_0", base + "/ab1/cd2"},
              {"__lfplx__stageFilename_0", "x1.y1"},
              {"__lfplx__logicalFilename_0", "model.dat"}};
    EXPECT_EQ(server.request("POST", "checkinLF", {}, PlxServerProcess::formBody(in)).body,
              "received 1 file, 6 bytes");
    EXPECT_EQ(server.storedFile("LF", "model.dat"), "staged");

    Fields escape = in;
    // Index 4 is the stage directory. The path starts with the right base but resolves to /etc, so
    // comparing only the beginning of the text would let it through.
    escape[4].second = base + "/../../etc";
    EXPECT_EQ(server.request("POST", "checkinLF", {}, PlxServerProcess::formBody(escape)).body, "CK_KO");

    // With the slot emptied, the file found there later must have been written by the check-out.
    std::filesystem::remove(slot / "x1.y1");
    // No logical name is sent; the server supplies it in its answer and puts the content in the
    // named slot.
    Fields out{{"__plx__jobTicket", "LF"},
               {"__lfplx__step", "checkout"},
               {"__lfplx__stageBaseDir", base},
               {"__lfplx__stageFileNumber", "1"},
               {"__lfplx__stageDir_0", base + "/ab1/cd2"},
               {"__lfplx__stageFilename_0", "x1.y1"}};
    EXPECT_EQ(server.request("POST", "checkoutLF", {}, PlxServerProcess::formBody(out)).body,
              "filename_0=\"model.dat\"");
    EXPECT_EQ(readFile(slot / "x1.y1"), "staged");

    ASSERT_TRUE(server.arm("co_ko"));
    EXPECT_EQ(server.request("POST", "checkoutLF", {}, PlxServerProcess::formBody(out)).body, "CO_KO");
    // The ticket has a single file, so leaving out entry 0 leaves an empty answer.
    ASSERT_TRUE(server.arm("lf_omit", {{"index", "0"}}));
    EXPECT_EQ(server.request("POST", "checkoutLF", {}, PlxServerProcess::formBody(out)).body, "");
}

TEST_F(PlxServerTest, LargeFileNamesWithControlCharactersAreRefused) {
    const std::filesystem::path slot = server.stagingDir() / "ab1" / "cd2";
    std::filesystem::create_directories(slot);
    std::ofstream(slot / "x1.y1") << "staged";
    const std::string base = "/srv/share";
    // A line break, a tab and the delete character 0x7f. The first would split a header line if
    // the name were ever written into one.
    for (const char* name : {"a.dat\r\nX-Injected: 1", "a\tb", "a\x7f"}) {
        Fields in{{"__plx__jobTicket", "LFNAME"},
                  {"__lfplx__step", "checkin"},
                  {"__lfplx__stageBaseDir", base},
                  {"__lfplx__stageFileNumber", "1"},
                  {"__lfplx__stageDir_0", base + "/ab1/cd2"},
                  {"__lfplx__stageFilename_0", "x1.y1"},
                  {"__lfplx__logicalFilename_0", name}};
        EXPECT_EQ(server.request("POST", "checkinLF", {}, PlxServerProcess::formBody(in)).body, "CK_KO")
            << name;
    }
    // Besides the refusal, no file may exist under the name with the line break.
    EXPECT_FALSE(std::filesystem::exists(server.root() / "LFNAME" / "a.dat\r\nX-Injected: 1"));
}

} // namespace
