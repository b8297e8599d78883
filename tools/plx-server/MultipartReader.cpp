#include "MultipartReader.h"

#include <cctype>
#include <cstring>

namespace plxserver {

namespace {

constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::string_view kHeaderEnd = "\r\n\r\n"; // the empty line after a part's headers

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Content-Disposition: form-data; name="N"[; filename="F"]. The client writes names without
// escaping, so a file name runs to the last double quote of the line.
bool parseDisposition(std::string_view value, PartHeaders& headers) {
    constexpr std::string_view kLead = "form-data; name=\"";
    constexpr std::string_view kFile = "\"; filename=\"";
    if (value.substr(0, kLead.size()) != kLead)
        return false;
    value.remove_prefix(kLead.size());
    const std::size_t lastQuote = value.rfind('"');
    if (lastQuote == std::string_view::npos)
        return false;
    const std::size_t file = value.find(kFile);
    if (file != std::string_view::npos && file + kFile.size() <= lastQuote) {
        headers.name = value.substr(0, file);
        headers.fileName = value.substr(file + kFile.size(), lastQuote - file - kFile.size());
        headers.hasFileName = true;
    } else {
        headers.name = value.substr(0, lastQuote);
    }
    return lastQuote == value.size() - 1;
}

} // namespace

MultipartReader::MultipartReader(std::string boundary, MultipartEvents& events)
    : boundary_(std::move(boundary)), firstDelimiter_("--" + boundary_ + "\r\n"),
      delimiter_("\r\n--" + boundary_), events_(events) {}

bool MultipartReader::fail(std::string reason) {
    if (state_ != State::Failed)
        error_ = std::move(reason);
    state_ = State::Failed;
    return false;
}

bool MultipartReader::stop() {
    stoppedByHandler_ = true;
    return fail("stopped by the handler");
}

bool MultipartReader::parseHeaders(std::string_view block, PartHeaders& headers) {
    bool sawDisposition = false;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("part header line without a colon: " + std::string(line));
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "Content-Disposition")) {
            if (sawDisposition)
                return fail("two Content-Disposition lines in one part");
            if (!parseDisposition(value, headers))
                return fail("bad Content-Disposition: " + std::string(value));
            sawDisposition = true;
        } else if (equalsIgnoreCase(name, "Content-Type")) {
            headers.contentType = value;
        } else {
            return fail("unexpected part header: " + std::string(line));
        }
    }
    if (!sawDisposition)
        return fail("part without Content-Disposition");
    return true;
}

MultipartReader::Step MultipartReader::failStep(std::string reason) {
    fail(std::move(reason));
    return Step::Stop;
}

MultipartReader::Step MultipartReader::stopStep() {
    stop();
    return Step::Stop;
}

// The first boundary line; a body that cannot begin with it fails as soon as it differs.
MultipartReader::Step MultipartReader::readFirstDelimiter(const char* data, std::size_t available) {
    const std::size_t need = firstDelimiter_.size();
    const std::size_t have = available < need ? available : need;
    if (std::memcmp(data, firstDelimiter_.data(), have) != 0)
        return failStep("body does not begin with the boundary line --" + boundary_);
    if (available < need)
        return Step::NeedMore;
    start_ += need;
    state_ = State::Headers;
    return Step::Again;
}

// A part's header lines up to the empty line, handed to partBegin.
MultipartReader::Step MultipartReader::readHeaders(const char* data, std::size_t available) {
    const void* end = memmem(data, available, kHeaderEnd.data(), kHeaderEnd.size());
    if (!end) {
        if (available > kMaxHeaderBlock)
            return failStep("part headers longer than 16 KiB");
        return Step::NeedMore;
    }
    const std::size_t length = static_cast<const char*>(end) - data;
    PartHeaders headers;
    if (!parseHeaders(std::string_view(data, length), headers))
        return Step::Stop;
    start_ += length + kHeaderEnd.size();
    state_ = State::Body;
    return events_.partBegin(headers) ? Step::Again : stopStep();
}

// A part's content up to the delimiter; without one in sight, everything but a possible
// beginning of the delimiter is content.
MultipartReader::Step MultipartReader::readBody(const char* data, std::size_t available) {
    const void* found = memmem(data, available, delimiter_.data(), delimiter_.size());
    if (found) {
        const std::size_t length = static_cast<const char*>(found) - data;
        if (length && !events_.partData(data, length))
            return stopStep();
        start_ += length + delimiter_.size();
        state_ = State::AfterDelimiter;
        return events_.partEnd() ? Step::Again : stopStep();
    }
    const std::size_t keep = delimiter_.size() - 1;
    if (available > keep) {
        const std::size_t length = available - keep;
        if (!events_.partData(data, length))
            return stopStep();
        start_ += length;
    }
    return Step::NeedMore;
}

// After a delimiter: CR LF starts the next part, "--" closes the body.
MultipartReader::Step MultipartReader::readAfterDelimiter(const char* data, std::size_t available) {
    if (available < 2)
        return Step::NeedMore;
    if (data[0] == '\r' && data[1] == '\n') {
        state_ = State::Headers;
    } else if (data[0] == '-' && data[1] == '-') {
        state_ = State::ClosingEnd;
    } else {
        return failStep("boundary line followed by neither CR LF nor \"--\"");
    }
    start_ += 2;
    return Step::Again;
}

MultipartReader::Step MultipartReader::readClosingEnd(const char* data, std::size_t available) {
    if (available < 2)
        return Step::NeedMore;
    if (data[0] != '\r' || data[1] != '\n')
        return failStep("closing delimiter not followed by CR LF");
    start_ += 2;
    state_ = State::Done;
    return Step::Again;
}

// Runs the state machine over the pending bytes as far as they allow, one step per state;
// false on failure.
bool MultipartReader::step() {
    for (;;) {
        const char* data = pending_.data() + start_;
        const std::size_t available = pending_.size() - start_;
        Step next = Step::Stop;
        switch (state_) {
        case State::Start:
            next = readFirstDelimiter(data, available);
            break;
        case State::Headers:
            next = readHeaders(data, available);
            break;
        case State::Body:
            next = readBody(data, available);
            break;
        case State::AfterDelimiter:
            next = readAfterDelimiter(data, available);
            break;
        case State::ClosingEnd:
            next = readClosingEnd(data, available);
            break;
        case State::Done:
            next = available ? failStep("bytes after the closing delimiter") : Step::NeedMore;
            break;
        case State::Failed:
            return false;
        }
        if (next != Step::Again)
            return next == Step::NeedMore;
    }
}

bool MultipartReader::feed(const char* data, std::size_t length) {
    if (state_ == State::Failed)
        return false;
    // Drop the consumed bytes before appending, so that the buffer stays near one block.
    if (start_) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    pending_.insert(pending_.end(), data, data + length);
    return step();
}

bool MultipartReader::finish() {
    if (state_ == State::Failed)
        return false;
    switch (state_) {
    case State::Done:
        return true;
    case State::Start:
        return fail(pending_.size() == start_ ? "empty body" : "body ends inside the first boundary line");
    case State::Headers:
        return fail("body ends inside part headers");
    case State::Body:
        return fail("body ends inside a part: closing delimiter missing");
    default:
        return fail("body ends inside the closing delimiter");
    }
}

} // namespace plxserver
