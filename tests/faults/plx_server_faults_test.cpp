// plx-server against peers that hold connections: request heads that trickle in are cut off at
// the head deadline and never keep a ping from being answered at once; beyond the connection cap
// an idle keep-alive connection makes room, and when every connection is busy the newcomer is
// answered 503.

#include "LoopbackTests.h"
#include "PlxServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using plxtest::secondsSince;
using ::testing::HasSubstr;

// A raw connection to the server, closed with the object.
class Peer {
public:
    explicit Peer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives within timeoutMs, until the peer has sent `until` (or closed).
    std::string receive(const std::string& until, int timeoutMs) const {
        std::string got;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end && got.find(until) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
    // True once the server has closed the connection (within timeoutMs).
    bool closedByServer(int timeoutMs) const {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char chunk[4096];
            if (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
                return true;
        }
        return false;
    }

private:
    int fd_;
    bool connected_ = false;
};

const std::string kPing = "GET /plx/servlet/plx/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kSlowHead = "GET /plx/servlet/plx/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

TEST(PlxServerFaults, TwoHundredTricklingHeadsNeitherHoldUpAPingNorOutliveTheHeadDeadline) {
    plxtest::PlxServerProcess server(std::vector<std::string>{"--head-timeout", "3"});
    ASSERT_TRUE(server.running()) << server.startError();
    constexpr int kTricklers = 200;
    std::vector<std::unique_ptr<Peer>> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.push_back(std::make_unique<Peer>(server.port()));
        ASSERT_TRUE(tricklers.back()->connected()) << i;
        tricklers.back()->send(kSlowHead);
    }
    const auto started = Clock::now();
    // One more byte of head each second, on every connection.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            for (const auto& peer : tricklers)
                peer->send("x");
            for (int i = 0; i < 10 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // A generous ceiling: the ping needs a few milliseconds.
    const auto asked = Clock::now();
    Peer pinger(server.port());
    ASSERT_TRUE(pinger.send(kPing));
    const std::string answer = pinger.receive("PLX server ready", 1000);
    EXPECT_LT(secondsSince(asked), 1.0);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("PLX server ready"));

    // The head deadline ends every trickle, however its bytes keep coming.
    int closed = 0;
    for (const auto& peer : tricklers)
        closed += peer->closedByServer(static_cast<int>(1000 * (3.0 + 3.0 - secondsSince(started)))) ? 1 : 0;
    stop = true;
    feeder.join();
    EXPECT_EQ(closed, kTricklers);
    EXPECT_THAT(server.log(), HasSubstr("no complete request head within 3 s"));
    EXPECT_EQ(server.request("GET", "ping").status, 200);
}

TEST(PlxServerFaults, BeyondTheCapAnIdleKeepAliveConnectionMakesRoomElseTheNewcomerIsAnswered503) {
    struct Case {
        const char* name;
        bool idle; // the connections at the cap have been answered and wait (keep-alive)
        const char* newcomerGets;
    } cases[] = {
        {"idle keep-alive connections at the cap", true, "HTTP/1.1 200"},
        {"busy connections at the cap", false, "HTTP/1.1 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plxtest::PlxServerProcess server(
            std::vector<std::string>{"--max-connections", "4", "--head-timeout", "30"});
        ASSERT_TRUE(server.running()) << server.startError();
        std::vector<std::unique_ptr<Peer>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<Peer>(server.port()));
            ASSERT_TRUE(held.back()->connected());
            if (c.idle) {
                held.back()->send(kPing);
                ASSERT_THAT(held.back()->receive("PLX server ready", 5000), HasSubstr("PLX server ready"));
            } else {
                held.back()->send(kSlowHead);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Peer newcomer(server.port());
        ASSERT_TRUE(newcomer.send(kPing));
        EXPECT_THAT(newcomer.receive("\r\n\r\n", 5000), HasSubstr(c.newcomerGets));
        int closed = 0;
        for (const auto& peer : held)
            closed += peer->closedByServer(300) ? 1 : 0;
        // Room is made by closing one idle connection; busy ones are left alone.
        EXPECT_EQ(closed, c.idle ? 1 : 0);
    }
}

} // namespace
