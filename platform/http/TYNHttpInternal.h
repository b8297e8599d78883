// Private pieces of the HTTP transport shared by its sources: the process-wide libcurl share,
// the request description, easy-handle set-up, the response header block and error mapping.
#pragma once

#include "TYNHttpClient.h"
#include "TYNHttpOperation.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class RZVSysTrace;

namespace tynhttp {

class SyncExchange;
class AsyncTransfer;

// The trace channel of the transport ("TYNHttpClient"); never null.
RZVSysTrace& Trace();

// Initialises libcurl once and answers the process-wide share (cookies, connections, DNS, TLS
// sessions) with its lock callbacks. Null only when libcurl could not be initialised.
CURLSH* Share();

// Creates a multi handle whose transfers return their connections to the shared cache. The
// cache keeps up to 64 idle connections whatever multi handle returns one (libcurl's default
// limit, four per easy handle of the returning multi, would close them as soon as a few
// threads work at once).
CURLM* NewMulti();

// Maps a libcurl result to the transport's negative result (see TYNHttpClient.h).
long MapCurlError(CURLcode code);

// A result as the traces print it ("0x%lx"): its 32 bits, 0x80004005 for E_FAIL.
inline unsigned long TraceableResult(long result) {
    return static_cast<unsigned long>(result) & 0xFFFFFFFFul;
}

// The URL as it may appear in a trace: user information ("user:password@") is masked.
std::string TraceableUrl(const std::string& url);

bool EqualsNoCase(std::string_view a, std::string_view b);
std::string_view TrimBlanks(std::string_view text);
// True when accepted holds for every character of text (also for an empty one).
inline bool AllOf(std::string_view text, bool (*accepted)(char)) {
    return std::all_of(text.begin(), text.end(), accepted);
}
// The text before the first separator (all of it when there is none); text keeps what follows
// that separator.
std::string_view TakePiece(std::string_view& text, char separator);
// Splits piece at its first separator into name and value, blanks trimmed. Without a separator
// the answer is false, with the whole piece (trimmed) as name and an empty value.
bool SplitPair(std::string_view piece, char separator, std::string_view& name, std::string_view& value);

// One request header line as the caller added it.
struct HeaderLine {
    std::string name;
    std::string value;
};

// Everything needed to build one easy handle; copied so that a transfer does not depend on the
// client object once it has been handed over.
struct RequestSetup {
    std::string agent;
    std::string verb = "GET";
    std::string url;
    std::vector<HeaderLine> lines;
    std::string user;
    std::string password;
    bool decoding = false;
};

// How the body of a request reaches libcurl.
enum class BodyKind { Memory, FixedStream, ChunkedStream };

// The limits of one transfer, read from the settings when its easy handle is built.
struct TransferLimits {
    long stallSeconds = 0;      // no byte moving for this long ends it; 0: never
    long minBytesPerSecond = 0; // fewer on average over the last stallSeconds ends it; 0: no floor
    long maxSeconds = 0;        // the whole transfer; 0: no deadline
};

// Watches one transfer from libcurl's progress callback (called about once a second even when
// nothing arrives): the stall clock, the speed floor, the deadline, the cancel hook, and
// libcurl's own text for a failure.
//
// Every limit counts only the transfer's own time: time in which this side holds the transfer
// back (paused by our own flow control, or not driven because the caller is busy with what it
// received or is producing what it sends) is left out, so a slow disk or a busy receiver never
// looks like a slow peer. Bytes moved are those of both directions: body bytes and response
// header lines as libcurl counts them, and, where the system tells, the bytes the socket itself
// sent and received (so a response head that trickles in moves bytes before its line is done).
struct TransferWatch {
    using Clock = std::chrono::steady_clock;
    enum class End { None, Stalled, TooSlow, Deadline, Cancelled };

    char errorText[CURL_ERROR_SIZE] = {};
    TransferLimits limits;
    bool heldByUs = false; // paused by our own flow control
    End end = End::None;
    // The cancel flag of the call that started the transfer (TYNHttpCallCancelScope), if any.
    std::shared_ptr<const std::atomic<bool>> callCancel;
    // The operation that started the transfer (TYNHttpOperationScope), if any: the deadline counts
    // the time of all its transfers.
    std::shared_ptr<TYNHttpOperationTime> operation;

    void Reset(const TransferLimits& settings);
    // The connection's socket, once libcurl has one for the transfer (CURL_SOCKET_BAD: none
    // known); what it moves from now on counts.
    void UseSocket(curl_socket_t socket);
    // The time since the last look was this side's: it does not count.
    void Skip() { lastTick_ = Clock::now(); }
    // From now on the transfer is (or is no longer) held back by this side.
    void SetHeld(bool held) {
        Tick();
        heldByUs = held;
    }
    // Response header bytes that libcurl handed over.
    void AddHeaderBytes(size_t count) { headerBytes_ += count; }
    // Called from the progress callback with libcurl's body counters: true when a limit ends
    // the transfer (end says which).
    bool LimitReached(curl_off_t down, curl_off_t up);
    // The result of a finished transfer: a limit or a cancel, else libcurl's result mapped.
    long Result(CURLcode code) const;
    // Why it failed, in words: the limit or cancel, else libcurl's text ("" when code is OK).
    std::string Reason(CURLcode code) const;

private:
    struct Sample {
        Clock::duration at{}; // transfer time
        uint64_t moved = 0;
    };
    // Enough samples, taken every window/32, to look back one whole window and a little more.
    static constexpr size_t kSamples = 40;

    // Adds the time since the last look to the transfer's time (and its operation's) unless this
    // side held it.
    void Tick();
    // The time the deadline counts: the operation's, or the transfer's own outside an operation.
    Clock::duration OperationTime() const;
    // Bytes moved so far in both directions, never less than at the last look.
    uint64_t Moved(curl_off_t down, curl_off_t up);
    // Bytes moved in the last window; false while the transfer has not run a whole window.
    bool MovedInLastWindow(Clock::duration window, uint64_t& moved) const;
    void KeepSample();

    Clock::time_point lastTick_ = Clock::now();
    Clock::duration active_{};      // the transfer's own time so far
    Clock::duration lastMovedAt_{}; // its time when a byte last moved
    uint64_t moved_ = 0;            // bytes moved so far
    uint64_t headerBytes_ = 0;
    uint64_t socketBytes_ = 0; // bytes the socket moved since the transfer began
    uint64_t socketSeen_ = 0;  // the socket's own count at the last look
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    uint64_t tooSlowBytes_ = 0; // what the last window held when the floor ended it
    std::array<Sample, kSamples> samples_{};
    size_t sampleCount_ = 0;
    size_t sampleNext_ = 0;
};

// Owns an easy handle, its header list and its watch.
struct EasyHandle {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    TransferWatch watch;
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() { Reset(); }
    void Reset();
};

// The transfer settings read from the environment for each request: PLX_STALL_TIMEOUT_S
// (default 300, 0 never), PLX_CONNECT_TIMEOUT_S (default 30, 0 libcurl's 300),
// PLX_MIN_SPEED_BPS (default 1024, 0 no floor; the floor needs the stall window, so a stall
// timeout of 0 turns it off too) and PLX_MAX_TIME_S (default 0, no deadline). A value that is
// not a non-negative whole number gives the default.
long StallTimeoutSeconds();
long ConnectTimeoutSeconds();
TransferLimits TransferLimitsSetting();

// Creates an easy handle for the request: URL, agent, share, cookie engine, TLS verification, HTTP/1.1,
// header lines in the caller's order, decoding and credentials, the connect timeout, and the
// watch (stall clock, cancel hook, error text). The body (verb, sizes, callbacks)
// is set by the caller. Answers 0 or a negative result.
long BuildEasy(const RequestSetup& setup, BodyKind body, EasyHandle& handle);

// Keeps the first failure of a run of curl_easy_setopt calls, so that a set-up reads as a list
// of options and is checked once at its end.
struct FirstFailure {
    CURLcode rc = CURLE_OK;
    void operator()(CURLcode r) {
        if (rc == CURLE_OK)
            rc = r;
    }
};

// Lets watch count the bytes of the transfer's socket where the system tells them: libcurl's
// connection sockets are opened and closed through a registry, and the transfer learns its own
// when libcurl has a connection for it.
void WatchSocketOf(CURL* easy, TransferWatch& watch, FirstFailure& set);

// Sets verb and an in-memory body that libcurl reads from body (not copied; must outlive the
// transfer).
long SetMemoryBody(CURL* easy, const std::string& verb, const char* body, uint64_t length);

// The header block of the final response, filled line by line from libcurl's header callback.
class ResponseHead {
public:
    // One line as libcurl hands it, CR LF included.
    void AddLine(const char* data, size_t length);
    bool Complete() const { return complete_; }
    long Status() const { return status_; }
    // Value of the occurrence-th header named name (case-insensitive), blanks trimmed.
    std::optional<std::string> Find(std::string_view name, uint64_t occurrence) const;
    void Clear() { *this = ResponseHead(); }

private:
    std::vector<HeaderLine> lines_;
    long status_ = 0;
    bool complete_ = false;
};

// Answers a GetResponseHeaders query from a complete header block into a malloc'd buffer.
int QueryHead(const ResponseHead& head, char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
              const char* name);

// Copies bytes into a new malloc'd, zero-terminated buffer; null when out of memory.
char* DuplicateBytes(const char* bytes, size_t count);

} // namespace tynhttp

// The request state behind a client object.
class TYNHttpRequest {
public:
    TYNHttpRequest(const char* agent, bool async);
    ~TYNHttpRequest();
    TYNHttpRequest(const TYNHttpRequest&) = delete;
    TYNHttpRequest& operator=(const TYNHttpRequest&) = delete;

    // A copy of the next request; marks its header lines as sent.
    tynhttp::RequestSetup TakeSetup();
    // The lines of a request already sent do not carry over to the next one: drops them once
    // the next request begins.
    void ForgetSentLines();
    // The synchronous bridge, created on first use; null when out of memory.
    tynhttp::SyncExchange* Sync();

    const bool async;
    tynhttp::RequestSetup setup;
    bool linesSent = false;                           // the current lines went out with a request already
    TYNHttpAsyncObject* receiver = nullptr;           // one reference held
    std::unique_ptr<tynhttp::SyncExchange> sync;      // synchronous client only
    std::shared_ptr<tynhttp::AsyncTransfer> transfer; // asynchronous client: the last one sent
};
