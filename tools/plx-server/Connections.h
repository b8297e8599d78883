// The connections the server holds, so that it keeps serving whatever its peers do: a cap on
// open connections (beyond it an idle keep-alive connection is closed for the newcomer, or the
// newcomer is answered 503), a deadline for each whole request head, and a worker per admitted
// connection, created when needed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plxserver {

// Calls visit with every descriptor of the process; stops when visit answers true (and answers
// true then). The HTTP library hands no socket to its handlers and task queue: they are found
// among the descriptors.
bool forEachDescriptor(const std::function<bool(int fd)>& visit);
// The same for every connected socket, with its peer's address and port.
bool forEachConnection(const std::function<bool(int fd, const std::string& address, int port)>& visit);

struct ConnectionLimits {
    int maxConnections = 256;  // open at once; more are answered 503
    unsigned headSeconds = 10; // from the first byte of a request head to its end
};

// Every connection the HTTP library accepted and has not closed yet, what it is doing, and a
// watch thread that closes one whose request head runs past the deadline. Thread-safe.
class ConnectionTable {
public:
    explicit ConnectionTable(ConnectionLimits limits);
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    const ConnectionLimits& limits() const { return limits_; }

    // What admit() decided for the connection just accepted.
    enum class Admission { Admitted, Refused };
    // Finds the connection just accepted (the socket with a peer that is not in the table yet)
    // and takes it in; over the cap, the longest idle keep-alive connection is closed for it, and
    // when there is none the newcomer is refused. fd and port receive its socket and its peer's
    // port (-1: not found, and admitted).
    Admission admit(int& fd, int& port);
    // The connection's socket is closed: it leaves the table.
    void forget(int fd, int port);

    // From the routes: the head of a request from this peer is complete; its answer is written.
    void headComplete(const std::string& address, int port);
    void answered(const std::string& address, int port);

private:
    enum class Phase { AwaitingHead, InRequest };
    struct Connection {
        int fd = -1;
        std::string address;
        int port = -1;
        Phase phase = Phase::AwaitingHead;
        int served = 0;                              // requests answered on it
        std::chrono::steady_clock::time_point since; // it began to wait for a head
        bool closing = false;                        // shut down by the table
    };

    void watch();
    Connection* find_synced(const std::string& address, int port);
    bool evictIdle_synced();

    const ConnectionLimits limits_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_synced_ = false;
    std::vector<Connection> open_synced_;
    std::thread watcher_;
};

// The HTTP library's task queue: each admitted connection is served on a worker of its own
// (workers are made as needed and kept); a refused one gets its 503 (plain HTTP) from a thread
// that only does that, and is then closed.
class ConnectionQueue final : public httplib::TaskQueue {
public:
    ConnectionQueue(ConnectionTable& table, bool plainHttp);
    ~ConnectionQueue() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void work();
    void refuse();

    ConnectionTable& table_;
    const bool plainHttp_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_synced_ = false;
    int idle_synced_ = 0;
    std::deque<std::function<void()>> jobs_synced_;
    std::deque<std::pair<int, std::function<void()>>> refused_synced_; // socket, job
    std::vector<std::thread> workers_;
    std::thread refuser_;
};

} // namespace plxserver
