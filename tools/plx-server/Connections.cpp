// The connection table and the task queue of the HTTP library (see Connections.h). The library
// hands its queue only a job per accepted connection, not the socket: the table finds the socket
// among the process's descriptors (the one connected socket it does not know yet).
#include "Connections.h"

#include "PlxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace plxserver {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// How long a refused peer gets to read its 503 and hang up before its socket is closed.
constexpr int kRefusalDrainMs = 200;

constexpr std::string_view kRefusal = "HTTP/1.1 503 Service Unavailable\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "Content-Length: 34\r\n"
                                      "Connection: close\r\n"
                                      "Retry-After: 1\r\n"
                                      "\r\n"
                                      "Too many connections; try again.\r\n";

} // namespace

bool forEachDescriptor(const std::function<bool(int fd)>& visit) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && visit(fd))
            return true;
    }
    return false;
}

bool forEachConnection(const std::function<bool(int fd, const std::string& address, int port)>& visit) {
    return forEachDescriptor([&](int fd) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            return false;
        char host[INET6_ADDRSTRLEN] = {};
        int port = -1;
        if (peer.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
            ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            port = ntohs(in->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
            port = ntohs(in6->sin6_port);
        }
        return port >= 0 && visit(fd, std::string(host), port);
    });
}

ConnectionTable::ConnectionTable(ConnectionLimits limits) : limits_(limits), watcher_([this] { watch(); }) {}

ConnectionTable::~ConnectionTable() {
    {
        std::lock_guard lock(mutex_);
        stopping_synced_ = true;
    }
    stop_.notify_all();
    watcher_.join();
}

ConnectionTable::Admission ConnectionTable::admit(int& fd, int& port) {
    fd = -1;
    port = -1;
    std::lock_guard lock(mutex_);
    Admission admission = Admission::Admitted;
    forEachConnection([&](int candidate, const std::string& address, int peerPort) {
        const bool known = std::any_of(open_synced_.begin(), open_synced_.end(), [&](const Connection& c) {
            return c.fd == candidate && c.port == peerPort && c.address == address;
        });
        if (known)
            return false;
        fd = candidate;
        port = peerPort;
        if (static_cast<int>(open_synced_.size()) >= limits_.maxConnections && !evictIdle_synced()) {
            logLine("connection from " + address + ":" + std::to_string(peerPort) +
                    " refused: " + std::to_string(open_synced_.size()) + " connections are open");
            admission = Admission::Refused;
            return true;
        }
        Connection connection;
        connection.fd = candidate;
        connection.address = address;
        connection.port = peerPort;
        connection.since = std::chrono::steady_clock::now();
        open_synced_.push_back(std::move(connection));
        return true;
    });
    return admission;
}

// The keep-alive connection that has waited longest for its next request is closed; false when
// every open connection is busy (in a request, or on its first head).
bool ConnectionTable::evictIdle_synced() {
    Connection* idlest = nullptr;
    for (Connection& connection : open_synced_) {
        if (connection.closing || connection.phase != Phase::AwaitingHead || connection.served == 0)
            continue;
        if (idlest == nullptr || connection.since < idlest->since)
            idlest = &connection;
    }
    if (idlest == nullptr)
        return false;
    ::shutdown(idlest->fd, SHUT_RDWR);
    idlest->closing = true;
    logLine("idle keep-alive connection from " + idlest->address + ":" + std::to_string(idlest->port) +
            " closed to make room");
    return true;
}

void ConnectionTable::forget(int fd, int port) {
    std::lock_guard lock(mutex_);
    const auto gone = std::find_if(open_synced_.begin(), open_synced_.end(),
                                   [&](const Connection& c) { return c.fd == fd && c.port == port; });
    if (gone != open_synced_.end())
        open_synced_.erase(gone);
}

ConnectionTable::Connection* ConnectionTable::find_synced(const std::string& address, int port) {
    for (Connection& connection : open_synced_)
        if (connection.port == port && connection.address == address)
            return &connection;
    return nullptr;
}

void ConnectionTable::headComplete(const std::string& address, int port) {
    std::lock_guard lock(mutex_);
    if (Connection* connection = find_synced(address, port))
        connection->phase = Phase::InRequest;
}

void ConnectionTable::answered(const std::string& address, int port) {
    std::lock_guard lock(mutex_);
    if (Connection* connection = find_synced(address, port)) {
        connection->phase = Phase::AwaitingHead;
        connection->since = std::chrono::steady_clock::now();
        ++connection->served;
    }
}

// A connection waiting for a request head longer than the deadline is shut down: its worker's
// read ends and the HTTP library closes it. The deadline counts from the moment the connection
// began to wait (accepted, or its previous answer written), so it bounds the whole head, however
// its bytes trickle in.
void ConnectionTable::watch() {
    const auto deadline = std::chrono::seconds(limits_.headSeconds);
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, kWatchInterval, [this] { return stopping_synced_; })) {
        const auto now = std::chrono::steady_clock::now();
        for (Connection& connection : open_synced_) {
            if (connection.closing || connection.phase != Phase::AwaitingHead ||
                now - connection.since < deadline)
                continue;
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.closing = true;
            if (connection.served == 0)
                logLine("connection from " + connection.address + ":" + std::to_string(connection.port) +
                        " closed: no complete request head within " + std::to_string(limits_.headSeconds) +
                        " s");
        }
    }
}

ConnectionQueue::ConnectionQueue(ConnectionTable& table, bool plainHttp)
    : table_(table), plainHttp_(plainHttp), refuser_([this] { refuse(); }) {}

ConnectionQueue::~ConnectionQueue() {
    shutdown();
}

void ConnectionQueue::enqueue(std::function<void()> fn) {
    int fd = -1;
    int port = -1;
    const ConnectionTable::Admission admission = table_.admit(fd, port);
    std::lock_guard lock(mutex_);
    if (admission == ConnectionTable::Admission::Refused) {
        refused_synced_.emplace_back(fd, [this, fn = std::move(fn), fd, port] {
            fn();
            table_.forget(fd, port);
        });
    } else {
        jobs_synced_.emplace_back([this, fn = std::move(fn), fd, port] {
            fn();
            table_.forget(fd, port);
        });
        // A worker per connection: one more when every worker is busy.
        if (static_cast<int>(jobs_synced_.size()) > idle_synced_)
            workers_.emplace_back([this] { work(); });
    }
    changed_.notify_all();
}

void ConnectionQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_synced_)
            return;
        stopping_synced_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
    refuser_.join();
}

void ConnectionQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_synced_;
        changed_.wait(lock, [this] { return stopping_synced_ || !jobs_synced_.empty(); });
        --idle_synced_;
        if (jobs_synced_.empty())
            return;
        std::function<void()> job = std::move(jobs_synced_.front());
        jobs_synced_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// A refused plain-HTTP peer is told why (503), and has a moment to read it and hang up before the
// socket goes; a TLS peer is cut off at once. The HTTP library's own job then closes the socket.
void ConnectionQueue::refuse() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_synced_ || !refused_synced_.empty(); });
        if (refused_synced_.empty())
            return;
        auto [fd, job] = std::move(refused_synced_.front());
        refused_synced_.pop_front();
        lock.unlock();
        if (plainHttp_ && fd >= 0) {
            ::send(fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalDrainMs);
            char drain[4096];
            pollfd p{fd, POLLIN, 0};
            while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, kRefusalDrainMs) > 0 &&
                   ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
        }
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        job();
        lock.lock();
    }
}

} // namespace plxserver
