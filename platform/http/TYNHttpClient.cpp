// The client objects: request description (verb, URL, header lines, options), the synchronous
// operations over the caller-thread bridge and the asynchronous send over the transport thread.

#include "TYNHttpAsyncTransfer.h"
#include "TYNHttpInternal.h"
#include "TYNHttpSyncExchange.h"

#include "RZVSysTrace.h"

#include <new>

namespace {

// Keeps a description of one request in a TYNHttpRequest and turns it into transfers. OpenRequest
// and AddRequestHeaders edit the stored setup, and each send works from a copy made by TakeSetup,
// which also marks the header lines as used up so that the next edit starts a fresh list.
// Synchronous sends go through a SyncExchange that is created on first use and then reused, while
// every asynchronous send makes its own AsyncTransfer. A URL must be set before SendRequest, and
// an asynchronous client also needs a receiver from SetAsycObject; Get takes its own URL. Answers
// can be read only once a send has created the exchange or transfer.
constexpr unsigned long kAddFlagAddIfNew = 0x10000000;
constexpr unsigned long kAddFlagCoalesceSemicolon = 0x01000000;
constexpr unsigned long kAddFlagReplace = 0x80000000;

bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127)
        return false;
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
        return false;
    default:
        return true;
    }
}

// A header value: anything but control characters (a tab is a blank).
bool IsFieldValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 || c == '\t') && u != 127;
}

// Splits text into header lines ("Name: value", CR LF or LF separated). False when a line is
// not a valid header line.
bool ParseLines(std::string_view text, std::vector<tynhttp::HeaderLine>& out) {
    while (!text.empty()) {
        std::string_view line = tynhttp::TakePiece(text, '\n');
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (tynhttp::TrimBlanks(line).empty())
            continue;
        std::string_view name;
        std::string_view value;
        if (!tynhttp::SplitPair(line, ':', name, value) || name.empty() ||
            !tynhttp::AllOf(name, IsTokenChar) || !tynhttp::AllOf(value, IsFieldValueChar))
            return false;
        out.push_back(tynhttp::HeaderLine{std::string(name), std::string(value)});
    }
    return true;
}

tynhttp::HeaderLine* FindLine(std::vector<tynhttp::HeaderLine>& lines, std::string_view name) {
    for (auto& line : lines)
        if (tynhttp::EqualsNoCase(line.name, name))
            return &line;
    return nullptr;
}

} // namespace

TYNHttpRequest::TYNHttpRequest(const char* agent, bool isAsync) : async(isAsync) {
    setup.agent = agent != nullptr ? agent : "";
}

TYNHttpRequest::~TYNHttpRequest() {
    // An asynchronous transfer in flight keeps running on the transport thread; dropping the
    // shared reference is all the detaching there is.
    transfer.reset();
    TYNHttpAsyncObject* held = receiver;
    receiver = nullptr;
    if (held != nullptr)
        held->Release();
}

// Returns a copy and leaves the lines in place. Sending twice with no edit in between therefore
// repeats the same headers; OpenRequest or AddRequestHeaders drops them first.
tynhttp::RequestSetup TYNHttpRequest::TakeSetup() {
    linesSent = true;
    return setup;
}

void TYNHttpRequest::ForgetSentLines() {
    if (!linesSent)
        return;
    setup.lines.clear();
    linesSent = false;
}

tynhttp::SyncExchange* TYNHttpRequest::Sync() {
    if (!sync)
        sync.reset(new (std::nothrow) tynhttp::SyncExchange);
    return sync.get();
}

// ---- TYNHttpAsyncClient ----------------------------------------------------------------------

TYNHttpAsyncClient::TYNHttpAsyncClient(const char* agent, int, int, bool async)
    : request_(new (std::nothrow) TYNHttpRequest(agent, async)) {}

TYNHttpAsyncClient::~TYNHttpAsyncClient() = default;

int TYNHttpAsyncClient::SetOptions(unsigned long option, const void* value, unsigned long length) {
    if (!request_)
        return E_OUTOFMEMORY;
    const char* chars = static_cast<const char*>(value);
    switch (option) {
    case TYN_HTTP_OPTION_USERNAME:
        request_->setup.user.assign(chars != nullptr ? chars : "", chars != nullptr ? length : 0);
        return S_OK;
    case TYN_HTTP_OPTION_PASSWORD:
        request_->setup.password.assign(chars != nullptr ? chars : "", chars != nullptr ? length : 0);
        return S_OK;
    case TYN_HTTP_OPTION_DECODING:
        if (chars == nullptr || length < 1)
            return E_INVALIDARG;
        request_->setup.decoding = *static_cast<const unsigned char*>(value) != 0;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

int TYNHttpAsyncClient::OpenRequest(const char* verb, const TYNUnicodeString& url, unsigned long,
                                    const char** acceptTypes) {
    if (!request_)
        return E_OUTOFMEMORY;
    std::string target = url.ToUTF8();
    if (target.empty())
        return E_INVALIDARG;
    request_->ForgetSentLines();
    request_->setup.verb = verb != nullptr && *verb != '\0' ? verb : "GET";
    request_->setup.url = std::move(target);
    if (acceptTypes != nullptr) {
        std::string accept;
        for (const char** type = acceptTypes; *type != nullptr; ++type) {
            if (!accept.empty())
                accept += ", ";
            accept += *type;
        }
        if (!accept.empty()) {
            const std::string line = "Accept: " + accept;
            return AddRequestHeaders(line.c_str(), TYN_HTTP_ADDREQ_FLAG_COALESCE);
        }
    }
    return S_OK;
}

int TYNHttpAsyncClient::AddRequestHeaders(const char* line, unsigned long flags) {
    if (!request_)
        return E_OUTOFMEMORY;
    if (line == nullptr)
        return E_INVALIDARG;
    std::vector<tynhttp::HeaderLine> parsed;
    if (!ParseLines(line, parsed) || parsed.empty()) {
        tynhttp::Trace().Warning("TYNHttpClient::AddRequestHeaders malformed header line refused");
        return E_INVALIDARG;
    }
    request_->ForgetSentLines();
    auto& lines = request_->setup.lines;
    for (auto& add : parsed) {
        tynhttp::HeaderLine* existing = FindLine(lines, add.name);
        if (flags & kAddFlagReplace) {
            if (existing == nullptr) {
                if (!add.value.empty())
                    lines.push_back(std::move(add));
            } else if (add.value.empty()) {
                lines.erase(lines.begin() + (existing - lines.data()));
            } else {
                existing->value = std::move(add.value);
            }
            continue;
        }
        if ((flags & kAddFlagAddIfNew) && existing != nullptr)
            return E_FAIL;
        const bool coalesce = (flags & (TYN_HTTP_ADDREQ_FLAG_COALESCE | kAddFlagCoalesceSemicolon)) != 0;
        if (coalesce && existing != nullptr) {
            if (!existing->value.empty() && !add.value.empty())
                existing->value += (flags & kAddFlagCoalesceSemicolon) ? "; " : ", ";
            existing->value += add.value;
            continue;
        }
        lines.push_back(std::move(add));
    }
    return S_OK;
}

int TYNHttpAsyncClient::SendRequest(const char* body, uint64_t length) {
    if (!request_)
        return E_OUTOFMEMORY;
    if (body == nullptr && length > 0)
        return E_INVALIDARG;
    if (request_->setup.url.empty())
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    if (!request_->async) {
        tynhttp::SyncExchange* sync = request_->Sync();
        if (sync == nullptr)
            return E_OUTOFMEMORY;
        return static_cast<int>(sync->SendMemory(request_->TakeSetup(), body, length));
    }
    if (request_->receiver == nullptr)
        return E_INVALIDARG;
    std::shared_ptr<tynhttp::AsyncTransfer> transfer;
    try {
        transfer = std::make_shared<tynhttp::AsyncTransfer>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const tynhttp::RequestSetup setup = request_->TakeSetup();
    tynhttp::Trace().Info("TYNHttpAsyncClient::SendRequest %s %s", setup.verb.c_str(),
                          tynhttp::TraceableUrl(setup.url).c_str());
    long result = transfer->Prepare(setup, body, length, request_->receiver);
    if (result < 0)
        return static_cast<int>(result);
    request_->transfer = transfer;
    result = transfer->Submit(transfer);
    if (result < 0)
        tynhttp::Trace().Warning("TYNHttpAsyncClient::SendRequest %s failed: 0x%lx",
                                 tynhttp::TraceableUrl(setup.url).c_str(), tynhttp::TraceableResult(result));
    return static_cast<int>(result);
}

int TYNHttpAsyncClient::GetResponseHeaders(char*& buffer, uint64_t* length, uint64_t* index,
                                           unsigned long level, const char* name) {
    buffer = nullptr;
    if (length != nullptr)
        *length = 0;
    if (!request_)
        return E_OUTOFMEMORY;
    if (request_->async) {
        if (!request_->transfer)
            return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
        return request_->transfer->QueryHeaders(buffer, length, index, level, name);
    }
    if (!request_->sync)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    return request_->sync->QueryHeaders(buffer, length, index, level, name);
}

int TYNHttpAsyncClient::SetAsycObject(TYNHttpAsyncObject* receiver) {
    if (!request_)
        return E_OUTOFMEMORY;
    if (receiver == nullptr)
        return E_INVALIDARG;
    receiver->AddRef();
    TYNHttpAsyncObject* previous = request_->receiver;
    request_->receiver = receiver;
    if (previous != nullptr)
        previous->Release();
    return S_OK;
}

// ---- TYNHttpClient ---------------------------------------------------------------------------

TYNHttpClient::TYNHttpClient(const char* agent, int mode1, int mode2)
    : TYNHttpAsyncClient(agent, mode1, mode2, false) {}

TYNHttpClient::~TYNHttpClient() = default;

// The streamer overload in this class would hide the inherited SendRequest, so this forwarder
// keeps both callable on a TYNHttpClient.
int TYNHttpClient::SendRequest(const char* body, uint64_t length) {
    return TYNHttpAsyncClient::SendRequest(body, length);
}

int TYNHttpClient::SendRequest(TYNSysHttpStreamer* streamer) {
    if (!request_)
        return E_OUTOFMEMORY;
    if (streamer == nullptr)
        return E_INVALIDARG;
    if (request_->setup.url.empty())
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    tynhttp::SyncExchange* sync = request_->Sync();
    if (sync == nullptr)
        return E_OUTOFMEMORY;
    const tynhttp::RequestSetup setup = request_->TakeSetup();
    tynhttp::Trace().Info("TYNHttpClient::SendRequest streamed %s %s", setup.verb.c_str(),
                          tynhttp::TraceableUrl(setup.url).c_str());
    return static_cast<int>(sync->SendStreamed(setup, *streamer));
}

int TYNHttpClient::Get(const TYNUnicodeString& url, int, char*& body, uint64_t& length, long& status) {
    body = nullptr;
    length = 0;
    status = 0;
    if (!request_)
        return E_OUTOFMEMORY;
    tynhttp::RequestSetup setup = request_->TakeSetup();
    setup.verb = "GET";
    setup.url = url.ToUTF8();
    if (setup.url.empty())
        return E_INVALIDARG;
    tynhttp::SyncExchange* sync = request_->Sync();
    if (sync == nullptr)
        return E_OUTOFMEMORY;
    tynhttp::Trace().Info("TYNHttpClient::Get %s", tynhttp::TraceableUrl(setup.url).c_str());
    const long result = sync->SendMemory(setup, nullptr, 0);
    if (result < 0)
        return static_cast<int>(result);
    status = sync->Status();
    // An empty body comes back as an empty buffer, not a null one.
    return static_cast<int>(sync->ReadAll(length, body));
}

int TYNHttpClient::Download(uint64_t& length, char*& buffer) {
    length = 0;
    buffer = nullptr;
    if (!request_)
        return E_OUTOFMEMORY;
    if (!request_->sync)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    return static_cast<int>(request_->sync->ReadAll(length, buffer));
}

namespace {

// DownloadEx (at most max bytes, once any are there) and DownloadBlock (whole).
int ReadSyncBlock(TYNHttpRequest* request, uint32_t max, bool whole, uint64_t& length, char*& buffer,
                  int& done) {
    length = 0;
    buffer = nullptr;
    done = 0;
    if (request == nullptr)
        return E_OUTOFMEMORY;
    if (!request->sync)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    return static_cast<int>(request->sync->ReadBlock(max, whole, length, buffer, done));
}

} // namespace

int TYNHttpClient::DownloadEx(uint32_t max, uint64_t& length, char*& buffer, int& done) {
    return ReadSyncBlock(request_.get(), max, false, length, buffer, done);
}

int TYNHttpClient::DownloadBlock(uint64_t& length, char*& buffer, int& done) {
    return ReadSyncBlock(request_.get(), 0, true, length, buffer, done);
}
