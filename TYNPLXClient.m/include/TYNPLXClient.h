/// @file
/// TYNPLXClient: the synchronous client API (request headers and session cookie, server
/// capability cache and ping, tickets, check-in and check-out).
///
/// Common to the public operations below:
/// - Every call runs on the caller's thread and returns when it is over; concurrent calls from
///   several threads are independent (they share only the process-wide error book, trace channels
///   and table of known servers, all thread-safe).
/// - The result is 0 (S_OK) or another non-negative value on success, a negative code on failure.
///   The reasons are filed in the error book (TYNPLXClientErrors) under the cookie passed in;
///   overloads without a cookie file them under "xxx=xxx". They stay there until read off.
/// - url is the action URL on the file server (".../servlet/plx/checkin"); the server prefix up
///   to "/servlet/plx/" identifies the server.
/// - The caller keeps ownership of everything it passes; the library keeps no pointer past the
///   return. A null monitor or options dictionary is allowed wherever the type is a pointer,
///   unless said otherwise; "reserved" strings are passed on unread (an empty string will do).
/// - userName/password are used only if the server asks for HTTP authentication.
#pragma once

#include "TYNCollections.h"
#include "TYNPLXStreams.h"

#include <cstdint>

class TYNHttpAsyncClient;
class TYNHttpClient;
class TYNPLXClientHttpStreamer;
class TYNPLXClientTracing;

/// The synchronous client: ping, tickets, check-in and check-out, each a static operation that
/// runs on the caller's thread (see the file description for the rules common to all of them).
/// Overloads without a cookie file their messages under "xxx=xxx"; overloads without
/// userName/password send no credentials.
class TYN_EXPORT TYNPLXClient {
public:
    /// Body encoding of a server.
    enum StreamHandler : int32_t {
        StreamHandlerPlain = 0,   ///< plain bodies; a check-out lets the transport decode
        StreamHandlerZip = 1,     ///< a check-in sends all files as one zip part (unless zstd)
        StreamHandlerRaw = 2,     ///< plain, without the zip form field or transport decoding
        StreamHandlerAuto = 3,    ///< the value remembered for the server, measured when none
        StreamHandlerMeasure = 4, ///< measure the latency and choose plain or zip
        StreamHandlerZstd = 5,    ///< zstd, when the server accepts it and the library is loaded
    };

    // ---- ping ----
    /// GET on the server's ".../servlet/plx/ping". latencyMs (may be null) receives the round
    /// trip in milliseconds; zstdAccepted (may be null) 1 when the server accepts zstd and the
    /// zstd library is loaded, else 0. Records the server in the table of known servers.
    static long pingPLX(const TYNUnicodeString& url, const TYNUnicodeString& cookie,
                        const TYNUnicodeString& userName, const TYNUnicodeString& password,
                        unsigned int* latencyMs, unsigned char* zstdAccepted);

    // ---- tickets ----
    /// POSTs the ticket form (action, the job ticket and params as form fields) to url and puts
    /// the server's answer body in reply. params is read, not kept; its values are
    /// TYNUnicodeString pointers owned by the caller.
    ///@{
    static long SendTicket(const TYNUnicodeString& action, const TYNUnicodeString& jobTicket,
                           const TYNUnicodeString& url, const TYNUnicodeString& cookie, TYNHashDico& params,
                           const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                           const TYNUnicodeString& password, TYNUnicodeString& reply);
    static long SendTicket(const TYNUnicodeString& action, const TYNUnicodeString& jobTicket,
                           const TYNUnicodeString& url, const TYNUnicodeString& cookie, TYNHashDico& params,
                           const TYNUnicodeString& reserved, TYNUnicodeString& reply);
    ///@}

    // ---- check-in ----
    ///@{
    /// Uploads every stream of source (must not be null: E_INVALIDARG) as one multipart body,
    /// after a ping that also chooses the encoding when handler is StreamHandlerAuto; reply
    /// receives the server's receipt. names/values are extra form fields, position k with k
    /// (same length); the library modifies these lists during the call, so they must not be
    /// shared with another thread meanwhile. monitor (may be null) is called back on the
    /// caller's thread; answering E_FAIL or E_ABORT to Progress stops the upload. options (may be null):
    /// "networkcheckinchecksum" = "true"/"false" (checksum footers, on by default). A source
    /// without streams returns 0 at once, without network traffic. The source's stores are
    /// opened, read and released by the call.
    static long Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                        const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                        TYNListValTYNUnicodeString& values, TYNInputStreamSource* source,
                        const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                        const TYNUnicodeString& password, TYNUnicodeString& reply,
                        TYNIPLXClientMonitor* monitor, TYNHashDico* options, StreamHandler handler);
    static long Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                        const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                        TYNListValTYNUnicodeString& values, TYNInputStreamSource* source,
                        const TYNUnicodeString& reserved, TYNUnicodeString& reply,
                        TYNIPLXClientMonitor* monitor, TYNHashDico* options, StreamHandler handler);
    static long Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                        TYNInputStreamSource* source, TYNUnicodeString& reply, TYNIPLXClientMonitor* monitor,
                        TYNHashDico* options, StreamHandler handler);
    ///@}

    // ---- check-out ----
    ///@{
    /// Downloads the files of jobTicket from url into the stores that sink (must not be null)
    /// hands out, after a ping; reply receives the server's text when the answer is not a file
    /// body. names/values: extra form fields, as for Checkin. monitor (may be null) is called back
    /// on the caller's thread. options (may be null) is copied, never modified:
    /// "networkcheckoutchecksum" = "true"/"false" (verify MD5 footers, on by default),
    /// "PLX_RETRY_NOT_ALLOWED" (present: a failed send is not retried). The sink decides where
    /// each file goes and owns what it creates (see TYNFileOutputStreamSource).
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                         const TYNUnicodeString& password, TYNUnicodeString& reply, StreamHandler handler,
                         TYNIPLXClientMonitor* monitor, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, TYNUnicodeString& reply, StreamHandler handler,
                         TYNIPLXClientMonitor* monitor, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         TYNOutputStreamSource* sink, StreamHandler handler, TYNIPLXClientMonitor* monitor,
                         TYNHashDico* options);
    ///@}

    /// Load-time set-up and unload of the known-server map, run by the library itself.
    ///@{
    static void _createKnownServerMap();
    static void _destroyKnownServerMap();
    ///@}

private:
    friend class TYNPLXAsyncClient;
    friend class TYNPLXClientLargeFile;
    friend struct TYNPLXClientTestPeer; // unit tests reach the private helpers through it

    // ---- request headers and session cookie ----
    static long _getPlxVersion(TYNUnicodeString& version);
    static long _getPlxVersionRequestHeader(TYNUnicodeString& header);
    static long _getVersion(TYNUnicodeString& release);
    static TYNUnicodeString _getBoundary();
    static TYNUnicodeString _makeBoundary(uint32_t seconds);
    static long _AddCookieHeader(const TYNUnicodeString& url, const TYNUnicodeString& cookie);
    static long _initHTTPClient(TYNHttpAsyncClient& client, const TYNUnicodeString& url,
                                const TYNUnicodeString& cookie, const TYNUnicodeString& contentTypeLine,
                                const char* extraLine);
    static long _initHTTPSyncClient(TYNHttpClient*& client, const TYNUnicodeString& url,
                                    const TYNUnicodeString& cookie, const TYNUnicodeString& contentTypeLine,
                                    const char* extraLine, StreamHandler handler);
    /// Creates the synchronous client of a POST (the library's agent name), with the transport's
    /// content decoding on or off; a failure is recorded under cookie.
    static long _newHTTPClient(TYNHttpClient*& client, const TYNUnicodeString& cookie, bool decoding);

    // ---- capability cache ----
    static long testLatency(StreamHandler& handler, const TYNUnicodeString& url,
                            const TYNUnicodeString& cookie, const TYNUnicodeString& userName,
                            const TYNUnicodeString& password, unsigned char useCache, unsigned char forcePing,
                            unsigned char* zstdAccepted);
    static unsigned char _IsPLXKnown(const TYNUnicodeString& url, StreamHandler& handler);
    static long _SetPLXAsKnown(const TYNUnicodeString& url, StreamHandler handler);
    static bool _serverPrefix(const TYNUnicodeString& url, TYNUnicodeString& prefix);
    static long _dumpResponseBody(TYNHttpClient& client, long code);
    static long _printErrorAndDumpResponseBody(TYNHttpClient& client, const TYNUnicodeString& cookie,
                                               TYNUnicodeString& statusCode);
    /// Server prefix -> StreamHandler (0, 1 or 2) of every server measured so far; created at load.
    static TYNSysTSHashMapOfUnicodeStringToInt* _KnownPLXZip;

    // ---- tickets and form encoding ----
    static long _buildSendTicketRequest(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                        const TYNUnicodeString& cookie, TYNHashDico& params, char*& body,
                                        uint64_t& bodyLength, TYNHttpClient*& client);
    static long _getFormParams(const TYNHashDico& params, char*& body, uint64_t& bodyLength);
    static long _getFormParams(const TYNListValTYNUnicodeString& names,
                               const TYNListValTYNUnicodeString& values, char*& body, uint64_t& length);
    static TYNUnicodeString _URLEncode(const TYNUnicodeString& value);
    /// Sends a built ticket request and reads the reply; every failure is recorded under cookie.
    static long _exchangeTicket(TYNHttpClient& client, const char* body, uint64_t bodyLength,
                                const TYNUnicodeString& cookie, TYNUnicodeString& reply);

    // ---- check-in ----
    /// What one check-in request owns, released on every way out, and the steps of its exchange
    /// (TYNPLXClientCheckin.cpp).
    struct CheckinExchange;

    // ---- check-in request building ----
    static long _buildCheckinRequest(
        const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
        TYNUnicodeString& boundary, TYNUnicodeString& closingBoundary, TYNListValTYNUnicodeString& names,
        TYNListValTYNUnicodeString& values, char*& formFields, uint64_t& formFieldsLength,
        char**& fileHeaders, unsigned int streamCount, unsigned char& chunked, uint64_t& contentLength,
        TYNInputStreamSource& source, char*& closingBoundaryBytes, TYNPLXClientHttpStreamer*& streamer,
        TYNIPLXClientMonitor* monitor, TYNHttpClient*& client, unsigned char networkChecksum,
        StreamHandler handler, TYNPLXClientTracing* statistics, unsigned char zstd);
    static long _getFormField(const TYNListValTYNUnicodeString& names,
                              const TYNListValTYNUnicodeString& values, const TYNUnicodeString& boundary,
                              char*& block, uint64_t& length);
    static long _cleanupCheckinRequest(char*& buffer1, uint64_t& length1, char*& buffer2, uint64_t& length2,
                                       uint64_t& length3, TYNUnicodeString& string1,
                                       TYNUnicodeString& string2, TYNUnicodeString& string3,
                                       unsigned int& streamCount, char**& fileHeaders, unsigned char& chunked,
                                       uint64_t& length4, uint64_t& length5, TYNHttpClient*& client,
                                       char*& buffer3, char*& buffer4, TYNPLXClientHttpStreamer*& streamer);

    // ---- check-out request building ----
    static long _buildCheckoutRequest(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                      const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                      TYNListValTYNUnicodeString& values, char*& body, uint64_t& bodyLength,
                                      StreamHandler handler, TYNHttpClient*& client,
                                      unsigned char networkChecksum);

    /// Decision on network checksums shared by check-in and check-out: the option key decides
    /// (on when absent), then "PLX_NETWORK_CRC" may force it on or off.
    static unsigned char _networkChecksumDecision(const TYNHashDico* options, const char* optionKey);
};
