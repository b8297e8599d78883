// The asynchronous check-out: checks, capability step, request building and the send happen on
// the caller's thread; the response is processed by a TYNPLXHttpAsyncObject on the transport's
// callback thread. The sender holds a mutex until SendRequest has returned, and the first
// callback waits for it, so no part of the response is handled while this thread still works
// with the client and the response object.
#include "TYNPLXAsyncClient.h"

#include "TYNHttpClient.h"
#include "TYNPLXCheckoutFields.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXHttpAsyncObject.h"
#include "TYNPLXZstd.h"
#include "TYNSystem.h"
#include "client/TYNPLXClientHeaderLines.h"

#include <memory>
#include <new>

std::atomic<uint32_t> TYNPLXAsyncClient::_uid{0};

namespace {

constexpr uint32_t kRequestIdModulus = 10000;

const TYNUnicodeString& retryMarkValue() {
    static const TYNUnicodeString value("true");
    return value;
}

} // namespace

// The short forms supply what they leave out and forward to the full form of their sink kind; the
// transport communication argument is accepted for compatibility and not used.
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
                            monitor, nullptr, 1, handler, options);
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
    return CheckoutInternal(jobTicket, url, cookie, names, values, sink, reserved, userName, password,
                            monitor, nullptr, 1, handler, options);
}

long TYNPLXAsyncClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                 TYNListValTYNUnicodeString& values, TYNTSOutputStreamSource* sink,
                                 const TYNUnicodeString& reserved, TYNIPLXClientMonitorTS* monitor,
                                 StreamHandler handler, TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, sink, reserved, TYNUnicodeString(),
                    TYNUnicodeString(), monitor, handler, options);
}

long TYNPLXAsyncClient::CheckoutInternal(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                         TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                                         const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                                         const TYNUnicodeString& password, TYNIPLXClientMonitorTS* monitor,
                                         RZVSysHTTPCommunication* communication, unsigned char createClient,
                                         StreamHandler handler, TYNHashDico* options) {
    TYNPLXClientTracing::initTracing();
    PLX_TRACE_INFO("TYNPLXAsyncClient::Checkout %s", "entering");
    if (cookie.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXAsyncClient Empty KWM session cookie leaving ");
    if (sink == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXAsyncClient No OutputStreamSource leaving...");
    if (monitor == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXAsyncClient No Callback leaving...");
    if (jobTicket.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty job ticket ");
    if (url.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty checkout URL ");

    // The caller's dictionary is never changed: the retry mark goes into a copy.
    TYNHashDico localOptions(10);
    if (options != nullptr)
        for (const auto& entry : *options)
            localOptions.Put(entry.first, entry.second);
    const unsigned char checksum =
        TYNPLXClient::_networkChecksumDecision(&localOptions, "networkcheckoutchecksum");

    auto* statistics = new (std::nothrow) TYNPLXClientTracing("Checkout");
    long result = TYNPLXClient::testLatency(handler, url, cookie, userName, password, 1, 0, nullptr);
    if (TYNFailed(result)) {
        delete statistics;
        return result;
    }

    // Held by this thread until SendRequest has returned; the first callback waits for it.
    auto* mutex = new (std::nothrow) TYNMutex(1, 1, 0);
    bool mutexHeld = mutex != nullptr;
    TYNUnicodeString requestId = TYNUnicodeString::Format(
        "%d", static_cast<int>(_uid.fetch_add(1, std::memory_order_relaxed) % kRequestIdModulus));

    char* body = nullptr;
    uint64_t bodyLength = 0;
    TYNHttpAsyncClient* client = nullptr;
    TYNPLXHttpAsyncObject* response = nullptr;
    bool sentOk = false;
    bool retry = false;

    result = _buildCheckoutRequest(jobTicket, cookie, names, values, body, bodyLength, handler, client,
                                   createClient, requestId);
    if (TYNSucceeded(result)) {
        response = new (std::nothrow) TYNPLXHttpAsyncObject(client, sink, checksum, handler, monitor,
                                                            createClient, requestId, mutex, statistics);
        if (response == nullptr)
            result =
                TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "new TYNPLXHttpAsyncObject failed");
    }
    if (response != nullptr) {
        const int registered = client->SetAsycObject(response);
        if (registered < 0) {
            result =
                TYNPLXClientErrors::addErrorMsg(registered, cookie, "Failed to set AsyncObject on HTTPlient");
        } else {
            result = TYNPLXClient::_initHTTPClient(*client, url, cookie,
                                                   "Content-Type: application/x-www-form-urlencoded\r\n",
                                                   checksum ? "networkcheckoutchecksum: true\r\n" : nullptr);
        }
        if (TYNSucceeded(result)) {
            if (statistics)
                statistics->ReadStart();
            const int sent = client->SendRequest(body, bodyLength);
            if (sent == 0) {
                sentOk = true;
                mutexHeld = false;
                if (mutex)
                    mutex->Unlock(); // from here on the callback thread owns the response
            } else {
                response->Forget();
                if (localOptions.Has(kTYNPLXRetryNotAllowed)) {
                    result =
                        TYNPLXClientErrors::addErrorMsg(sent, cookie, "AsyncCheckout SendRequest failed!");
                } else {
                    PLX_TRACE_INFO("TYNPLXAsyncClient First SendRequest failed with : %x, RETRY",
                                   static_cast<unsigned>(sent));
                    retry = true;
                }
            }
        }
    }

    // Tear-down. After a successful send only this thread's reference is dropped. Otherwise the
    // client is taken back from the response object and destroyed here, which drops the
    // client's reference to the response object; dropping ours then destroys the response
    // object, which destroys the mutex and the statistics object and reports "Aborting" when it
    // still holds the monitor. Each of the three is destroyed exactly once.
    if (mutexHeld)
        mutex->Unlock();
    if (response != nullptr) {
        if (!sentOk)
            delete response->DetachClient();
        response->Release();
    } else {
        delete client;
        delete statistics;
        delete mutex;
    }
    delete[] body;

    if (retry) {
        localOptions.Put(kTYNPLXRetryNotAllowed, const_cast<TYNUnicodeString*>(&retryMarkValue()));
        result = CheckoutInternal(jobTicket, url, cookie, names, values, sink, reserved, userName, password,
                                  monitor, communication, createClient, handler, &localOptions);
        if (TYNFailed(result))
            result = TYNPLXClientErrors::addErrorMsg(result, cookie, "AsyncCheckout retry failure!");
    }
    PLX_TRACE_INFO("TYNPLXAsyncClient::Checkout %s", "exiting");
    return result;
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
        const int added =
            client->AddRequestHeaders("Accept-Encoding: zstd\r\n", TYN_HTTP_ADDREQ_FLAG_COALESCE);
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
