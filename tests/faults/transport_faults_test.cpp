// The transport against peers that stall: every exchange ends, with the timeout code and the
// reason in words, well before a generous bound; a peer that is slow but moves, or a transfer
// that this side holds back itself, is not a stall; the cancel hook ends a transfer in which
// nothing moves.

#include "LoopbackTests.h"
#include "PiecewiseStream.h"
#include "RawHttpListener.h"
#include "ScopedEnv.h"
#include "StallingPeer.h"

#include "TYNHttpClient.h"
#include "TYNHttpOperation.h"
#include "TYNSystem.h"

#include "TestSockets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Mode = plxtest::StallingPeer::Mode;
using ::testing::HasSubstr;

// Far above the one-second stall clock of these cases, far below a hang.
constexpr auto kBound = std::chrono::seconds(10);

using plxtest::secondsSince;

// Produces size bytes in Sends of piece bytes, waiting pauseMs before each Send after the first.
class BodyStreamer : public TYNSysHttpStreamer {
public:
    BodyStreamer(uint64_t size, size_t piece, int pauseMs = 0)
        : size_(size), piece_(piece), pauseMs_(pauseMs) {}
    long GetType(uint64_t& length, int& isChunked) override {
        length = size_;
        isChunked = 0;
        return S_OK;
    }
    long Stream(uint64_t& sent, int& state) override {
        const std::string block(piece_, 'u');
        return plxtest::streamInPieces(size_, piece_, sent, state, [&](uint64_t at, size_t n) {
            if (at > 0 && pauseMs_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
            return Send(block.data(), n);
        });
    }
    long Rewind() override { return S_OK; }

private:
    uint64_t size_;
    size_t piece_;
    int pauseMs_;
};

struct Freed {
    char* p = nullptr;
    ~Freed() { std::free(p); }
};

// A synchronous exchange against a stalling peer, one per mode: what the client does, and what
// the peer must at least have received when the clock ran out.
struct StallCase {
    const char* name;
    Mode mode;
    std::function<long(TYNHttpClient&, const std::string& url)> run;
    uint64_t receivedAtLeast;
};

// What a GET of a whole body brought: the client's result, the answer's status and its body.
struct Got {
    long result = 0;
    long status = 0;
    std::string body;
};

Got getWholeBody(TYNHttpClient& client, const std::string& url) {
    char* body = nullptr;
    uint64_t length = 0;
    Got got;
    got.result = client.Get(TYNUnicodeString(url.c_str()), 1, body, length, got.status);
    Freed freed{body};
    if (body != nullptr)
        got.body.assign(body, length);
    return got;
}

// The whole answer of a peer that trickles `bytes` body bytes, one every `gapMs`, to a client
// whose stall clock is set to `stallSeconds`.
Got getTrickled(const char* stallSeconds, uint64_t bytes, int gapMs, const std::string& path) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", stallSeconds);
    plxtest::StallingPeer peer(Mode::Trickle, bytes, gapMs);
    TYNHttpClient client("Vantorque", 1, 1);
    return getWholeBody(client, peer.Url(path));
}

long getWhole(TYNHttpClient& client, const std::string& url) {
    return getWholeBody(client, url).result;
}

long getInBlocks(TYNHttpClient& client, const std::string& url) {
    if (client.OpenRequest("GET", TYNUnicodeString(url.c_str()), 0, nullptr) != 0)
        return E_FAIL;
    const int sent = client.SendRequest(nullptr, 0);
    if (sent < 0)
        return sent;
    for (;;) {
        char* block = nullptr;
        uint64_t length = 0;
        int done = 0;
        const int result = client.DownloadEx(8192, length, block, done);
        Freed freed{block};
        if (result < 0)
            return result;
        if (done)
            return E_FAIL; // the body must not look complete
    }
}

long postStreamed(TYNHttpClient& client, const std::string& url, uint64_t size) {
    if (client.OpenRequest("POST", TYNUnicodeString(url.c_str()), 0, nullptr) != 0)
        return E_FAIL;
    BodyStreamer body(size, 131072);
    return client.SendRequest(&body);
}

TEST(TransportStall, EverySynchronousExchangeWithAStalledPeerTimesOutWithItsReason) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "1");
    const StallCase cases[] = {
        {"accepts and never answers", Mode::Silent, getWhole, 1},
        {"half a body, then nothing", Mode::HalfBody, getInBlocks, 1},
        {"stops reading an upload", Mode::NeverRead,
         [](TYNHttpClient& c, const std::string& url) { return postStreamed(c, url, 64u << 20); }, 0},
        // The whole upload is taken, then the server says nothing: the upload's bytes must not
        // keep the clock from running out.
        {"reads a long upload, never answers", Mode::Silent,
         [](TYNHttpClient& c, const std::string& url) { return postStreamed(c, url, 16u << 20); }, 16u << 20},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        plxtest::StallingPeer peer(c.mode);
        TYNHttpClient client("Vantorque", 1, 1);
        const auto start = Clock::now();
        EXPECT_EQ(c.run(client, peer.Url("/plx/servlet/plx/stall")), TYN_HTTP_E_TIMEOUT);
        const double elapsed = secondsSince(start);
        EXPECT_GE(elapsed, 0.9);
        EXPECT_LT(elapsed, std::chrono::duration<double>(kBound).count());
        const std::string reason = TYNTakeFailureReason();
        EXPECT_THAT(reason, HasSubstr("timed out"));
        EXPECT_THAT(reason, HasSubstr("1 seconds"));
        EXPECT_GE(peer.BytesReceived(), c.receivedAtLeast);
    }
}

TEST(TransportStall, APeerThatIsSlowButMovesIsNotAStall) {
    // The speed floor is not what this case is about.
    plxtest::ScopedEnv noFloor("PLX_MIN_SPEED_BPS", "0");
    // Eight bytes, one every 400 ms: 3.2 s in all, never a second without a byte.
    const Got got = getTrickled("1", 8, 400, "/slow");
    ASSERT_EQ(got.result, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "tttttttt");
}

TEST(TransportStall, TimeThisSideHoldsATransferBackIsNotAStall) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "1");
    // Nor does it count against the deadline: each exchange below takes longer than that.
    plxtest::ScopedEnv deadline("PLX_MAX_TIME_S", "2");
    plxtest::RawHttpListener listener;
    const std::string big(8u << 20, 'd');
    listener.Script({.status = 200, .body = big});
    listener.Script({.status = 200, .body = "taken"});

    // A download whose reader takes a break longer than the stall clock: the transfer waits
    // for us (its buffer is full), not for the peer.
    TYNHttpClient reader("Vantorque", 1, 1);
    ASSERT_EQ(reader.OpenRequest("GET", TYNUnicodeString(listener.Url("/big").c_str()), 0, nullptr), 0);
    ASSERT_EQ(reader.SendRequest(nullptr, 0), 0);
    std::string received;
    int done = 0;
    bool rested = false;
    while (!done) {
        char* block = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(reader.DownloadEx(65536, length, block, done), 0) << received.size();
        Freed freed{block};
        received.append(block != nullptr ? block : "", length);
        if (!rested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            rested = true;
        }
    }
    EXPECT_EQ(received.size(), big.size());

    // An upload whose producer takes breaks between its Sends.
    TYNHttpClient writer("Vantorque", 1, 1);
    ASSERT_EQ(writer.OpenRequest("POST", TYNUnicodeString(listener.Url("/up").c_str()), 0, nullptr), 0);
    BodyStreamer slowBody(3 * 65536, 65536, 1300);
    ASSERT_EQ(writer.SendRequest(&slowBody), 0);
    char* receipt = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(writer.Download(length, receipt), 0);
    Freed freed{receipt};
    EXPECT_EQ(std::string(receipt, length), "taken");
}

TEST(TransportStall, ZeroMeansNeverAndBadValuesKeepTheDefault) {
    // With the clock off a trickle with long gaps still completes.
    const Got got = getTrickled("0", 2, 1500, "/gaps");
    ASSERT_EQ(got.result, 0);
    EXPECT_EQ(got.body.size(), 2u);

    for (const char* bad : {"-1", "2x", " 1", "1.5"})
        EXPECT_EQ(getTrickled(bad, 2, 1500, "/gaps").result, 0) << bad;
}

// Receives an asynchronous response and records how it ended.
class EndRecorder : public TYNHttpAsyncObject {
public:
    long ReceiveCallBack(int, TYNHttpAsyncReceiveInfo* info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (info->data != nullptr)
            body_.append(info->data, info->count);
        std::free(info->data);
        info->data = nullptr;
        if (info->count == 0) {
            status_ = info->status;
            ended_ = true;
            endedAt_ = Clock::now();
            changed_.notify_all();
        }
        return 0;
    }
    bool waitForEnd(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ended_; });
    }
    int32_t status() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    std::string body() {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }
    Clock::time_point endedAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return endedAt_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string body_;
    int32_t status_ = 0;
    bool ended_ = false;
    Clock::time_point endedAt_;
};

TEST(TransportStall, AnAsynchronousStallEndsItsOwnTransferOnly) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "2");
    plxtest::StallingPeer stalled(Mode::HalfBody, 65536);
    plxtest::RawHttpListener listener;
    const std::string body(300000, 'b');
    listener.SetDefault({.status = 200, .body = body});

    constexpr int kHealthy = 15;
    auto* stuck = new EndRecorder;
    std::vector<EndRecorder*> healthy;
    const auto start = Clock::now();
    {
        TYNHttpAsyncClient client("Vantorque", 1, 1);
        ASSERT_EQ(client.SetAsycObject(stuck), 0);
        ASSERT_EQ(client.OpenRequest("GET", TYNUnicodeString(stalled.Url("/stuck").c_str()), 0, nullptr), 0);
        ASSERT_EQ(client.SendRequest(nullptr, 0), 0);
    }
    for (int i = 0; i < kHealthy; ++i) {
        auto* receiver = new EndRecorder;
        healthy.push_back(receiver);
        TYNHttpAsyncClient client("Vantorque", 1, 1);
        ASSERT_EQ(client.SetAsycObject(receiver), 0);
        ASSERT_EQ(client.OpenRequest("GET", TYNUnicodeString(listener.Url("/ok").c_str()), 0, nullptr), 0);
        ASSERT_EQ(client.SendRequest(nullptr, 0), 0);
    }
    ASSERT_TRUE(stuck->waitForEnd(kBound));
    EXPECT_EQ(stuck->status(), TYN_HTTP_E_TIMEOUT);
    EXPECT_EQ(stuck->body().size(), 32768u);
    EXPECT_GE(secondsSince(start), 1.9);
    for (EndRecorder* receiver : healthy) {
        ASSERT_TRUE(receiver->waitForEnd(kBound));
        EXPECT_EQ(receiver->status(), 0);
        EXPECT_EQ(receiver->body(), body);
        // The healthy ones were never held up by the stalled one.
        EXPECT_LT(receiver->endedAt(), stuck->endedAt());
        receiver->Release();
    }
    stuck->Release();
}

// Sleeps in its first callbacks, as a receiver busy with what it got (a slow disk) would.
class SlowReceiver : public EndRecorder {
public:
    long ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) override {
        if (index < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        return EndRecorder::ReceiveCallBack(index, info);
    }
};

TEST(TransportDeadline, TimeAnAsynchronousReceiverTakesIsNotTheTransfers) {
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "1");
    plxtest::ScopedEnv deadline("PLX_MAX_TIME_S", "2");
    plxtest::RawHttpListener listener;
    const std::string body(600000, 'r');
    listener.SetDefault({.status = 200, .body = body});
    auto* receiver = new SlowReceiver;
    {
        TYNHttpAsyncClient client("Vantorque", 1, 1);
        ASSERT_EQ(client.SetAsycObject(receiver), 0);
        ASSERT_EQ(client.OpenRequest("GET", TYNUnicodeString(listener.Url("/slow-disk").c_str()), 0, nullptr),
                  0);
        ASSERT_EQ(client.SendRequest(nullptr, 0), 0);
    }
    ASSERT_TRUE(receiver->waitForEnd(kBound));
    EXPECT_EQ(receiver->status(), 0);
    EXPECT_EQ(receiver->body(), body);
    receiver->Release();
}

TEST(TransportSpeedFloor, AServerSilentWhileItChecksABigUploadIsNotTooSlow) {
    // The upload's bytes are in the last stall window when the server answers after a pause
    // shorter than that window.
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "3");
    plxtest::RawHttpListener listener;
    listener.Script({.status = 200, .body = "stored", .delayMs = 2500});
    TYNHttpClient client("Vantorque", 1, 1);
    ASSERT_EQ(postStreamed(client, listener.Url("/checkin"), 8u << 20), 0);
    char* receipt = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(client.Download(length, receipt), 0) << TYNTakeFailureReason();
    Freed freed{receipt};
    EXPECT_EQ(std::string(receipt, length), "stored");
}

TEST(TransportDeadline, ASteadyButEndlessAnswerEndsAtTheDeadline) {
    // A byte every 100 ms never stalls; with the floor off only the deadline can end it.
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "5");
    plxtest::ScopedEnv noFloor("PLX_MIN_SPEED_BPS", "0");
    plxtest::ScopedEnv deadline("PLX_MAX_TIME_S", "2");
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        plxtest::StallingPeer peer(Mode::Trickle, 100000, 100);
        const auto start = Clock::now();
        if (async) {
            auto* end = new EndRecorder;
            {
                TYNHttpAsyncClient client("Vantorque", 1, 1);
                ASSERT_EQ(client.SetAsycObject(end), 0);
                ASSERT_EQ(
                    client.OpenRequest("GET", TYNUnicodeString(peer.Url("/endless").c_str()), 0, nullptr), 0);
                ASSERT_EQ(client.SendRequest(nullptr, 0), 0);
            }
            ASSERT_TRUE(end->waitForEnd(kBound));
            EXPECT_EQ(end->status(), TYN_HTTP_E_TIMEOUT);
            EXPECT_FALSE(end->body().empty());
            end->Release();
        } else {
            TYNHttpClient client("Vantorque", 1, 1);
            EXPECT_EQ(getWhole(client, peer.Url("/endless")), TYN_HTTP_E_TIMEOUT);
            EXPECT_EQ(TYNTakeFailureReason(), "Transfer deadline of 2 s reached");
        }
        const double elapsed = secondsSince(start);
        EXPECT_GE(elapsed, 1.9);
        EXPECT_LT(elapsed, 2.0 + 5.0);
    }
}

TEST(TransportDeadline, TheRequestsOfOneOperationShareItsDeadline) {
    // Each answer takes about 1.2 s (12 bytes, one every 100 ms): alone, each ends well within
    // the deadline of 2 s; inside one operation the second one reaches it.
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "5");
    plxtest::ScopedEnv noFloor("PLX_MIN_SPEED_BPS", "0");
    plxtest::ScopedEnv deadline("PLX_MAX_TIME_S", "2");
    const auto answer = [] {
        plxtest::StallingPeer peer(Mode::Trickle, 12, 100);
        TYNHttpClient client("Vantorque", 1, 1);
        return getWhole(client, peer.Url("/slow"));
    };
    EXPECT_EQ(answer(), 0);
    EXPECT_EQ(answer(), 0);
    {
        const TYNHttpOperationScope operation;
        EXPECT_EQ(answer(), 0);
        {
            const TYNHttpOperationScope inner; // joins the outer operation
            EXPECT_EQ(answer(), TYN_HTTP_E_TIMEOUT);
        }
        EXPECT_EQ(TYNTakeFailureReason(), "Transfer deadline of 2 s reached");
    }
    // The next operation starts with a deadline of its own.
    const TYNHttpOperationScope next;
    EXPECT_EQ(answer(), 0);
}

std::atomic<bool> gCancel{false};
int cancelHook(void*) {
    return gCancel.load() ? 1 : 0;
}

TEST(TransportCancel, TheHookEndsTransfersInWhichNothingMoves) {
    // No stall clock: only the hook can end these.
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "0");
    plxtest::StallingPeer peer(Mode::Silent);
    TYNHttpSetCancelHook(&cancelHook, nullptr);
    gCancel = false;
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gCancel = true;
    });

    auto* asyncEnd = new EndRecorder;
    {
        TYNHttpAsyncClient client("Vantorque", 1, 1);
        ASSERT_EQ(client.SetAsycObject(asyncEnd), 0);
        ASSERT_EQ(client.OpenRequest("GET", TYNUnicodeString(peer.Url("/async").c_str()), 0, nullptr), 0);
        ASSERT_EQ(client.SendRequest(nullptr, 0), 0);
    }
    const auto start = Clock::now();
    TYNHttpClient client("Vantorque", 1, 1);
    EXPECT_EQ(getWhole(client, peer.Url("/sync")), E_ABORT);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(TYNTakeFailureReason(), "Transfer cancelled");
    ASSERT_TRUE(asyncEnd->waitForEnd(std::chrono::seconds(3)));
    EXPECT_EQ(asyncEnd->status(), E_ABORT);
    canceller.join();
    TYNHttpSetCancelHook(nullptr, nullptr);
    gCancel = false;
    asyncEnd->Release();
}

TEST(TransportConnect, TheConnectTimeoutBoundsAConnectionThatIsNeverAccepted) {
    // A listener whose accept queue is full: the kernel drops further connection requests, so
    // connecting hangs until the connect timeout ends it.
#ifdef _WIN32
    GTEST_SKIP() << "Windows accepts connections beyond a full backlog, so no connect hangs";
#else
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    plxtest::ScopedEnv connect("PLX_CONNECT_TIMEOUT_S", "1");
    plxtest::ScopedEnv stall("PLX_STALL_TIMEOUT_S", "0");
    TYNHttpClient client("Vantorque", 1, 1);
    const auto start = Clock::now();
    EXPECT_EQ(getWhole(client, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never"),
              TYN_HTTP_E_TIMEOUT);
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
    // libcurl's own words for it.
    EXPECT_THAT(TYNTakeFailureReason(), HasSubstr("Timeout was reached"));
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
#endif
}

TEST(TransportReason, AFailedConnectionKeepsLibcurlsText) {
    const uint16_t closed = plxtest::RawHttpListener::ClosedPort();
    TYNHttpClient client("Vantorque", 1, 1);
    EXPECT_EQ(getWhole(client, "http://127.0.0.1:" + std::to_string(closed) + "/x"),
              TYN_HTTP_E_CANNOT_CONNECT);
    EXPECT_THAT(TYNTakeFailureReason(),
                HasSubstr("Failed to connect to 127.0.0.1 port " + std::to_string(closed)));
    // Taken once: the next look finds nothing.
    EXPECT_EQ(TYNTakeFailureReason(), "");
    // A transfer that succeeds leaves no reason behind.
    plxtest::RawHttpListener listener;
    EXPECT_EQ(getWhole(client, listener.Url("/fine")), 0);
    EXPECT_EQ(TYNTakeFailureReason(), "");
}

} // namespace
