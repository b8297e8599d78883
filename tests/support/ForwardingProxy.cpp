// Forwarding HTTP proxy for the proxy tests (POSIX sockets, one thread per client connection,
// every blocking call bounded by a short poll so that destruction is prompt).
#include "ForwardingProxy.h"
#include "TestSockets.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace plxtest {

namespace {

// Longest wait, in milliseconds, before a proxy thread looks at stopping_ again. An idle thread
// therefore notices destruction within about one such interval.
constexpr int kPollMs = 50;

bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, kNoSignal);
        if (n < 0 && interruptedSocketCall())
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Content-Length: 0 tells the client that no body follows, so the reply is complete once the head
// has arrived.
void Answer(int fd, int status, const std::string& reason) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(fd, text.data(), text.size());
}

int ConnectLoopback(uint16_t port) {
    return connectLoopback(port);
}

// The head with its request line in origin form and "Connection: close" in place of any
// Connection / Proxy-Connection line; false when target is not http://127.0.0.1:PORT/...
bool Rewrite(const std::string& head, std::string& rewritten, uint16_t& port) {
    const size_t lineEnd = head.find("\r\n");
    const size_t space1 = head.find(' ');
    const size_t space2 = head.find(' ', space1 + 1);
    if (lineEnd == std::string::npos || space1 == std::string::npos || space2 == std::string::npos ||
        space2 > lineEnd)
        return false;
    const std::string method = head.substr(0, space1);
    const std::string target = head.substr(space1 + 1, space2 - space1 - 1);
    const std::string version = head.substr(space2 + 1, lineEnd - space2 - 1);
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    if (target.compare(0, kLoopback.size(), kLoopback) != 0)
        return false;
    const char* digits = target.data() + kLoopback.size();
    const char* end = target.data() + target.size();
    unsigned number = 0;
    const auto [after, ec] = std::from_chars(digits, end, number);
    if (ec != std::errc() || number == 0 || number > 65535)
        return false;
    port = static_cast<uint16_t>(number);
    const std::string path = after < end ? std::string(after, end) : std::string("/");
    rewritten = method + " " + path + " " + version + "\r\n";
    size_t at = lineEnd + 2;
    while (at < head.size()) {
        const size_t next = head.find("\r\n", at);
        if (next == std::string::npos || next == at)
            break; // the empty line ends the head
        std::string line = head.substr(at, next - at);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.rfind("connection:", 0) != 0 && lower.rfind("proxy-connection:", 0) != 0)
            rewritten += line + "\r\n";
        at = next + 2;
    }
    rewritten += "Connection: close\r\n\r\n";
    return true;
}

} // namespace

ForwardingProxy::ForwardingProxy() {
    listener_.Start([this](int client) { return Accepted(client); }, [this](int client) { Relay(client); });
}

ForwardingProxy::~ForwardingProxy() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int fd : sockets_)
            ::shutdown(fd, kShutBoth);
    }
    listener_.Stop();
}

std::string ForwardingProxy::Url() const {
    return listener_.Url();
}

std::vector<std::string> ForwardingProxy::Targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

bool ForwardingProxy::Accepted(int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(client);
    return true;
}

void ForwardingProxy::Relay(int client) {
    auto stopping = [this] { return listener_.Stopping(); };
    // The request head.
    std::string buffer;
    size_t headEnd = std::string::npos;
    char chunk[65536];
    while (headEnd == std::string::npos && !stopping()) {
        pollfd p = pollEntry(client, POLLIN);
        if (pollSockets(&p, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        headEnd = buffer.find("\r\n\r\n");
    }
    int origin = -1;
    if (headEnd != std::string::npos) {
        const std::string head = buffer.substr(0, headEnd + 4);
        const size_t space1 = head.find(' ');
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets_.push_back(head.substr(space1 + 1, head.find(' ', space1 + 1) - space1 - 1));
        }
        std::string rewritten;
        uint16_t port = 0;
        if (!Rewrite(head, rewritten, port)) {
            Answer(client, 403, "Forbidden");
        } else if ((origin = ConnectLoopback(port)) < 0) {
            Answer(client, 502, "Bad Gateway");
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sockets_.push_back(origin);
            }
            const std::string rest = buffer.substr(headEnd + 4);
            if (SendAll(origin, rewritten.data(), rewritten.size()) &&
                SendAll(origin, rest.data(), rest.size())) {
                // Both ways until the origin has answered and closed.
                bool clientOpen = true;
                while (!stopping()) {
                    pollfd fds[2] = {pollEntry(origin, POLLIN),
                                     pollEntry(client, static_cast<short>(clientOpen ? POLLIN : 0))};
                    if (pollSockets(fds, 2, kPollMs) <= 0)
                        continue;
                    if (fds[0].revents != 0) {
                        const ssize_t n = ::recv(origin, chunk, sizeof chunk, 0);
                        if (n <= 0 || !SendAll(client, chunk, static_cast<size_t>(n)))
                            break;
                    }
                    if (clientOpen && fds[1].revents != 0) {
                        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                        if (n <= 0) {
                            clientOpen = false;
                            ::shutdown(origin, kShutWrite);
                        } else if (!SendAll(origin, chunk, static_cast<size_t>(n))) {
                            break;
                        }
                    }
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const int fd : {client, origin}) {
        if (fd < 0)
            continue;
        sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
        ::shutdown(fd, kShutBoth);
        closeSocket(fd);
    }
}

} // namespace plxtest
