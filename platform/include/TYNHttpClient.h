/// @file
/// HTTP transport: synchronous and asynchronous clients over libcurl, the streamed-body base
/// class, the callback receiver base and the process-wide cookie store.
///
/// Option numbers, request flags and header-query levels follow WinINet's meaning.
#pragma once

#include "TYNUnicodeString.h"

#include <atomic>
#include <cstdint>
#include <memory>

constexpr unsigned long TYN_HTTP_OPTION_USERNAME = 28;
constexpr unsigned long TYN_HTTP_OPTION_PASSWORD = 29;
constexpr unsigned long TYN_HTTP_OPTION_DECODING = 65; // one-byte boolean
constexpr unsigned long TYN_HTTP_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr unsigned long TYN_HTTP_ADDREQ_FLAG_COALESCE = 0x40000000;
constexpr unsigned long TYN_HTTP_QUERY_STATUS_CODE = 19;
constexpr unsigned long TYN_HTTP_QUERY_CUSTOM = 65535;
/// The state a TYNSysHttpStreamer::Stream reports: producing the body, or ended (after the whole
/// body, or after a failed Send).
constexpr int TYN_HTTP_STREAM_PRODUCING = 2;
constexpr int TYN_HTTP_STREAM_ENDED = 1;

/// How the transport behaves (libcurl underneath):
/// - HTTP/1.1 only, persistent connections always (flag 0x00400000 is accepted; connections are
///   kept alive whether it is given or not). Redirects are not followed.
/// - Every request, synchronous or asynchronous, uses one process-wide libcurl share: cookie store
///   (filled by TYNSysSetCookie and by the servers' Set-Cookie answers), connection cache, DNS cache
///   and TLS sessions. A ping followed by a ticket to the same server reuses one TCP connection.
/// - TLS peers and host names are always verified. PLX_CA_FILE, when set and not empty, names a CA
///   bundle (PEM) that REPLACES libcurl's default bundle for every request.
/// - Proxies follow libcurl's usual environment variables (http_proxy, https_proxy, no_proxy, ...).
///   The agent argument becomes the User-Agent; mode1 and mode2 are accepted and not used.
/// - Request header lines go on the wire in the order they were added, after the lines libcurl
///   writes itself first (request line, Host, Authorization, User-Agent, Accept when the caller
///   gave none, Cookie) and before Content-Length (a chunked body's "Transfer-Encoding: chunked"
///   comes last). libcurl's "Expect: 100-continue" and its default form Content-Type are never
///   sent. A line with an empty value is sent as "Name:".
///   AddRequestHeaders flags: 0x40000000 coalesces with a line of the same name (", "),
///   0x01000000 coalesces with "; ", 0x80000000 replaces it (an empty value removes it),
///   0x10000000 adds only when the name is new; no flag appends a new line.
///   OpenRequest starts a new request: lines added before it (and since the last send) belong to
///   it; the lines of a request already sent are dropped.
/// - Option 65 (automatic content decoding) off, the default: the body arrives exactly as the
///   server sent it. On: a Content-Encoding that the server applied (gzip, deflate, and what
///   libcurl supports) is decoded; no Accept-Encoding line is added for it (the caller adds one
///   when it wants to advertise an encoding), as the WinINet option does.
/// - Options 28/29: the credentials are used only when the user name is not empty; libcurl picks
///   the scheme the server asks for (CURLAUTH_ANY). A streamed body cannot be sent twice, so a
///   streamed request to a server that asks for authentication fails.
/// - Memory: a streamed upload never copies the body (Send hands its bytes straight to libcurl);
///   DownloadEx reads through one bounded buffer (TYN_HTTP_DOWNLOAD_BUFFER bytes) and pauses the
///   transfer while it is full; DownloadBlock hands that buffer over whole (no copy of the body on
///   its way to the caller) and the next bytes go into a fresh one. libcurl receives in pieces of
///   256 KiB, synchronous and asynchronous alike. Get and Download return whole bodies, for small
///   replies.
/// - Passwords and cookie values never appear in a trace.
/// - Limits, read for every request from the calling thread's call settings (TYNSettings.h) or
///   else the environment: PLX_CONNECT_TIMEOUT_S (seconds, default 30; 0 leaves libcurl's own
///   300) bounds connecting (TCP and TLS); PLX_STALL_TIMEOUT_S (seconds, default 300, 0 never)
///   fails a transfer in which no byte moved in either direction for that long;
///   PLX_MIN_SPEED_BPS (default 1024, 0 none) fails one that moved fewer bytes per second than
///   that on average over the last stall-timeout seconds, once it has run that long;
///   PLX_MAX_TIME_S (default 0, none) ends it once the operation it belongs to (a check-in, a
///   check-out and its ping, retry or fallback) has run that long in all. Time that this side held
///   the transfer back (a synchronous download waiting for DownloadEx, a streamed upload waiting
///   for the next Send, an asynchronous receiver's flow control) is not counted. All fail with
///   TYN_HTTP_E_TIMEOUT. Each transfer, also each asynchronous one, has its own clock.
/// - Why a transfer failed: libcurl's own text (or "Transfer timed out: no byte moved for N
///   seconds", "Transfer too slow: N bytes in the last S s", "Transfer deadline of S s reached",
///   "Transfer cancelled") is noted for the thread that learns of the failure (see
///   TYNNoteFailureReason in TYNSystem.h): the caller's thread for synchronous requests and for a
///   failed asynchronous SendRequest, the transport thread around the receiver's last callback.
/// - An empty reply body is an empty body: Get and Download answer an empty, zero-terminated
///   buffer, never null, on success.
constexpr uint32_t TYN_HTTP_DOWNLOAD_BUFFER = 512 * 1024;

/// Transport results: negative HRESULT-style values. The WinINet-like ones carry the Win32 code
/// of the matching WinINet error in their low word (HRESULT_FROM_WIN32).
constexpr int32_t TYN_HTTP_E_TIMEOUT = static_cast<int32_t>(0x80072EE2u);             // operation timed out
constexpr int32_t TYN_HTTP_E_INVALID_URL = static_cast<int32_t>(0x80072EE5u);         // URL malformed
constexpr int32_t TYN_HTTP_E_UNRECOGNIZED_SCHEME = static_cast<int32_t>(0x80072EE6u); // not http/https
constexpr int32_t TYN_HTTP_E_NAME_NOT_RESOLVED = static_cast<int32_t>(0x80072EE7u);   // host or proxy name
constexpr int32_t TYN_HTTP_E_INCORRECT_HANDLE_STATE = static_cast<int32_t>(0x80072EF3u); // call out of order
constexpr int32_t TYN_HTTP_E_CANNOT_CONNECT = static_cast<int32_t>(0x80072EFDu);     // refused / unreachable
constexpr int32_t TYN_HTTP_E_CONNECTION_ABORTED = static_cast<int32_t>(0x80072EFEu); // closed before the end
constexpr int32_t TYN_HTTP_E_CONNECTION_RESET = static_cast<int32_t>(0x80072EFFu);   // send/receive failed
constexpr int32_t TYN_HTTP_E_HEADER_NOT_FOUND = static_cast<int32_t>(0x80072F76u); // no such response header
constexpr int32_t TYN_HTTP_E_INVALID_SERVER_RESPONSE =
    static_cast<int32_t>(0x80072F78u); // not HTTP, bad encoding
constexpr int32_t TYN_HTTP_E_SECURE_FAILURE =
    static_cast<int32_t>(0x80072F8Fu); // TLS handshake or certificate
/// A streamed body whose length differs from the announced Content-Length.
constexpr int32_t TYN_HTTP_E_BODY_LENGTH = static_cast<int32_t>(0x8007000Du);
// Also used: E_ABORT (the receiver answered negative, or the server answered an error status
// before the upload was complete and the rest of the body was not sent), E_OUTOFMEMORY,
// E_INVALIDARG (bad argument, malformed header line or cookie), E_FAIL (anything else).

/// One delivered block of an asynchronous response.
struct TYNHttpAsyncReceiveInfo {
    int32_t status = 0;   // negative: transport error
    uint32_t count = 0;   // 0 ends the body
    char* data = nullptr; // malloc'd block; the receiver releases it with free()
};
struct TYNHttpAsyncSendInfo {
    int32_t status = 0;
};

/// Callback receiver. Reference count 1 at construction, changed atomically, destroys at 0.
/// Delivery contract of the asynchronous client: every callback runs on the one transport thread.
/// The first ReceiveCallBack comes when the response headers are complete (GetResponseHeaders on
/// the client then answers at once), then one call per block in order, then one call with count 0
/// and status 0. A transport failure after the request went out ends the sequence with a call of
/// negative status and count 0 instead (it may be the first call when no header ever arrived).
/// After a negative answer of the receiver nothing more is delivered. When SendRequest answers
/// negative nothing is delivered at all. The transfer holds its own reference from SendRequest
/// until its last callback has returned, so the receiver may destroy its client in a callback.
class TYN_EXPORT TYNHttpAsyncObject {
public:
    TYNHttpAsyncObject() = default;
    virtual ~TYNHttpAsyncObject() = default;
    virtual bool WantsSendCallBack() { return false; }
    virtual bool WantsProgressCallBack() { return false; }
    virtual bool WantsHeaderCallBack() { return false; }
    virtual long SendCallBack(int index, TYNHttpAsyncSendInfo* info);
    virtual long HeaderCallBack(int index, void* info);
    /// Called on the transport's callback thread, one block at a time, in order; the first call
    /// comes only when the response headers are complete. A negative answer ends the transfer.
    virtual long ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) = 0;

    uint32_t AddRef() { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release();

private:
    std::atomic<uint32_t> refCount_{1};
};

/// Base of streamed request bodies. The transport calls GetType, then Stream, which produces the
/// whole body through Send.
class TYN_EXPORT TYNSysHttpStreamer {
public:
    TYNSysHttpStreamer() = default;
    virtual ~TYNSysHttpStreamer() = default;
    /// length: the body length (used when not chunked); isChunked: 1 for chunked encoding.
    virtual long GetType(uint64_t& length, int& isChunked) = 0;
    /// Produces the body; state is TYN_HTTP_STREAM_PRODUCING (2) while producing,
    /// TYN_HTTP_STREAM_ENDED (1) at the end or after a failed Send.
    virtual long Stream(uint64_t& sent, int& state) = 0;
    virtual long Rewind() = 0;

    /// Bytes of the body produced on demand (SendFrom), written straight where the transport
    /// wants them.
    class Source {
    public:
        virtual ~Source() = default;
        /// Writes the next length bytes to dest; negative on failure, which fails the SendFrom
        /// with that result.
        virtual long Fill(char* dest, size_t length) = 0;
    };

    /// Transport side: where Send delivers. Not for library code.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual long Push(const char* bytes, uint64_t count) = 0;
        /// count bytes that source writes in order, as libcurl asks for them. This default fills
        /// one block of count bytes and pushes it.
        virtual long PushFrom(Source& source, uint64_t count);
    };
    void AttachSink(Sink* sink) { sink_ = sink; }

protected:
    /// Hands bytes to the transport; returns once they are taken. Non-negative on success.
    long Send(const char* bytes, uint64_t count);
    /// Hands count bytes to the transport that source writes straight into libcurl's upload
    /// buffer, in as many Fill calls as libcurl needs; returns once all are taken. The same piece
    /// of the body as a Send of those bytes, without the copy into a buffer of the caller.
    long SendFrom(Source& source, uint64_t count);

private:
    Sink* sink_ = nullptr;
};

class TYNHttpRequest;

/// Asynchronous client: responses are delivered on the transport's callback thread (one
/// process-wide event loop, started on first use). The synchronous TYNHttpClient derives from it
/// and offers the same request operations.
class TYN_EXPORT TYNHttpAsyncClient {
public:
    TYNHttpAsyncClient(const char* agent, int mode1, int mode2, bool async = true);
    virtual ~TYNHttpAsyncClient();
    TYNHttpAsyncClient(const TYNHttpAsyncClient&) = delete;
    TYNHttpAsyncClient& operator=(const TYNHttpAsyncClient&) = delete;

    /// 28 user name, 29 password (value: characters, length: their count), 65 automatic content
    /// decoding (value: one-byte boolean).
    int SetOptions(unsigned long option, const void* value, unsigned long length);
    int OpenRequest(const char* verb, const TYNUnicodeString& url, unsigned long flags,
                    const char** acceptTypes);
    /// One header line ending in CR LF; flag 0x40000000 coalesces with a header of the same name.
    int AddRequestHeaders(const char* line, unsigned long flags);
    /// Sends the request with body (copied; no pointer kept). Synchronous client: returns once the
    /// response headers are in. Asynchronous client: returns once the request (headers and body)
    /// was written to a connection, or the answer began, negative when that failed (cannot
    /// connect, connection lost before that point); it needs a receiver (E_INVALIDARG otherwise).
    /// Called on the transport thread itself (from a callback) it does not wait and answers 0.
    /// Destroying the client does not stop a transfer in flight: it runs to its end.
    virtual int SendRequest(const char* body, uint64_t length);
    /// level 19: status code as text; level 65535: the value of the header name ("Name" or
    /// "Name: ", case-insensitive). buffer is malloc'd and zero-terminated; length excludes the
    /// terminator; the caller frees it. Negative when absent (TYN_HTTP_E_HEADER_NOT_FOUND; buffer
    /// null). index, when given, picks the *index-th occurrence of the name (0 first) and is
    /// advanced on success. Synchronous client: drives the exchange until the headers are in.
    /// Asynchronous client: answers at once on the transport thread, waits for the header block
    /// on any other thread. Before any request: TYN_HTTP_E_INCORRECT_HANDLE_STATE.
    int GetResponseHeaders(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
                           const char* name);
    /// Registers the receiver (one reference kept) for the asynchronous response.
    int SetAsycObject(TYNHttpAsyncObject* receiver);

protected:
    std::unique_ptr<TYNHttpRequest> request_;
};

class TYN_EXPORT TYNHttpClient : public TYNHttpAsyncClient {
public:
    TYNHttpClient(const char* agent, int mode1, int mode2);
    ~TYNHttpClient() override;

    int SendRequest(const char* body, uint64_t length) override;
    /// Sends a streamed body and returns when it is complete and the response headers are in.
    /// GetType chooses a fixed Content-Length or chunked; each Send returns once libcurl has taken
    /// its bytes (nothing is copied). Results: the streamer's own failure (its Stream result);
    /// TYN_HTTP_E_BODY_LENGTH when a fixed-length body is shorter or longer than announced; a
    /// transport error. When the server answers an error status (>= 300) before the body is
    /// complete, the pending Send fails with E_ABORT, the upload ends and SendRequest answers 0 so
    /// that the caller reads that status and its body. The body cannot be sent twice: Rewind is
    /// never called.
    int SendRequest(TYNSysHttpStreamer* streamer);
    /// GET url; body (malloc'd, caller frees) and length receive the whole reply body, status the
    /// HTTP status. 0 on success (any HTTP status), negative on a transport error. mode is not
    /// used. The header lines added so far and options 28/29 apply; the response headers stay
    /// available to GetResponseHeaders.
    int Get(const TYNUnicodeString& url, int mode, char*& body, uint64_t& length, long& status);
    /// The rest of the body; buffer malloc'd and zero-terminated (empty, not null, when the body is
    /// empty), caller frees.
    /// A body cut short is a transport error, never a shorter body.
    int Download(uint64_t& length, char*& buffer);
    /// The next block of at most max bytes (malloc'd, zero-terminated, null when length is 0).
    /// Waits until at least one byte is there or the body ended; done becomes non-zero with the
    /// last block (or with an empty block after it). A body cut short gives a negative result
    /// once the bytes received were handed out, never done.
    int DownloadEx(uint32_t max, uint64_t& length, char*& buffer, int& done);
    // The next block of the body in one piece of up to TYN_HTTP_DOWNLOAD_BUFFER bytes, for
    // readers of bulk bodies: waits until the download buffer is full (half of it or more)
    // or the body ended, and hands over that buffer itself, not a copy. Otherwise as DownloadEx
    // (malloc'd, zero-terminated, null when length is 0; done, failures).
    int DownloadBlock(uint64_t& length, char*& buffer, int& done);
};

/// Cancel hook of every transfer, synchronous or asynchronous: asked about once a second, also
/// while no byte arrives, on the thread that drives the transfer (the caller's for synchronous
/// requests, the transport thread for asynchronous ones); a non-zero answer ends the transfer
/// with E_ABORT. Null removes it. The hook must be callable from any thread at any time.
TYN_EXPORT void TYNHttpSetCancelHook(int (*hook)(void* context), void* context);
// What the cancel hook answers now (false without one): for work between transfers that must
// stop where a transfer would.
TYN_EXPORT bool TYNHttpCancelRequested();

/// A cancel flag of the calling thread's own transfers.
///
/// From construction to destruction, every transfer that the calling thread starts - the
/// synchronous ones, and the asynchronous ones whose request it sends, which keep the flag on
/// the transport thread until they end - reads `*cancelled` as often as it asks the
/// process-wide hook (about once a second, also while no byte arrives); once it is true, that
/// transfer alone ends with E_ABORT ("Transfer cancelled"). Transfers of other threads are not
/// affected. Each transfer shares the ownership of the flag, so the caller may drop its own
/// reference at any time. Scopes nest (the innermost one counts) and end on the thread that
/// made them, in reverse order. A null flag makes a scope without a flag.
class TYN_EXPORT TYNHttpCallCancelScope {
public:
    /// Installs cancelled as the calling thread's flag until the destructor.
    explicit TYNHttpCallCancelScope(std::shared_ptr<const std::atomic<bool>> cancelled);
    /// Puts back the flag of the scope this one covered.
    ~TYNHttpCallCancelScope();
    TYNHttpCallCancelScope(const TYNHttpCallCancelScope&) = delete;
    TYNHttpCallCancelScope& operator=(const TYNHttpCallCancelScope&) = delete;

    /// The innermost scope's flag on the calling thread; null when there is none.
    static std::shared_ptr<const std::atomic<bool>> Current();

private:
    std::shared_ptr<const std::atomic<bool>> cancelled_;
    const TYNHttpCallCancelScope* previous_;
};

/// Registers a cookie ("name=value ; Path=... ; Domain=... ; Version=...") for url in the
/// process-wide store; later requests to that server carry it. 0 when registered. Without Domain
/// the cookie is host-only (the URL's host); a Domain must be that host or a domain above it.
/// Without Path it belongs to the directory of the URL's path. It is a session cookie (no expiry,
/// not secure-only); Version and other attributes are accepted and not used; flags is not used.
/// Negative (E_INVALIDARG) for a malformed cookie or URL or a foreign Domain.
TYN_EXPORT long TYNSysSetCookie(const TYNUnicodeString& url, const TYNUnicodeString& cookie, int flags);
