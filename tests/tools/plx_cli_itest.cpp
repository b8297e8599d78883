// plx ping and plx ticket against plx-server: what they print, their exit statuses, usage
// errors, and that neither a cookie value nor a password ever shows up in their output.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using plxtest::PlxServerProcess;

using PlxRun = plxtest::ProcessResult;
using plxtest::runPlx;

// Runs plx as a child process and checks its exit code, stdout and stderr separately: results
// belong on stdout, diagnostics on stderr. The codes told apart are 0 for success, 1 for a failed
// operation and 2 for wrong arguments. Most tests talk to a server child owned by the fixture,
// while those needing another server setup, or none, are plain tests. For connection failures,
// unreachableUrl starts a server, takes its URL while it still runs and then stops it, so the
// address is well formed but nobody answers there.
std::string unreachableUrl() {
    PlxServerProcess gone; // started and stopped: its port is free afterwards
    const std::string url = gone.url("ticket");
    gone.stop();
    return url;
}

// PlxPing and PlxTicket are aliases of this one class; they differ just in the suite name that the
// test report shows. GoogleTest builds a new fixture object for each test, so an answer set or a
// request recorded in one test does not reach another.
class PlxCliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.running()) << server.startError(); }
    PlxServerProcess server{PlxServerProcess::Options{{}, true, false}};
};
using PlxPing = PlxCliTest;
using PlxTicket = PlxCliTest;

TEST_F(PlxPing, PrintsOneLineWithLatencyAndNoZstd) {
    const PlxRun run = runPlx({"ping", server.url("ticket")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // regex_match has to cover the whole output, so an extra line or a missing newline fails too;
    // the latency itself may be any whole number.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("latency_ms=[0-9]+ zstd=no\n"))) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST(PlxPingZstd, SaysYesForAServerThatAdvertisesIt) {
    // Starts its own server because the fixture's one does not offer zstd, as the zstd=no above
    // shows.
    PlxServerProcess server({"--zstd"});
    ASSERT_TRUE(server.running()) << server.startError();
    const PlxRun run = runPlx({"ping", server.url("checkin")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex("latency_ms=[0-9]+ zstd=yes\n"))) << run.out;
}

TEST(PlxPingFailure, ExitsOneWithTheErrorBookLines) {
    const PlxRun run = runPlx({"ping", unreachableUrl()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // What failed in plain words, the transport's reason, then the operation's message and the code.
    const auto lines = run.errLines();
    // Stops the test on a different line count, because the checks below index into lines.
    ASSERT_EQ(lines.size(), 4u) << run.err;
    // rfind with position 0 is a prefix test. The port changes from run to run, so these lines are
    // matched in parts, while the fixed ones are compared whole.
    EXPECT_EQ(lines[0].rfind("plx: ping of http://127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" failed: cannot connect to 127.0.0.1 port "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "HttpClient.Get failed ! : Return Code 80072efd");
    EXPECT_EQ(lines[3], "error: 0x80072efd");

    // A URL without the action path counts as a failed operation, with exit code 1 and a hint, and
    // not as a usage error with code 2.
    const PlxRun invalid = runPlx({"ping", "http://127.0.0.1:1/no/marker"});
    EXPECT_EQ(invalid.exitCode, 1);
    EXPECT_EQ(invalid.errLines(),
              (std::vector<std::string>{
                  "plx: ping of http://127.0.0.1:1/no/marker failed: pingPLX: invalid PLX URL: "
                  "http://127.0.0.1:1/no/marker",
                  "pingPLX: invalid PLX URL: http://127.0.0.1:1/no/marker : Return Code 80004005",
                  "hint: the URL must hold the action path /servlet/plx/<action>, as in "
                  "http://HOST:PORT/plx/servlet/plx/ping",
                  "error: 0x80004005"}));
}

TEST_F(PlxTicket, PostsTheParametersAndPrintsTheReply) {
    ASSERT_TRUE(server.setTicketAnswer(200, "ticket accepted"));
    // The parameters cover the awkward cases: a value that itself holds & and =, an empty value,
    // and a two-byte UTF-8 character.
    const PlxRun run = runPlx({"ticket", server.url("ticket"), "--ticket", "job 7", "--param", "a=x&y=z",
                               "--param", "empty=", "--param", "path=/d/\xc3\xa9"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "ticket accepted\n");
    EXPECT_EQ(run.err, "");

    // Keeps the POSTs alone, so that a GET sent ahead of the ticket, such as the ping, does not
    // disturb the count.
    std::vector<plxtest::RecordedRequest> tickets;
    for (const auto& request : server.recorded())
        if (request.method() == "POST")
            tickets.push_back(request);
    ASSERT_EQ(tickets.size(), 1u);
    // The name ends at the first =, so a gets the value x&y=z, sent as x%26y%3dz. Hex digits are
    // lower case, a space becomes +, and the ticket follows the parameters, with a line end
    // closing the body.
    EXPECT_EQ(tickets[0].body, "a=x%26y%3dz&empty=&path=%2fd%2f%c3%a9&__plx__jobTicket=job+7\r\n");
    // No --cookie was given, so this one comes from plx itself.
    EXPECT_NE(tickets[0].header("Cookie").find("xxx=xxx"), std::string::npos) << "the default cookie";
}

TEST_F(PlxTicket, RefusedTicketExitsOneWithTheStatusLine) {
    ASSERT_TRUE(server.setTicketAnswer(500, "no such action"));
    const PlxRun run = runPlx({"ticket", server.url("ticket"), "--ticket", "T"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // Comparing the whole list also shows that the server's reply text is not among the lines.
    EXPECT_EQ(run.errLines(),
              (std::vector<std::string>{"plx: ticket request for ticket T failed: the server answered 500",
                                        "Server reply status code: 500 : Return Code 80004005",
                                        "error: 0x80004005"}));
}

TEST(PlxTicketFailure, UnreachableServerListsThePingAndTheSend) {
    const PlxRun run = runPlx({"ticket", unreachableUrl(), "--ticket", "T", "--cookie", "S=1"});
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = run.errLines();
    // One summary line, two lines for the failed ping, two for the failed send, and the result
    // code.
    ASSERT_EQ(lines.size(), 6u) << run.err;
    EXPECT_EQ(lines[0].rfind("plx: ticket request for ticket T failed: cannot connect to 127.0.0.1 port ", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "HttpClient.Get failed ! : Return Code 80072efd");
    EXPECT_EQ(lines[3].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "SendTicket SendRequest failed! : Return Code 80072efd");
    EXPECT_EQ(lines[5], "error: 0x80072efd");
}

TEST(PlxUsage, ErrorsExitTwoWithAUsageLine) {
    // In order: no command, an unknown command, a missing URL, a missing ticket, a parameter
    // without =, one with an empty name, and an unknown option. An empty value, unlike an empty
    // name, is allowed, as the ticket test above shows.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no-such-command"},
        {"ping"},
        {"ticket", "http://127.0.0.1:1/plx/servlet/plx/ticket"},
        {"ticket", "http://127.0.0.1:1/plx/servlet/plx/ticket", "--ticket", "T", "--param", "novalue"},
        {"ticket", "http://127.0.0.1:1/plx/servlet/plx/ticket", "--ticket", "T", "--param", "=v"},
        {"ping", "http://127.0.0.1:1/plx/servlet/plx/ping", "--bogus"},
    };
    for (const auto& args : cases) {
        // Joins the arguments into a label, so a failing row can be recognised in the report.
        std::string shown;
        for (const auto& arg : args)
            shown += " " + arg;
        const PlxRun run = runPlx(args);
        EXPECT_EQ(run.exitCode, 2) << shown;
        // The usage text of an error goes to stderr, so a script reading stdout gets nothing; help
        // that was asked for goes to stdout, as the next test checks.
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_NE(run.err.find("Usage: plx"), std::string::npos) << shown << "\n" << run.err;
    }
}

TEST(PlxUsage, HelpDescribesTheCommandsAndExitsZero) {
    const PlxRun run = runPlx({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"ping", "ticket", "--trace"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    const PlxRun ticket = runPlx({"ticket", "--help"});
    EXPECT_EQ(ticket.exitCode, 0);
    for (const char* word : {"--ticket", "--cookie", "--param"})
        EXPECT_NE(ticket.out.find(word), std::string::npos) << word;
}

TEST_F(PlxPing, TraceGoesToStderrWithoutCookieValuesOrPasswords) {
    // The cookie value arrives as an argument and the password through the environment, so both
    // ways in are covered.
    const PlxRun run = runPlx({"--trace", "ping", server.url("ticket"), "--cookie",
                               "SID=topsecret42; Path=/plx", "--user", "alice"},
                              {"PLX_PASSWORD=hunter2secret"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Tracing must leave stdout as it is without --trace.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("latency_ms=[0-9]+ zstd=no\n"))) << run.out;
    // Proves that the cookie was really traced; without this line the searches below would also
    // pass on an empty trace. The value is replaced, while the name and the path stay readable.
    EXPECT_NE(run.err.find("TYNPLXClient::_AddCookieHeader adding cookie: SID=<redacted> ; Path=/plx ;"),
              std::string::npos)
        << run.err;
    for (const PlxRun* r : {&run}) {
        EXPECT_EQ(r->out.find("topsecret42"), std::string::npos);
        EXPECT_EQ(r->err.find("topsecret42"), std::string::npos);
        EXPECT_EQ(r->out.find("hunter2secret"), std::string::npos);
        EXPECT_EQ(r->err.find("hunter2secret"), std::string::npos);
    }
}

TEST_F(PlxTicket, FailureOutputNeverShowsTheCookieValue) {
    // A refusal takes the error path, whose messages are searched for the cookie value along with
    // the trace.
    ASSERT_TRUE(server.setTicketAnswer(403, "forbidden"));
    const PlxRun run =
        runPlx({"--trace", "ticket", server.url("ticket"), "--ticket", "T", "--cookie", "JS=cookie9secret"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.find("cookie9secret"), std::string::npos);
    EXPECT_EQ(run.err.find("cookie9secret"), std::string::npos) << run.err;
    // Makes sure there was failure output to search in.
    EXPECT_NE(run.err.find("error: 0x80004005"), std::string::npos);
}

TEST_F(PlxCliTest, ProgressBarIsDrawnOnlyWhenForcedOnANonTerminal) {
    const plxtest::TempDir dir;
    const std::string file = dir.write("progress.bin", std::string(300000, 'p'));
    const std::string url = server.url("checkin");

    // Each run uses its own ticket, so the check-ins of the same file stay apart on the server.
    const PlxRun quietByDefault = runPlx({"checkin", url, "--ticket", "P1", file});
    EXPECT_EQ(quietByDefault.exitCode, 0) << quietByDefault.err;
    EXPECT_EQ(quietByDefault.err, "") << "stderr is a file here, not a terminal";

    const PlxRun forced = runPlx({"checkin", url, "--ticket", "P2", "--progress", file});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    // 300000 bytes / 1024 = 292.97, shown as 293.0 KiB.
    EXPECT_NE(forced.err.find("293.0 KiB / 293.0 KiB 100.0%"), std::string::npos) << forced.err;
    EXPECT_NE(forced.err.find("files 1/1"), std::string::npos) << forced.err;
    // The bar starts with a carriage return to redraw over its own line, and needs the final
    // newline so that later output does not land on it.
    EXPECT_EQ(forced.err.front(), '\r');
    EXPECT_EQ(forced.err.back(), '\n') << "the bar's line is ended";

    const PlxRun quiet = runPlx({"checkin", url, "--ticket", "P3", "--quiet", file});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");

    // The two options contradict each other, so plx reports a usage error and does not pick one.
    const PlxRun both = runPlx({"checkin", url, "--ticket", "P4", "--quiet", "--progress", file});
    EXPECT_EQ(both.exitCode, 2);
}

} // namespace
