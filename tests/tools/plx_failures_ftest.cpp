// Each kind of failure as plx reports it: a first line in plain words ("plx: <what> failed:
// <why>"), the library's messages, the "error: 0x…" line; with --json the same failure as an
// object whose "kind" says what it was. The failures come from plx-server's fault hooks, a port
// where nothing listens and a plain server spoken to over TLS.
#include "LoopbackListener.h"
#include "PlxServerProcess.h"
#include "RegexMatchers.h"
#include "RunProcess.h"
#include "StallingPeer.h"
#include "TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plxtest::PlxServerProcess;
using plxtest::runPlx;
using PlxRun = plxtest::ProcessResult;
using plxtest::FullyMatches;
using plxtest::HasMatch;
using plxtest::regexLiteral;
using ::testing::HasSubstr;

class PlxFailureReport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.startError();
        server.putFile("job-3", "a.txt", "alpha\n");
        server.putFile("job-3", "b.txt", "bravo\n");
        fs::create_directory(dir.path() / "back");
    }
    std::string target(const std::string& name) const { return (dir.path() / "back" / name).string(); }

    PlxServerProcess server;
    plxtest::TempDir dir;
};

TEST_F(PlxFailureReport, EveryKindHasAPlainFirstLineAndItsJsonKind) {
    const std::string closedUrl =
        "http://127.0.0.1:" + std::to_string(plxtest::ClosedLoopbackPort()) + "/plx/servlet/plx/";
    const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(server.port()) + "/plx/servlet/plx/";
    plxtest::writeFile(dir.path() / "plain-file", "not a directory");
    const std::string underAFile = (dir.path() / "plain-file" / "a.txt").string();

    struct Case {
        std::string name;
        std::function<bool()> arm; // the fault, armed before both runs
        std::vector<std::string> args;
        std::string firstLine; // a regular expression (ECMAScript)
        std::string kind;
    };
    const auto checkout = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"checkout", server.baseUrl(), "--ticket", "job-3"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto none = [] { return true; };
    const std::string checkoutFailed = "plx: check-out of ticket job-3 failed: ";
#ifdef _WIN32
    // Windows tells no byte count of a socket, so the request's bytes in the window go uncounted
    // and the wait for the answer ends as a stall; a path through a file is "path not found" there.
    const std::string tooFewBytes = "timed out after 1 s without data";
    const std::string underAFileWhy = "path not found";
#else
    const std::string tooFewBytes = "too slow: [0-9]+ bytes in the last 1 s";
    const std::string underAFileWhy = "not a directory";
#endif
    const std::vector<Case> cases = {
        {"nothing listens",
         none,
         {"ping", closedUrl},
         "plx: ping of " + closedUrl + " failed: cannot connect to 127\\.0\\.0\\.1 port [0-9]+",
         "connect"},
        {"connection shut at once",
         [&] {
             return server.arm("refuse", {{"target", "checkout"}, {"count", "4"}});
         },
         checkout({target("a.txt"), target("b.txt")}),
         checkoutFailed + "the server closed the connection without answering", "connect"},
        {"body cut short", [&] { return server.arm("truncate"); },
         checkout({target("a.txt"), target("b.txt")}),
         checkoutFailed + "the connection was closed with 64 bytes of the answer missing", "connect"},
        {"TLS to a plain server",
         none,
         {"ping", tlsUrl},
         "plx: ping of " + tlsUrl + " failed: the TLS connection failed: .+",
         "tls"},
        {"no byte for a second",
         [&] {
             return server.arm("delay", {{"target", "checkout"}, {"ms", "4000"}});
         },
         checkout({"--async", "--stall-timeout", "1", "--min-speed", "0", target("a.txt"), target("b.txt")}),
         checkoutFailed + "timed out after 1 s without data", "timeout"},
        {"no answer for a second",
         [&] {
             return server.arm("delay", {{"target", "ticket"}, {"ms", "4000"}});
         },
         {"ticket", server.baseUrl(), "--ticket", "job-3", "--stall-timeout", "1", "--min-speed", "0"},
         "plx: ticket request for ticket job-3 failed: timed out after 1 s without data",
         "timeout"},
        {"too few bytes in a second",
         [&] {
             return server.arm("delay", {{"target", "ticket"}, {"ms", "4000"}});
         },
         {"ticket", server.baseUrl(), "--ticket", "job-3", "--stall-timeout", "1"},
         "plx: ticket request for ticket job-3 failed: " + tooFewBytes,
         "timeout"},
        {"the deadline",
         [&] {
             return server.arm("delay", {{"target", "checkout"}, {"ms", "4000"}});
         },
         checkout({"--max-time", "1", target("a.txt"), target("b.txt")}),
         checkoutFailed + "deadline of 1 s reached", "timeout"},
        {"unknown ticket",
         none,
         {"checkout", server.baseUrl(), "--ticket", "job-4", target("a.txt")},
         "plx: check-out of ticket job-4 failed: the server answered 404: it does not know ticket job-4",
         "server"},
        {"error status",
         [&] { return server.setTicketAnswer(503, "busy"); },
         {"ticket", server.baseUrl(), "--ticket", "job-3"},
         "plx: ticket request for ticket job-3 failed: the server answered 503",
         "server"},
        {"a target the server does not send", none,
         checkout({target("a.txt"), target("b.txt"), target("c.txt")}),
         checkoutFailed + "the server did not deliver " + regexLiteral(target("c.txt")), "server"},
        {"wrong checksum",
         [&] {
             return server.arm("bad_digest", {{"index", "1"}});
         },
         checkout({target("a.txt"), target("b.txt")}),
         checkoutFailed + "the checksum of b\\.txt did not match", "verify"},
        {"target under a file", none, checkout({underAFile, target("b.txt")}),
         checkoutFailed + "cannot write " + regexLiteral(underAFile) + ": " + underAFileWhy, "local"},
        {"URL without the action path",
         none,
         {"ping", "http://127.0.0.1:1/no/marker"},
         "plx: ping of http://127\\.0\\.0\\.1:1/no/marker failed: pingPLX: invalid PLX URL: .+",
         "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.reset());
        ASSERT_TRUE(c.arm());
        const PlxRun run = runPlx(c.args);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = run.errLines();
        ASSERT_GE(lines.size(), 2u) << run.err;
        EXPECT_THAT(lines.front(), FullyMatches(c.firstLine)) << run.err;
        EXPECT_THAT(lines.back(), FullyMatches("error: 0x[0-9a-f]{8}"));

        ASSERT_TRUE(server.reset());
        ASSERT_TRUE(c.arm());
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PlxRun json = runPlx(args);
        EXPECT_EQ(json.exitCode, 1);
        const nlohmann::json object = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << json.out;
        EXPECT_EQ(object["command"], c.args.front());
        EXPECT_EQ(object["ok"], false);
        const nlohmann::json& error = object["error"];
        EXPECT_EQ(error.value("kind", ""), c.kind) << json.out;
        EXPECT_EQ("error: " + error.value("code", ""), json.errLines().back());
        // The messages are the lines between the first one and the hints or the code.
        ASSERT_TRUE(error["messages"].is_array());
        ASSERT_LT(error["messages"].size(), json.errLines().size());
        for (size_t i = 0; i < error["messages"].size(); ++i)
            EXPECT_EQ(error["messages"][i], json.errLines()[i + 1]);
        EXPECT_THAT(json.errLines().front(), FullyMatches(c.firstLine));
    }
    // A failed file keeps its target absent; the one that passed is delivered.
    EXPECT_EQ(plxtest::readFile(target("a.txt")), "alpha\n");
}

// A peer that sends half of the file and then nothing: the bar showed the time left while bytes
// moved, and the stall is told in plain words.
TEST(PlxProgressFailure, TheBarShowsTheTimeLeftAndTheStallIsTold) {
    plxtest::TempDir dir;
    plxtest::StallingPeer peer(plxtest::StallingPeer::Mode::HalfBody, 1 << 20, 0, /*answerPings=*/true);
    const PlxRun run = runPlx({"checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket", "T",
                               "--progress", "--stall-timeout", "1", (dir.path() / "stalled.bin").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("512.0 KiB / 1.0 MiB  50.0%"));
    EXPECT_THAT(run.err, HasMatch(" ETA [0-9]+:[0-9][0-9]  files 0/1  stalled\\.bin"));
    EXPECT_THAT(run.err,
                HasSubstr("\nplx: check-out of ticket T failed: timed out after 1 s without data\n"));
    EXPECT_FALSE(fs::exists(dir.path() / "stalled.bin"));
}

} // namespace
