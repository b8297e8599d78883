// The listening half of the test peers (RawHttpListener, StallingPeer, ForwardingProxy): a socket
// on 127.0.0.1 with an ephemeral port, the thread that accepts on it and a thread per accepted
// connection. The owner says what a connection gets; Stop() ends the accepting, tells the serving
// threads through Stopping() and joins them all.
//
//   plxtest::LoopbackListener listener_{"MyPeer"};
//   listener_.Start([this](int fd) { ++connections_; return true; }, // false: not served
//                   [this](int fd) { while (!listener_.Stopping()) ...; });
//   ... in the owner's destructor: listener_.Stop();
#pragma once

#include <atomic>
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

    // Accepts on a thread of its own until Stop(). Each new connection goes first to accepted, on
    // the accepting thread (count it, keep its socket, or close it and answer false), then, unless
    // refused, to serve on a thread of its own.
    void Start(std::function<bool(int fd)> accepted, std::function<void(int fd)> serve);
    // True once Stop() was called: a serving thread asks it between its short waits and ends.
    bool Stopping() const { return stopping_.load(); }
    // Ends the accepting (within 50 ms), then joins it and every serving thread.
    void Stop();

private:
    void AcceptLoop();

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::function<bool(int)> accepted_;
    std::function<void(int)> serve_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens (bound, then closed); 0 when none could be bound.
uint16_t ClosedLoopbackPort();

} // namespace plxtest
