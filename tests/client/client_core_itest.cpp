// Integration tests of the client core against plx-server: ping and the latency decision, the
// known-server map, the zstd answer, tickets (form body, cookies, version header, failures) and
// connection reuse.
#include "ErrorBookLines.h"
#include "PlxServerProcess.h"
#include "RawHttpListener.h"
#include "ScopedEnv.h"
#include "TestFiles.h"

#include "RZVSysTrace.h"

#include "TYNHttpClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Reaches the private helpers of TYNPLXClient (the class befriends this struct).
struct TYNPLXClientTestPeer {
    using Handler = TYNPLXClient::StreamHandler;
    // The handler travels both ways: the caller's request goes in through the reference and the
    // decision comes back in the same variable. The two empty strings are fixed here, so tests
    // vary just the cache flag, the forced ping and the zstd flag.
    static long testLatency(Handler& handler, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
                            unsigned char useCache, unsigned char forcePing, unsigned char* zstd) {
        return TYNPLXClient::testLatency(handler, url, cookie, "", "", useCache, forcePing, zstd);
    }
    // A return of 1 means that the map holds the server, and h then carries the remembered
    // handler; for an unknown server the tests expect 0 and do not look at h.
    static unsigned char isKnown(const TYNUnicodeString& url, Handler& h) {
        return TYNPLXClient::_IsPLXKnown(url, h);
    }
    static long setKnown(const TYNUnicodeString& url, Handler h) {
        return TYNPLXClient::_SetPLXAsKnown(url, h);
    }
    // On return the client reference holds a new object that the calling test owns; both callers
    // put it into a unique_ptr before they check the result.
    static long initSyncClient(TYNHttpClient*& client, const TYNUnicodeString& url,
                               const TYNUnicodeString& cookie, const TYNUnicodeString& contentType,
                               const char* extra, Handler handler) {
        return TYNPLXClient::_initHTTPSyncClient(client, url, cookie, contentType, extra, handler);
    }
};
using Peer = TYNPLXClientTestPeer;

namespace {

using plxtest::PlxServerProcess;

// A cookie (and error-book key) that no other test uses.
std::string uniqueCookie(const std::string& stem) {
    // The process id keeps concurrent test processes apart and the counter keeps calls within one
    // process apart. The "x" between them prevents a clash of digits: without it, id 12 with count
    // 34 and id 123 with count 4 would both give 1234. The first call with "PING" in process 4711
    // yields "PING4711x1=v".
    static std::atomic<int> counter{0};
    return stem + std::to_string(::getpid()) + "x" + std::to_string(++counter) + "=v";
}

// Errors are looked up by the whole "name=value" text, so a test must pass exactly the string it
// gave to the client.
std::vector<std::string> errorsOf(const std::string& cookie) {
    return plxtest::errorBookLines(cookie.c_str());
}

// The recorded requests of one action, oldest first.
std::vector<plxtest::RecordedRequest> recordedOf(const PlxServerProcess& server, const std::string& action) {
    std::vector<plxtest::RecordedRequest> out;
    for (const auto& request : server.recorded()) {
        const std::string target = request.target();
        // Compares the end of the target, so "ticket" matches "/plx/servlet/plx/ticket", while a
        // target that ends in a query string does not match its action. The size test must come
        // first: with a target shorter than the action the unsigned subtraction would wrap and
        // compare would throw.
        if (target.size() >= action.size() &&
            target.compare(target.size() - action.size(), action.size(), action) == 0)
            out.push_back(request);
    }
    // Callers index the result and take back() as the newest request, so the order is fixed here
    // by request number and not left to the order in which the server lists them.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return out;
}

// Cookie header split into "name=value" pairs.
std::vector<std::string> cookiePairs(const std::string& header) {
    std::vector<std::string> pairs;
    size_t start = 0;
    // For "a=1; b=2" (8 characters) the first round ends at 3 and gives "a=1"; the second starts
    // at 4, finds no semicolon, takes 8 as its end and gives "b=2" after trimming. start then
    // becomes 9, which ends the loop.
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(start, end - start);
        // Trimming also copes with a part made of spaces alone: find_first_not_of returns npos, so
        // the whole part is erased. In the next line npos + 1 wraps to 0, which is a valid
        // position in the now empty string, and the part is then dropped.
        pair.erase(0, pair.find_first_not_of(' '));
        pair.erase(pair.find_last_not_of(' ') + 1);
        if (!pair.empty())
            pairs.push_back(pair);
        start = end + 1;
    }
    return pairs;
}

// Matches the full "name=value" text; a name alone or the same name with another value does not
// count.
bool hasPair(const std::vector<std::string>& pairs, const std::string& pair) {
    return std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
}

using plxtest::ScopedEnv;

// One plx-server per suite (starting and stopping one takes a while); every test starts from
// the server's defaults and looks only at the requests recorded since it began.
class ClientServer : public ::testing::Test {
protected:
    // GoogleTest runs this once for each suite name, so the aliases ClientPing, ClientTicket and
    // ClientCookie each get a server of their own, one after the other, through the same static
    // pointer.
    static void SetUpTestSuite() {
        TYNPLXClient::_createKnownServerMap();
        shared_ = new PlxServerProcess(PlxServerProcess::Options{{}, true, false});
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start or still has another test's settings. The counters are zeroed too, which
    // lets tests compare stat() with absolute numbers.
    void SetUp() override {
        ASSERT_TRUE(server().running()) << server().startError();
        ASSERT_TRUE(server().reset());
        ASSERT_TRUE(server().resetStats());
        // Taken after the reset, the highest number already recorded becomes the baseline: with
        // mark_ at 7, recorded() returns requests from 8 on.
        for (const auto& request : server().recorded())
            mark_ = std::max(mark_, request.number);
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
    static PlxServerProcess& server() { return *shared_; }

    // Requests of one action recorded since the test began, oldest first.
    std::vector<plxtest::RecordedRequest> recorded(const std::string& action) const {
        std::vector<plxtest::RecordedRequest> out;
        for (auto& request : recordedOf(server(), action))
            if (request.number > mark_)
                out.push_back(request);
        return out;
    }

    // params is passed on by reference because SendTicket changes it during the call: the
    // job-ticket field goes in for the form body and is taken out again. Tests inspect the
    // dictionary afterwards.
    long ticket(const std::string& cookie, TYNHashDico& params, TYNUnicodeString& reply,
                const std::string& jobTicket = "T1") {
        return TYNPLXClient::SendTicket("ticket", jobTicket.c_str(), server().url("ticket").c_str(),
                                        cookie.c_str(), params, "", reply);
    }

private:
    static PlxServerProcess* shared_;
    // Starts at 0 for each test, since GoogleTest builds a new fixture object every time.
    int mark_ = 0;
};
PlxServerProcess* ClientServer::shared_ = nullptr;

using ClientPing = ClientServer;
using ClientTicket = ClientServer;
using ClientCookie = ClientServer;

TEST_F(ClientPing, MeasuresTheRoundTripAndSendsOnlyTheVersionHeader) {
    // The scripted delay gives the measured value a firm lower bound of 40; the upper bound of
    // 2000 is loose so that a busy machine does not fail the test.
    ASSERT_TRUE(server().setPingDelays({40}));
    unsigned int latency = 0;
    // 7 is neither of the two answers 0 and 1, so finding it again proves that the flag was not
    // written.
    unsigned char zstd = 7;
    const std::string cookie = uniqueCookie("PING");
    EXPECT_EQ(
        TYNPLXClient::pingPLX(server().url("checkin?x=1").c_str(), cookie.c_str(), "", "", &latency, &zstd),
        0);
    EXPECT_GE(latency, 40u);
    EXPECT_LT(latency, 2000u);
    EXPECT_EQ(zstd, 7) << "no Accept-Encoding header: the flag is left as the caller set it";

    // The call was given a "checkin?x=1" URL; the recorded target shows that the last path segment
    // and the query are replaced by "ping".
    const auto pings = recorded("ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].method(), "GET");
    EXPECT_EQ(pings[0].target(), "/plx/servlet/plx/ping");
    EXPECT_EQ(pings[0].header("plxversion"), "PLX_1.plx_16.R30");
    EXPECT_EQ(pings[0].header("x-VqEncoding"), "");
}

TEST(ClientPingZstd, AcceptedOnlyWhenTheServerAdvertisesItAndTheLibraryIsLoaded) {
    // Needs a server of its own, because the one shared by the other suites is started without
    // this option and leaves the flag unwritten.
    PlxServerProcess zstdServer({"--zstd"});
    ASSERT_TRUE(zstdServer.running()) << zstdServer.startError();
    unsigned char zstd = 7;
    // The latency pointer may be null when the caller wants just the zstd answer.
    EXPECT_EQ(TYNPLXClient::pingPLX(zstdServer.url("ticket").c_str(), "Z=1", "", "", nullptr, &zstd), 0);
    EXPECT_EQ(zstd, TYNPLXZstdAvailable() ? 1 : 0);
    EXPECT_TRUE(TYNPLXZstdAvailable()) << "libzstd is installed on every build machine";
}

TEST_F(ClientPing, InvalidUrlsAreRecordedAndSendNothing) {
    const std::string cookie = uniqueCookie("BADURL");
    // This address has a host but lacks the "/servlet/plx/" part, and the second one below has
    // that part but no host; each must be refused before any traffic.
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/plx/ping";
    EXPECT_EQ(TYNPLXClient::pingPLX(url.c_str(), cookie.c_str(), "", "", nullptr, nullptr), E_FAIL);
    EXPECT_EQ(TYNPLXClient::pingPLX("/servlet/plx/ping", cookie.c_str(), "", "", nullptr, nullptr), E_FAIL);
    // Both failures are booked under the one cookie, in call order, and carry the E_FAIL result as
    // hexadecimal text.
    EXPECT_EQ(errorsOf(cookie), (std::vector<std::string>{
                                    "pingPLX: invalid PLX URL: " + url + " : Return Code 80004005",
                                    "pingPLX: invalid PLX URL: /servlet/plx/ping : Return Code 80004005"}));
    // An absolute zero works here because SetUp cleared the counters.
    EXPECT_EQ(server().stat("ping"), 0);
}

TEST_F(ClientPing, UnreachableServerRecordsTheGetFailureAndStillWritesTheLatency) {
    const std::string cookie = uniqueCookie("DOWN");
    const std::string url = "http://127.0.0.1:" + std::to_string(plxtest::RawHttpListener::ClosedPort()) +
                            "/plx/servlet/plx/ticket";
    // Starting from the largest value makes the later check meaningful: a latency below 5000 can
    // be there only if the failed ping wrote one.
    unsigned int latency = 0xFFFFFFFFu;
    unsigned char zstd = 0;
    const long result = TYNPLXClient::pingPLX(url.c_str(), cookie.c_str(), "", "", &latency, &zstd);
    EXPECT_EQ(result, TYN_HTTP_E_CANNOT_CONNECT);
    EXPECT_LT(latency, 5000u);
    EXPECT_EQ(zstd, 0);
    // The transport's own reason comes first, then the operation's message.
    const auto book = errorsOf(cookie);
    // One failed exchange leaves two entries. Only the start of the first is compared, with
    // rfind(text, 0) == 0 as a "starts with" test, because the port number and the rest of the
    // text vary.
    ASSERT_EQ(book.size(), 2u) << plxtest::joinedLines(book);
    EXPECT_EQ(book[0].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << book[0];
    EXPECT_EQ(book[1], "HttpClient.Get failed ! : Return Code 80072efd");
}

// The latency decision runs against the raw listener, which answers each ping after exactly
// the scripted delay and in one segment, so that fast and slow pings are what the test says.
class ClientLatency : public ::testing::Test {
protected:
    // No plx-server is started for this suite; the map of known servers is the one thing these
    // tests need in place before the first measurement.
    static void SetUpTestSuite() { TYNPLXClient::_createKnownServerMap(); }

    // Answers queue up in call order, one for each ping, so a test must script exactly as many as
    // the decision will ask for.
    void pings(const std::vector<int>& delays) {
        for (int delay : delays) {
            plxtest::ScriptedResponse pong;
            pong.body = "PLX server ready";
            pong.delayMs = delay;
            listener.Script(pong);
        }
    }
    // The return value tells success or failure only; the chosen encoding comes back in handler,
    // which therefore has to be set again before another measurement.
    long measure(Peer::Handler& handler, unsigned char useCache, unsigned char forcePing) {
        return Peer::testLatency(handler, url, "L=1", useCache, forcePing, nullptr);
    }
    // Counts all requests since the listener was made, so a test with several steps compares
    // against running totals.
    size_t pingCount() const { return listener.Requests().size(); }
    // The handler the client remembers for the server; nothing when it remembers none.
    std::optional<Peer::Handler> remembered() const {
        // The optional separates "not known" from a remembered value, which the handler alone
        // could not show.
        Peer::Handler known = TYNPLXClient::StreamHandlerAuto;
        if (Peer::isKnown(url, known) != 1)
            return std::nullopt;
        return known;
    }

    plxtest::RawHttpListener listener;
    // Must stay below listener: members are initialised in the order of their declaration, and
    // this initialiser calls listener.Url().
    const TYNUnicodeString url{listener.Url("/plx/servlet/plx/checkin").c_str()};
};

TEST_F(ClientLatency, FastServerIsPlainAndRememberedWithoutFurtherPings) {
    // One answer is enough: a fast first ping settles the choice, whereas the first delay of 25 in
    // the tests below leads to a second ping.
    pings({0});
    Peer::Handler handler = TYNPLXClient::StreamHandlerAuto;
    EXPECT_EQ(measure(handler, 1, 0), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerPlain);
    EXPECT_EQ(pingCount(), 1u);

    EXPECT_EQ(remembered(), TYNPLXClient::StreamHandlerPlain);

    // The first call overwrote the variable with its decision, so Auto is put back; the second
    // call must then find the choice in the map, which the unchanged ping count shows.
    handler = TYNPLXClient::StreamHandlerAuto;
    EXPECT_EQ(measure(handler, 1, 0), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerPlain);
    EXPECT_EQ(pingCount(), 1u) << "a known server is not pinged again";
}

TEST_F(ClientLatency, SlowSecondPingChoosesZip) {
    // The first ping at 25 is too slow to settle on plain, and the second at 60 confirms a slow
    // server, so zip is chosen and remembered.
    pings({25, 60});
    Peer::Handler handler = TYNPLXClient::StreamHandlerMeasure;
    EXPECT_EQ(measure(handler, 1, 1), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerZip);
    EXPECT_EQ(pingCount(), 2u);
    EXPECT_EQ(remembered(), TYNPLXClient::StreamHandlerZip);
}

TEST_F(ClientLatency, SecondFastPingChoosesPlain) {
    // Same first ping as in the test before, but the second answers at once: the later ping
    // decides, not the slow first one.
    pings({25, 0});
    Peer::Handler handler = TYNPLXClient::StreamHandlerMeasure;
    EXPECT_EQ(measure(handler, 1, 1), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerPlain);
    EXPECT_EQ(pingCount(), 2u);
}

TEST_F(ClientLatency, VerySlowSecondPingIsDecidedByAThird) {
    struct Case {
        std::vector<int> delays;
        Peer::Handler expected;
    };
    // Both cases share a second ping of 1000, which is not taken at its word, unlike the 60
    // further up. The third ping then decides: 0 gives plain and 25 gives zip.
    const Case cases[] = {{{25, 1000, 0}, TYNPLXClient::StreamHandlerPlain},
                          {{25, 1000, 25}, TYNPLXClient::StreamHandlerZip}};
    size_t sent = 0;
    for (const Case& c : cases) {
        pings(c.delays);
        // The second round meets a server already remembered from the first, so it again starts
        // from Measure with a forced ping and must cost three more pings, 3 and then 6 in total.
        Peer::Handler handler = TYNPLXClient::StreamHandlerMeasure;
        EXPECT_EQ(measure(handler, 1, 1), 0);
        EXPECT_EQ(handler, c.expected);
        sent += 3;
        EXPECT_EQ(pingCount(), sent);
    }
}

TEST_F(ClientLatency, RememberedRawServerIsMeasuredAgainOnAuto) {
    // Contrast with a remembered plain server, which Auto accepts without traffic: a remembered
    // raw one does not settle the choice, so a ping goes out and its result replaces it.
    ASSERT_EQ(Peer::setKnown(url, TYNPLXClient::StreamHandlerRaw), 0);
    pings({0});
    Peer::Handler handler = TYNPLXClient::StreamHandlerAuto;
    EXPECT_EQ(measure(handler, 1, 0), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerPlain);
    EXPECT_EQ(pingCount(), 1u);
}

TEST_F(ClientLatency, RequestedEncodingIsPingedNotMeasuredAndOnlyUsedOnesAreRemembered) {
    // Two calls follow that ping once each. A delay of 25 would bring on a second ping if anything
    // were measured, so a count of one per call shows that the requested encoding was simply
    // taken.
    pings({25, 25});
    Peer::Handler handler = TYNPLXClient::StreamHandlerZstd;
    EXPECT_EQ(measure(handler, 1, 1), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerZstd);
    EXPECT_EQ(pingCount(), 1u);
    EXPECT_EQ(remembered(), std::nullopt) << "5 is a request, never remembered";

    handler = TYNPLXClient::StreamHandlerZip;
    EXPECT_EQ(measure(handler, 1, 1), 0);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerZip)
        << "a slow ping does not matter when nothing is measured";
    EXPECT_EQ(pingCount(), 2u);
    EXPECT_EQ(remembered(), TYNPLXClient::StreamHandlerZip);

    // Known now, no forced ping, nothing to measure: no traffic at all.
    handler = TYNPLXClient::StreamHandlerPlain;
    // The map holds zip while the caller asks for plain; the difference alone must not cause a
    // ping, and the script has no answer left for one.
    EXPECT_EQ(measure(handler, 1, 0), 0);
    EXPECT_EQ(pingCount(), 2u);
}

TEST_F(ClientLatency, FailedPingIsReturnedAndNothingIsRemembered) {
    const std::string down = "http://127.0.0.1:" + std::to_string(plxtest::RawHttpListener::ClosedPort()) +
                             "/plx/servlet/plx/checkin";
    Peer::Handler handler = TYNPLXClient::StreamHandlerAuto;
    EXPECT_EQ(Peer::testLatency(handler, down.c_str(), uniqueCookie("LAT").c_str(), 1, 1, nullptr),
              TYN_HTTP_E_CANNOT_CONNECT);
    // Only the return value matters here: 0 says that the failed ping left no entry for this
    // address.
    Peer::Handler known = TYNPLXClient::StreamHandlerPlain;
    EXPECT_EQ(Peer::isKnown(down.c_str(), known), 0);
}

TEST_F(ClientLatency, FailedSecondPingLeavesTheHandlerAndTheMapAlone) {
    // The one good answer is slow enough to require a second ping, and that is the one that fails.
    pings({25});
    plxtest::ScriptedResponse drop;
    drop.dropWithoutAnswer = true;
    listener.Script(drop); // on the reused connection; the transport retries once on a fresh one
    listener.Script(drop);
    Peer::Handler handler = TYNPLXClient::StreamHandlerMeasure;
    // Any negative result will do, since the exact code depends on how the transport reports a
    // dropped connection.
    EXPECT_LT(measure(handler, 1, 1), 0);
    // The request must still read Measure, so that a failure cannot be mistaken for a decision.
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerMeasure);
    EXPECT_EQ(remembered(), std::nullopt);
}

// Byte order of the request: the standard lines appear in this order among the lines sent.
class ClientRequestHeaders : public ::testing::Test {
protected:
    // Looks for the wanted lines as a subsequence: other lines may stand between them, but the
    // order must hold. For wanted A, B the lines A, X, B move next from 0 to 2 and pass; the lines
    // B, A stop at 1 and fail. Lines are compared whole.
    static bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
        size_t next = 0;
        for (const std::string& line : lines)
            if (next < wanted.size() && line == wanted[next])
                ++next;
        return next == wanted.size();
    }
    plxtest::RawHttpListener listener;
};

TEST_F(ClientRequestHeaders, TicketCarriesTheStandardLinesInOrderAndTheCookie) {
    plxtest::ScriptedResponse pong;
    pong.body = "ready";
    // The first answer is used up by the ping that goes out ahead of the ticket and the second by
    // the ticket itself; swapped, the reply text would be wrong.
    listener.Script(pong);
    plxtest::ScriptedResponse done;
    done.body = "done";
    listener.Script(done);
    const std::string cookie = "ORDER" + std::to_string(::getpid()) + "=secret";
    TYNHashDico params;
    TYNUnicodeString reply;
    ASSERT_EQ(TYNPLXClient::SendTicket("ticket", "T1", listener.Url("/plx/servlet/plx/ticket").c_str(),
                                       cookie.c_str(), params, "", reply),
              0);
    EXPECT_EQ(reply.ToUTF8(), "done");
    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /plx/servlet/plx/ping HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(plxtest::RawHttpListener::HeaderValue(requests[0], "plxversion"), "PLX_1.plx_16.R30");
    EXPECT_EQ(requests[1].rfind("POST /plx/servlet/plx/ticket HTTP/1.1\r\n", 0), 0u);
    const auto lines = plxtest::RawHttpListener::HeaderLines(requests[1]);
    EXPECT_TRUE(inOrder(lines, {"Content-Type: application/x-www-form-urlencoded", "Accept: */*; q=.2",
                                "Accept-Language: en-us", "x-VqEncoding: UTF8", "Cache-Control: no-cache",
                                "Pragma: no-cache", "plxversion: PLX_1.plx_16.R30"}))
        << requests[1];
    EXPECT_TRUE(hasPair(cookiePairs(plxtest::RawHttpListener::HeaderValue(requests[1], "Cookie")), cookie));
    EXPECT_EQ(plxtest::RawHttpListener::Body(requests[1]), "__plx__jobTicket=T1\r\n");
}

TEST_F(ClientRequestHeaders, CheckoutClientPutsAcceptEncodingFirstAndTheExtraLineLast) {
    // The Accept-Encoding line checked below depends on the zstd library, so without it there is
    // nothing to compare.
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    TYNHttpClient* raw = nullptr;
    const long result =
        Peer::initSyncClient(raw, listener.Url("/plx/servlet/plx/checkout").c_str(), "",
                             "Content-Type: application/x-www-form-urlencoded\r\n",
                             "networkcheckoutchecksum: true\r\n", TYNPLXClient::StreamHandlerZstd);
    // Ownership is taken before the assertion on result, because a failed ASSERT returns from the
    // test at once and would leak the client.
    std::unique_ptr<TYNHttpClient> client(raw);
    ASSERT_EQ(result, 0);
    // 5 is the length of the body: three characters plus "\r\n".
    ASSERT_EQ(client->SendRequest("a=b\r\n", 5), 0);
    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(inOrder(plxtest::RawHttpListener::HeaderLines(requests[0]),
                        {"Accept-Encoding: zstd", "Content-Type: application/x-www-form-urlencoded",
                         "Accept: */*; q=.2", "Accept-Language: en-us", "x-VqEncoding: UTF8",
                         "Cache-Control: no-cache", "Pragma: no-cache", "plxversion: PLX_1.plx_16.R30",
                         "networkcheckoutchecksum: true"}))
        << requests[0];
}

TEST(ClientRequestTrace, HeaderLinesAreTracedAsTheyAreSent) {
    // Comes before the static PLXTrace pointer is read and replaced further down.
    TYNPLXClientTracing::initTracing();
    // The channel writes to a trace file, read back byte for byte: a capture of standard error
    // is read in text mode on Windows, where it would fold the lines' "\r\n" into "\n".
    const std::filesystem::path traceFile =
        std::filesystem::temp_directory_path() / ("plx-header-trace-" + std::to_string(::getpid()) + ".log");
    std::error_code ignored;
    // Process ids recur, so a file left by an earlier run could supply the expected lines. The
    // error_code form keeps a missing file from throwing.
    std::filesystem::remove(traceFile, ignored);
    std::string trace;
    // Declared outside the block, with a failing start value, because the checks run after the
    // block. A fatal assertion inside it would return with PLXTrace still pointing at the local
    // channel.
    long result = E_FAIL;
    {
        // Set before the channel is built, so the channel finds the variable from its construction
        // on. Locals are destroyed in reverse order, so the channel goes first and the environment
        // is restored last, all before the file is removed.
        ScopedEnv toFile("RZV_TRACE_FILE", traceFile.string().c_str());
        RZVSysTrace channel("TYNPLXClient");
        channel.SetActive(true);
        RZVSysTrace* const saved = TYNPLXClientTracing::PLXTrace;
        TYNPLXClientTracing::PLXTrace = &channel;
        TYNHttpClient* raw = nullptr;
        // The client is only set up and SendRequest is never called, so the traced lines must come
        // from the setup itself.
        result = Peer::initSyncClient(raw, "http://127.0.0.1:9/plx/servlet/plx/checkout", "",
                                      "Content-Type: application/x-www-form-urlencoded\r\n",
                                      "networkcheckoutchecksum: true\r\n", TYNPLXClient::StreamHandlerRaw);
        std::unique_ptr<TYNHttpClient> client(raw);
        // Has to happen before the block ends: the channel is a local, and the static pointer
        // would otherwise dangle for later tests.
        TYNPLXClientTracing::PLXTrace = saved;
        // Read while the channel still exists, so this relies on the lines having reached the file
        // by then.
        trace = plxtest::readFile(traceFile);
    }
    std::filesystem::remove(traceFile, ignored);
    ASSERT_EQ(result, 0);
    for (const char* line : {"TYNPLXClient::_initHTTPClient Adding to header Content-Type: "
                             "application/x-www-form-urlencoded\r\n",
                             "TYNPLXClient::_initHTTPClient Plx Version: plxversion: PLX_1.plx_16.R30\r\n",
                             "TYNPLXClient::_initHTTPClient Adding header networkcheckoutchecksum: true\r\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

TEST_F(ClientTicket, FormBodyEscapesEverythingButUnreservedBytes) {
    // The values cover different classes of bytes: space, "&" and "/", a control character,
    // two-byte UTF-8 sequences, a question mark, and text that would forge a second field if it
    // were sent unescaped.
    TYNUnicodeString spaced("a b&c/d"), tab("x\ty"), accent("\xc3\xa9t\xc3\xa9"), question("why?"),
        inject("a&b=c");
    TYNHashDico params;
    params.Put("spaced", &spaced);
    params.Put("tab", &tab);
    params.Put("accent", &accent);
    params.Put("question", &question);
    params.Put("inject", &inject);
    TYNUnicodeString reply;
    ASSERT_TRUE(server().setTicketAnswer(200, "ticket done"));
    EXPECT_EQ(ticket(uniqueCookie("FORM"), params, reply, "job 1"), 0);
    EXPECT_EQ(reply.ToUTF8(), "ticket done");
    EXPECT_EQ(params.Size(), 5) << "the job-ticket field is gone again";

    const auto tickets = recorded("ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].method(), "POST");
    // Fields appear in the order they were put, with the job ticket last and "\r\n" closing the
    // body. A space becomes "+", other escaped bytes become lower-case hex and "?" passes as it
    // is. The value "a&b=c" turns into "a%26b%3dc"; its "%3d" is split across the two adjacent
    // literals, which the compiler joins.
    EXPECT_EQ(tickets[0].body, "spaced=a+b%26c%2fd&tab=x%09y&accent=%c3%a9t%c3%a9&question=why?&inject=a%26b%"
                               "3dc&__plx__jobTicket=job+1\r\n");
    EXPECT_EQ(tickets[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(tickets[0].header("plxversion"), "PLX_1.plx_16.R30");
    EXPECT_EQ(tickets[0].header("x-VqEncoding"), "UTF8");
    EXPECT_EQ(tickets[0].header("Accept-Language"), "en-us");
    EXPECT_EQ(tickets[0].header("Pragma"), "no-cache");
    EXPECT_EQ(tickets[0].header("Cache-Control"), "no-cache");
    // The length counts the closing "\r\n" as well.
    EXPECT_EQ(tickets[0].header("Content-Length"), std::to_string(tickets[0].body.size()));
    EXPECT_EQ(recorded("ping").size(), 1u) << "every ticket pings first";
}

TEST_F(ClientTicket, CallersJobTicketFieldWinsAndIsRemovedAfterwards) {
    TYNUnicodeString own("mine");
    TYNHashDico params;
    params.Put("__plx__jobTicket", &own);
    TYNUnicodeString reply;
    EXPECT_EQ(ticket(uniqueCookie("OWN"), params, reply, "ignored"), 0);
    // The field is removed even though the caller put it there, so a caller that reuses the
    // dictionary for another ticket has to add it again.
    EXPECT_FALSE(params.Has("__plx__jobTicket"));
    const auto tickets = recorded("ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].body, "__plx__jobTicket=mine\r\n");
}

TEST_F(ClientTicket, NonOkReplyIsAFailureWithTheStatusRecorded) {
    struct Case {
        int status;
        const char* body;
        const char* recorded;
    };
    // Only 200 counts as success, so even 201 fails. The 500 case shows that the booked code can
    // differ from the returned one: the checksum text is booked as 80030109 while the call still
    // returns E_FAIL.
    const Case cases[] = {
        {201, "created, but not what a ticket answers",
         "Server reply status code: 201 : Return Code 80004005"},
        {500, "Network Checksum Error in part 1", "Server reply status code: 500 : Return Code 80030109"},
        {404, "", "Server reply status code: 404 : Return Code 80004005"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(server().setTicketAnswer(c.status, c.body));
        // A fresh cookie for each case keeps its error list to the single line compared below.
        const std::string cookie = uniqueCookie("STATUS");
        TYNHashDico params;
        TYNUnicodeString reply("untouched");
        EXPECT_EQ(ticket(cookie, params, reply), E_FAIL) << c.status;
        EXPECT_EQ(reply.ToUTF8(), "untouched");
        EXPECT_EQ(errorsOf(cookie), std::vector<std::string>{c.recorded});
    }
}

// An empty 200 reply is an empty answer, not a missing one: the caller decides what it means.
TEST_F(ClientTicket, OkReplyWithoutBodyIsAnEmptyReply) {
    ASSERT_TRUE(server().setTicketAnswer(200, ""));
    const std::string cookie = uniqueCookie("EMPTY");
    TYNHashDico params;
    // The filled start value shows that the empty answer really overwrote the reply; in the
    // failure cases above the same text must survive.
    TYNUnicodeString reply("untouched");
    EXPECT_EQ(ticket(cookie, params, reply), 0);
    EXPECT_TRUE(reply.IsEmpty()) << reply.ToUTF8();
    EXPECT_TRUE(errorsOf(cookie).empty()) << plxtest::joinedLines(errorsOf(cookie));
}

TEST_F(ClientTicket, UnreachableServerRecordsThePingAndTheSend) {
    const std::string cookie = uniqueCookie("GONE");
    const std::string url = "http://127.0.0.1:" + std::to_string(plxtest::RawHttpListener::ClosedPort()) +
                            "/plx/servlet/plx/ticket";
    TYNHashDico params;
    TYNUnicodeString reply;
    EXPECT_EQ(TYNPLXClient::SendTicket("ticket", "T1", url.c_str(), cookie.c_str(), params, "", reply),
              TYN_HTTP_E_CANNOT_CONNECT);
    // Each failed exchange brings its transport reason just before its message.
    const auto book = errorsOf(cookie);
    // Two exchanges with two entries each: the failed ping does not stop the ticket from being
    // tried, and the result returned is that of the send.
    ASSERT_EQ(book.size(), 4u) << plxtest::joinedLines(book);
    EXPECT_EQ(book[0].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << book[0];
    EXPECT_EQ(book[1], "HttpClient.Get failed ! : Return Code 80072efd");
    EXPECT_EQ(book[2].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << book[2];
    EXPECT_EQ(book[3], "SendTicket SendRequest failed! : Return Code 80072efd");
    // The temporary field must also be gone on the failure path.
    EXPECT_FALSE(params.Has("__plx__jobTicket"));
}

TEST_F(ClientTicket, ConsecutiveTicketsReuseTheirConnections) {
    ASSERT_TRUE(server().resetStats());
    const std::string cookie = uniqueCookie("REUSE");
    for (int i = 0; i < 100; ++i) {
        TYNHashDico params;
        TYNUnicodeString reply;
        ASSERT_EQ(ticket(cookie, params, reply), 0) << i;
    }
    // Each of the 100 tickets is preceded by its own ping, which makes 200 requests in all.
    EXPECT_EQ(server().stat("ticket"), 100);
    EXPECT_EQ(server().stat("ping"), 100);
    // The server closes a connection after 100 requests, so 200 requests need at least two.
    EXPECT_LE(server().stat("connections"), 5);
}

TEST_F(ClientCookie, EveryCookieOfTheStringReachesTheServer) {
    // Each case names fresh cookies (the store is process-wide) and lists which of them the
    // server must and must not receive on the ticket URL under /plx/servlet/plx/.
    struct Case {
        std::string cookie;
        std::vector<std::string> sent;
        std::vector<std::string> notSent;
    };
    const std::string n = std::to_string(::getpid());
    // In order: a plain pair; a header-style string whose "Cookie: " and line end are stripped; a
    // Path that applies to the pair before it, so C, bound to /x, is withheld while D goes out;
    // "$" attributes around a pair; a Path that does cover the ticket URL, so F is sent; and stray
    // spaces and empty parts, which are skipped.
    const std::vector<Case> cases = {
        {"A" + n + "=1", {"A" + n + "=1"}, {}},
        {"Cookie: B" + n + "=1\r\n", {"B" + n + "=1"}, {}},
        {"C" + n + "=1; Path=/x; D" + n + "=2", {"D" + n + "=2"}, {"C" + n + "=1"}},
        {"$Version=1; E" + n + "=abc; $Path=/plx", {"E" + n + "=abc"}, {}},
        {"F" + n + "=1; Path=/plx/servlet; G" + n + "=2 ; H" + n + "=3;",
         {"F" + n + "=1", "G" + n + "=2", "H" + n + "=3"},
         {}},
        {"  I" + n + "=sp  ;  ; J" + n + "=x", {"I" + n + "=sp", "J" + n + "=x"}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(server().reset(), true);
        TYNHashDico params;
        TYNUnicodeString reply;
        // Counted after the reset, so the comparison with before + 1 holds whether or not the
        // reset clears the recorded list.
        const size_t before = recorded("ticket").size();
        ASSERT_EQ(ticket(c.cookie, params, reply), 0) << c.cookie;
        const auto tickets = recorded("ticket");
        ASSERT_EQ(tickets.size(), before + 1);
        // back() is this case's ticket. Cookies of earlier cases may still be in the header, so
        // the checks look for single pairs and do not compare the whole list.
        const auto pairs = cookiePairs(tickets.back().header("Cookie"));
        for (const std::string& pair : c.sent)
            EXPECT_TRUE(hasPair(pairs, pair)) << c.cookie << " -> " << pair;
        for (const std::string& name : c.notSent)
            EXPECT_FALSE(hasPair(pairs, name)) << c.cookie << " -> " << name;
    }
}

TEST_F(ClientCookie, SkipVariableRegistersNothing) {
#ifdef _WIN32
    ScopedEnv skip("TYNPLXClientSkipAddCookieHeader", "1"); // the C runtime there removes an empty one
#else
    // An empty value is enough here: it is the presence of the variable that switches registration
    // off.
    ScopedEnv skip("TYNPLXClientSkipAddCookieHeader", "");
#endif
    // The name must be new to the process, because a cookie already in the store could be sent
    // even with registration switched off.
    const std::string cookie = "SKIP" + std::to_string(::getpid()) + "=1";
    TYNHashDico params;
    TYNUnicodeString reply;
    ASSERT_EQ(ticket(cookie, params, reply), 0);
    const auto tickets = recorded("ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_FALSE(hasPair(cookiePairs(tickets[0].header("Cookie")), cookie));
}

TEST_F(ClientCookie, EmptyCookieStillSendsTheStandardHeaders) {
    TYNHashDico params;
    TYNUnicodeString reply;
    // Calls the client directly with an empty cookie string; the ticket must still succeed and
    // keep its version and encoding headers.
    ASSERT_EQ(TYNPLXClient::SendTicket("ticket", "T1", server().url("ticket").c_str(), "", params, "", reply),
              0);
    const auto tickets = recorded("ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].header("plxversion"), "PLX_1.plx_16.R30");
    EXPECT_EQ(tickets[0].header("x-VqEncoding"), "UTF8");
}

} // namespace
