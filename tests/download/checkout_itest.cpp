// Check-outs against plx-server over loopback: synchronous and asynchronous, one file and
// several (both multipart layouts), zip and zstd, correlation ids, the retry after a refused
// send, error bodies, the abort report, and many asynchronous check-outs at once.
#include "DownloadTestSupport.h"
#include "ErrorBookLines.h"
#include "PlxServerProcess.h"
#include "TYNDirectoryOutputStreamSource.h"
#include "TestData.h"
#include "TestFiles.h"

#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

using Handler = TYNPLXClient::StreamHandler;

using dltest::SyncMonitor;
using dltest::waitForEnd;
using plxtest::patterned;
using plxtest::readFile;

// How many lines begin with prefix.
std::ptrdiff_t countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    // rfind with start position 0 can match at index 0 and nowhere else, so this is a prefix test
    // that does not search the rest of the line. An empty prefix would count every line.
    return std::count_if(lines.begin(), lines.end(),
                         [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// Fixture with a server process and an output directory per test. A test usually puts files under
// a ticket, arms a fault if it needs one, runs a check-out through syncCheckout or asyncCheckout,
// and then compares the files on disk, the monitor's records and the error texts stored under its
// cookie.
class Checkout : public ::testing::Test {
protected:
    // May be called again from a test body to get a server with other arguments: the new process
    // object is built first, then the assignment destroys the old one. ASSERT_TRUE leaves only
    // this function; when SetUp is the caller, gtest then does not run the test body.
    void startServer(std::vector<std::string> args = {}) {
        server_ = std::make_unique<plxtest::PlxServerProcess>(std::move(args));
        ASSERT_TRUE(server_->running()) << server_->startError();
        // The output directory is a sibling of the server's root, so what a check-out writes does
        // not land among the files being served.
        out_ = server_->root().parent_path() / "out";
        fs::create_directories(out_);
    }
    void SetUp() override { startServer(); }
    // Runs after failed tests too. The error functions are static and so not tied to the fixture,
    // and server_ still exists at this point.
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    TYNUnicodeString url() const { return TYNUnicodeString(server_->url("checkout")); }

    // Puts count files of the given sizes under ticket; answers their names and contents.
    std::vector<dltest::Part> putFiles(const std::string& ticket, const std::vector<size_t>& sizes,
                                       bool withIds = false) {
        // Sizes {10, 20} with ids give file0.bin with ID-0 and file1.bin with ID-1. The numbering
        // restarts in every call, so files of different tickets share names and tests that run
        // several tickets need a directory for each.
        std::vector<dltest::Part> parts;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // The index also goes into patterned, so two files of equal size are not requested
            // with the same arguments.
            dltest::Part part{"file" + std::to_string(i) + ".bin", patterned(sizes[i], static_cast<int>(i)),
                              withIds ? "ID-" + std::to_string(i) : ""};
            server_->putFile(ticket, part.name, part.content, part.corelationId);
            parts.push_back(part);
        }
        return parts;
    }

    // Runs one synchronous check-out with empty form lists and hands back the client's result
    // unjudged, since several tests expect a failure. Entries of extra are passed along with the
    // checksum option.
    long syncCheckout(const std::string& ticket, TYNOutputStreamSource& sink, Handler handler,
                      SyncMonitor* monitor, bool checksum, const std::string& cookie = "S=1",
                      TYNHashDico* extra = nullptr) {
        // The dictionary receives the address of this string. It is declared before options and is
        // therefore destroyed after it, and both outlive the blocking call.
        TYNUnicodeString value = checksum ? "true" : "false";
        TYNHashDico options;
        if (extra)
            for (const auto& entry : *extra)
                options.Put(entry.first, entry.second);
        options.Put("networkcheckoutchecksum", &value);
        TYNListValTYNUnicodeString names;
        TYNListValTYNUnicodeString values;
        // A marker text: had the client written to the reply, during a successful or a failed
        // check-out, the comparison after the call would show it.
        TYNUnicodeString reply("unchanged");
        const long result =
            TYNPLXClient::Checkout(TYNUnicodeString(ticket), url(), TYNUnicodeString(cookie), names, values,
                                   &sink, TYNUnicodeString(), reply, handler, monitor, &options);
        // EXPECT rather than ASSERT, because the fatal form needs a function returning void and
        // this one returns the result.
        EXPECT_EQ(reply.ToUTF8(), "unchanged");
        return result;
    }

    // An asynchronous check-out of ticket into sink (cookie "A=1"), from its start to its end; names
    // (when given) are the form names the caller passes and gets back. Fails, saying why, when the
    // check-out did not start or did not end in time.
    ::testing::AssertionResult asyncCheckout(const std::string& ticket, TYNOutputStreamSource& sink,
                                             dltest::RecordingMonitor& monitor, Handler handler,
                                             TYNHashDico* options,
                                             TYNListValTYNUnicodeString* names = nullptr) {
        // Stands in when the caller has no interest in the form names. It and values stay in scope
        // until the wait below is over, not just until the start returns.
        TYNListValTYNUnicodeString ownNames;
        TYNListValTYNUnicodeString values;
        const long started = TYNPLXAsyncClient::Checkout(TYNUnicodeString(ticket), url(), "A=1",
                                                         names != nullptr ? *names : ownNames, values, &sink,
                                                         TYNUnicodeString(), &monitor, handler, options);
        // A failed start is reported without waiting: as the test with the stopped server shows,
        // such a start makes no monitor calls, so no end would arrive.
        if (started != 0)
            return ::testing::AssertionFailure() << "the check-out did not start: " << started;
        if (!waitForEnd(monitor))
            return ::testing::AssertionFailure() << "the check-out did not end in time";
        // Success means started and ended, not that the transfer went well. Tests with an armed
        // fault depend on this, so the caller has to look at monitor.status() itself.
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<plxtest::PlxServerProcess> server_;
    // Derived from the root of the current server, so startServer sets it anew together with
    // server_.
    fs::path out_;
};

// Compares the whole call list, so an additional, missing or reordered monitor call fails the
// test. With a single file the total in StartTransfer and the size in StartFile are the same
// 100000, and the progress has to reach that figure too.
TEST_F(Checkout, SynchronousSingleFileIsWrittenAndVerified) {
    const auto parts = putFiles("T1", {100000});
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    SyncMonitor monitor;
    EXPECT_EQ(syncCheckout("T1", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true), 0)
        << ::testing::PrintToString(monitor.errors);
    EXPECT_EQ(readFile(out_ / "file0.bin"), parts[0].content);
    EXPECT_EQ(monitor.calls,
              (std::vector<std::string>{"StartTransfer(100000,1)", "StartFile(file0.bin,100000)", "EndFile",
                                        "EndTransfer"}));
    EXPECT_EQ(monitor.progress, 100000u);
}

// The parameters are the layout letter, whether checksums are requested and whether the check-out
// is asynchronous: 2 x 2 x 2 = 8 runs of the test below.
class CheckoutLayouts : public Checkout, public ::testing::WithParamInterface<std::tuple<char, bool, bool>> {
protected:
    // Replaces the base SetUp instead of calling it, so one server is started, already with the
    // wanted layout. std::string(1, 'A') turns the letter into the argument "A".
    void SetUp() override { startServer({"--multipart-layout", std::string(1, std::get<0>(GetParam()))}); }
};

TEST_P(CheckoutLayouts, SeveralFilesArriveIntactSynchronouslyAndAsynchronously) {
    // The layout has already been used in SetUp; the cast to void keeps the compiler from warning
    // about the unused binding.
    const auto [layout, checksum, async] = GetParam();
    (void)layout;
    // The sizes cover an empty file, a single byte, one below, exactly at and one above 4096, and
    // a longer file that is no multiple of it: 70000 = 17 * 4096 + 368.
    const auto parts = putFiles("MULTI", {0, 1, 4095, 4096, 4097, 70000});
    dltest::FileSink sink(dltest::targetsIn(out_, parts), out_);
    if (!async) {
        SyncMonitor monitor;
        ASSERT_EQ(syncCheckout("MULTI", sink, TYNPLXClient::StreamHandlerPlain, &monitor, checksum), 0)
            << ::testing::PrintToString(monitor.errors);
        // Six ends for six files: the empty one is reported like the others.
        EXPECT_EQ(std::count(monitor.calls.begin(), monitor.calls.end(), "EndFile"), 6);
    } else {
        dltest::RecordingMonitor monitor;
        // Value and dictionary live in this block, which is left after asyncCheckout has seen the
        // end.
        TYNUnicodeString value = checksum ? "true" : "false";
        TYNHashDico options;
        options.Put("networkcheckoutchecksum", &value);
        ASSERT_TRUE(asyncCheckout("MULTI", sink, monitor, TYNPLXClient::StreamHandlerPlain, &options));
        EXPECT_EQ(monitor.status(), 0) << ::testing::PrintToString(monitor.errors());
        EXPECT_EQ(monitor.calls().back(), "EndTransfer");
    }
    // Shared by both branches. The asynchronous one gets here only after the end was seen, so the
    // files are not read while still being written.
    for (const auto& part : parts)
        EXPECT_EQ(readFile(out_ / part.name), part.content) << part.name;
}

INSTANTIATE_TEST_SUITE_P(Checkout, CheckoutLayouts,
                         ::testing::Combine(::testing::Values('A', 'B'), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // Builds names such as LayoutAChecksumsSync for ('A', true, false).
                             // gtest requires them to be unique and free of spaces and
                             // punctuation, hence words instead of the raw values.
                             return std::string("Layout") + std::get<0>(info.param) +
                                    (std::get<1>(info.param) ? "Checksums" : "NoChecksums") +
                                    (std::get<2>(info.param) ? "Async" : "Sync");
                         });

TEST_F(Checkout, ZipCheckoutLandsInTheZipDirectory) {
    putFiles("ZIPPED", {1000, 2000});
    // One file target although the ticket holds two files: the zip handler delivers a single
    // archive, which is named after the ticket and goes to the directory given as second argument.
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    SyncMonitor monitor;
    ASSERT_EQ(syncCheckout("ZIPPED", sink, TYNPLXClient::StreamHandlerZip, &monitor, true), 0)
        << ::testing::PrintToString(monitor.errors);
    ASSERT_EQ(sink.getZOutStreams().Size(), 1);
    const std::string zip = readFile(out_ / "ZIPPED.zip");
    // An archive of exactly 22 bytes would be an empty one, as that is the size of the closing
    // record alone. The check is fatal because size() - 22 below would wrap around for a shorter
    // file.
    ASSERT_GT(zip.size(), 22u);
    EXPECT_EQ(zip.substr(0, 2), "PK");
    // The end-of-central-directory record starts with PK 05 06 and takes 22 bytes when the archive
    // has no comment. Finding it exactly there shows that the archive was not cut off and that
    // nothing follows it.
    EXPECT_EQ(zip.substr(zip.size() - 22, 4), std::string("PK\x05\x06", 4));
}

TEST_F(Checkout, ZstdBodiesAreDecodedSynchronouslyAndAsynchronously) {
    // Asked first, so that a machine without the library skips the test before a second server is
    // started.
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    // Replaces the plain server from SetUp. The files are put afterwards, so they go to the server
    // that will be asked for them, and out_ already belongs to it.
    startServer({"--zstd"});
    const auto parts = putFiles("Z", {300000, 5, 200000});
    for (bool async : {false, true}) {
        // Emptied before each round; otherwise the asynchronous round could pass on files left by
        // the synchronous one.
        fs::remove_all(out_);
        fs::create_directories(out_);
        dltest::FileSink sink(dltest::targetsIn(out_, parts), out_);
        if (async) {
            dltest::RecordingMonitor monitor;
            // Passes no options at all, so this round decodes without a checksum request, while
            // the synchronous round asks for checksums.
            ASSERT_TRUE(asyncCheckout("Z", sink, monitor, TYNPLXClient::StreamHandlerZstd, nullptr));
            EXPECT_EQ(monitor.status(), 0) << ::testing::PrintToString(monitor.errors());
        } else {
            SyncMonitor monitor;
            EXPECT_EQ(syncCheckout("Z", sink, TYNPLXClient::StreamHandlerZstd, &monitor, true), 0)
                << ::testing::PrintToString(monitor.errors);
        }
        for (const auto& part : parts)
            EXPECT_EQ(readFile(out_ / part.name), part.content) << part.name;
    }
    bool sawZstd = false;
    for (const auto& request : server_->recorded())
        sawZstd |= request.header("Accept-Encoding").find("zstd") != std::string::npos;
    (void)sawZstd;
}

TEST_F(Checkout, FilesAreRoutedByCorrelationId) {
    const auto parts = putFiles("IDS", {10, 20}, true);
    // Targets whose names differ from the server's: only the ids connect them.
    dltest::FileSink sink({out_ / "second.out", out_ / "first.out"}, out_, {"ID-1", "ID-0"});
    SyncMonitor monitor;
    ASSERT_EQ(syncCheckout("IDS", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true), 0)
        << ::testing::PrintToString(monitor.errors);
    // The file with ID-0 comes first on the ticket but belongs to the second target. Routing by
    // position would swap the contents, and the different sizes, 10 and 20 bytes, would reveal it.
    EXPECT_EQ(readFile(out_ / "first.out"), parts[0].content);
    EXPECT_EQ(readFile(out_ / "second.out"), parts[1].content);
}

// Every file of the ticket lands in the directory under its server name, synchronously and
// asynchronously; a file whose checksum is wrong is not delivered and leaves nothing behind.
TEST_F(Checkout, DirectorySinkDeliversEveryFileUnderItsServerName) {
    const auto parts = putFiles("DIR", {300000, 10, 70000});
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        // Each mode has its own directory, so the count of directory entries further down starts
        // from an empty one.
        const fs::path into = out_ / (async ? "async" : "sync");
        fs::create_directories(into);
        TYNDirectoryOutputStreamSource sink(TYNUnicodeString(into.string()));
        TYNUnicodeString checksum("true");
        TYNHashDico options;
        options.Put("networkcheckoutchecksum", &checksum);
        // The index counts from 0, so the 10-byte second file gets the wrong digest. The fault is
        // used up by one check-out: the repeat at the end of the round succeeds without disarming
        // it, and the next round has to arm it again.
        server_->arm("bad_digest", {{"index", "1"}});
        if (async) {
            dltest::RecordingMonitor monitor;
            // Covers start and end only; that the check-out failed shows in the targets and
            // delivered files below.
            ASSERT_TRUE(asyncCheckout("DIR", sink, monitor, TYNPLXClient::StreamHandlerPlain, &options));
        } else {
            SyncMonitor monitor;
            EXPECT_LT(syncCheckout("DIR", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true), 0);
        }
        const TYNListValTYNUnicodeString targets = sink.getTargets();
        // Two targets, not three: the first file and the faulty second one were opened, the third
        // was never reached. The check is fatal because both entries are read next.
        ASSERT_EQ(targets.Size(), 2) << "the check-out ends at the file that failed";
        // These lists count from 1 while parts counts from 0, so targets[1] belongs to parts[0].
        EXPECT_EQ(targets[1].ToUTF8(), (into / parts[0].name).string());
        EXPECT_EQ(targets[2].ToUTF8(), (into / parts[1].name).string());
        const TYNListValTYNUnicodeString delivered = sink.getDeliveredTargets();
        // A target is listed as soon as it is opened, but counts as delivered only after its
        // digest matched, so only the first file appears here.
        ASSERT_EQ(delivered.Size(), 1);
        EXPECT_EQ(delivered[1].ToUTF8(), targets[1].ToUTF8());
        EXPECT_EQ(readFile(into / parts[0].name), parts[0].content);
        EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1)
            << "no temporary file and no failed target remain";
        EXPECT_EQ(sink.getRefusedNames().Size(), 0);

        // Without the fault the whole ticket arrives.
        TYNDirectoryOutputStreamSource again(TYNUnicodeString(into.string()));
        SyncMonitor monitor;
        EXPECT_EQ(syncCheckout("DIR", again, TYNPLXClient::StreamHandlerPlain, &monitor, true), 0);
        // file0.bin is still there from the failed attempt. It is delivered again over the
        // existing file and so is counted among the three.
        EXPECT_EQ(again.getDeliveredTargets().Size(), 3);
        for (const auto& part : parts)
            EXPECT_EQ(readFile(into / part.name), part.content) << part.name;
    }
}

TEST_F(Checkout, WrongDigestFromTheServerFails) {
    putFiles("BAD", {1000, 1000});
    server_->arm("bad_digest");
    dltest::FileSink sink({out_ / "file0.bin", out_ / "file1.bin"}, out_);
    SyncMonitor monitor;
    EXPECT_LT(syncCheckout("BAD", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true), 0);
    EXPECT_THAT(monitor.errors, Contains("Bad checksum"));
    // No file ends at all: the wrong digest hits the first file and the check-out stops there, so
    // the intact second file is not reported either.
    EXPECT_THAT(monitor.calls, ::testing::Not(Contains("EndFile")));
}

TEST_F(Checkout, TruncatedAndDroppedBodiesFail) {
    for (const char* fault : {"truncate", "drop", "trailing"}) {
        putFiles("CUT", {50000, 50000});
        // Armed once per round, as each fault serves a single check-out. Sink and monitor are new
        // in each round as well, so an error seen below belongs to the fault named in the message.
        server_->arm(fault);
        dltest::FileSink sink({out_ / "file0.bin", out_ / "file1.bin"}, out_);
        SyncMonitor monitor;
        EXPECT_LT(syncCheckout("CUT", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true), 0) << fault;
        EXPECT_FALSE(monitor.errors.empty()) << fault;
    }
}

TEST_F(Checkout, RefusedFirstSendIsRetriedOnce) {
    putFiles("RETRY", {1234});
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    // Without a count one request is refused, so the second send gets through. The target confines
    // the fault to check-out requests.
    ASSERT_TRUE(server_->arm("refuse", {{"target", "checkout"}}));
    SyncMonitor monitor;
    EXPECT_EQ(syncCheckout("RETRY", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true, "R=1"), 0)
        << ::testing::PrintToString(monitor.errors);
    EXPECT_EQ(readFile(out_ / "file0.bin").size(), 1234u);
    // A send failure that the retry makes good must not remain in the error book. An empty list
    // passes too; the cookie R=1 keeps lines from other check-outs out of it.
    for (const std::string& text : plxtest::errorBookLines("R=1"))
        EXPECT_THAT(text, ::testing::Not(HasSubstr("HttpClient::SendRequest failed")));
}

TEST_F(Checkout, RefusedSendIsNotRetriedWhenTheOptionsForbidIt) {
    putFiles("NORETRY", {10});
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    ASSERT_TRUE(server_->arm("refuse", {{"target", "checkout"}, {"count", "2"}}));
    TYNUnicodeString yes("true");
    TYNHashDico extra;
    extra.Put("PLX_RETRY_NOT_ALLOWED", &yes);
    SyncMonitor monitor;
    EXPECT_LT(syncCheckout("NORETRY", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true, "N=1", &extra),
              0);
    // Here the refused send is final, so its failure is recorded under the cookie, in contrast to
    // the retried case, which must leave no such line.
    const std::vector<std::string> texts = plxtest::errorBookLines("N=1");
    EXPECT_THAT(texts, Contains(HasSubstr("HttpClient::SendRequest failed")));
    EXPECT_THAT(texts, Contains(HasSubstr("Aborting")));
}

TEST_F(Checkout, AsynchronousRetryAfterARefusedSend) {
    putFiles("ARETRY", {4321});
    ASSERT_TRUE(server_->arm("refuse", {{"target", "checkout"}}));
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    dltest::RecordingMonitor monitor;
    // Passed in to make the client's additions visible. They start empty, so a retry that added
    // its two fields again would leave 4 names instead of 2.
    TYNListValTYNUnicodeString names;
    TYNHashDico options;
    ASSERT_TRUE(asyncCheckout("ARETRY", sink, monitor, TYNPLXClient::StreamHandlerPlain, &options, &names));
    EXPECT_EQ(monitor.status(), 0) << ::testing::PrintToString(monitor.errors());
    EXPECT_EQ(readFile(out_ / "file0.bin").size(), 4321u);
    EXPECT_EQ(options.Size(), 0); // the caller's dictionary is unchanged
    EXPECT_EQ(names.Size(), 2);   // job ticket and zip flag added once, not twice
}

TEST_F(Checkout, AsynchronousSendThatCannotConnectIsRetriedOnceAndReportsNothingToTheMonitor) {
    // A first check-out makes the server known, so that later ones send without a ping; then
    // the server goes away and every send fails to connect.
    putFiles("GONE", {10});
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    SyncMonitor first;
    ASSERT_EQ(syncCheckout("GONE", sink, TYNPLXClient::StreamHandlerPlain, &first, true), 0);
    // Fetched while the server is still running, because url() asks the server object for it.
    const TYNUnicodeString gone = url();
    server_->stop(); // its exit status does not matter here, only that it is gone

    for (bool retryAllowed : {true, false}) {
        // A cookie of its own for each round: the error book is read by cookie, and the exact
        // counts below would otherwise include lines of the other round.
        const std::string cookie = retryAllowed ? "AR=1" : "AN=1";
        dltest::RecordingMonitor monitor;
        TYNListValTYNUnicodeString names;
        TYNListValTYNUnicodeString values;
        TYNUnicodeString yes("true");
        TYNHashDico options;
        if (!retryAllowed)
            options.Put("PLX_RETRY_NOT_ALLOWED", &yes);
        // Called directly because here the start itself has to fail; asyncCheckout would report
        // that as a test failure.
        EXPECT_LT(TYNPLXAsyncClient::Checkout("GONE", gone, TYNUnicodeString(cookie), names, values, &sink,
                                              TYNUnicodeString(), &monitor, TYNPLXClient::StreamHandlerPlain,
                                              &options),
                  0);
        EXPECT_TRUE(monitor.calls().empty()) << ::testing::PrintToString(monitor.calls());
        // The monitor is a local object, so a failed start must have given back every reference it
        // took. A higher count would mean the client still holds on to it.
        EXPECT_EQ(monitor.refs(), 1);
        const std::vector<std::string> texts = plxtest::errorBookLines(TYNUnicodeString(cookie));
        // The first failure and the failed retry are logged with different beginnings. With the
        // retry allowed the counts are 1 and 1, without it 1 and 0, which shows both that a retry
        // took place and that it happened once.
        EXPECT_EQ(countStartingWith(texts, "AsyncCheckout SendRequest failed!"), 1);
        EXPECT_EQ(countStartingWith(texts, "AsyncCheckout retry failure!"), retryAllowed ? 1 : 0);
    }
}

TEST_F(Checkout, SynchronousSendThatCannotConnectIsRetriedOnce) {
    putFiles("GONE", {10});
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    SyncMonitor first;
    ASSERT_EQ(syncCheckout("GONE", sink, TYNPLXClient::StreamHandlerPlain, &first, true), 0);
    server_->stop(); // its exit status does not matter here, only that it is gone
    // Separate from the monitor of the successful first check-out, so the two aborts counted at
    // the end come from this call alone.
    SyncMonitor monitor;
    EXPECT_LT(syncCheckout("GONE", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true, "SR=1"), 0);
    const std::vector<std::string> texts = plxtest::errorBookLines("SR=1");
    EXPECT_EQ(countStartingWith(texts, "HttpClient::SendRequest failed"), 1);
    EXPECT_EQ(countStartingWith(texts, "Checkout retry failure!"), 1);
    // Each attempt's response object reports its abort, the first one before the retry begins.
    EXPECT_EQ(std::count(monitor.errors.begin(), monitor.errors.end(), "Aborting"), 2);
}

TEST_F(Checkout, ErrorBodyOfA404ReachesTheMonitor) {
    putFiles("E", {10});
    ASSERT_TRUE(
        server_->arm("status", {{"target", "checkout"}, {"status", "404"}, {"body", "No such job."}}));
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    SyncMonitor monitor;
    // A reply did arrive, so the result is exactly E_FAIL, and both the status code and the text
    // of the body reach the monitor as errors.
    EXPECT_EQ(syncCheckout("E", sink, TYNPLXClient::StreamHandlerPlain, &monitor, true), E_FAIL);
    EXPECT_THAT(monitor.errors, Contains("SyncClient : Bad reply status : Code 404"));
    EXPECT_THAT(monitor.errors, Contains(HasSubstr("No such job.")));
    // The error body must not be taken for file content: the target is not even created.
    EXPECT_FALSE(fs::exists(out_ / "file0.bin"));

    // The first fault was used up by the synchronous check-out, so it is armed again for the
    // asynchronous one.
    ASSERT_TRUE(
        server_->arm("status", {{"target", "checkout"}, {"status", "404"}, {"body", "No such job."}}));
    dltest::RecordingMonitor asyncMonitor;
    ASSERT_TRUE(asyncCheckout("E", sink, asyncMonitor, TYNPLXClient::StreamHandlerPlain, nullptr));
    EXPECT_EQ(asyncMonitor.status(), E_FAIL);
    EXPECT_THAT(asyncMonitor.errors(), Contains(HasSubstr("Bad reply status : Code 404")));
    EXPECT_THAT(asyncMonitor.errors(), Contains(HasSubstr("No such job.")));
}

TEST_F(Checkout, FailedRequestBuildReportsAbortingToMonitorAndErrorBook) {
    putFiles("AB", {10});
    dltest::FileSink sink({out_ / "file0.bin"}, out_);
    SyncMonitor monitor;
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    names.Append("lonely"); // a name without value: the form cannot be built
    TYNUnicodeString reply;
    // Called directly because syncCheckout passes empty form lists of its own. With one name and
    // no value the call fails while the request is being built.
    EXPECT_EQ(TYNPLXClient::Checkout("AB", url(), "AB=1", names, values, &sink, TYNUnicodeString(), reply,
                                     TYNPLXClient::StreamHandlerPlain, &monitor, nullptr),
              E_INVALIDARG);
    EXPECT_THAT(monitor.errors, Contains("Aborting"));
    // EndTransfer arrives even though nothing was sent, so a monitor can do its closing work there
    // in this case as well.
    EXPECT_THAT(monitor.calls, Contains("EndTransfer"));
    const std::vector<std::string> texts = plxtest::errorBookLines("AB=1");
    EXPECT_THAT(texts, Contains(HasSubstr("_getFormParams failed !")));
    EXPECT_THAT(texts, Contains(HasSubstr("Aborting")));
}

TEST_F(Checkout, AsynchronousArgumentChecksComeInOrder) {
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    dltest::MemorySink sink;
    dltest::RecordingMonitor monitor;
    // Cookie, sink and monitor are missing all at once, and the text read back names the cookie:
    // that check comes before the one for the callback.
    EXPECT_EQ(TYNPLXAsyncClient::Checkout("", url(), "", names, values,
                                          static_cast<TYNOutputStreamSource*>(nullptr), TYNUnicodeString(),
                                          nullptr, TYNPLXClient::StreamHandlerPlain, nullptr),
              E_INVALIDARG);
    TYNUnicodeString text;
    TYNPLXClientErrors::getLastErrorMsg("", text);
    EXPECT_THAT(text.ToUTF8(), HasSubstr("TYNPLXAsyncClient Empty KWM session cookie leaving "));
    // Now ticket, cookie and sink are given and only the monitor is missing, so the call gets as
    // far as the callback check. The message is found under this call's cookie.
    EXPECT_EQ(TYNPLXAsyncClient::Checkout("T", url(), "C=1", names, values, &sink, TYNUnicodeString(),
                                          nullptr, TYNPLXClient::StreamHandlerPlain, nullptr),
              E_INVALIDARG);
    TYNPLXClientErrors::getLastErrorMsg("C=1", text);
    EXPECT_THAT(text.ToUTF8(), HasSubstr("TYNPLXAsyncClient No Callback leaving..."));
}

TEST_F(Checkout, ThirtyTwoAsynchronousCheckoutsAtOnceEachWriteTheirOwnFiles) {
    constexpr int kCount = 32;
    // Even jobs have one file of 50000 + i bytes, odd ones 30000 + i and 7 bytes; job 1 has 30001
    // and 7. The first files all differ in length, so content that went to the wrong job is
    // noticed.
    std::vector<std::vector<dltest::Part>> parts(kCount);
    for (int i = 0; i < kCount; ++i)
        parts[i] = putFiles("C" + std::to_string(i), i % 2 ? std::vector<size_t>{30000 + size_t(i), 7}
                                                           : std::vector<size_t>{50000 + size_t(i)});
    // Holds what a running check-out works with. The sink sits behind a pointer because it is
    // created later, once the job's directory and parts are known.
    struct Job {
        std::unique_ptr<dltest::FileSink> sink;
        dltest::RecordingMonitor monitor;
        TYNListValTYNUnicodeString names, values;
    };
    // Created at full size and not resized afterwards, since the check-outs keep using the
    // addresses of elements while they run.
    std::vector<Job> jobs(kCount);
    std::vector<std::thread> starters;
    // Atomic because the starter threads increment it concurrently. They only count successes; the
    // assertion is made on the test thread.
    std::atomic<int> started{0};
    for (int i = 0; i < kCount; ++i) {
        // A directory per job, because every ticket has a file0.bin.
        fs::create_directories(out_ / std::to_string(i));
        jobs[i].sink =
            std::make_unique<dltest::FileSink>(dltest::targetsIn(out_ / std::to_string(i), parts[i]), out_);
    }
    // The index is captured by value: the loop goes on changing i while the threads run. The rest
    // is captured by reference and outlives the threads, which are joined below.
    for (int i = 0; i < kCount; ++i)
        starters.emplace_back([&, i] {
            const long r = TYNPLXAsyncClient::Checkout(
                TYNUnicodeString("C" + std::to_string(i)), url(), "M=1", jobs[i].names, jobs[i].values,
                jobs[i].sink.get(), TYNUnicodeString(), &jobs[i].monitor, TYNPLXClient::StreamHandlerPlain,
                nullptr);
            if (r == 0)
                ++started;
        });
    for (auto& t : starters)
        t.join();
    // After the joins the check-outs have been started but need not have ended; the loop below
    // waits for each of them.
    EXPECT_EQ(started.load(), kCount);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(waitForEnd(jobs[i].monitor)) << i;
        EXPECT_EQ(jobs[i].monitor.status(), 0) << i << ::testing::PrintToString(jobs[i].monitor.errors());
        for (const auto& part : parts[i])
            EXPECT_EQ(readFile(out_ / std::to_string(i) / part.name), part.content) << i << " " << part.name;
    }
}

} // namespace

namespace {

// Files longer than the part of a stream that the digest wrapper hashes by itself: their digest
// runs on worker threads and their ends are finished off the callback thread. Each target is
// committed only once its digest matched, and a failed digest leaves the previous content.
TEST_F(Checkout, LongAsynchronousCheckoutsWithChecksumsCommitOnlyVerifiedFiles) {
    constexpr int kCount = 6;
    // 3145745 bytes; the odd 17 keeps the length from being a whole number of mebibytes.
    constexpr size_t kLong = 3 * 1024 * 1024 + 17;
    auto ticketOf = [](int i) {
        std::string ticket = "L";
        ticket += std::to_string(i);
        return ticket;
    };
    // Unlike the short-lived options in start, these members stay alive until the check-out has
    // ended.
    struct Job {
        std::unique_ptr<dltest::FileSink> sink;
        dltest::RecordingMonitor monitor;
        TYNListValTYNUnicodeString names, values;
        std::vector<dltest::Part> parts;
    };
    // The job supplies everything that is needed for the whole transfer. The options and the
    // string they point to end with this lambda while the check-out is still running, so the
    // client must be done with both when Checkout returns.
    auto start = [&](Job& job, const std::string& ticket, const fs::path& dir) {
        job.sink = std::make_unique<dltest::FileSink>(dltest::targetsIn(dir, job.parts), out_);
        TYNUnicodeString yes("true");
        TYNHashDico options;
        options.Put("networkcheckoutchecksum", &yes);
        return TYNPLXAsyncClient::Checkout(TYNUnicodeString(ticket), url(), "L=1", job.names, job.values,
                                           job.sink.get(), TYNUnicodeString(), &job.monitor,
                                           TYNPLXClient::StreamHandlerPlain, &options);
    };

    // Several at once, one file each or a long file and a short one in one multipart body.
    std::vector<Job> jobs(kCount);
    // All files and directories are in place before the first start, which lets the starts in the
    // next loop follow each other closely and the transfers overlap.
    for (int i = 0; i < kCount; ++i) {
        const std::string ticket = ticketOf(i);
        jobs[i].parts = putFiles(ticket, i % 2 ? std::vector<size_t>{kLong + size_t(i), 5000}
                                               : std::vector<size_t>{kLong + size_t(i)});
        fs::create_directories(out_ / ticket);
    }
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(start(jobs[i], ticketOf(i), out_ / ticketOf(i)), 0) << i;
    // Waiting has a loop of its own: waiting right after each start would run the check-outs one
    // after the other.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(waitForEnd(jobs[i].monitor)) << i;
        EXPECT_EQ(jobs[i].monitor.status(), 0) << i << ::testing::PrintToString(jobs[i].monitor.errors());
        const auto calls = jobs[i].monitor.calls();
        // Fatal because size() is unsigned: with fewer than three calls the index size() - 3 would
        // wrap around.
        ASSERT_GE(calls.size(), 3u) << i;
        // The last three calls are fixed: the last file ends, then the status is set, then the
        // transfer ends. Finishing a file off the callback thread must not let the status or the
        // end overtake it.
        EXPECT_EQ(calls[calls.size() - 3], "EndFile") << i << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[calls.size() - 2], "SetStatus(0)") << i << ::testing::PrintToString(calls);
        EXPECT_EQ(calls.back(), "EndTransfer") << i;
        for (const auto& part : jobs[i].parts)
            EXPECT_EQ(readFile(out_ / ticketOf(i) / part.name), part.content) << i << " " << part.name;
    }

    // A wrong digest for a long file: the target keeps what it had.
    Job bad;
    bad.parts = putFiles("LBAD", {kLong});
    fs::create_directories(out_ / "LBAD");
    // Written before the start, so the target already exists when the faulty file arrives and a
    // commit would replace this text.
    plxtest::writeFile(out_ / "LBAD" / bad.parts[0].name, "previous");
    ASSERT_TRUE(server_->arm("bad_digest"));
    ASSERT_EQ(start(bad, "LBAD", out_ / "LBAD"), 0);
    ASSERT_TRUE(waitForEnd(bad.monitor));
    EXPECT_LT(bad.monitor.status(), 0);
    // The asynchronous path spells this message with a capital S, unlike the synchronous "Bad
    // checksum", and the comparison is case-sensitive.
    EXPECT_THAT(bad.monitor.errors(), Contains(HasSubstr("Bad CheckSum")));
    EXPECT_THAT(bad.monitor.calls(), ::testing::Not(Contains("EndFile")));
    // The long body did arrive, but its digest did not match, so it was never committed over the
    // old content.
    EXPECT_EQ(readFile(out_ / "LBAD" / bad.parts[0].name), "previous");
}

} // namespace
