#include "PlxServerProcess.h"

#include "TestFiles.h"

#include "TestSockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace plxtest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/plx/servlet/plx/";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Letters, digits, '-', '.' and '_' as they are; every other byte as %hh.
std::string percentEncode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_') {
            out.push_back(c);
            continue;
        }
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02x", byte);
        out += escaped;
    }
    return out;
}

// A connected loopback socket, closed on destruction.
class Connection {
public:
    explicit Connection(int port) : fd_(connectLoopback(port)) {
        if (fd_ >= 0)
            setSocketTimeouts(fd_, 60);
    }
    ~Connection() {
        if (fd_ >= 0)
            closeSocket(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool sendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kNoSignal);
            if (n < 0 && interruptedSocketCall())
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Makes sure at least `count` bytes are buffered after `from`; false at end of stream.
    bool fill(std::size_t from, std::size_t count) {
        while (buffer_.size() < from + count) {
            char block[65536];
            const ssize_t n = ::recv(fd_, block, sizeof block, 0);
            if (n < 0 && interruptedSocketCall())
                continue;
            if (n <= 0)
                return false;
            buffer_.append(block, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads up to and including the next CR LF starting at *at; false at end of stream.
    bool line(std::size_t& at, std::string& out) {
        for (;;) {
            const std::size_t end = buffer_.find("\r\n", at);
            if (end != std::string::npos) {
                out = buffer_.substr(at, end - at);
                at = end + 2;
                return true;
            }
            if (!fill(buffer_.size(), 1))
                return false;
        }
    }

    std::string& buffer() { return buffer_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

HttpReply readReply(Connection& connection) {
    HttpReply reply;
    std::size_t at = 0;
    std::string line;
    if (!connection.line(at, line))
        return reply;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return reply;
    reply.status = std::atoi(line.c_str() + space + 1);
    while (connection.line(at, line) && !line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    std::string& buffer = connection.buffer();
    if (equalsIgnoreCase(reply.header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            if (!connection.line(at, line))
                return reply;
            const std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
            if (size == 0) {
                reply.complete = connection.line(at, line);
                return reply;
            }
            if (!connection.fill(at, size + 2)) {
                reply.body += buffer.substr(at);
                return reply;
            }
            reply.body += buffer.substr(at, size);
            at += size + 2;
        }
    }
    if (reply.hasHeader("Content-Length")) {
        const std::size_t length = std::strtoull(reply.header("Content-Length").c_str(), nullptr, 10);
        reply.complete = connection.fill(at, length);
        reply.body = buffer.substr(at, length);
        return reply;
    }
    while (connection.fill(buffer.size(), 1)) {
    }
    reply.body = buffer.substr(at);
    reply.complete = true;
    return reply;
}

} // namespace

// ---- HttpReply, RecordedRequest ------------------------------------------------------------

std::string HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name))
            return value;
    }
    return {};
}

bool HttpReply::hasHeader(std::string_view name) const {
    for (const auto& header : headers) {
        if (equalsIgnoreCase(header.first, name))
            return true;
    }
    return false;
}

std::string RecordedRequest::method() const {
    return head.substr(0, head.find(' '));
}

std::string RecordedRequest::target() const {
    const std::size_t first = head.find(' ');
    if (first == std::string::npos)
        return {};
    return head.substr(first + 1, head.find(' ', first + 1) - first - 1);
}

std::string RecordedRequest::header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos && equalsIgnoreCase(line.substr(0, colon), name))
            return line.substr(colon + 2);
        at = end;
    }
    return {};
}

// ---- process ---------------------------------------------------------------------------------

PlxServerProcess::PlxServerProcess() : PlxServerProcess(Options{}) {}

PlxServerProcess::PlxServerProcess(std::vector<std::string> args)
    : PlxServerProcess(Options{std::move(args)}) {}

PlxServerProcess::PlxServerProcess(Options options) {
    start(std::move(options));
}

#ifndef _WIN32
// The Windows build starts the Linux server through Wine: PlxServerProcess_win32.cpp.
void PlxServerProcess::start(Options options) {
    base_ = makeTempDirectory(fs::temp_directory_path(), "plx-server");
    if (base_.empty()) {
        startError_ = "mkdtemp failed";
        return;
    }
    root_ = base_ / "root";
    logPath_ = base_ / "server.log";
    fs::create_directories(root_);
    std::vector<std::string> args{PLX_SERVER_BINARY, "--root", root_.string()};
    if (options.record) {
        recordDir_ = base_ / "record";
        fs::create_directories(recordDir_);
        args.insert(args.end(), {"--record", recordDir_.string()});
    }
    if (options.staging) {
        stagingDir_ = base_ / "staging";
        fs::create_directories(stagingDir_);
        args.insert(args.end(), {"--staging", stagingDir_.string()});
    }
    args.insert(args.end(), options.args.begin(), options.args.end());

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        startError_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
    if (spawned != 0) {
        pid_ = -1;
        startError_ = std::string("posix_spawn failed: ") + std::strerror(spawned);
        return;
    }

    // Wait (at most 10 s) for the one line the server prints when it is ready.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd poller{stdoutFd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
            startError_ = "no \"listening on\" line within 10 s; log: " + log();
            return;
        }
        char block[256];
        const ssize_t n = ::read(stdoutFd_, block, sizeof block);
        if (n <= 0) {
            startError_ = "plx-server ended before listening; log: " + log();
            return;
        }
        output.append(block, static_cast<std::size_t>(n));
    }
    const std::string line = output.substr(0, output.find('\n'));
    constexpr std::string_view kLead = "listening on ";
    const std::size_t colon = line.rfind(':');
    if (line.compare(0, kLead.size(), kLead) != 0 || colon == std::string::npos) {
        startError_ = "unexpected first line: " + line;
        return;
    }
    baseUrl_ = line.substr(kLead.size());
    port_ = std::atoi(line.c_str() + colon + 1);
}

PlxServerProcess::~PlxServerProcess() {
    stop();
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
    std::error_code ec;
    if (!base_.empty())
        fs::remove_all(base_, ec);
}

bool PlxServerProcess::stop() {
    if (pid_ <= 0)
        return stoppedCleanly_;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    port_ = 0;
    stoppedCleanly_ = done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return stoppedCleanly_;
}

#endif

std::string PlxServerProcess::log() const {
    return readFile(logPath_);
}

// ---- raw HTTP ----------------------------------------------------------------------------------

HttpReply PlxServerProcess::rawRequest(std::string_view bytes) const {
    Connection connection(port_);
    if (!connection.ok() || !connection.sendAll(bytes))
        return {};
    return readReply(connection);
}

HttpReply PlxServerProcess::request(std::string_view method, std::string_view action, const Fields& headers,
                                    std::string_view body, bool chunked) const {
    const std::string path = !action.empty() && action.front() == '/'
                                 ? std::string(action)
                                 : std::string(kPrefix) + std::string(action);
    std::string bytes = std::string(method) + " " + path + " HTTP/1.1\r\n";
    bytes += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        bytes += name + ": " + value + "\r\n";
    if (chunked) {
        bytes += "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            const std::string_view piece = body.substr(at, 1000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            bytes += size;
            bytes += piece;
            bytes += "\r\n";
        }
        bytes += "0\r\n\r\n";
    } else {
        if (!body.empty() || method == "POST")
            bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        bytes += "\r\n";
        bytes += body;
    }
    return rawRequest(bytes);
}

std::string PlxServerProcess::formBody(const Fields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += "&";
        body += name + "=" + percentEncode(value);
    }
    return body + "\r\n";
}

// ---- control -----------------------------------------------------------------------------------

HttpReply PlxServerProcess::control(const Fields& fields) const {
    return request("POST", "__control__", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   formBody(fields));
}

bool PlxServerProcess::arm(const std::string& fault, const Fields& more) const {
    Fields fields{{"fault", fault}};
    fields.insert(fields.end(), more.begin(), more.end());
    return control(fields).status == 200;
}

bool PlxServerProcess::setPingDelays(const std::vector<unsigned>& milliseconds) const {
    std::string list;
    for (const unsigned ms : milliseconds)
        list += (list.empty() ? "" : ",") + std::to_string(ms);
    return control({{"pings", list}}).status == 200;
}

bool PlxServerProcess::setTicketAnswer(int status, const std::string& body) const {
    return control({{"ticket_status", std::to_string(status)}, {"ticket_reply", body}}).status == 200;
}

bool PlxServerProcess::reset() const {
    return control({{"reset", "1"}}).status == 200;
}

bool PlxServerProcess::resetStats() const {
    return control({{"reset_stats", "1"}}).status == 200;
}

std::string PlxServerProcess::stats() const {
    return request("GET", "__stats__").body;
}

long long PlxServerProcess::stat(std::string_view key) const {
    const std::string text = stats();
    const std::string needle = "\"" + std::string(key) + "\": ";
    const std::size_t at = text.find(needle);
    if (at == std::string::npos)
        return -1;
    return std::atoll(text.c_str() + at + needle.size());
}

// ---- recordings and storage ----------------------------------------------------------------------

std::vector<RecordedRequest> PlxServerProcess::recorded() const {
    std::vector<RecordedRequest> requests;
    if (recordDir_.empty())
        return requests;
    for (int n = 1;; ++n) {
        const fs::path head = recordDir_ / (std::to_string(n) + ".head");
        if (!fs::exists(head))
            break;
        RecordedRequest request;
        request.number = n;
        request.head = readFile(head);
        request.body = readFile(recordDir_ / (std::to_string(n) + ".body"));
        requests.push_back(std::move(request));
    }
    return requests;
}

std::string PlxServerProcess::ticketDirName(std::string_view ticket) {
    const auto kept = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    };
    std::string name(ticket.substr(0, 200));
    std::replace_if(
        name.begin(), name.end(), [&](char c) { return !kept(c); }, '_');
    if (!name.empty() && name.front() == '.')
        name.front() = '_';
    return name;
}

fs::path PlxServerProcess::storedPath(std::string_view ticket, std::string_view name) const {
    return root_ / ticketDirName(ticket) / std::string(name);
}

std::string PlxServerProcess::storedFile(std::string_view ticket, std::string_view name) const {
    return readFile(storedPath(ticket, name));
}

bool PlxServerProcess::hasStored(std::string_view ticket, std::string_view name) const {
    std::error_code ec;
    return fs::is_regular_file(storedPath(ticket, name), ec);
}

void PlxServerProcess::putFile(std::string_view ticket, std::string_view name, std::string_view content,
                               std::string_view corelationId) const {
    const fs::path path = storedPath(ticket, name);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    const fs::path meta = root_ / ".plx-meta" / ticketDirName(ticket) / std::string(name);
    std::error_code ec;
    if (corelationId.empty()) {
        fs::remove(meta, ec);
        return;
    }
    fs::create_directories(meta.parent_path());
    std::ofstream(meta, std::ios::binary | std::ios::trunc)
        << "corelation=" << percentEncode(corelationId) << "&format=";
}

} // namespace plxtest
