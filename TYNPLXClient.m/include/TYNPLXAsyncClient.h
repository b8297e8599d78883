/// @file
/// Asynchronous check-out: Checkout sends the request and returns; the response is written into
/// the sink on the transport's callback thread and reported to the thread-safe monitor, which
/// receives SetStatus and then EndTransfer last. The sink must stay alive until EndTransfer.
///
/// Arguments as for TYNPLXClient::Checkout, except: monitor must not be null; the library holds
/// a reference on it (AddRef/Release) until the transfer has ended; errors of the transfer itself
/// reach the monitor (PushError, then SetStatus with the code), while errors before the request
/// went out are filed in the error book under the cookie ("xxx=xxx" without one) and returned.
/// The first call starts the event-loop thread that runs every asynchronous transfer of the
/// process until it exits. communication is accepted for compatibility and ignored (may be null).
#pragma once

#include "TYNCollections.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXClient.h"
#include "TYNPLXStreams.h"
#include "TYNTSOutputStreamSource.h"

#include <atomic>
#include <cstdint>

class RZVSysHTTPCommunication;
class TYNHttpAsyncClient;

/// The asynchronous check-out (see the file description). Cancelling: the monitor's Progress
/// answering any negative value ends the transfer with that value as its status; the
/// process-wide cancel hook TYNHttpSetCancelHook ends it with E_ABORT. Either way the files not
/// yet complete are discarded and the monitor still receives SetStatus and EndTransfer.
class TYN_EXPORT TYNPLXAsyncClient {
public:
    /// The body encodings, as for the synchronous client.
    using StreamHandler = TYNPLXClient::StreamHandler;

    /// Sends the check-out request of jobTicket to url and returns once it is on its way: 0 when
    /// it went out (the outcome then reaches only the monitor), a negative code filed in the
    /// error book when it could not be sent. The sink (not null) must stay alive until the
    /// monitor's EndTransfer; a TYNTSOutputStreamSource receives the names as thread-safe strings.
    /// names/values, options and handler as for TYNPLXClient::Checkout.
    ///@{
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                         const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                         RZVSysHTTPCommunication* communication, StreamHandler handler, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                         const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                         StreamHandler handler, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                         RZVSysHTTPCommunication* communication, StreamHandler handler, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                         StreamHandler handler, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNTSOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                         const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                         StreamHandler handler, TYNHashDico* options);
    static long Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                         TYNListValTYNUnicodeString& values, TYNTSOutputStreamSource* sink,
                         const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                         StreamHandler handler, TYNHashDico* options);
    ///@}

private:
    friend struct TYNPLXAsyncClientTestPeer;

    static long CheckoutInternal(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                                 const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                                 RZVSysHTTPCommunication* communication, unsigned char createClient,
                                 StreamHandler handler, TYNHashDico* options);
    /// One attempt's objects and their tear-down; the two steps of an attempt.
    struct Attempt;
    static long _prepareAttempt(Attempt& attempt);
    static long _sendAttempt(Attempt& attempt, const TYNHashDico& options, bool& retry);
    static long _buildCheckoutRequest(const TYNUnicodeString& jobTicket, const TYNUnicodeString& cookie,
                                      TYNListValTYNUnicodeString& names, TYNListValTYNUnicodeString& values,
                                      char*& body, uint64_t& bodyLength, StreamHandler handler,
                                      TYNHttpAsyncClient*& client, unsigned char createClient,
                                      TYNUnicodeString& requestId);

    /// Request counter; the request id is its value modulo 10000. Incremented from any thread.
    static std::atomic<uint32_t> _uid;
};
