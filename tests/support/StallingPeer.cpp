// The misbehaving loopback peer (POSIX sockets, one thread per connection; every wait is a
// short poll, so that destruction is prompt).

#include "StallingPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace plxtest {

namespace {

constexpr int kPollMs = 50;
// A small receive buffer keeps what a peer that never reads can absorb small.
constexpr int kSmallReceiveBuffer = 4096;

} // namespace

StallingPeer::StallingPeer(Mode mode, uint64_t bodyBytes, int trickleMs, bool answerPings)
    : mode_(mode), bodyBytes_(bodyBytes), trickleMs_(trickleMs), answerPings_(answerPings) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("StallingPeer: socket failed");
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (mode_ == Mode::NeverRead)
        ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof kSmallReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("StallingPeer: bind/listen failed");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread(&StallingPeer::AcceptLoop, this);
}

StallingPeer::~StallingPeer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
    for (int fd : fds_)
        ::close(fd);
    ::close(listenFd_);
}

std::string StallingPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void StallingPeer::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections_;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back(&StallingPeer::Serve, this, fd);
    }
}

void StallingPeer::Serve(int fd) {
    std::string head;
    bool headDone = false;
    bool answered = false;
    uint64_t sent = 0;
    auto nextByte = std::chrono::steady_clock::now();
    char chunk[65536];
    while (!stopping_) {
        if (mode_ == Mode::NeverRead && (headDone || !answerPings_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        if (mode_ == Mode::SlowRead && headDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs_));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0)
                return; // the client went away: the socket is closed at destruction
            if (n > 0) {
                received_ += static_cast<uint64_t>(n);
                if (!headDone)
                    head.append(chunk, static_cast<size_t>(n));
            }
        }
        while (!headDone) {
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            if (!(answerPings_ && head.rfind("GET ", 0) == 0)) {
                headDone = true;
                break;
            }
            static const std::string pong = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nPLX server ready";
            ::send(fd, pong.data(), pong.size(), MSG_NOSIGNAL);
            head.erase(0, end + 4);
        }
        if (!headDone || mode_ == Mode::Silent || mode_ == Mode::NeverRead || mode_ == Mode::SlowRead)
            continue;
        if (!answered) {
            // The headers of a one-file check-out answer, so that a check-out reads on into the body.
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes_) +
                "\r\n__file_count__: 1\r\n__total_bytes__: " + std::to_string(bodyBytes_) +
                "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"stalled.bin\"\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            answered = true;
            if (mode_ == Mode::HalfBody) {
                const std::string half(bodyBytes_ / 2, 'h');
                ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
            }
        }
        if (mode_ == Mode::Trickle && sent < bodyBytes_ && std::chrono::steady_clock::now() >= nextByte) {
            ::send(fd, "t", 1, MSG_NOSIGNAL);
            ++sent;
            nextByte += std::chrono::milliseconds(trickleMs_);
        }
    }
}

} // namespace plxtest
