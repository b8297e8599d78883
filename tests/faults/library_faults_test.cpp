// The library's operations against stalling peers and unsendable inputs: the ping, the ticket,
// the check-in and the asynchronous check-out each end with the timeout code and a "timed out"
// line in the error book; a check-in source that is not a regular file is refused before any
// request; an empty receipt is a receipt.

#include "ErrorBookLines.h"
#include "LoopbackTests.h"
#include "PlxServerProcess.h"
#include "RawHttpListener.h"
#include "RegexMatchers.h"
#include "RzSysPLXClient.h"
#include "ScopedEnv.h"
#include "StallingPeer.h"
#include "TestFiles.h"

#include "TYNFileInputStreamSource.h"
#include "TYNFileOutputStreamSource.h"
#include "TYNHttpClient.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Mode = plxtest::StallingPeer::Mode;
using ::testing::Contains;
using ::testing::HasSubstr;

// Ceiling for the tests with a stall window of one second: generous for a slow machine, yet it
// catches a call that takes the window many times over.
constexpr double kBoundSeconds = 10.0;

using plxtest::secondsSince;

std::vector<std::string> book(const std::string& cookie) {
    return plxtest::errorBookLines(cookie.c_str());
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

class LibraryFaults : public ::testing::Test {
protected:
    void SetUp() override { TYNPLXClient::_createKnownServerMap(); }
    // The error book is shared by the process; a line left behind would upset the exact
    // comparisons in other tests.
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    // A plain check-in of files to url under cookie, the sources opened with fileWriteLock;
    // reply receives the receipt.
    static long checkin(const std::string& url, const std::vector<std::string>& files,
                        unsigned char fileWriteLock, const char* cookie, TYNUnicodeString& reply) {
        TYNListValTYNUnicodeString paths;
        for (const std::string& file : files)
            paths.Append(TYNUnicodeString(file.c_str()));
        TYNFileInputStreamSource source(paths, fileWriteLock);
        TYNListValTYNUnicodeString names, values;
        return TYNPLXClient::Checkin("T", url.c_str(), cookie, names, values, &source, "", reply, nullptr,
                                     nullptr, TYNPLXClient::StreamHandlerPlain);
    }
    static long checkin(const std::string& url, const std::vector<std::string>& files,
                        unsigned char fileWriteLock, const char* cookie) {
        TYNUnicodeString reply;
        return checkin(url, files, fileWriteLock, cookie, reply);
    }

    // One second is the default of these tests. A test that needs another window declares a second
    // ScopedEnv in its body, which takes precedence until the body ends and then gives this value
    // back.
    plxtest::ScopedEnv stall_{"PLX_STALL_TIMEOUT_S", "1"};
    plxtest::TempDir dir_;
};

TEST_F(LibraryFaults, APingNeverAnsweredTimesOut) {
    plxtest::StallingPeer peer(Mode::Silent);
    const std::string url = peer.Url("/plx/servlet/plx/ping");
    const auto start = Clock::now();
    unsigned int latency = 0;
    EXPECT_EQ(TYNPLXClient::pingPLX(url.c_str(), "P=1", "", "", &latency, nullptr), TYN_HTTP_E_TIMEOUT);
    EXPECT_LT(secondsSince(start), kBoundSeconds);
    const auto lines = book("P=1");
    // Fatal, because the two lines are read by index. The first gives the cause, the second the
    // operation that failed, with TYN_HTTP_E_TIMEOUT printed in hexadecimal.
    ASSERT_EQ(lines.size(), 2u) << plxtest::joinedLines(lines);
    EXPECT_EQ(lines[0], "Transfer timed out: no byte moved for 1 seconds");
    EXPECT_EQ(lines[1], "HttpClient.Get failed ! : Return Code 80072ee2");
}

TEST_F(LibraryFaults, ATicketAnswerThatStopsHalfWayTimesOut) {
    // The peer answers pings because the ticket request is preceded by one; left unanswered, the
    // ping would time out and the ticket itself would not be tested.
    plxtest::StallingPeer peer(Mode::HalfBody, 4096, 0, /*answerPings=*/true);
    const std::string url = peer.Url("/plx/servlet/plx/ticket");
    TYNHashDico params;
    TYNUnicodeString reply;
    const auto start = Clock::now();
    EXPECT_EQ(TYNPLXClient::SendTicket("ticket", "T", url.c_str(), "T=1", params, "", reply),
              TYN_HTTP_E_TIMEOUT);
    EXPECT_LT(secondsSince(start), kBoundSeconds);
    const auto lines = book("T=1");
    EXPECT_THAT(lines, Contains("Transfer timed out: no byte moved for 1 seconds"))
        << plxtest::joinedLines(lines);
    EXPECT_THAT(lines,
                Contains("HttpClient::Download receipt failed or returned null : Return Code 80072ee2"));
}

TEST_F(LibraryFaults, ACheckinWhoseServerStopsReadingTimesOut) {
    plxtest::StallingPeer peer(Mode::NeverRead, 0, 0, /*answerPings=*/true);
    // 32 MiB is meant to be far more than the socket buffers of both ends take in. A small file
    // could disappear into them completely, and the stall would then show while waiting for the
    // answer and not while sending.
    const std::string path = dir_.write("big.bin", std::string(32u << 20, 'c'));
    const auto start = Clock::now();
    EXPECT_EQ(checkin(peer.Url("/plx/servlet/plx/checkin"), {path}, 1, "C=1"), TYN_HTTP_E_TIMEOUT);
    EXPECT_LT(secondsSince(start), kBoundSeconds);
    const auto lines = book("C=1");
    EXPECT_THAT(lines, Contains("Transfer timed out: no byte moved for 1 seconds"))
        << plxtest::joinedLines(lines);
    EXPECT_TRUE(anyLineHas(lines, "Return Code 80072ee2")) << plxtest::joinedLines(lines);
}

TEST_F(LibraryFaults, ACheckinSourceThatIsNotARegularFileIsRefusedBeforeAnyRequest) {
    const std::string directory = (fs::path(dir_.path()) / "folder").string();
    fs::create_directory(directory);
#ifdef _WIN32
    const std::vector<std::string> odds = {directory}; // no FIFOs there, and NUL is no path
#else
    const std::string fifo = (fs::path(dir_.path()) / "pipe").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // source that simply opened its files would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> odds = {fifo, directory, "/dev/null"};
#endif
    const std::string regular = dir_.write("fine.txt", "fine");
    plxtest::RawHttpListener listener;
    for (const std::string& odd : odds) {
        SCOPED_TRACE(odd);
        // The good file stands first in the list, so the refusal has to come from a look at the
        // sources before sending begins, not from reaching the bad one.
        EXPECT_EQ(checkin(listener.Url("/plx/servlet/plx/checkin"), {regular, odd}, 1, "R=1"), E_INVALIDARG);
        // The comparison is with the whole book: one line, naming the file. 80070057 is
        // E_INVALIDARG in hexadecimal.
        EXPECT_EQ(book("R=1"), std::vector<std::string>{"Checkin source is not a regular file: " + odd +
                                                        " : Return Code 80070057"});
        // Each round uses the same cookie, so the book is emptied or the next comparison would see
        // two lines.
        TYNPLXClientErrors::flushAllErrors();
    }
    EXPECT_TRUE(listener.Requests().empty());
}

TEST_F(LibraryFaults, ACheckinSourceThatShrinksWhileSentFailsAndIsNamed) {
    // Longer than the fixture's one second, so that the slow reader is not taken for a stalled
    // one.
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "5");
    // Reads about 3 MiB/s: the file is cut while most of it is still to be sent.
    plxtest::StallingPeer peer(Mode::SlowRead, 0, 20, /*answerPings=*/true);
    const std::string path = dir_.write("shrinking.bin", std::string(16u << 20, 's'));
    long result = 0;
    // fileWriteLock is 0 here because the file must be cut while it is being sent. result is
    // written by the thread and read only after the join.
    std::thread sending([&] { result = checkin(peer.Url("/plx/servlet/plx/checkin"), {path}, 0, "S=1"); });
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Cutting too early would make the file small before the transfer began. 256 KiB received
    // shows that sending is under way, about a tenth of a second in at that rate; the deadline
    // keeps the loop from running for ever if nothing arrives.
    while (Clock::now() < until && peer.BytesReceived() < (256u << 10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fs::resize_file(path, 1u << 20);
    sending.join();
    EXPECT_LT(result, 0);
    const auto lines = book("S=1");
    EXPECT_TRUE(anyLineHas(lines, "shrinking.bin")) << plxtest::joinedLines(lines);
    // The failure has to be blamed on the file. A client that kept waiting for the lost bytes
    // would run into the stall timeout instead.
    EXPECT_FALSE(anyLineHas(lines, "timed out")) << plxtest::joinedLines(lines);
}

TEST_F(LibraryFaults, AnEmptyReceiptIsASuccessfulCheckin) {
    plxtest::RawHttpListener listener; // every request: 200 with an empty body
    const std::string path = dir_.write("a.txt", "content");
    // Filled beforehand, so that an empty string afterwards proves that the call wrote the empty
    // receipt and did not just leave reply alone.
    TYNUnicodeString reply("untouched");
    EXPECT_EQ(checkin(listener.Url("/plx/servlet/plx/checkin"), {path}, 1, "E=1", reply), 0);
    EXPECT_TRUE(reply.IsEmpty()) << reply.ToUTF8();
    EXPECT_TRUE(book("E=1").empty()) << plxtest::joinedLines(book("E=1"));
}

// The thread-safe monitor of one asynchronous check-out: its final status and when it ended.
class EndMonitor : public TYNIPLXClientMonitorTS {
public:
    // The count starts at 1 for the test that owns the object and is bookkeeping only: reaching 0
    // deletes nothing, since the monitors live on the stack or inside a Job.
    long AddRef() override { return ++refs_; }
    long Release() override {
        const long left = --refs_;
        changed_.notify_all();
        return left;
    }
    long StartTransfer(uint64_t, int) override { return 0; }
    long StartFile(TYNSysTSUnicodeString, uint64_t) override { return 0; }
    long EndFile() override { return 0; }
    long Progress(uint64_t) override { return 0; }
    long PushError(TYNSysTSUnicodeString, TYNSysTSUnicodeString message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(message.ToUnicodeString().ToUTF8());
        return 0;
    }
    // Atomic, so status() reads it without the mutex; the value is meant to be read once
    // waitForEnd has returned true.
    long SetStatus(long status) override {
        status_ = status;
        return 0;
    }
    long EndTransfer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Time and flag are set under one lock, so whoever sees ended_ also finds the time.
        endedAt_ = Clock::now();
        ended_ = true;
        changed_.notify_all();
        return 0;
    }
    // Until EndTransfer came and the library gave its reference back.
    bool waitForEnd(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A count of 1 means that the library holds no reference any more, so the caller may let
        // the monitor go. False means that the limit passed first.
        return changed_.wait_for(lock, limit, [this] { return ended_ && refs_.load() == 1; });
    }
    long status() const { return status_.load(); }
    Clock::time_point endedAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return endedAt_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::atomic<long> refs_{1};
    // 1 is neither success (0) nor a failure (negative), so a monitor that was never given a
    // status cannot pass for a successful one.
    std::atomic<long> status_{1};
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool ended_ = false;
    Clock::time_point endedAt_;
    std::vector<std::string> errors_;
};

TEST_F(LibraryFaults, OneStalledAsynchronousCheckoutHoldsUpNoneOfTheOthers) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "3");
    plxtest::PlxServerProcess server;
    ASSERT_TRUE(server.running()) << server.startError();
    plxtest::StallingPeer stalled(Mode::HalfBody, 65536, 0, /*answerPings=*/true);

    constexpr int kCount = 16;
    // The eighth of sixteen: jobs are started before and after it, so the eight later ones would
    // be held up if the stalled one blocked a shared queue.
    constexpr int kStalled = 7;
    // Keeps together what one check-out works with until its end, such as the sink and the
    // monitor, so that these stay in place for the whole test.
    struct Job {
        std::string content;
        fs::path target;
        std::unique_ptr<TYNFileOutputStreamSource> sink;
        EndMonitor monitor;
        TYNListValTYNUnicodeString names, values;
    };
    // Built at its full size and not resized: a Job holds a mutex and cannot be moved, and the
    // library is given the addresses of its sink and monitor.
    std::vector<Job> jobs(kCount);
    for (int i = 0; i < kCount; ++i) {
        Job& job = jobs[i];
        // The stalling peer names its one file "stalled.bin".
        const std::string name =
            i == kStalled ? std::string("stalled.bin") : "file" + std::to_string(i) + ".bin";
        // Each job has its own length and letter, for example 203000 times 'd' for job 3, so a
        // body delivered to the wrong target is noticed.
        job.content = std::string(200000 + 1000 * static_cast<size_t>(i), static_cast<char>('a' + i));
        if (i != kStalled)
            server.putFile("J" + std::to_string(i), name, job.content);
        fs::create_directories(fs::path(dir_.path()) / std::to_string(i));
        job.target = fs::path(dir_.path()) / std::to_string(i) / name;
        TYNListValTYNUnicodeString paths;
        paths.Append(TYNUnicodeString(job.target.string().c_str()));
        TYNUnicodeString zipDir((fs::path(dir_.path()) / "zip").string().c_str());
        job.sink = std::make_unique<TYNFileOutputStreamSource>(paths, zipDir, nullptr);
    }
    const auto start = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        Job& job = jobs[i];
        const std::string url =
            i == kStalled ? stalled.Url("/plx/servlet/plx/checkout") : server.url("checkout");
        // 0 says only that the request was started; how it ended is told to the monitor.
        ASSERT_EQ(TYNPLXAsyncClient::Checkout(TYNUnicodeString(("J" + std::to_string(i)).c_str()),
                                              url.c_str(), "A=1", job.names, job.values, job.sink.get(),
                                              TYNUnicodeString(), &job.monitor,
                                              TYNPLXClient::StreamHandlerPlain, nullptr),
                  0)
            << i;
    }
    ASSERT_TRUE(jobs[kStalled].monitor.waitForEnd(std::chrono::seconds(20)));
    EXPECT_EQ(jobs[kStalled].monitor.status(), TYN_HTTP_E_TIMEOUT);
    const double stalledFor = secondsSince(start);
    // Slightly under the window of 3 seconds, to allow for timer tolerance, but high enough to
    // show that the window was waited out.
    EXPECT_GE(stalledFor, 2.9);
    EXPECT_LT(stalledFor, 20.0);
    for (int i = 0; i < kCount; ++i) {
        if (i == kStalled)
            continue;
        Job& job = jobs[i];
        ASSERT_TRUE(job.monitor.waitForEnd(std::chrono::seconds(20))) << i;
        EXPECT_EQ(job.monitor.status(), 0) << i;
        // The real proof that nothing was held up: each of the other jobs has to end before the
        // stalled one did.
        EXPECT_LT(job.monitor.endedAt(), jobs[kStalled].monitor.endedAt()) << i;
        EXPECT_EQ(plxtest::readFile(job.target), job.content) << i;
    }
}

// One request kind against a peer that trickles: what the library is asked to do, with the
// lines that tell why it failed (the error book, or the monitor of an asynchronous check-out).
struct TrickleRun {
    long result = 0;
    std::vector<std::string> lines;
};

// One row of the table below. action is the last part of the URL, and run a plain function, so
// that the five request kinds share one signature and leave unused what they do not need.
struct TrickleCase {
    const char* name;
    Mode mode;
    bool answerPings; // the ping before the transfer gets a proper answer
    const char* action;
    TrickleRun (*run)(const std::string& url, const std::string& cookie, const fs::path& dir);
};

TrickleRun pingRun(const std::string& url, const std::string& cookie, const fs::path&) {
    unsigned int latency = 0;
    const long result = TYNPLXClient::pingPLX(url.c_str(), cookie.c_str(), "", "", &latency, nullptr);
    return {result, book(cookie)};
}

TrickleRun ticketRun(const std::string& url, const std::string& cookie, const fs::path&) {
    TYNHashDico params;
    TYNUnicodeString reply;
    const long result =
        TYNPLXClient::SendTicket("ticket", "T", url.c_str(), cookie.c_str(), params, "", reply);
    return {result, book(cookie)};
}

TrickleRun checkinRun(const std::string& url, const std::string& cookie, const fs::path& dir) {
    const fs::path file = dir / "up.txt";
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the source opens it.
    std::ofstream(file) << "content";
    TYNListValTYNUnicodeString paths;
    paths.Append(TYNUnicodeString(file.string().c_str()));
    TYNFileInputStreamSource source(paths, 0);
    TYNListValTYNUnicodeString names, values;
    TYNUnicodeString reply;
    const long result = TYNPLXClient::Checkin("T", url.c_str(), cookie.c_str(), names, values, &source, "",
                                              reply, nullptr, nullptr, TYNPLXClient::StreamHandlerPlain);
    return {result, book(cookie)};
}

std::unique_ptr<TYNFileOutputStreamSource> sinkFor(const fs::path& dir) {
    TYNListValTYNUnicodeString paths;
    // The name matches the one the stalling peer gives its file, so the sink has a target for it.
    paths.Append(TYNUnicodeString((dir / "stalled.bin").string().c_str()));
    TYNUnicodeString zipDir((dir / "zip").string().c_str());
    return std::make_unique<TYNFileOutputStreamSource>(paths, zipDir, nullptr);
}

TrickleRun checkoutRun(const std::string& url, const std::string& cookie, const fs::path& dir) {
    auto sink = sinkFor(dir);
    TYNListValTYNUnicodeString names, values;
    TYNUnicodeString reply;
    const long result =
        TYNPLXClient::Checkout("T", url.c_str(), cookie.c_str(), names, values, sink.get(),
                               TYNUnicodeString(), reply, TYNPLXClient::StreamHandlerPlain, nullptr, nullptr);
    return {result, book(cookie)};
}

TrickleRun asyncCheckoutRun(const std::string& url, const std::string& cookie, const fs::path& dir) {
    auto sink = sinkFor(dir);
    EndMonitor monitor;
    TYNListValTYNUnicodeString names, values;
    const long sent =
        TYNPLXAsyncClient::Checkout("T", url.c_str(), cookie.c_str(), names, values, sink.get(),
                                    TYNUnicodeString(), &monitor, TYNPLXClient::StreamHandlerPlain, nullptr);
    // A request that did not start has no end to wait for; its reason is looked up in the error
    // book and not in the monitor.
    if (sent != 0)
        return {sent, book(cookie)};
    if (!monitor.waitForEnd(std::chrono::seconds(20)))
        return {E_FAIL, {"the monitor was never told the end"}};
    // The wait saw the library's reference given back, so monitor and sink may be destroyed on
    // return.
    return {monitor.status(), monitor.errors()};
}

// Every kind of request against a response head or body that trickles in, a byte every half
// second: each ends by the speed floor once it has run a whole stall window, and says so with
// the bytes that moved in that window (a head that trickles moves bytes too, before its line is
// complete). The cases run at once, each against a peer of its own.
TEST_F(LibraryFaults, EveryRequestKindThatTricklesEndsTooSlowWithTheBytesItMoved) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "2");
    const TrickleCase cases[] = {
        {"ping, trickled head", Mode::TrickleHead, false, "ping", pingRun},
        {"ping, trickled body", Mode::Trickle, false, "ping", pingRun},
        {"ticket, trickled head", Mode::TrickleHead, true, "ticket", ticketRun},
        {"ticket, trickled answer", Mode::Trickle, true, "ticket", ticketRun},
        {"check-in, trickled head", Mode::TrickleHead, true, "checkin", checkinRun},
        {"check-in, trickled receipt", Mode::Trickle, true, "checkin", checkinRun},
        {"check-out, trickled head", Mode::TrickleHead, true, "checkout", checkoutRun},
        {"check-out, trickled body", Mode::Trickle, true, "checkout", checkoutRun},
        {"asynchronous check-out, trickled head", Mode::TrickleHead, true, "checkout", asyncCheckoutRun},
        {"asynchronous check-out, trickled body", Mode::Trickle, true, "checkout", asyncCheckoutRun},
    };
    constexpr size_t kCount = std::size(cases);
    std::vector<std::unique_ptr<plxtest::StallingPeer>> peers;
    // Sized before the threads start: each thread writes its own index only, so no lock is needed.
    std::vector<TrickleRun> runs(kCount);
    std::vector<double> took(kCount);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kCount; ++i) {
        const TrickleCase& c = cases[i];
        // Held by pointer, so a peer stays where it is when the vector grows while earlier threads
        // already talk to theirs.
        peers.push_back(std::make_unique<plxtest::StallingPeer>(c.mode, 1000, 500, c.answerPings));
        const fs::path dir = fs::path(dir_.path()) / std::to_string(i);
        fs::create_directories(dir);
        const std::string url = peers.back()->Url(std::string("/plx/servlet/plx/") + c.action);
        // i, url and dir belong to one round of the loop and are copied; runs and took are taken
        // by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i, url, dir] {
            const auto start = Clock::now();
            runs[i] = c.run(url, "K=" + std::to_string(i), dir);
            took[i] = secondsSince(start);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].result, TYN_HTTP_E_TIMEOUT);
        EXPECT_LT(took[i], 2.0 + 5.0);
#ifdef _WIN32
        // Windows tells no byte count of a socket, and the bytes of a head whose line is not
        // complete reach no callback: there a trickled head ends as a stall.
        if (cases[i].mode == Mode::TrickleHead) {
            EXPECT_THAT(runs[i].lines, Contains(plxtest::FullyMatches(
                                           "(. : )?Transfer timed out: no byte moved for 2 seconds")))
                << plxtest::joinedLines(runs[i].lines);
            EXPECT_FALSE(anyLineHas(runs[i].lines, "too slow")) << plxtest::joinedLines(runs[i].lines);
            continue;
        }
#endif
        // An asynchronous monitor's lines begin with the file's index.
        EXPECT_THAT(runs[i].lines, Contains(plxtest::FullyMatches(
                                       "(. : )?Transfer too slow: [1-9][0-9]* bytes in the last 2 s")))
            << plxtest::joinedLines(runs[i].lines);
        // At a byte every half second about four bytes move in a window of 2 seconds, so the stall
        // message, which claims none, would be wrong here.
        EXPECT_FALSE(anyLineHas(runs[i].lines, "no byte moved")) << plxtest::joinedLines(runs[i].lines);
    }
}

// A count of files below one is refused by both C entry points before any request (a negative
// one used to send nothing and answer success), and leaves no message behind.
TEST_F(LibraryFaults, TheCEntryPointsRefuseACountBelowOneBeforeAnyRequest) {
    plxtest::RawHttpListener listener;
    const TYNUnicodeString url = listener.Url("/plx/servlet/plx/checkin").c_str();
    const TYNUnicodeString ticket = "T";
    const TYNUnicodeString reserved;
    // The file exists and the URL is answered, so the count is the one thing left to refuse.
    const TYNUnicodeString files[] = {TYNUnicodeString(dir_.write("a.txt", "a").c_str())};
    // INT_MIN is in the list because it has no positive counterpart: negating it or turning it
    // into a size does not give a usable count.
    for (const int count : {0, -1, INT_MIN}) {
        SCOPED_TRACE(count);
        TYNUnicodeString reply;
        EXPECT_EQ(RzSysPLXClient(&url, &ticket, &reserved, files, count, &reply, nullptr), E_INVALIDARG);
        EXPECT_EQ(RzSysPLXClientDownload(&url, &ticket, &reserved, files, count, &reply, nullptr, nullptr),
                  E_INVALIDARG);
    }
    EXPECT_TRUE(listener.Requests().empty());
    // Stricter than the line before: not even a connection was opened, so no ping went out either.
    EXPECT_EQ(listener.ConnectionCount(), 0);
    EXPECT_TRUE(book("XXX=xxx").empty()) << plxtest::joinedLines(book("XXX=xxx"));
}

} // namespace
