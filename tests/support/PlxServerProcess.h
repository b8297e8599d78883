// Test fixture: runs the reference file server plx-server as a child process on an ephemeral
// loopback port, with a fresh temporary root, and talks to its control endpoint over a raw
// socket (never through the library under test). Everything it started is stopped and removed
// by its destructor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plxtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A response read over a raw socket.
struct HttpReply {
    int status = 0;        // 0 when no response arrived (connection refused or closed before answering)
    Fields headers;        // in arrival order, names as sent
    std::string body;      // the content after transfer decoding (de-chunked)
    bool complete = false; // the body ended as its headers announced

    // The first header of that name (case-insensitive), or an empty string.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// One request as plx-server recorded it (--record): head = request line and header lines.
struct RecordedRequest {
    int number = 0;
    std::string head;
    std::string body; // after de-chunking, before any zstd decoding

    std::string method() const;
    std::string target() const;
    std::string header(std::string_view name) const;
};

class PlxServerProcess {
public:
    struct Options {
        std::vector<std::string> args; // extra command-line arguments, e.g. {"--zstd"}
        bool record = false;           // add --record <tmp>/record
        bool staging = false;          // add --staging <tmp>/staging
    };

    PlxServerProcess();
    explicit PlxServerProcess(std::vector<std::string> args);
    explicit PlxServerProcess(Options options);
    ~PlxServerProcess();
    PlxServerProcess(const PlxServerProcess&) = delete;
    PlxServerProcess& operator=(const PlxServerProcess&) = delete;

    // True once the server printed its "listening on" line; otherwise startError() says why.
    bool running() const { return port_ > 0 && pid_ > 0; }
    const std::string& startError() const { return startError_; }

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/plx/servlet/plx/"
    const std::string& baseUrl() const { return baseUrl_; }
    // baseUrl() + action, e.g. url("checkin")
    std::string url(std::string_view action) const { return baseUrl_ + std::string(action); }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& recordDir() const { return recordDir_; }   // empty without record
    const std::filesystem::path& stagingDir() const { return stagingDir_; } // empty without staging
    // What the server wrote to its standard error so far (one line per rejected request etc.).
    std::string log() const;

    // ---- control endpoint (POST .../__control__) ----
    HttpReply control(const Fields& fields) const;
    // Arms a fault: arm("refuse", {{"target", "checkout"}}); see tools/plx-server/README.md.
    bool arm(const std::string& fault, const Fields& more = {}) const;
    bool setPingDelays(const std::vector<unsigned>& milliseconds) const;
    bool setTicketAnswer(int status, const std::string& body) const;
    bool reset() const; // faults, ping schedule and ticket answer back to their defaults
    bool resetStats() const;
    std::string stats() const;
    // A number of the stats text ("connections", "requests", "checkout", ...); -1 when absent.
    long long stat(std::string_view key) const;

    // ---- raw HTTP/1.1 over loopback ----
    // Sends method and action (relative to baseUrl(), or an absolute path when it starts with
    // "/") with the given headers and body; chunked sends the body with chunked transfer coding.
    HttpReply request(std::string_view method, std::string_view action, const Fields& headers = {},
                      std::string_view body = {}, bool chunked = false) const;
    // Sends the bytes exactly as given and reads the reply.
    HttpReply rawRequest(std::string_view bytes) const;
    // The body of an x-www-form-urlencoded form as the client encodes it (with a final CR LF).
    static std::string formBody(const Fields& fields);

    // ---- recorded requests (Options::record) ----
    std::vector<RecordedRequest> recorded() const;

    // ---- the server's storage: root/<ticket directory>/<file name> ----
    static std::string ticketDirName(std::string_view ticket);
    std::filesystem::path storedPath(std::string_view ticket, std::string_view name) const;
    // The content of a stored file; empty when it does not exist (see hasStored).
    std::string storedFile(std::string_view ticket, std::string_view name) const;
    bool hasStored(std::string_view ticket, std::string_view name) const;
    // Places a file for a later check-out, with the correlation id sent back as X-CorelationID.
    void putFile(std::string_view ticket, std::string_view name, std::string_view content,
                 std::string_view corelationId = {}) const;

    // SIGTERM, then waits (SIGKILL after 5 s). True when the server exited with status 0.
    bool stop();

private:
    void start(Options options);

    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path recordDir_;
    std::filesystem::path stagingDir_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;   // Windows: the connection to run-plx-server.sh
    std::string pending_; // bytes read from it, not yet taken as lines
    int port_ = 0;
    std::string baseUrl_;
    std::string startError_;
    bool stoppedCleanly_ = false;
};

} // namespace plxtest
