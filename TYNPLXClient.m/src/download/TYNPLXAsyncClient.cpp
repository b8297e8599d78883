// The asynchronous check-out: checks, capability step, request building and the send happen on
// the caller's thread; the response is processed by a TYNPLXHttpAsyncObject on the transport's
// callback thread. The sender holds a mutex until SendRequest has returned, and the first
// callback waits for it, so no part of the response is handled while this thread still works
// with the client and the response object.
#include "TYNPLXAsyncClient.h"

#include "TYNHttpClient.h"
#include "TYNHttpOperation.h"
#include "TYNPLXCheckoutFields.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXHttpAsyncObject.h"
#include "TYNPLXZstd.h"
#include "TYNSettings.h"
#include "TYNSystem.h"
#include "client/TYNPLXClientHeaderLines.h"

#include <memory>
#include <new>

// Starts a check-out and returns once the request is sent, while the transfer itself may still be
// running. The public forms all lead to CheckoutInternal, which settles the encoding through
// testLatency, builds the form, registers a response object with the client and sends. Once the
// response object exists it takes charge of client, mutex and statistics, so the tear-down depends
// on how far the call came. A first send that fails is repeated once, by a recursive call with a
// mark in the options.
std::atomic<uint32_t> TYNPLXAsyncClient::_uid{0};

namespace {

constexpr uint32_t kRequestIdModulus = 10000;
// Every public form creates the attempt's client; the response object then owns it.
constexpr unsigned char kCreateClient = 1;

// A mutex that this thread holds from its creation, and that another thread may lock and
// destroy once it is released.
TYNMutex* newHeldMutex() {
    return new (std::nothrow) TYNMutex(1, 1, 0);
}

long checkArguments(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                    const TYNUnicodeString& cookie, const TYNOutputStreamSource* sink,
                    const TYNIPLXClientMonitorTS* monitor) {
    if (cookie.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXAsyncClient Empty KWM session cookie leaving ");
    if (sink == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXAsyncClient No OutputStreamSource leaving...");
    if (monitor == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXAsyncClient No Callback leaving...");
    return TYNPLXCheckTicketAndUrl(cookie, jobTicket, url);
}

} // namespace

// The short forms supply what they leave out and forward to the full form of their sink kind; the
// transport communication argument is accepted for compatibility and not used. The forms that take
// the thread-safe sink do exactly what the forms with the plain sink do.
long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                                 const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                                 RZVSysHTTPCommunication* /*communication*/, StreamHandler handler,
                                 TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, sink, reserved, userName, password, monitor,
                    handler, options);
}

long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                                 const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                                 StreamHandler handler, TYNHashDico* options) {
    return CheckoutInternal(jobTicket, url, cookie, names, values, sink, reserved, userName, password,
                            monitor, nullptr, kCreateClient, handler, options);
}

long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                                 RZVSysHTTPCommunication* /*communication*/, StreamHandler handler,
                                 TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, sink, reserved, monitor, handler, options);
}

long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                                 StreamHandler handler, TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, sink, reserved, TYNUnicodeString(),
                    TYNUnicodeString(), monitor, handler, options);
}

long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNTSOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                                 const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                                 StreamHandler handler, TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, static_cast<TYNOutputStreamSource*>(sink),
                    reserved, userName, password, monitor, handler, options);
}

long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNTSOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                                 StreamHandler handler, TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, static_cast<TYNOutputStreamSource*>(sink),
                    reserved, monitor, handler, options);
}

// The objects of one attempt: the statistics object, the mutex that this thread holds until
// SendRequest has returned (the first callback waits for it), the request id, the body, the client
// and the response object. Destroying the attempt tears them down. After a successful send only
// this thread's reference is dropped. Otherwise the client is taken back from the response object
// and destroyed here, which drops the client's reference to the response object; dropping ours then
// destroys the response object, which destroys the mutex and the statistics object and reports
// "Aborting" when it still holds the monitor. Each of the three is destroyed exactly once.
struct TYNPLXAsyncClient::Attempt {
    Attempt(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
            TYNListValTYNUnicodeString& names, TYNListValTYNUnicodeString& values,
            TYNOutputStreamSource* sink, TYNIPLXClientMonitorTS* monitor, unsigned char createClient,
            StreamHandler handler, unsigned char checksum, TYNPLXClientTracing* statistics)
        : jobTicket(jobTicket), url(url), cookie(cookie), names(names), values(values), sink(sink),
          monitor(monitor), createClient(createClient), handler(handler), checksum(checksum),
          statistics(statistics), mutex(newHeldMutex()), mutexHeld(mutex != nullptr),
          requestId(TYNUnicodeString::Format(
              "%d", static_cast<int>(_uid.fetch_add(1, std::memory_order_relaxed) % kRequestIdModulus))) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    ~Attempt() {
        releaseMutex();
        if (response != nullptr) {
            if (!sent)
                delete response->DetachClient();
            response->Release();
        } else {
            delete client;
            delete statistics;
            delete mutex;
        }
        delete[] body;
    }

    void releaseMutex() {
        if (!mutexHeld)
            return;
        mutexHeld = false;
        mutex->Unlock();
    }

    const TYNUnicodeString& jobTicket;
    const TYNUnicodeString& url;
    const TYNUnicodeString& cookie;
    TYNListValTYNUnicodeString& names;
    TYNListValTYNUnicodeString& values;
    TYNOutputStreamSource* sink;
    TYNIPLXClientMonitorTS* monitor;
    unsigned char createClient;
    StreamHandler handler;
    unsigned char checksum;
    TYNPLXClientTracing* statistics;
    TYNMutex* mutex;
    bool mutexHeld;
    TYNUnicodeString requestId;
    char* body = nullptr;
    uint64_t bodyLength = 0;
    TYNHttpAsyncClient* client = nullptr;
    TYNPLXHttpAsyncObject* response = nullptr;
    bool sent = false;
};

long TYNPLXAsyncClient::CheckoutInternal(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                         const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                                         const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                                         RZVSysHTTPCommunication* communication, unsigned char createClient,
                                         StreamHandler handler, TYNHashDico* options) {
    TYNPLXClientTracing::initTracing();
    // The options' values stand in for the environment's settings during this call; the response
    // object captures them for the event-loop thread.
    const TYNSettingsScope settings(options);
    // Its ping, its request (whose transfer the event-loop thread finishes) and a retry count
    // against one deadline.
    const TYNHttpOperationScope operation;
    PLX_TRACE_INFO("TYNPLXAsyncClient::Checkout %s", "entering");
    long result = checkArguments(jobTicket, url, cookie, sink, monitor);
    if (TYNFailed(result))
        return result;

    TYNHashDico localOptions(kTYNPLXLocalOptionBuckets);
    TYNPLXCopyOptions(localOptions, options);
    const unsigned char checksum =
        TYNPLXClient::_networkChecksumDecision(&localOptions, kCheckoutChecksumOption);

    auto statistics =
        std::unique_ptr<TYNPLXClientTracing>(new (std::nothrow) TYNPLXClientTracing("Checkout"));
    result = TYNPLXClient::testLatency(handler, url, cookie, userName, password, kTYNPLXLatencyUseCache,
                                       kTYNPLXLatencyForcePing, nullptr);
    if (TYNFailed(result))
        return result;

    bool retry = false;
    {
        Attempt attempt(jobTicket, url, cookie, names, values, sink, monitor, createClient, handler, checksum,
                        statistics.release());
        result = _prepareAttempt(attempt);
        if (TYNSucceeded(result)) {
            const long sent = _sendAttempt(attempt, localOptions, retry);
            if (TYNFailed(sent))
                result = sent;
        }
    }
    // The failed attempt is torn down before the retry begins: its client and its response object
    // (which forgot the monitor, so nothing reaches the caller) are gone before the retry creates
    // its own, and a check-out never holds two clients at once.

    if (retry) {
        TYNPLXMarkRetry(localOptions);
        result = CheckoutInternal(jobTicket, url, cookie, names, values, sink, reserved, userName, password,
                                  monitor, communication, createClient, handler, &localOptions);
        if (TYNFailed(result))
            result = TYNPLXClientErrors::addErrorMsg(result, cookie, "AsyncCheckout retry failure!");
    }
    PLX_TRACE_INFO("TYNPLXAsyncClient::Checkout %s", "exiting");
    return result;
}

// Everything before the send: the request, the response object, its registration with the client
// and the client's headers.
long TYNPLXAsyncClient::_prepareAttempt(Attempt& attempt) {
    long result = _buildCheckoutRequest(attempt.jobTicket, attempt.cookie, attempt.names, attempt.values,
                                        attempt.body, attempt.bodyLength, attempt.handler, attempt.client,
                                        attempt.createClient, attempt.requestId);
    if (TYNFailed(result))
        return result;
    attempt.response = new (std::nothrow) TYNPLXHttpAsyncObject(
        attempt.client, attempt.sink, attempt.checksum, attempt.handler, attempt.monitor,
        attempt.createClient, attempt.requestId, attempt.mutex, attempt.statistics);
    if (attempt.response == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, attempt.cookie,
                                               "new TYNPLXHttpAsyncObject failed");
    const int registered = attempt.client->SetAsycObject(attempt.response);
    if (registered < 0)
        return TYNPLXClientErrors::addErrorMsg(registered, attempt.cookie,
                                               "Failed to set AsyncObject on HTTPlient");
    return TYNPLXClient::_initHTTPClient(*attempt.client, attempt.url, attempt.cookie, kFormContentTypeLine,
                                         attempt.checksum ? kCheckoutChecksumLine : nullptr);
}

// The send. When it went out, the mutex is released and the callback thread owns the response.
// When it failed, the response object forgets the monitor; the first attempt then asks for a
// retry (0), the retry itself records the failure.
long TYNPLXAsyncClient::_sendAttempt(Attempt& attempt, const TYNHashDico& options, bool& retry) {
    if (attempt.statistics)
        attempt.statistics->ReadStart();
    const int sent = attempt.client->SendRequest(attempt.body, attempt.bodyLength);
    if (sent == 0) {
        attempt.sent = true;
        attempt.releaseMutex();
        return 0;
    }
    attempt.response->Forget();
    if (options.Has(kTYNPLXRetryNotAllowed))
        return TYNPLXClientErrors::addErrorMsg(sent, attempt.cookie, "AsyncCheckout SendRequest failed!");
    PLX_TRACE_INFO("TYNPLXAsyncClient First SendRequest failed with : %x, RETRY",
                   static_cast<unsigned>(sent));
    retry = true;
    return 0;
}

long TYNPLXAsyncClient::_buildCheckoutRequest(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
    TYNListValTYNUnicodeString& values, char*& body, uint64_t& bodyLength, StreamHandler handler,
    TYNHttpAsyncClient*& client, unsigned char createClient, TYNUnicodeString& requestId) {
    if (createClient)
        client = new (std::nothrow) TYNHttpAsyncClient(kPLXAgent, kPLXClientMode, kPLXClientMode, true);
    if (client == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_FAIL, cookie, "new TYNHttpAsyncClient failed");

    // The response object decodes zstd itself; the transport never decodes.
    const unsigned char decoding = 0;
    client->SetOptions(TYN_HTTP_OPTION_DECODING, &decoding, 1);
    if (handler == TYNPLXClient::StreamHandlerZstd && TYNPLXZstdAvailable()) {
        const int added = client->AddRequestHeaders(kAcceptZstdLine, TYN_HTTP_ADDREQ_FLAG_COALESCE);
        if (added != 0)
            return TYNPLXClientErrors::addErrorMsg(added, cookie,
                                                   "Adding content encoding to request header failed!");
    }
    PLX_TRACE_INFO("TYNPLXAsyncClient::_buildCheckoutRequest AsyncRequest ID : %s", UTF8(requestId));
    TYNPLXAppendCheckoutFields(names, values, jobTicket, handler);
    const long result = TYNPLXClient::_getFormParams(names, values, body, bodyLength);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(result, cookie, "_getFormParams failed !");
    return result;
}
