// The multipart/mixed body manager fed from memory: both layouts, with and without checksums,
// in blocks of every size, and a table of broken bodies.
#include "DownloadTestSupport.h"

#include "TYNPLXMultipartMixedManagerAsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

using namespace dltest;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Kept without the leading "--", which runManager and the hand-written bodies add where a
// delimiter line needs it.
const std::string kBoundary = "plxsrv0123456789abcdef";

// The first part contains a complete delimiter line in its content, so only the Content-length may
// decide where a file ends. The empty part checks that a file without bytes still passes through
// each stage.
std::vector<Part> sampleParts() {
    std::string binary;
    // Because 7 is odd, the first 256 values of i * 7 cover each byte value once when cut to 8
    // bits, including NUL, CR and LF.
    for (int i = 0; i < 300; ++i)
        binary += static_cast<char>(i * 7);
    return {
        {"first.txt", "line one\r\nline two\n--" + kBoundary + "\r\nnot a boundary\r\n", ""},
        {"empty.bin", "", ""},
        {"binary.dat", binary, ""},
    };
}

// What one run left behind. The state comes from the live manager; the other collected fields come
// from the sink and monitor once the manager is gone.
struct Outcome {
    long result = 0;
    uint32_t state = 0;
    std::map<std::string, std::string> files;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
    uint64_t progressBytes = 0;
};

// Feeds one body to a new manager. A caller passes its own sink or monitor to prepare its answers
// or to inspect it afterwards; otherwise local ones serve. The name "7" appears as the prefix of
// some messages, as in "7 : bad content length: 12x".
Outcome runManager(const std::string& body, bool checksum, size_t blockSize, MemorySink* givenSink = nullptr,
                   RecordingMonitor* givenMonitor = nullptr) {
    MemorySink ownSink;
    RecordingMonitor ownMonitor;
    MemorySink& sink = givenSink ? *givenSink : ownSink;
    RecordingMonitor& monitor = givenMonitor ? *givenMonitor : ownMonitor;
    TYNUnicodeString boundary("--" + kBoundary);
    TYNUnicodeString name("7");
    Outcome run;
    {
        // The inner scope destroys the manager before the results are collected, so errors and
        // releases from its destructor are included. Its state has to be read inside the scope.
        TYNPLXMultipartMixedManagerAsync manager(&sink, boundary, &monitor, checksum ? 1 : 0, name, nullptr);
        run.result = feed(manager, body, blockSize);
        run.state = manager.state();
    }
    run.files = sink.contents();
    run.calls = monitor.calls();
    run.errors = monitor.errors();
    run.progressBytes = monitor.progressBytes();
    return run;
}

class MultipartLayouts : public ::testing::TestWithParam<std::tuple<char, bool>> {};

// The run with block size 0 is checked in detail and then serves as the reference. Blocks of 1 and
// 7 bytes cut through boundaries, header lines and line breaks, so the manager must carry
// unfinished lines from one read to the next.
TEST_P(MultipartLayouts, EveryBlockSplitGivesTheSameFilesAndMonitorCalls) {
    const auto [layout, checksum] = GetParam();
    const std::vector<Part> parts = sampleParts();
    const std::string body = multipartBody(parts, kBoundary, layout, checksum);

    const Outcome whole = runManager(body, checksum, 0);
    ASSERT_EQ(whole.result, 0) << ::testing::PrintToString(whole.errors);
    EXPECT_EQ(whole.state, TYNPLXMultipartMixedManagerAsync::Final);
    ASSERT_EQ(whole.files.size(), parts.size());
    uint64_t total = 0;
    for (const Part& part : parts) {
        EXPECT_EQ(whole.files.at(part.name), part.content) << part.name;
        total += part.content.size();
    }
    // Progress counts file content only. Headers, boundaries and digests must not add to it, so
    // the total is the same with and without checksums.
    EXPECT_EQ(whole.progressBytes, total);
    EXPECT_TRUE(whole.errors.empty());
    // The same calls are expected in both layouts, with or without checksums: a checksum part must
    // not show up as a file, and the empty file gets its pair of calls like the others.
    const std::vector<std::string> expectedCalls = {"StartFile(first.txt," +
                                                        std::to_string(parts[0].content.size()) + ")",
                                                    "EndFile",
                                                    "StartFile(empty.bin,0)",
                                                    "EndFile",
                                                    "StartFile(binary.dat,300)",
                                                    "EndFile"};
    EXPECT_EQ(whole.calls, expectedCalls);

    for (size_t blockSize : {size_t(1), size_t(7)}) {
        const Outcome split = runManager(body, checksum, blockSize);
        EXPECT_EQ(split.result, 0) << "block size " << blockSize;
        EXPECT_EQ(split.files, whole.files) << "block size " << blockSize;
        EXPECT_EQ(split.calls, whole.calls) << "block size " << blockSize;
        EXPECT_EQ(split.progressBytes, total) << "block size " << blockSize;
    }
}

// Two layouts with and without checksums give four rows, named like LayoutAWithChecksums.
INSTANTIATE_TEST_SUITE_P(Multipart, MultipartLayouts,
                         ::testing::Combine(::testing::Values('A', 'B'), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string("Layout") + std::get<0>(info.param) +
                                    (std::get<1>(info.param) ? "WithChecksums" : "WithoutChecksums");
                         });

// ---- broken bodies ----

struct Broken {
    // One body that must be refused. The message is compared in full with the first error
    // reported, so it includes any prefix the manager adds.
    const char* label;
    char layout;
    bool checksum;
    std::string body;
    std::string message;
};

// Ends with the empty line that closes the headers, but brings no boundary line. The length is a
// free argument, so a case can announce a size that does not depend on the bytes it then appends.
std::string headersOf(const std::string& name, size_t length) {
    return "Content-Disposition: attachment; filename=\"" + name +
           "\"\r\nContent-length: " + std::to_string(length) + "\r\n\r\n";
}

// Builds the table from valid bodies that are cut, extended or altered, and from hand-written ones
// where a single element is missing. In layout A a line break separates the content from the next
// boundary. In layout B the body starts with an empty line and the boundary follows the content
// directly.
std::vector<Broken> brokenBodies() {
    const std::string b = "--" + kBoundary;
    const std::string good =
        multipartBody({{"a.txt", "hello", ""}, {"b.txt", "world", ""}}, kBoundary, 'A', false);
    const std::string goodA = multipartBody({{"a.txt", "hello", ""}}, kBoundary, 'A', true);
    const std::string goodB = multipartBody({{"a.txt", "hello", ""}}, kBoundary, 'B', true);
    std::string wrongA = goodA;
    // Changes the first digit after the 5-character prefix: '0' becomes '1' and any other digit
    // becomes '0', so the digest differs whatever its value, while its length and form stay valid.
    wrongA.replace(wrongA.find("{MD5}") + 5, 1, wrongA[wrongA.find("{MD5}") + 5] == '0' ? "1" : "0");
    std::string wrongB = goodB;
    wrongB.replace(wrongB.find("{MD5}") + 5, 1, wrongB[wrongB.find("{MD5}") + 5] == '0' ? "1" : "0");
    // Stops after the header line, without the empty line. Layout A cases add that line before the
    // digest, whereas in layout B the digest follows at once.
    const std::string checksumPart = b + "\r\nContent-Disposition: form-data; name=\"checksumfooter\"\r\n";
    // Several rows probe a limit from both sides. A final boundary lacking just its line feed
    // counts as unread, while two bytes after a complete one are too many. The 4096-byte line
    // limit must hold for a finished line and also for one whose end never comes. In
    // HeaderNotUtf8, 0xC3 opens a two-byte sequence and 0x28 cannot continue it.
    return {
        {"Truncated", 'A', false, good.substr(0, good.size() / 2),
         "No more data although end marker had not been read"},
        {"FinalBoundaryWithoutLineFeed", 'A', false, good.substr(0, good.size() - 1),
         "No more data although end marker had not been read"},
        {"BytesAfterTheEnd", 'A', false, good + "\r\n",
         "Receive data although end marker had already be read"},
        {"NoEmptyLineAtStart", 'B', false, "x\r\n" + b + "\r\n", "Expecting CRLF at start, got : \"x\""},
        {"WrongBoundary", 'A', false, "--other\r\n",
         "Boundary before next file not found, got : \"--other\""},
        {"NoContentLength", 'A', false, b + "\r\nContent-Disposition: attachment; filename=\"a\"\r\n\r\nx",
         "Content-length:  header is missing"},
        {"NoFileName", 'A', false, b + "\r\nContent-length: 1\r\n\r\nx",
         "Content-Disposition:  header is missing"},
        {"FileNameWithoutClosingQuote", 'A', false,
         b + "\r\nContent-Disposition: attachment; filename=\"a.txt\r\nContent-length: 1\r\n\r\nx",
         "bad content disp header no filename"},
        {"LengthNotANumber", 'A', false, b + "\r\nContent-length: 12x\r\n\r\n",
         "7 : bad content length: 12x"},
        {"NegativeLength", 'A', false, b + "\r\nContent-length: -1\r\n\r\n", "7 : bad content length: -1"},
        {"NoLineBreakAfterContent", 'A', false, b + "\r\n" + headersOf("a", 1) + "xY\r\n" + b + "--\r\n",
         "Expecting CRLF after file, got : \"Y\""},
        {"NoChecksumBoundary", 'A', true, b + "\r\n" + headersOf("a", 1) + "x\r\n" + b + "--\r\n",
         "Boundary end of file-checksum not found, got : \"" + b + "--\""},
        {"ChecksumPartWithoutFooterHeader", 'A', true,
         b + "\r\n" + headersOf("a", 1) + "x\r\n" + b + "\r\nContent-Type: text/plain\r\n\r\n" +
             md5Text("x") + "\r\n",
         "checksumfooter header is missing"},
        {"FooterHeaderAtLineStartDoesNotCount", 'A', true,
         b + "\r\n" + headersOf("a", 1) + "x\r\n" + b + "\r\nchecksumfooter\r\n\r\n" + md5Text("x") + "\r\n",
         "checksumfooter header is missing"},
        {"ChecksumValueNotADigest", 'A', true,
         b + "\r\n" + headersOf("a", 1) + "x\r\n" + checksumPart + "\r\nabc\r\n", "Checksum not found"},
        {"WrongDigestLayoutA", 'A', true, wrongA, "Bad checksum"},
        {"WrongDigestLayoutB", 'B', true, wrongB, "Bad checksum"},
        {"LayoutBFooterWithoutValue", 'B', true,
         "\r\n" + b + "\r\n" + headersOf("a", 1) + "x" + checksumPart + "\r\n",
         "checksumfooter value is missing"},
        {"LayoutBChecksumPartEmpty", 'B', true,
         "\r\n" + b + "\r\n" + headersOf("a", 1) + "x" + b + "\r\n\r\n", "checksumfooter header is missing"},
        {"HeaderLineTooLong", 'A', false, b + "\r\nX-Long: " + std::string(5000, 'a') + "\r\n",
         "failure : Save buffer too big > 4096 bytes"},
        {"UnfinishedHugeLine", 'A', false, b + "\r\nX-Long: " + std::string(5000, 'a'),
         "failure : Save buffer too big > 4096 bytes"},
        {"HeaderNotUtf8", 'A', false, b + "\r\nX-Bad: \xC3\x28\r\n",
         "7 : buildFromUTF8 failed for readBufferLine"},
        {"SecondDigestForOneFile", 'B', true,
         "\r\n" + b + "\r\n" + headersOf("a", 1) + "x" + checksumPart + md5Text("x") + "\r\n" + md5Text("x") +
             "\r\n\r\n" + b + "--\r\n",
         "Bad checksum"},
    };
}

class MultipartBroken : public ::testing::TestWithParam<Broken> {};

// The failure must not depend on how the body was split. Just the sign of the result is checked,
// and only the first error is compared, since others may follow it. After a failure the manager
// must stand in its Start state.
TEST_P(MultipartBroken, FailsWithItsMessageInEveryBlockSplit) {
    const Broken& c = GetParam();
    for (size_t blockSize : {size_t(0), size_t(1), size_t(7)}) {
        const Outcome run = runManager(c.body, c.checksum, blockSize);
        EXPECT_LT(run.result, 0) << "block size " << blockSize;
        EXPECT_EQ(run.state, TYNPLXMultipartMixedManagerAsync::Start) << "block size " << blockSize;
        ASSERT_FALSE(run.errors.empty()) << "block size " << blockSize;
        EXPECT_EQ(run.errors.front(), c.message) << "block size " << blockSize;
    }
}

INSTANTIATE_TEST_SUITE_P(Multipart, MultipartBroken, ::testing::ValuesIn(brokenBodies()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- single behaviours ----

TEST(MultipartManager, WrongDigestFailsAfterTheStoreIsClosedAndNeverEndsTheFile) {
    std::string body = multipartBody({{"a.txt", "hello", ""}}, kBoundary, 'A', true);
    // Replaces all 32 digits with 'f', which is well formed but is not the digest of "hello", so
    // the failure comes from the comparison and not from parsing.
    body.replace(body.find("{MD5}") + 5, 32, std::string(32, 'f'));
    MemorySink sink;
    RecordingMonitor monitor;
    const Outcome run = runManager(body, true, 0, &sink, &monitor);
    EXPECT_LT(run.result, 0);
    EXPECT_THAT(run.calls, ::testing::Not(Contains("EndFile")));
    const auto record = sink.record("a.txt");
    ASSERT_TRUE(record);
    // The digest is judged after the data, so the store has been closed by then. It must be closed
    // once and released, although the monitor is never told that the file ended.
    EXPECT_EQ(record->closes, 1);
    EXPECT_TRUE(record->released);
}

// No content byte arrives to trigger a write, yet the store must still be opened and closed once,
// or an empty file would never be created.
TEST(MultipartManager, ZeroLengthPartOpensAndClosesAnEmptyStore) {
    MemorySink sink;
    const Outcome run = runManager(multipartBody({{"e", "", ""}}, kBoundary, 'B', false), false, 0, &sink);
    EXPECT_EQ(run.result, 0);
    const auto record = sink.record("e");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->opens, 1);
    EXPECT_EQ(record->closes, 1);
    EXPECT_EQ(record->content, "");
}

// Two parts share the name x.txt, so only the ids can tell them apart. The third part has no id
// and is asked for under ID-1 again, hence target-one ends with "three" in place of "two".
TEST(MultipartManager, PartsAreRoutedByCorrelationIdAndAPartWithoutOneKeepsThePrevious) {
    MemorySink sink;
    sink.mapCorelation("ID-1", "target-one");
    sink.mapCorelation("ID-2", "target-two");
    const std::string body = multipartBody(
        {{"x.txt", "one", "ID-2"}, {"x.txt", "two", "ID-1"}, {"y.txt", "three", ""}}, kBoundary, 'A', false);
    const Outcome run = runManager(body, false, 7, &sink);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(sink.asked(), (std::vector<std::string>{"id:ID-2", "id:ID-1", "id:ID-1"}));
    EXPECT_EQ(sink.record("target-two")->content, "one");
    EXPECT_EQ(sink.record("target-one")->content, "three");
}

// The id is tried first, and E_NOTIMPL is taken as a reason to ask again by file name, not as a
// failure of the transfer.
TEST(MultipartManager, SinkWithoutCorrelatedStreamsIsAskedByName) {
    MemorySink sink; // no correlation ids known: getCorelatedOutStream answers E_NOTIMPL
    const Outcome run =
        runManager(multipartBody({{"x.txt", "one", "ID-9"}}, kBoundary, 'A', false), false, 0, &sink);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(sink.asked(), (std::vector<std::string>{"id:ID-9", "name:x.txt"}));
}

// Three places where a transfer can be stopped. A refused stream gives the general E_FAIL, whereas
// a failed write and an answer from the monitor come back with their own codes.
TEST(MultipartManager, RefusedStreamAndFailedWriteAndCancelEndTheTransfer) {
    const std::string oneFile = multipartBody({{"x", "1", ""}}, kBoundary, 'A', false);
    {
        MemorySink sink(false);
        const Outcome run = runManager(oneFile, false, 0, &sink);
        EXPECT_EQ(run.result, E_FAIL);
        EXPECT_THAT(run.errors, Contains("Invalid return from OutputStreamSource->getOutStream"));
    }
    {
        MemorySink sink;
        sink.failWritesWith(TYN_STG_E_MEDIUMFULL);
        const Outcome run = runManager(oneFile, false, 0, &sink);
        EXPECT_EQ(run.result, TYN_STG_E_MEDIUMFULL);
        EXPECT_THAT(run.errors, Contains("Error when writing ILB2"));
    }
    {
        RecordingMonitor monitor;
        monitor.answerProgressWith(E_ABORT);
        const Outcome run = runManager(oneFile, false, 0, nullptr, &monitor);
        EXPECT_EQ(run.result, E_ABORT);
    }
}

// Cutting 10 bytes removes the end of the final boundary line but leaves the whole content of the
// part in place.
TEST(MultipartManager, DestroyedBeforeTheEndReportsTheMissingFinalBoundary) {
    MemorySink sink;
    RecordingMonitor monitor;
    TYNUnicodeString boundary("--" + kBoundary);
    TYNUnicodeString name("7");
    const std::string body = multipartBody({{"x", "12345", ""}}, kBoundary, 'A', false);
    {
        TYNPLXMultipartMixedManagerAsync manager(&sink, boundary, &monitor, 0, name, nullptr);
        std::string half = body.substr(0, body.size() - 10);
        // Neither 0 nor an error: the body is valid so far but not finished.
        EXPECT_EQ(manager.read(half.data(), static_cast<unsigned int>(half.size())), 1);
    }
    // Checked after the inner scope, so that what the manager reports on its destruction is among
    // the errors. The store must be released by then too.
    EXPECT_THAT(monitor.errors(), Contains(HasSubstr("final boundary not read")));
    EXPECT_TRUE(sink.record("x")->released);
}

} // namespace
