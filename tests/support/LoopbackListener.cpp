// The listening half of the test peers (POSIX sockets; every wait is a short poll, so that a
// stop is noticed promptly).
#include "LoopbackListener.h"
#include "TestSockets.h"

#include <stdexcept>

namespace plxtest {

namespace {

constexpr int kPollMs = 50;

} // namespace

LoopbackListener::LoopbackListener(const std::string& owner, int receiveBuffer) {
    listenFd_ = openTcpSocket();
    if (listenFd_ < 0)
        throw std::runtime_error(owner + ": socket failed");
    const int yes = 1;
    setSocketOption(listenFd_, SOL_SOCKET, SO_REUSEADDR, yes);
    // Set on the listening socket, so that the accepted ones inherit it from the handshake on.
    if (receiveBuffer > 0)
        setSocketOption(listenFd_, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketLength length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeSocket(listenFd_);
        throw std::runtime_error(owner + ": cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    Stop();
    closeSocket(listenFd_);
}

std::string LoopbackListener::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackListener::Start(std::function<bool(int fd)> accepted, std::function<void(int fd)> serve) {
    accepted_ = std::move(accepted);
    serve_ = std::move(serve);
    acceptor_ = std::thread(&LoopbackListener::AcceptLoop, this);
}

void LoopbackListener::Stop() {
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
}

void LoopbackListener::AcceptLoop() {
    while (!stopping_) {
        pollfd p = pollEntry(listenFd_, POLLIN);
        if (pollSockets(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = acceptSocket(listenFd_);
        if (fd < 0)
            continue;
        if (!accepted_(fd))
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back(serve_, fd);
    }
}

uint16_t ClosedLoopbackPort() {
    const int fd = openTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketLength size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    closeSocket(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

} // namespace plxtest
