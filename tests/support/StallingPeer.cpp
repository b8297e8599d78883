// The misbehaving loopback peer (POSIX sockets, one thread per connection; every wait is a
// short poll, so that destruction is prompt).

#include "StallingPeer.h"
#include "TestSockets.h"

#include <cerrno>
#include <chrono>

namespace plxtest {

namespace {

// Longest single wait for input, and the sleep of a connection that does not read; after it Serve
// looks at Stopping again.
constexpr int kPollMs = 50;
// A small receive buffer keeps what a peer that never reads can absorb small.
constexpr int kSmallReceiveBuffer = 4096;

} // namespace

// The first callback records each socket under the mutex for the destructor to close, and the
// second runs the mode on it. NeverRead alone asks for the small receive buffer.
StallingPeer::StallingPeer(Mode mode, uint64_t bodyBytes, int trickleMs, bool answerPings)
    : mode_(mode), bodyBytes_(bodyBytes), trickleMs_(trickleMs), answerPings_(answerPings),
      listener_("StallingPeer", mode == Mode::NeverRead ? kSmallReceiveBuffer : 0) {
    listener_.Start(
        [this](int fd) {
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(fd);
            return true;
        },
        [this](int fd) { Serve(fd); });
}

// Stop comes first: once the connection threads have ended, nobody uses the sockets or changes
// fds_, so the loop needs no lock.
StallingPeer::~StallingPeer() {
    listener_.Stop();
    for (int fd : fds_)
        closeSocket(fd);
}

std::string StallingPeer::Url(const std::string& path) const {
    return listener_.Url(path);
}

// One loop per connection: read what has arrived, look for the end of the request headers, then
// send what the mode allows. It never closes fd, not even when it returns early, because fds_
// still holds the number and the destructor closes it.
void StallingPeer::Serve(int fd) {
    std::string head;
    bool headDone = false;
    bool answered = false;
    uint64_t sent = 0;
    auto nextByte = std::chrono::steady_clock::now();
    char chunk[65536];
    while (!listener_.Stopping()) {
        // With answerPings this mode has to read until the first request that is not a GET; from
        // then on nothing is taken from the socket.
        if (mode_ == Mode::NeverRead && (headDone || !answerPings_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        // The sleep before each read limits the rate: with trickleMs 100, at most ten chunks of 64
        // KiB a second.
        if (mode_ == Mode::SlowRead && headDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs_));
        pollfd p = pollEntry(fd, POLLIN);
        if (pollSockets(&p, 1, kPollMs) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0)
                return; // the client went away: the socket is closed at destruction
            if (n > 0) {
                received_ += static_cast<uint64_t>(n);
                if (!headDone)
                    head.append(chunk, static_cast<size_t>(n));
            }
        }
        // Loops because one read may bring several requests. A GET is answered and cut from head,
        // and what follows it is examined in the same turn. Incomplete headers stay in head until
        // more bytes arrive.
        while (!headDone) {
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            if (!(answerPings_ && head.rfind("GET ", 0) == 0)) {
                headDone = true;
                break;
            }
            static const std::string pong = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nPLX server ready";
            ::send(fd, pong.data(), pong.size(), kNoSignal);
            head.erase(0, end + 4);
        }
        // Silent and SlowRead go back to reading here, so the client can send its whole body and
        // still gets no answer.
        if (!headDone || mode_ == Mode::Silent || mode_ == Mode::NeverRead || mode_ == Mode::SlowRead)
            continue;
        if (mode_ == Mode::TrickleHead) {
            if (!answered) {
                static const std::string start = "HTTP/1.1 200 OK\r\nX-Slow: ";
                ::send(fd, start.data(), start.size(), kNoSignal);
                answered = true;
            }
            if (sent < bodyBytes_ && std::chrono::steady_clock::now() >= nextByte) {
                ::send(fd, "h", 1, kNoSignal);
                // Counts on from the previous due time instead of from now, so a late turn does
                // not shift the following bytes.
                nextByte += std::chrono::milliseconds(trickleMs_);
                // The line end after the last byte closes the slow header; sent then equals
                // bodyBytes_, and nothing more goes out.
                if (++sent == bodyBytes_) {
                    static const std::string end = "\r\nContent-Length: 0\r\n\r\n";
                    ::send(fd, end.data(), end.size(), kNoSignal);
                }
            }
            continue;
        }
        if (!answered) {
            // The headers of a one-file check-out answer, so that a check-out reads on into the body.
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes_) +
                "\r\n__file_count__: 1\r\n__total_bytes__: " + std::to_string(bodyBytes_) +
                "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"stalled.bin\"\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), kNoSignal);
            answered = true;
            if (mode_ == Mode::HalfBody) {
                // Of 65536 announced bytes 32768 are sent, and the client keeps waiting for the
                // rest on an open connection.
                const std::string half(bodyBytes_ / 2, 'h');
                ::send(fd, half.data(), half.size(), kNoSignal);
            }
        }
        if (mode_ == Mode::Trickle && sent < bodyBytes_ && std::chrono::steady_clock::now() >= nextByte) {
            ::send(fd, "t", 1, kNoSignal);
            ++sent;
            nextByte += std::chrono::milliseconds(trickleMs_);
        }
    }
}

} // namespace plxtest
