// Asynchronous transport: responses delivered on the transport thread, in order, with the
// lifetimes of the check-out (the receiver destroys its client in its first callback).

#include "http_test_helpers.h"

#include "RawHttpListener.h"
#include "TYNHttpClient.h"
#include "ThreadNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using plxtest::RawHttpListener;
using plxtest::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

// What a receiver saw; shared with the test so that it outlives the receiver.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> statuses;
    std::vector<uint32_t> counts;
    std::vector<int> indices;
    std::string body;
    std::string statusAtFirstCall;
    bool ended = false;
    bool destroyed = false;
    std::mutex sender; // held by the sending thread until SendRequest returned, as the check-out does

    template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
};

class Receiver : public TYNHttpAsyncObject {
public:
    Receiver(std::shared_ptr<Outcome> outcome, TYNHttpAsyncClient* client, bool destroyClient = false,
             int stopAtIndex = -1)
        : outcome_(std::move(outcome)), client_(client), destroyClient_(destroyClient), stopAt_(stopAtIndex) {
    }
    ~Receiver() override {
        std::lock_guard<std::mutex> lock(outcome_->mutex);
        outcome_->destroyed = true;
        outcome_->changed.notify_all();
    }

    long ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) override {
        if (index == 0) {
            std::lock_guard<std::mutex> wait(outcome_->sender);
            if (client_ != nullptr) {
                char* status = nullptr;
                uint64_t length = 0;
                if (client_->GetResponseHeaders(status, &length, nullptr, TYN_HTTP_QUERY_STATUS_CODE,
                                                nullptr) >= 0) {
                    std::lock_guard<std::mutex> lock(outcome_->mutex);
                    outcome_->statusAtFirstCall.assign(status, length);
                }
                std::free(status);
            }
            if (destroyClient_) {
                delete client_;
                client_ = nullptr;
            }
        }
        std::lock_guard<std::mutex> lock(outcome_->mutex);
        outcome_->indices.push_back(index);
        outcome_->statuses.push_back(info->status);
        outcome_->counts.push_back(info->count);
        if (info->data != nullptr)
            outcome_->body.append(info->data, info->count);
        std::free(info->data);
        if (info->count == 0 || info->status < 0)
            outcome_->ended = true;
        outcome_->changed.notify_all();
        return index == stopAt_ ? E_ABORT : S_OK;
    }

private:
    std::shared_ptr<Outcome> outcome_;
    TYNHttpAsyncClient* client_;
    bool destroyClient_;
    int stopAt_;
};

struct Exchange {
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    TYNHttpAsyncClient* client = new TYNHttpAsyncClient("Vantorque", 1, 1, true);
    Receiver* receiver = nullptr;

    // touchClient: the receiver reads the status through the client in its first call.
    explicit Exchange(bool destroyClientInFirstCall = false, int stopAt = -1, bool touchClient = true) {
        receiver = new Receiver(outcome, touchClient ? client : nullptr, destroyClientInFirstCall, stopAt);
        client->SetAsycObject(receiver);
    }
    // Sends as the check-out does: holds the sender mutex across SendRequest, then drops the
    // creator's reference on the receiver.
    int Send(const std::string& url, const std::string& body = "__plx__jobTicket=t") {
        client->OpenRequest("POST", TYNUnicodeString(url.c_str()), TYN_HTTP_FLAG_KEEP_CONNECTION, nullptr);
        client->AddRequestHeaders("Content-Type: application/x-www-form-urlencoded\r\n",
                                  TYN_HTTP_ADDREQ_FLAG_COALESCE);
        outcome->sender.lock();
        const int result = client->SendRequest(body.data(), body.size());
        outcome->sender.unlock();
        receiver->Release();
        receiver = nullptr;
        return result;
    }
};

} // namespace

TEST(HttpAsync, BlocksArriveInOrderAfterTheHeadersAndEndWithAnEmptyBlock) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(1024 * 1024 + 17, 3);
    server.Script({.status = 200, .headers = {"__file_count__: 1"}, .body = body});
    Exchange exchange;
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.ended; }));
    {
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_EQ(out.statusAtFirstCall, "200") << "headers are complete at the first call";
        EXPECT_TRUE(out.body == body);
        ASSERT_GE(out.counts.size(), 2u);
        EXPECT_EQ(out.counts.back(), 0u);
        EXPECT_EQ(out.statuses.back(), 0);
        for (size_t i = 0; i < out.indices.size(); ++i)
            EXPECT_EQ(out.indices[i], static_cast<int>(i));
        for (size_t i = 0; i + 1 < out.counts.size(); ++i)
            EXPECT_GT(out.counts[i], 0u);
        // The pieces of one receive come as one block, not one block per libcurl piece, and a
        // block holds no more than one receive buffer's worth.
        EXPECT_GT(*std::max_element(out.counts.begin(), out.counts.end()), 16u * 1024u);
        EXPECT_LE(*std::max_element(out.counts.begin(), out.counts.end()), 256u * 1024u);
    }
    // The client still holds its reference; destroying it releases the receiver.
    char* header = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(exchange.client->GetResponseHeaders(header, &length, nullptr, TYN_HTTP_QUERY_CUSTOM,
                                                  "__file_count__: "),
              0);
    EXPECT_STREQ(header, "1");
    std::free(header);
    EXPECT_FALSE(out.destroyed);
    delete exchange.client;
    EXPECT_TRUE(out.WaitFor([&] { return out.destroyed; }));
}

TEST(HttpAsync, TheTransportThreadCarriesItsName) {
    RawHttpListener server;
    server.Script({.status = 200, .body = "named"});
    Exchange exchange;
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.ended; }));
    EXPECT_EQ(plxtest::threadsNamed("plx-loop"), 1);
    delete exchange.client;
}

TEST(HttpAsync, ReceiverThatDestroysItsClientInTheFirstCallbackStillGetsTheWholeBody) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(3 * 1024 * 1024, 4);
    server.Script({.status = 200, .body = body, .chunked = true});
    Exchange exchange(/*destroyClientInFirstCall=*/true);
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.ended; }));
    // The transfer held the last reference until its last callback returned.
    ASSERT_TRUE(out.WaitFor([&] { return out.destroyed; }));
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_EQ(out.statusAtFirstCall, "200");
    EXPECT_EQ(out.statuses.back(), 0);
    EXPECT_TRUE(out.body == body);
}

TEST(HttpAsync, SendRequestReturnsOnceTheRequestIsOutNotWhenTheAnswerComes) {
    RawHttpListener server;
    server.Script({.status = 200, .body = "late", .delayMs = 1500});
    Exchange exchange;
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout"), httptest::Pattern(100000)), 0);
    Outcome& out = *exchange.outcome;
    {
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_TRUE(out.counts.empty()) << "SendRequest waited for the answer";
    }
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    EXPECT_TRUE(RawHttpListener::Body(server.Requests()[0]) == httptest::Pattern(100000));
    // From another thread GetResponseHeaders waits for the header block.
    char* status = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(
        exchange.client->GetResponseHeaders(status, &length, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr),
        0);
    EXPECT_STREQ(status, "200");
    std::free(status);
    ASSERT_TRUE(out.WaitFor([&] { return out.ended; }));
    EXPECT_EQ(out.body, "late");
    delete exchange.client;
}

TEST(HttpAsync, SendRequestToAClosedPortAnswersNegativeAndDeliversNothing) {
    Exchange exchange;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(RawHttpListener::ClosedPort()) + "/servlet/plx/checkout";
    EXPECT_EQ(exchange.Send(url), TYN_HTTP_E_CANNOT_CONNECT);
    Outcome& out = *exchange.outcome;
    delete exchange.client;
    // Both references are gone: the transfer's (at the failure) and the client's.
    ASSERT_TRUE(out.WaitFor([&] { return out.destroyed; }));
    EXPECT_TRUE(out.counts.empty());
}

TEST(HttpAsync, ConnectionDroppedMidBodyEndsWithANegativeStatus) {
    RawHttpListener server;
    server.Script({.status = 200, .body = httptest::Pattern(500000), .dropAfterBodyBytes = 123456});
    Exchange exchange(true);
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.destroyed; }));
    EXPECT_EQ(out.statuses.back(), TYN_HTTP_E_CONNECTION_ABORTED);
    EXPECT_EQ(out.counts.back(), 0u);
    EXPECT_EQ(out.body.size(), 123456u);
}

TEST(HttpAsync, ANegativeAnswerOfTheReceiverEndsTheTransfer) {
    RawHttpListener server;
    server.Script({.status = 200, .body = httptest::Pattern(4 * 1024 * 1024)});
    Exchange exchange(/*destroyClientInFirstCall=*/true, /*stopAt=*/0);
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.destroyed; }));
    EXPECT_EQ(out.counts.size(), 1u) << "nothing is delivered after a negative answer";
}

TEST(HttpAsync, DestroyingTheClientFromAnotherThreadLetsTheTransferFinish) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(2 * 1024 * 1024, 9);
    server.Script({.status = 200, .body = body, .delayMs = 200});
    Exchange exchange(false, -1, /*touchClient=*/false);
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    delete exchange.client;
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.destroyed; }));
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.statuses.back(), 0);
    EXPECT_TRUE(out.body == body);
}

TEST(HttpAsync, ThirtyTwoConcurrentRequestsAllComplete) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(200000, 5);
    server.SetDefault({.status = 200, .body = body});
    constexpr int kRequests = 32;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (int i = 0; i < kRequests; ++i)
        exchanges.push_back(std::make_unique<Exchange>(i % 2 == 0));
    std::vector<int> results(kRequests, 1);
    std::vector<std::thread> senders;
    for (int i = 0; i < kRequests; ++i)
        senders.emplace_back(
            [&, i] { results[i] = exchanges[i]->Send(server.Url("/servlet/plx/checkout")); });
    for (auto& sender : senders)
        sender.join();
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        Outcome& out = *exchanges[i]->outcome;
        ASSERT_TRUE(out.WaitFor([&] { return out.ended; })) << i;
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_EQ(out.statuses.back(), 0) << i;
        EXPECT_TRUE(out.body == body) << i;
    }
    for (int i = 1; i < kRequests; i += 2)
        delete exchanges[i]->client;
    for (int i = 0; i < kRequests; ++i) {
        Outcome& out = *exchanges[i]->outcome;
        EXPECT_TRUE(out.WaitFor([&] { return out.destroyed; })) << i;
    }
}

TEST(HttpAsync, SendingNeedsAReceiverAndTheBaseAnswersNotImplemented) {
    TYNHttpAsyncClient client("Vantorque", 1, 1, true);
    ASSERT_EQ(client.OpenRequest("POST", TYNUnicodeString("http://127.0.0.1:9/x"), 0, nullptr), 0);
    EXPECT_EQ(client.SendRequest("a", 1), E_INVALIDARG);
    auto outcome = std::make_shared<Outcome>();
    auto* receiver = new Receiver(outcome, nullptr);
    EXPECT_EQ(receiver->SendCallBack(0, nullptr), E_NOTIMPL);
    EXPECT_EQ(receiver->HeaderCallBack(0, nullptr), E_NOTIMPL);
    EXPECT_EQ(receiver->AddRef(), 2u);
    EXPECT_EQ(receiver->Release(), 1u);
    EXPECT_EQ(receiver->Release(), 0u);
    EXPECT_TRUE(outcome->destroyed);
}

TEST(HttpAsync, AnEmptyBodyEndsWithTheEmptyBlockAlone) {
    RawHttpListener server;
    server.Script({.status = 204, .reason = "No Content"});
    Exchange exchange(true);
    ASSERT_EQ(exchange.Send(server.Url("/servlet/plx/checkout")), 0);
    Outcome& out = *exchange.outcome;
    ASSERT_TRUE(out.WaitFor([&] { return out.destroyed; }));
    EXPECT_EQ(out.statusAtFirstCall, "204");
    ASSERT_EQ(out.counts.size(), 1u);
    EXPECT_EQ(out.counts[0], 0u);
    EXPECT_EQ(out.statuses[0], 0);
}

TEST(HttpAsync, SynchronousAndAsynchronousClientsOnManyThreadsShareOneStore) {
    RawHttpListener server;
    const std::string body = httptest::Pattern(30000, 11);
    server.SetDefault({.status = 200, .body = body});
    ASSERT_EQ(TYNSysSetCookie(TYNUnicodeString(server.Url("/servlet/plx/").c_str()),
                              TYNUnicodeString("MixedSID=m1 ; Path=/"), 0),
              0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                if ((t + round) % 2 == 0) {
                    TYNHttpClient client("Vantorque", 1, 1);
                    client.OpenRequest("POST", TYNUnicodeString(server.Url("/servlet/plx/ticket").c_str()), 0,
                                       nullptr);
                    char* reply = nullptr;
                    uint64_t length = 0;
                    if (client.SendRequest("a=b", 3) != 0 || client.Download(length, reply) != 0 ||
                        std::string(reply, length) != body)
                        ++failures[t];
                    std::free(reply);
                } else {
                    Exchange exchange(true);
                    if (exchange.Send(server.Url("/servlet/plx/checkout")) != 0) {
                        ++failures[t];
                        delete exchange.client;
                        continue;
                    }
                    Outcome& out = *exchange.outcome;
                    if (!out.WaitFor([&] { return out.destroyed; }) || out.body != body)
                        ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << t;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds));
    for (const auto& raw : requests)
        EXPECT_NE(RawHttpListener::HeaderValue(raw, "Cookie").find("MixedSID=m1"), std::string::npos);
    EXPECT_LE(server.ConnectionCount(), kThreads * 2);
}

TEST(HttpAsyncDeathTest, TheProcessExitsCleanlyWithATransferInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* server = new RawHttpListener; // left running: the process ends under it
            server->Script({.status = 200, .body = "never read", .delayMs = 10000});
            auto* exchange = new Exchange(true);
            if (exchange->Send(server->Url("/servlet/plx/checkout")) != 0)
                std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
