// Raw loopback HTTP/1.1 listener for the transport tests (POSIX sockets, one thread per
// connection, every blocking call bounded by a short poll so that destruction is prompt).

#include "RawHttpListener.h"
#include "TestSockets.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plxtest {

namespace {

// Upper bound on one wait in WaitUntilReady, and so on how long a blocked read or write takes to
// notice a stop.
constexpr int kPollMs = 50;

// Changes ASCII letters only and keeps the length, so offsets found in the lowered text also fit
// the original.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t'))
        ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t'))
        --b;
    return text.substr(a, b - a);
}

// Waits in short polls until the socket is ready for events; false on a stop or a failed poll.
template <class Stopping> bool WaitUntilReady(int fd, short events, Stopping stopping) {
    while (!stopping()) {
        pollfd p = pollEntry(fd, events);
        const int ready = pollSockets(&p, 1, kPollMs);
        if (ready > 0)
            return true;
        // Zero is a plain time-out: the loop goes round and asks stopping() again, as it does
        // after an interrupted call.
        if (ready < 0 && !interruptedSocketCall())
            return false;
    }
    return false;
}

// Reads from the socket into buffer; false on end of stream, error or stop.
template <class Stopping> bool ReadMore(int fd, std::string& buffer, Stopping stopping) {
    char chunk[65536];
    while (WaitUntilReady(fd, POLLIN, stopping)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        // A socket reported ready can still have nothing to give, so such errors go back to
        // polling. Zero bytes means the peer closed its side.
        if (n < 0 && retryableSocketError())
            continue;
        return false;
    }
    return false;
}

template <class Stopping> bool WriteAll(int fd, const char* data, size_t length, Stopping stopping) {
    while (length > 0) {
        if (!WaitUntilReady(fd, POLLOUT, stopping))
            return false;
        const ssize_t n = ::send(fd, data, length, kNoSignal);
        if (n < 0) {
            if (retryableSocketError())
                continue;
            return false;
        }
        // send may take only part of the data; the rest goes out in the next round, after another
        // wait.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Where the body of a request starting at buffer[0] ends, given its complete header block of
// headerEnd bytes; npos while more bytes are needed.
size_t RequestEndOrThrow(const std::string& buffer, size_t headerEnd) {
    const std::string head = Lower(buffer.substr(0, headerEnd));
    // The leading CR LF ties the name to the start of a line, so the same text inside a value or
    // the request line does not match.
    const size_t te = head.find("\r\ntransfer-encoding:");
    // "chunked" counts only if it stands before the end of this header's own line; te + 2 steps
    // over the CR LF that the match begins with.
    if (te != std::string::npos && head.find("chunked", te) != std::string::npos &&
        head.find("chunked", te) < head.find("\r\n", te + 2)) {
        size_t at = headerEnd;
        for (;;) {
            const size_t lineEnd = buffer.find("\r\n", at);
            if (lineEnd == std::string::npos)
                return std::string::npos;
            // stoul stops at the first character that is no hex digit, so "3e8;x=1" gives 1000. A
            // line without leading digits throws, which RequestEnd catches.
            const size_t size = std::stoul(buffer.substr(at, lineEnd - at), nullptr, 16);
            at = lineEnd + 2;
            if (size == 0) {
                // Trailers end with an empty line.
                for (;;) {
                    const size_t trailerEnd = buffer.find("\r\n", at);
                    if (trailerEnd == std::string::npos)
                        return std::string::npos;
                    // A CR LF found right at the start position is the empty line. For "0\r\n\r\n"
                    // that is the first one looked at, so the request ends just behind it.
                    const bool empty = trailerEnd == at;
                    at = trailerEnd + 2;
                    if (empty)
                        return at;
                }
            }
            // The chunk's data and its closing CR LF must both be in: with at = 100 and size =
            // 1000, that takes 1102 bytes.
            if (buffer.size() < at + size + 2)
                return std::string::npos;
            at += size + 2;
        }
    }
    // With neither header the request has no body and ends with its header block.
    const size_t cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos)
        return headerEnd;
    const size_t valueEnd = head.find("\r\n", cl + 2);
    // 17 is the length of "\r\ncontent-length:", so the value starts right behind the colon.
    const uint64_t length = std::stoull(Trim(head.substr(cl + 17, valueEnd - cl - 17)));
    if (buffer.size() < headerEnd + length)
        return std::string::npos;
    return headerEnd + length;
}

// A request whose framing cannot be parsed ends where the bytes end.
size_t RequestEnd(const std::string& buffer, size_t headerEnd) {
    try {
        return RequestEndOrThrow(buffer, headerEnd);
    } catch (const std::exception&) {
        // Returning npos here would keep Serve reading for a request end that can never be found.
        return buffer.size();
    }
}

// Frames the body in pieces of at most 1000 bytes: 2500 bytes become chunks of 3e8, 3e8 and 1f4,
// then the zero chunk. An empty body gives the zero chunk alone.
std::string Chunk(const std::string& body) {
    std::string out;
    const size_t piece = 1000;
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

} // namespace

RawHttpListener::RawHttpListener() {
    // The callbacks use the other members from the listener's threads. listener_ is declared last
    // in the class, so those members already exist here.
    listener_.Start([this](int fd) { return Accepted(fd); }, [this](int fd) { Serve(fd); });
}

RawHttpListener::~RawHttpListener() {
    // Must come before the members are destroyed, because Serve still uses the mutex, the script
    // and the request list.
    listener_.Stop();
    changed_.notify_all();
}

std::string RawHttpListener::Url(const std::string& path) const {
    return listener_.Url(path);
}

void RawHttpListener::Script(ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(response));
}

void RawHttpListener::SetDefault(ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(response);
}

void RawHttpListener::SetRefuse(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects connections accepted from now on; those already being served carry on.
    refuse_ = refuse;
}

std::vector<std::string> RawHttpListener::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int RawHttpListener::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool RawHttpListener::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScriptedResponse RawHttpListener::NextResponse() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The script is shared by all connections: whichever has its request headers complete first
    // takes the next entry.
    if (scriptNext_ < script_.size())
        return script_[scriptNext_++];
    return default_;
}

bool RawHttpListener::Accepted(int fd) {
    const int one = 1;
    // Headers and body go out in separate sends; without this the body could be held back until
    // the headers are acknowledged.
    setSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, one);
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the refusal check, so refused connections show up in ConnectionCount() too.
    ++connections_;
    if (refuse_) {
        closeSocket(fd);
        return false;
    }
    return true;
}

void RawHttpListener::Serve(int fd) {
    auto stopping = [this] { return listener_.Stopping(); };
    std::string buffer;
    bool open = true;
    while (open && !stopping()) {
        // Request headers.
        size_t headerEnd;
        // Searches before reading, since the buffer may already hold the next request, sent along
        // with the previous one.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!ReadMore(fd, buffer, stopping)) {
                closeSocket(fd);
                return;
            }
        headerEnd += 4;
        // Taken once the headers are in, so a request whose body never completes still uses up its
        // script entry.
        const ScriptedResponse response = NextResponse();

        std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
        for (const auto& line : response.headers)
            answer += line + "\r\n";
        if (response.chunked)
            answer += "Transfer-Encoding: chunked\r\n";
        else
            answer += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (response.closeAfter)
            answer += "Connection: close\r\n";
        answer += "\r\n";
        std::string body = response.chunked ? Chunk(response.body) : response.body;
        bool drop = false;
        // Counts bytes as framed on the wire: with chunked and a limit of 10, a 2500-byte body
        // sends "3e8\r\n" and five content bytes. The headers above still announce the full body.
        // A limit at or beyond the framed size drops nothing.
        if (response.dropAfterBodyBytes >= 0 &&
            static_cast<size_t>(response.dropAfterBodyBytes) < body.size()) {
            body.resize(static_cast<size_t>(response.dropAfterBodyBytes));
            drop = true;
        }
        auto respond = [&] {
            if (response.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(response.delayMs));
            return WriteAll(fd, answer.data(), answer.size(), stopping) &&
                   WriteAll(fd, body.data(), body.size(), stopping);
        };
        bool answered = false;
        // dropWithoutAnswer wins when both flags are set.
        if (response.answerBeforeBody && !response.dropWithoutAnswer) {
            if (!respond())
                break;
            answered = true;
            // Leaves before the request body is read, so this request never appears in Requests().
            if (drop)
                break;
        }
        // Request body, then the record of the whole request.
        size_t end;
        while ((end = RequestEnd(buffer, headerEnd)) == std::string::npos)
            if (!ReadMore(fd, buffer, stopping)) {
                open = false;
                break;
            }
        if (!open) {
            // The peer went away mid-request: keep what arrived for the test to look at.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(buffer);
            changed_.notify_all();
            break;
        }
        {
            // Recorded before the normal answer is sent, so a client that has its reply finds the
            // request in Requests(). With answerBeforeBody that order does not hold, and a test
            // should use WaitForRequests().
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(buffer.substr(0, end));
        }
        changed_.notify_all();
        // Bytes beyond this request stay as the start of the next one.
        buffer.erase(0, end);
        if (response.dropWithoutAnswer)
            break;
        if (!answered && !respond())
            break;
        if (drop || response.closeAfter)
            break;
    }
    ::shutdown(fd, kShutWrite);
    closeSocket(fd);
}

std::vector<std::string> RawHttpListener::HeaderLines(const std::string& raw) {
    std::vector<std::string> lines;
    const size_t headerEnd = raw.find("\r\n\r\n");
    size_t at = raw.find("\r\n");
    if (at == std::string::npos || headerEnd == std::string::npos)
        return lines;
    at += 2;
    // The last header line's CR LF begins at headerEnd. Without any headers, at already equals
    // headerEnd + 2 and the list stays empty.
    while (at < headerEnd + 2) {
        const size_t end = raw.find("\r\n", at);
        lines.push_back(raw.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string RawHttpListener::HeaderValue(const std::string& raw, const std::string& name) {
    const std::string wanted = Lower(name);
    for (const auto& line : HeaderLines(raw)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == wanted)
            return Trim(line.substr(colon + 1));
    }
    return "";
}

std::string RawHttpListener::Body(const std::string& raw) {
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return "";
    const std::string te = Lower(HeaderValue(raw, "Transfer-Encoding"));
    if (te.find("chunked") == std::string::npos)
        return raw.substr(headerEnd + 4);
    std::string body;
    size_t at = headerEnd + 4;
    for (;;) {
        // A recorded request may be cut off; damaged or missing framing ends the loop and returns
        // the content decoded so far.
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos)
            break;
        size_t size = 0;
        try {
            size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
        } catch (const std::exception&) {
            break;
        }
        at = lineEnd + 2;
        if (size == 0)
            break;
        // append stops at the end of raw, so a chunk cut short yields the bytes that arrived.
        body.append(raw, at, size);
        at += size + 2;
    }
    return body;
}

uint16_t RawHttpListener::ClosedPort() {
    return ClosedLoopbackPort();
}

} // namespace plxtest
