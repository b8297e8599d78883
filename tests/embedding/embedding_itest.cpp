// What an application that embeds the library relies on, against plx-server: the modern layer's
// check-in, check-out into targets and into a directory, cumulative progress and the cancel of an
// asynchronous check-out; each call's own messages while other threads fail under the same cookie
// at the same time; the log sink taking the library's lines while standard output stays empty.

#include "ErrorBookLines.h"
#include "ForwardingProxy.h"
#include "LoopbackTests.h"
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "ScopedEnv.h"
#include "TestFiles.h"

#include "RZVSysTrace.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool anyHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// Each test gets a server process and a directory of its own. A fatal failure in SetUp makes
// GoogleTest skip the test body, so the tests may take the server as running.
class Embedding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.running()) << server.startError(); }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    plxtest::PlxServerProcess server;
    plxtest::TempDir dir;
};

TEST_F(Embedding, TheModernLayerChecksInAndOutWithCumulativeProgress) {
    const std::string small = "first file\n";
    const std::string large(300000, 'L');
    const std::string a = dir.write("in/a.txt", small);
    const std::string b = dir.write("in/b.bin", large);
    const tynplx::Session session(server.baseUrl(), "M=1");

    std::vector<std::pair<uint64_t, uint64_t>> sent;
    tynplx::CallOptions checkinOptions;
    // The callback stores into sent by reference, so sent is declared before the options and
    // outlives the call.
    checkinOptions.progress = [&](uint64_t done, uint64_t total) { sent.emplace_back(done, total); };
    const tynplx::Result in = session.checkin("T-modern", {a, b}, checkinOptions);
    ASSERT_TRUE(in) << plxtest::joinedLines(in.messages);
    EXPECT_TRUE(in.messages.empty()) << plxtest::joinedLines(in.messages);
    EXPECT_FALSE(in.receipt.empty());
    EXPECT_EQ(server.storedFile("T-modern", "b.bin"), large);
    ASSERT_FALSE(sent.empty());
    // Pairs compare by done first, so a count that began again at the second file would break the
    // order. The last value is the sum over both files: 11 + 300000 = 300011.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(sent.back().first, small.size() + large.size());

    // Into the listed targets, and into a directory under the server's names.
    std::vector<std::pair<uint64_t, uint64_t>> received;
    tynplx::CallOptions checkoutOptions;
    checkoutOptions.progress = [&](uint64_t done, uint64_t total) { received.emplace_back(done, total); };
    const fs::path targets = dir / "targets";
    fs::create_directories(targets);
    const tynplx::Result out =
        session.checkout("T-modern", {targets / "a.txt", targets / "b.bin"}, checkoutOptions);
    ASSERT_TRUE(out) << plxtest::joinedLines(out.messages);
    EXPECT_EQ(plxtest::readFile(targets / "b.bin"), large);
    EXPECT_EQ(out.files.size(), 2u);
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    // The check-out must end with done equal to total, both 300011; for the check-in above only
    // the done value is compared.
    EXPECT_EQ(received.back(),
              std::make_pair(uint64_t{small.size() + large.size()}, uint64_t{small.size() + large.size()}));

    const fs::path into = dir / "into";
    fs::create_directories(into);
    const tynplx::Result got = session.checkout_into("T-modern", into);
    ASSERT_TRUE(got) << plxtest::joinedLines(got.messages);
    EXPECT_EQ(plxtest::readFile(into / "a.txt"), small);
    EXPECT_EQ(plxtest::readFile(into / "b.bin"), large);
    // The order in which files are listed is not relied upon, hence the sorted copy; the paths
    // themselves must be absolute.
    std::vector<fs::path> files = got.files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{fs::absolute(into / "a.txt"), fs::absolute(into / "b.bin")}));

    // The asynchronous form delivers the same.
    const fs::path later = dir / "later";
    fs::create_directories(later);
    const tynplx::Result async = session.checkout_into_async("T-modern", later).wait();
    ASSERT_TRUE(async) << plxtest::joinedLines(async.messages);
    EXPECT_EQ(plxtest::readFile(later / "b.bin"), large);
    EXPECT_EQ(async.files.size(), 2u);
}

TEST_F(Embedding, AFailedCheckoutAnswersItsOwnMessagesAndDeliversNothing) {
    const tynplx::Session session(server.baseUrl(), "F=1");
    const fs::path target = dir / "missing.txt";
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async);
        const tynplx::Result result = async ? session.checkout_async("no-such-ticket", {target}).wait()
                                            : session.checkout("no-such-ticket", {target});
        EXPECT_LT(result.code, 0);
        // The messages are read from the result, not from the error book, so a caller needs no
        // cookie to find out why its call failed.
        EXPECT_FALSE(result.messages.empty());
        EXPECT_TRUE(result.files.empty());
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(Embedding, AnAsynchronousCheckoutIsCancelledFromAnotherThreadWhileNothingArrives) {
    // The file does exist on the server, so the failure expected below is owed to the cancel and
    // not to an unknown ticket.
    server.putFile("T-slow", "slow.bin", std::string(4096, 's'));
    // The server sits on the request for ten seconds before answering.
    ASSERT_TRUE(server.arm("delay", {{"target", "checkout"}, {"ms", "10000"}}));
    const tynplx::Session session(server.baseUrl(), "C=1");
    const fs::path target = dir / "slow.bin";
    tynplx::AsyncCheckout handle = session.checkout_async("T-slow", {target});
    EXPECT_FALSE(handle.done());
    const auto start = Clock::now();
    // The cancel runs on another thread but is joined at once, so the handle is not used by two
    // threads at the same time.
    std::thread([&handle] { handle.cancel(); }).join();
    // Five seconds is half of the server's delay, so an end within it cannot be the late answer.
    // The check is fatal because wait() below is given no time limit.
    ASSERT_TRUE(handle.wait_for(std::chrono::seconds(5)));
    EXPECT_LT(plxtest::secondsSince(start), 5.0);
    const tynplx::Result result = handle.wait();
    EXPECT_EQ(result.code, E_ABORT) << plxtest::joinedLines(result.messages);
    EXPECT_TRUE(result.files.empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Embedding, ThreadsFailingAtOnceUnderOneCookieEachGetOnlyTheirOwnMessages) {
    // Half of the threads fail before any request (each its own URL in its messages), half at the
    // server (each its own ticket); all under one cookie, many times over.
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    const std::string cookie = "SHARED=1";
    // A starting gate: every thread counts itself in and yields until all eight are there, so that
    // the calls overlap.
    std::atomic<int> ready{0};
    // One slot per thread, sized up front and not resized while they run, so the threads write
    // without a lock; the main thread reads after the joins.
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string marker = "marker" + std::to_string(t);
            const bool local = t % 2 == 0;
            // For example, thread 2 uses a loopback URL ending in /marker2/, while thread 3 asks
            // the running server for the ticket marker3.
            const tynplx::Session session(local ? "http://127.0.0.1:1/" + marker + "/" : server.baseUrl(),
                                          cookie);
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                const fs::path target = dir / (marker + ".txt");
                const tynplx::Result result = session.checkout(local ? "T" : marker, {target});
                if (result.ok() || result.messages.empty()) {
                    problems[t] = "no failure or no messages";
                    return;
                }
                // The search is by substring, which works because the markers end in a single
                // digit. With more than ten threads marker1 would also be found in marker10, and
                // thread 10's own message would count as foreign.
                for (const std::string& message : result.messages)
                    for (int other = 0; other < kThreads; ++other)
                        if (other != t && message.find("marker" + std::to_string(other)) != std::string::npos)
                            problems[t] = "another thread's message: " + message;
                // Only the local failures must name their marker; for the others it is enough that
                // no foreign one appears.
                if (!anyHas(result.messages, marker) && local)
                    problems[t] = "its own message is missing: " + plxtest::joinedLines(result.messages);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(problems[t], "") << "thread " << t;
    // The error book still files every message under the cookie.
    const auto book = plxtest::errorBookLines(cookie.c_str());
    for (int t = 0; t < kThreads; t += 2)
        EXPECT_TRUE(anyHas(book, "marker" + std::to_string(t))) << t;
}

TEST_F(Embedding, AProxyGivenInTheCallsSettingsCarriesThatCallsRequestsOnly) {
    plxtest::ForwardingProxy proxy;
    const std::string file = dir.write("p.txt", "through the proxy");
    // The environment of the tests names loopback in no_proxy; the call's empty no_proxy wins.
    const tynplx::Session proxied(server.baseUrl(), "P=1", "", "",
                                  {{"http_proxy", proxy.Url()}, {"no_proxy", ""}});
    const tynplx::Result in = proxied.checkin("T-proxy", {file});
    ASSERT_TRUE(in) << plxtest::joinedLines(in.messages);
    const std::vector<std::string> targets = proxy.Targets();
    EXPECT_TRUE(anyHas(targets, server.url("ping"))) << plxtest::joinedLines(targets);
    EXPECT_TRUE(anyHas(targets, server.url("checkin"))) << plxtest::joinedLines(targets);

    // Same server and cookie, but no proxy settings: an unchanged list of targets shows that the
    // first session's settings did not stay behind for later calls.
    const tynplx::Session direct(server.baseUrl(), "P=1");
    fs::create_directories(dir / "back");
    const tynplx::Result out = direct.checkout("T-proxy", {dir / "back" / "p.txt"});
    ASSERT_TRUE(out) << plxtest::joinedLines(out.messages);
    EXPECT_EQ(plxtest::readFile(dir / "back" / "p.txt"), "through the proxy");
    EXPECT_EQ(proxy.Targets(), targets);
}

TEST(EmbeddingTls, ACaFileGivenInTheCallsSettingsIsTrustedForThatCall) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel accepts any chain when no CA file is given, so the refusal "
                    "this test begins with cannot be seen there (it stays a Linux test)";
#endif
    // A CA file named by the environment could make the first check-in succeed, and the test needs
    // it refused.
    plxtest::ScopedEnv noCaFile("PLX_CA_FILE", nullptr);
    plxtest::TempDir dir;
    const fs::path pem = dir / "loopback.pem";
    // The certificate signs itself, so the same file serves as the server's certificate and as the
    // client's CA file. It carries the loopback address in subjectAltName, the entry a client
    // checks when it connects by IP; -nodes leaves the key without a passphrase.
    const plxtest::ProcessResult made = plxtest::runProcess(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=plx test", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         (dir / "loopback.key").string(), "-out", pem.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    plxtest::PlxServerProcess server(
        std::vector<std::string>{"--tls-cert", pem.string(), "--tls-key", (dir / "loopback.key").string()});
    ASSERT_TRUE(server.running()) << server.startError();
    const std::string file = dir.write("in/secret.txt", "over TLS\n");

    // Untrusted first: a trusted connection would be kept for the next request.
    const tynplx::Result refused = tynplx::Session(server.baseUrl(), "TLS=1").checkin("T-tls", {file});
    EXPECT_EQ(refused.code, TYN_HTTP_E_SECURE_FAILURE) << plxtest::joinedLines(refused.messages);
    const tynplx::Session trusting(server.baseUrl(), "TLS=1", "", "", {{"PLX_CA_FILE", pem.string()}});
    const tynplx::Result accepted = trusting.checkin("T-tls", {file});
    EXPECT_TRUE(accepted) << plxtest::joinedLines(accepted.messages);
    EXPECT_EQ(server.storedFile("T-tls", "secret.txt"), "over TLS\n");
    // This test has no fixture and thus no TearDown, so it empties the error book itself.
    TYNPLXClientErrors::flushAllErrors();
}

// Standard output and standard error pointed at files for the life of the object.
class CapturedOutput {
public:
    explicit CapturedOutput(const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr") {
        // Text still buffered belongs to the time before the capture; it is flushed to the old
        // target before the descriptors change.
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        // Redirecting the descriptors and not the FILE objects also catches code that writes to
        // them directly.
        redirect(out_, STDOUT_FILENO);
        redirect(err_, STDERR_FILENO);
    }
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    // Called by a test before its expectations and again by the destructor. The saved descriptor
    // is set to -1 the first time, which makes the second call return without touching anything.
    void restore() {
        if (savedOut_ < 0)
            return;
        // The flush has to come before dup2: lines still in the buffer would otherwise land on the
        // real output and be missing from the file.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    // Read these after restore(), which flushes; before that, buffered text may not be in the
    // files yet.
    std::string out() const { return plxtest::readFile(out_); }
    std::string err() const { return plxtest::readFile(err_); }

private:
    static void redirect(const fs::path& path, int fd) {
        // After dup2 the standard descriptor refers to the opened file on its own, so the
        // temporary one can be closed.
        const int file = ::open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    fs::path out_, err_;
    int savedOut_ = -1, savedErr_ = -1;
};

struct SinkLines {
    // A plain callback cannot carry an object, so the object travels as context. The lock covers
    // calls from more than one thread. An entry reads level, blank, text, as in "INFO
    // [EmbeddingTest] traced 7".
    static void take(void* context, const char* level, const char* text) {
        auto* self = static_cast<SinkLines*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(std::string(level) + " " + text);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(Embedding, ALogSinkTakesTheLibrarysLinesWhileStandardOutputStaysEmpty) {
    const tynplx::Session session(server.baseUrl(), "L=1");
    SinkLines sink;
    CapturedOutput captured(dir.path());
    TYNSetLogSink(&SinkLines::take, &sink);
    const tynplx::Result failed = session.checkout("no-such-ticket", {dir / "x.txt"});
    // A channel that is switched on sends its lines to the sink too, as "[channel] message".
    RZVSysTrace channel("EmbeddingTest");
    channel.SetActive(true);
    channel.Info("traced %d", 7);
    // The sink is a local object; taking it out before the test ends leaves the library without a
    // pointer to it.
    TYNSetLogSink(nullptr, nullptr);
    // Without a sink the lines go where they went before.
    channel.Info("after the sink");
    // GoogleTest prints failures to standard output, so the real one is put back before the first
    // expectation.
    captured.restore();

    EXPECT_LT(failed.code, 0);
    EXPECT_EQ(captured.out(), "");
    EXPECT_TRUE(anyHas(sink.lines, "ERROR " + failed.messages.back())) << plxtest::joinedLines(sink.lines);
    EXPECT_TRUE(anyHas(sink.lines, "INFO [EmbeddingTest] traced 7")) << plxtest::joinedLines(sink.lines);
    EXPECT_FALSE(anyHas(sink.lines, "after the sink"));
    // With a sink set, the channel's line goes there instead of to standard error, not in
    // addition.
    EXPECT_EQ(captured.err().find("traced 7"), std::string::npos);
    EXPECT_NE(captured.err().find("after the sink"), std::string::npos);
}

TEST_F(Embedding, TheDiscardingSinkSilencesThePrintedLinesAlone) {
    const tynplx::Session session(server.baseUrl(), "D=1");
    CapturedOutput captured(dir.path());
    // TYN_LOG_PRINTED restricts the sink to the printed lines, so the channel below still writes
    // to standard error.
    TYNSetLogSink(TYNLogDiscard, nullptr, TYN_LOG_PRINTED);
    const tynplx::Result failed = session.checkout("no-such-ticket", {dir / "x.txt"});
    RZVSysTrace channel("EmbeddingQuiet");
    channel.SetActive(true);
    channel.Warning("still traced");
    TYNSetLogSink(nullptr, nullptr);
    captured.restore();

    EXPECT_LT(failed.code, 0);
    // Silencing the output must not cost the caller the reason: the result still carries its
    // messages.
    EXPECT_FALSE(failed.messages.empty());
    EXPECT_EQ(captured.out(), "");
    EXPECT_NE(captured.err().find("WARN still traced"), std::string::npos) << captured.err();
}

} // namespace
