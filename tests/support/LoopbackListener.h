// The listening half of the test peers (RawHttpListener, StallingPeer, ForwardingProxy): a socket
// on 127.0.0.1 with an ephemeral port, the thread that accepts on it and a thread per accepted
// connection. The owner says what a connection gets and when to stop; Stop() joins every thread.
//
//   plxtest::LoopbackListener listener_("MyPeer");
//   listener_.Start([this] { return stopping_.load(); },
//                   [this](int fd) { ++connections_; return true; }, // false: not served
//                   [this](int fd) { Serve(fd); });
//   ... in the owner's destructor: stopping_ = true; listener_.Stop();
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plxtest {

class LoopbackListener {
public:
    // Listens on 127.0.0.1 (receiveBuffer > 0: with that receive buffer for the connections it
    // accepts); throws std::runtime_error naming owner when it cannot.
    explicit LoopbackListener(const std::string& owner, int receiveBuffer = 0);
    ~LoopbackListener(); // Stop(), then closes the listening socket
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path = "") const;

    // Accepts on a thread of its own until stopping() answers true (asked at least every 50 ms).
    // Each new connection goes first to accepted, on the accepting thread (count it, keep its
    // socket, or close it and answer false), then, unless refused, to serve on a thread of its own.
    void Start(std::function<bool()> stopping, std::function<bool(int fd)> accepted,
               std::function<void(int fd)> serve);
    // Joins the accepting thread, then every serving thread; stopping() must answer true by now.
    void Stop();

private:
    void AcceptLoop();

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::function<bool()> stopping_;
    std::function<bool(int)> accepted_;
    std::function<void(int)> serve_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens (bound, then closed).
uint16_t ClosedLoopbackPort();

} // namespace plxtest
