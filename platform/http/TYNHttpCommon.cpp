// Shared parts of the HTTP transport: libcurl start-up, the process-wide share with its locks,
// easy-handle set-up, response header blocks, error mapping, and the small base-class members
// of the header (receiver release, streamer Send).

#include "TYNHttpInternal.h"

#include "RZVSysTrace.h"
#include "TYNSettings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace tynhttp {

namespace {

constexpr long kDefaultConnectTimeoutSeconds = 30;
constexpr long kDefaultStallTimeoutSeconds = 300;
constexpr long kDefaultMinBytesPerSecond = 1024;
constexpr long kDefaultMaxSeconds = 0;
constexpr long kUploadBufferBytes = 131072; // one chunk of the body streamer per read

// One mutex per kind of shared data, as libcurl asks (it may hold two kinds at once).
struct ShareLocks {
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The access kind is ignored, so readers exclude each other too. The unlock callback is not told
// the kind, so one plain mutex per data kind keeps lock and unlock matched.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareLocks*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareLocks*>(user)->locks[data].unlock();
}

struct GlobalState {
    CURLSH* share = nullptr;
    ShareLocks* locks = nullptr;
};

// Created once and never destroyed: transfers on the transport thread may still use the share
// while the process exits.
GlobalState* CreateGlobalState() {
    auto* state = new GlobalState;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return state;
    state->locks = new ShareLocks;
    CURLSH* share = curl_share_init();
    if (share == nullptr)
        return state;
    curl_share_setopt(share, CURLSHOPT_USERDATA, state->locks);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    state->share = share;
    return state;
}

bool HasLine(const std::vector<HeaderLine>& lines, std::string_view name) {
    for (const auto& line : lines)
        if (EqualsNoCase(line.name, name))
            return true;
    return false;
}

curl_slist* Append(curl_slist* list, const std::string& line, bool& ok) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // On failure curl_slist_append leaves the old list intact. Returning it keeps it reachable for
    // freeing, and ok stays false through later calls, so one check after the last line is enough.
    if (grown == nullptr) {
        ok = false;
        return list;
    }
    return grown;
}

// A setting takes another digit only while it is at most this, so that it stays below about 10^9
// (seconds: some thirty years) and never overflows.
constexpr long kLargestSecondsBeforeDigit = 100000000L;

// A transfer setting from the call's settings or the environment (seconds, or bytes per
// second): a whole number from 0 up to about 10^9; anything else gives fallback.
long SecondsSetting(const char* name, long fallback) {
    const char* text = TYNSetting(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > kLargestSecondsBeforeDigit) {
            Trace().Warning("TYNHttpClient: %s=\"%s\" is not a whole number; %ld is used", name, text,
                            fallback);
            return fallback;
        }
        value = value * 10 + (*c - '0');
    }
    return value;
}

struct CancelHook {
    std::mutex mutex;
    int (*hook)(void*) = nullptr;
    void* context = nullptr;
};

CancelHook& TheCancelHook() {
    // Allocated and never freed, so transfers still running during process exit can lock the
    // mutex.
    static CancelHook* hook = new CancelHook;
    return *hook;
}

std::atomic<bool> cancelHookSet{false};

bool CancelRequested() {
    if (!cancelHookSet.load(std::memory_order_acquire))
        return false;
    CancelHook& hook = TheCancelHook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    return hook.hook != nullptr && hook.hook(hook.context) != 0;
}

// libcurl's progress callback: the cancel hook and the limits of one transfer.
int OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* watch = static_cast<TransferWatch*>(self);
    if ((watch->callCancel && watch->callCancel->load(std::memory_order_acquire)) || CancelRequested()) {
        watch->end = TransferWatch::End::Cancelled;
        return 1;
    }
    return watch->LimitReached(down, up) ? 1 : 0;
}

} // namespace

// Read from the environment on each call, so a change applies to the next handle built, not to
// transfers already running.
long StallTimeoutSeconds() {
    return SecondsSetting("PLX_STALL_TIMEOUT_S", kDefaultStallTimeoutSeconds);
}

long ConnectTimeoutSeconds() {
    return SecondsSetting("PLX_CONNECT_TIMEOUT_S", kDefaultConnectTimeoutSeconds);
}

TransferLimits TransferLimitsSetting() {
    TransferLimits limits;
    limits.stallSeconds = StallTimeoutSeconds();
    limits.minBytesPerSecond = SecondsSetting("PLX_MIN_SPEED_BPS", kDefaultMinBytesPerSecond);
    limits.maxSeconds = SecondsSetting("PLX_MAX_TIME_S", kDefaultMaxSeconds);
    return limits;
}

RZVSysTrace& Trace() {
    // Never destroyed, so the transport thread can still trace while static objects are torn down
    // at exit.
    static RZVSysTrace* trace = new RZVSysTrace("TYNHttpClient");
    return *trace;
}

CURLSH* Share() {
    static GlobalState* state = CreateGlobalState();
    return state->share;
}

CURLM* NewMulti() {
    constexpr long kMaxCachedConnections = 64;
    CURLM* multi = curl_multi_init();
    if (multi != nullptr)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    return multi;
}

long MapCurlError(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return S_OK;
    case CURLE_COULDNT_CONNECT:
        return TYN_HTTP_E_CANNOT_CONNECT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TYN_HTTP_E_NAME_NOT_RESOLVED;
    case CURLE_OPERATION_TIMEDOUT:
        return TYN_HTTP_E_TIMEOUT;
    case CURLE_URL_MALFORMAT:
        return TYN_HTTP_E_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return TYN_HTTP_E_UNRECOGNIZED_SCHEME;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return TYN_HTTP_E_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
        return TYN_HTTP_E_CONNECTION_RESET;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        return TYN_HTTP_E_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
        return TYN_HTTP_E_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
        return E_OUTOFMEMORY;
    // These codes arise when one of our callbacks refuses data or stops the transfer, so they
    // count as an abort and not as a network failure.
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        return E_ABORT;
    default:
        return E_FAIL;
    }
}

std::string TraceableUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = url.find_first_of("/?#", hostStart);
    const size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + "***@" + url.substr(at + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string_view TakePiece(std::string_view& text, char separator) {
    const size_t at = text.find(separator);
    const std::string_view piece = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    return piece;
}

bool SplitPair(std::string_view piece, char separator, std::string_view& name, std::string_view& value) {
    const size_t at = piece.find(separator);
    name = TrimBlanks(piece.substr(0, at));
    value = at == std::string_view::npos ? std::string_view() : TrimBlanks(piece.substr(at + 1));
    return at != std::string_view::npos;
}

char* DuplicateBytes(const char* bytes, size_t count) {
    auto* copy = static_cast<char*>(std::malloc(count + 1));
    if (copy == nullptr)
        return nullptr;
    if (count > 0)
        std::memcpy(copy, bytes, count);
    copy[count] = '\0';
    return copy;
}

void EasyHandle::Reset() {
    if (easy != nullptr)
        curl_easy_cleanup(easy);
    watch.Reset(TransferLimits());
    if (headers != nullptr)
        curl_slist_free_all(headers);
    easy = nullptr;
    headers = nullptr;
}

namespace {

// The caller's lines in the caller's order, then the lines that only suppress what libcurl would
// add by itself (a "Name:" line is never sent). When memory runs out, ok turns false and the
// list holds the lines appended before.
curl_slist* BuildHeaderList(const RequestSetup& setup, BodyKind body, bool& ok) {
    curl_slist* list = nullptr;
    for (const auto& line : setup.lines) {
        // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
        const std::string text = line.value.empty() ? line.name + ";" : line.name + ": " + line.value;
        list = Append(list, text, ok);
    }
    if (body == BodyKind::ChunkedStream && !HasLine(setup.lines, "Transfer-Encoding"))
        list = Append(list, "Transfer-Encoding: chunked", ok);
    if (!HasLine(setup.lines, "Expect"))
        list = Append(list, "Expect:", ok);
    if (!HasLine(setup.lines, "Content-Type"))
        list = Append(list, "Content-Type:", ok);
    if (setup.decoding && !HasLine(setup.lines, "Accept-Encoding"))
        list = Append(list, "Accept-Encoding:", ok);
    return list;
}

// What every request of the library shares: HTTP/1.1 over http or https with verified peers, the
// process-wide share, no redirects, the connect bound, and the progress callback that runs the
// transfer's limits (stall, speed floor, deadline) and the cancel hook.
void SetConnectionOptions(CURL* easy, CURLSH* share, EasyHandle& handle, FirstFailure& set) {
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_SHARE, share));
    set(curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
    const long connectSeconds = ConnectTimeoutSeconds();
    // 0 leaves connecting to libcurl's own bound (300 s): a connection attempt never waits forever.
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectSeconds));
    handle.watch.Reset(TransferLimitsSetting());
    WatchSocketOf(easy, handle.watch, set);
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.watch.errorText));
    set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress));
    set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &handle.watch));
    set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes));
    const char* caFile = TYNSetting("PLX_CA_FILE");
    if (caFile != nullptr && *caFile != '\0')
        set(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile));
}

// A proxy that the call's own settings name, under the names of libcurl's environment variables:
// "http_proxy" / "https_proxy" for URLs of that scheme, "no_proxy" for the hosts reached
// directly. Without them libcurl reads the environment itself, as before.
void SetCallProxy(CURL* easy, const std::string& url, FirstFailure& set) {
    const bool secure = url.size() >= 8 && EqualsNoCase(std::string_view(url).substr(0, 8), "https://");
    if (const char* proxy = TYNCallSetting(secure ? "https_proxy" : "http_proxy"))
        set(curl_easy_setopt(easy, CURLOPT_PROXY, proxy));
    if (const char* direct = TYNCallSetting("no_proxy"))
        set(curl_easy_setopt(easy, CURLOPT_NOPROXY, direct));
}

// What the caller's set-up asks for: the agent, the header lines, content decoding and the
// credentials.
void SetRequestOptions(CURL* easy, const RequestSetup& setup, curl_slist* list, FirstFailure& set) {
    if (!setup.agent.empty())
        set(curl_easy_setopt(easy, CURLOPT_USERAGENT, setup.agent.c_str()));
    if (list != nullptr)
        set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list));
    if (setup.decoding) {
        // An empty list enables every decoder libcurl has; the "Accept-Encoding:" line of the
        // header list keeps libcurl from advertising them.
        set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""));
        set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 1L));
    } else {
        set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    }
    if (!setup.user.empty()) {
        set(curl_easy_setopt(easy, CURLOPT_USERNAME, setup.user.c_str()));
        set(curl_easy_setopt(easy, CURLOPT_PASSWORD, setup.password.c_str()));
        set(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY)));
    }
}

} // namespace

long BuildEasy(const RequestSetup& setup, BodyKind body, EasyHandle& handle) {
    handle.Reset();
    CURLSH* share = Share();
    if (share == nullptr)
        return E_FAIL;
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return E_OUTOFMEMORY;
    handle.easy = easy;

    bool ok = true;
    handle.headers = BuildHeaderList(setup, body, ok);
    if (!ok)
        return E_OUTOFMEMORY;

    FirstFailure set;
    set(curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str()));
    SetConnectionOptions(easy, share, handle, set);
    SetCallProxy(easy, setup.url, set);
    SetRequestOptions(easy, setup, handle.headers, set);
    if (set.rc != CURLE_OK) {
        Trace().Error(__FILE__, __LINE__, "TYNHttpClient: request set-up failed: %s",
                      curl_easy_strerror(set.rc));
        return set.rc == CURLE_OUT_OF_MEMORY ? E_OUTOFMEMORY : E_FAIL;
    }
    return S_OK;
}

long SetMemoryBody(CURL* easy, const std::string& verb, const char* body, uint64_t length) {
    CURLcode rc = CURLE_OK;
    if (EqualsNoCase(verb, "GET") && length == 0) {
        rc = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (EqualsNoCase(verb, "HEAD")) {
        rc = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        rc = curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, length > 0 ? body : "");
        if (rc == CURLE_OK && !EqualsNoCase(verb, "POST"))
            rc = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    return rc == CURLE_OK ? S_OK : E_FAIL;
}

void ResponseHead::AddLine(const char* data, size_t length) {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response begins (after an interim 1xx one, or a retry by libcurl).
        lines_.clear();
        complete_ = false;
        status_ = 0;
        const size_t blank = line.find(' ');
        if (blank != std::string_view::npos) {
            std::string_view code = line.substr(blank + 1, 3);
            long value = 0;
            for (char c : code) {
                if (c < '0' || c > '9') {
                    value = 0;
                    break;
                }
                value = value * 10 + (c - '0');
            }
            status_ = value;
        }
        return;
    }
    if (line.empty()) {
        // The end of a header block; interim answers (1xx) are followed by the real one.
        if (status_ >= 200)
            complete_ = true;
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !lines_.empty()) {
        lines_.back().value += ' ';
        lines_.back().value += TrimBlanks(line);
        return;
    }
    std::string_view name;
    std::string_view value;
    if (!SplitPair(line, ':', name, value))
        return;
    lines_.push_back(HeaderLine{std::string(name), std::string(value)});
}

std::optional<std::string> ResponseHead::Find(std::string_view name, uint64_t occurrence) const {
    for (const auto& line : lines_) {
        if (!EqualsNoCase(line.name, name))
            continue;
        if (occurrence == 0)
            return line.value;
        --occurrence;
    }
    return std::nullopt;
}

int QueryHead(const ResponseHead& head, char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
              const char* name) {
    buffer = nullptr;
    if (length != nullptr)
        *length = 0;
    std::string value;
    if (level == TYN_HTTP_QUERY_STATUS_CODE) {
        value = std::to_string(head.Status());
    } else if (level == TYN_HTTP_QUERY_CUSTOM) {
        if (name == nullptr)
            return E_INVALIDARG;
        std::string_view wanted = TrimBlanks(name);
        if (!wanted.empty() && wanted.back() == ':')
            wanted.remove_suffix(1);
        wanted = TrimBlanks(wanted);
        if (wanted.empty())
            return E_INVALIDARG;
        const uint64_t occurrence = index != nullptr ? *index : 0;
        auto found = head.Find(wanted, occurrence);
        if (!found)
            return TYN_HTTP_E_HEADER_NOT_FOUND;
        value = std::move(*found);
        if (index != nullptr)
            *index = occurrence + 1;
    } else {
        return E_INVALIDARG;
    }
    buffer = DuplicateBytes(value.data(), value.size());
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    if (length != nullptr)
        *length = value.size();
    return S_OK;
}

} // namespace tynhttp

void TYNHttpSetCancelHook(int (*hook)(void* context), void* context) {
    tynhttp::CancelHook& cancel = tynhttp::TheCancelHook();
    // Waits for a hook call in progress. Once this function returns, the previous hook is no
    // longer running and its context can be freed.
    std::lock_guard<std::mutex> lock(cancel.mutex);
    cancel.hook = hook;
    cancel.context = context;
    tynhttp::cancelHookSet.store(hook != nullptr, std::memory_order_release);
}

bool TYNHttpCancelRequested() {
    return tynhttp::CancelRequested();
}

namespace {
thread_local const TYNHttpCallCancelScope* t_callCancelScope = nullptr;
} // namespace

TYNHttpCallCancelScope::TYNHttpCallCancelScope(std::shared_ptr<const std::atomic<bool>> cancelled)
    : cancelled_(std::move(cancelled)), previous_(t_callCancelScope) {
    t_callCancelScope = this;
}

TYNHttpCallCancelScope::~TYNHttpCallCancelScope() {
    t_callCancelScope = previous_;
}

std::shared_ptr<const std::atomic<bool>> TYNHttpCallCancelScope::Current() {
    const TYNHttpCallCancelScope* scope = t_callCancelScope;
    return scope != nullptr ? scope->cancelled_ : nullptr;
}

uint32_t TYNHttpAsyncObject::Release() {
    const uint32_t left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

long TYNHttpAsyncObject::SendCallBack(int, TYNHttpAsyncSendInfo*) {
    return E_NOTIMPL;
}

long TYNHttpAsyncObject::HeaderCallBack(int, void*) {
    return E_NOTIMPL;
}

long TYNSysHttpStreamer::Send(const char* bytes, uint64_t count) {
    if (sink_ == nullptr)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    if (bytes == nullptr && count > 0)
        return E_INVALIDARG;
    return sink_->Push(bytes, count);
}

long TYNSysHttpStreamer::SendFrom(Source& source, uint64_t count) {
    if (sink_ == nullptr)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    return sink_->PushFrom(source, count);
}

long TYNSysHttpStreamer::Sink::PushFrom(Source& source, uint64_t count) {
    if (count == 0)
        return Push(nullptr, 0);
    std::unique_ptr<char[]> block(new (std::nothrow) char[count]);
    if (!block)
        return E_OUTOFMEMORY;
    const long filled = source.Fill(block.get(), static_cast<size_t>(count));
    if (filled < 0)
        return filled;
    return Push(block.get(), count);
}
