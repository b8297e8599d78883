// A streaming reader of multipart bodies: fed blocks of any size, it reports each part's headers,
// its content in pieces and its end, without ever holding more than one block plus a delimiter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plxserver {

struct PartHeaders {
    std::string name;     // the name="..." of Content-Disposition
    std::string fileName; // the filename="..." of Content-Disposition, empty when absent
    bool hasFileName = false;
    std::string contentType; // the part's Content-Type, empty when absent
};

class MultipartEvents {
public:
    virtual ~MultipartEvents() = default;
    // Each returns false to stop the reader; the handler keeps its own reason.
    virtual bool partBegin(const PartHeaders& headers) = 0;
    virtual bool partData(const char* data, std::size_t length) = 0;
    virtual bool partEnd() = 0;
};

class MultipartReader {
public:
    MultipartReader(std::string boundary, MultipartEvents& events);

    // Consumes a block; false once the body is malformed or a handler stopped it (see error()).
    bool feed(const char* data, std::size_t length);
    // The body has ended: true only when the closing delimiter was read and nothing followed it.
    bool finish();

    const std::string& error() const { return error_; }
    bool stoppedByHandler() const { return stoppedByHandler_; }

private:
    enum class State { Start, Headers, Body, AfterDelimiter, ClosingEnd, Done, Failed };

    bool fail(std::string reason);
    bool stop();
    bool parseHeaders(std::string_view block, PartHeaders& headers);
    // What a state's step leaves the machine to do: run the next step, wait for more bytes, or
    // stop (failed or stopped by a handler).
    enum class Step { Again, NeedMore, Stop };
    bool step();
    Step failStep(std::string reason);
    Step stopStep();
    Step readFirstDelimiter(const char* data, std::size_t available);
    Step readHeaders(const char* data, std::size_t available);
    Step readBody(const char* data, std::size_t available);
    Step readAfterDelimiter(const char* data, std::size_t available);
    Step readClosingEnd(const char* data, std::size_t available);

    const std::string boundary_;
    const std::string firstDelimiter_; // "--" boundary CR LF
    const std::string delimiter_;      // CR LF "--" boundary
    MultipartEvents& events_;
    State state_ = State::Start;
    std::vector<char> pending_;
    std::size_t start_ = 0; // first unconsumed byte of pending_
    std::string error_;
    bool stoppedByHandler_ = false;
};

} // namespace plxserver
