// The synchronous check-out: the caller's thread sends the request and feeds the check-out core
// block by block (the same core that serves the asynchronous check-out on the callback thread);
// the caller's plain monitor is reached through a bridge that also records every reported error
// in the error book and keeps the final status.
#include "TYNPLXClient.h"

#include "TYNHttpClient.h"
#include "TYNHttpOperation.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXCheckoutCore.h"
#include "TYNPLXCheckoutFields.h"
#include "TYNPLXClientErrors.h"
#include "TYNSettings.h"
#include "client/TYNPLXClientHeaderLines.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Blocks of the body read by the caller's thread: each block goes to the sink before the next
// is read, so memory stays at a block or two whatever the size of the body. A file's body comes
// as the transport's own download buffer, handed over whole (DownloadBlock): the sink writes
// from it, so no byte of it is copied on the way from libcurl to the file (the digest, when
// checksums are on, copies into its worker's ring, which keeps its memory at the ring's size).
// An error text comes in small blocks, one message each.
constexpr uint32_t kErrorBlockSize = 4096;

// Lives on the caller's stack for exactly one attempt, so AddRef and Release count nothing.
class CheckoutMonitorBridge final : public TYNIPLXClientMonitorTS {
public:
    CheckoutMonitorBridge(TYNIPLXClientMonitor* inner, const TYNUnicodeString& cookie)
        : _inner(inner), _cookie(cookie) {}

    long QueryInterface(const void* iid, void** object) override {
        (void)iid;
        (void)object;
        return E_FAIL;
    }
    long AddRef() override { return 1; }
    long Release() override { return 1; }
    long StartTransfer(uint64_t totalBytes, int fileCount) override {
        return _inner
                   ? _inner->StartTransfer(totalBytes, static_cast<uint64_t>(fileCount < 0 ? 0 : fileCount))
                   : 0;
    }
    long StartFile(TYNUnicodeString& name, uint64_t size) override {
        if (!_inner)
            return 0;
        TYNUnicodeString copy = name;
        return _inner->StartFile(copy, size);
    }
    long StartFile(TYNSysTSUnicodeString name, uint64_t size) override {
        (void)name;
        (void)size;
        return E_NOTIMPL;
    }
    long EndFile() override { return _inner ? _inner->EndFile() : 0; }
    long Progress(uint64_t bytes) override { return _inner ? _inner->Progress(bytes) : 0; }
    long EndTransfer() override { return _inner ? _inner->EndTransfer() : 0; }
    long PushError(TYNUnicodeString& context, TYNUnicodeString& message) override {
        TYNPLXClientErrors::addErrorMsg(_status, _cookie, message);
        return _inner ? _inner->PushError(context, message) : 0;
    }
    long PushError(TYNSysTSUnicodeString context, TYNSysTSUnicodeString message) override {
        (void)context;
        (void)message;
        return E_NOTIMPL;
    }
    long SetStatus(long status) override {
        _status = status;
        return 0;
    }
    long GetStatus() const { return _status; }

private:
    TYNIPLXClientMonitor* _inner;
    long _status = 0;
    TYNUnicodeString _cookie;
};

// The response headers of the synchronous client.
class ClientHeaders final : public TYNPLXCheckoutCore::Headers {
public:
    ClientHeaders(TYNHttpClient& client, TYNPLXCheckoutCore& core) : _client(client), _core(core) {}
    long lookup(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level, const char* name,
                unsigned char required) override {
        const long result =
            TYNPLXCheckoutCore::lookupClientHeader(_client, buffer, length, index, level, name);
        return TYNFailed(result) ? _core.missingHeader(result, name, required) : result;
    }

private:
    TYNHttpClient& _client;
    TYNPLXCheckoutCore& _core;
};

long checkArguments(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                    const TYNUnicodeString& cookie, const TYNOutputStreamSource* sink) {
    if (cookie.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXClient Empty KWM session cookie leaving ");
    if (sink == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "TYNPLXClient No OutputStreamSource leaving");
    return TYNPLXCheckTicketAndUrl(cookie, jobTicket, url);
}

// The core owns the statistics from here on and is destroyed before the bridge; a core that
// never ended its transfer reports "Aborting" through the bridge when it goes.
std::unique_ptr<TYNPLXCheckoutCore> makeCore(TYNOutputStreamSource* sink, unsigned char checksum,
                                             CheckoutMonitorBridge& bridge, TYNPLXClientTracing* statistics,
                                             TYNPLXClient::StreamHandler handler) {
    TYNUnicodeString name("SyncClient");
    // The one contractual difference from the asynchronous check-out: a plain synchronous
    // check-out lets the transport undo content encodings itself, so the core takes the body as
    // it arrives; every other handler (and every asynchronous check-out) decodes in the core.
    const bool transportDecodes = handler == TYNPLXClient::StreamHandlerPlain;
    return std::make_unique<TYNPLXCheckoutCore>(sink, checksum, &bridge, name, statistics, transportDecodes);
}

// The send, counted as reading; the body is freed as soon as it has gone.
int sendRequest(TYNHttpClient& client, std::unique_ptr<char[]>& body, uint64_t bodyLength,
                TYNPLXClientTracing* statistics) {
    if (statistics)
        statistics->ReadStart();
    const int sent = client.SendRequest(body.get(), bodyLength);
    if (statistics)
        statistics->ReadEnd();
    body.reset();
    return sent;
}

// The body block by block into the core, until the core fails, the transport says that the body
// is done or an empty block ends it. Answers the status of the read that failed (0 when none did).
long readBody(TYNHttpClient& client, TYNPLXCheckoutCore& core, ClientHeaders& headers,
              const TYNUnicodeString& cookie) {
    for (;;) {
        PLX_TRACE_INFO("TYNPLXClient::Checkout DownloadEx");
        uint64_t length = 0;
        char* buffer = nullptr;
        int done = 0;
        const int read = core.bodyIsErrorText() ? client.DownloadEx(kErrorBlockSize, length, buffer, done)
                                                : client.DownloadBlock(length, buffer, done);
        PLX_TRACE_INFO("TYNPLXClient::Checkout DownloadEx length %zu", static_cast<size_t>(length));
        if (read < 0) {
            std::free(buffer);
            return TYNPLXClientErrors::addErrorMsg(read, cookie, "HttpClient->DownloadEx failed");
        }
        TYNHttpAsyncReceiveInfo info;
        info.status = read;
        info.count = static_cast<uint32_t>(length);
        info.data = buffer;
        const long delivered = core.take(&info, headers);
        std::free(info.data); // null when the core kept the block
        if (TYNFailed(delivered) || done != 0 || length == 0)
            return 0;
    }
}

// The response of a request that went out: the status and the headers, then the body. At the end
// of the body the core finishes the transfer and sets the final status (a core that has already
// finished ignores it). Answers the failure of the headers; otherwise the bridge holds the result.
long receiveResponse(TYNHttpClient& client, TYNPLXCheckoutCore& core, TYNPLXClientTracing* statistics,
                     const TYNUnicodeString& cookie) {
    ClientHeaders headers(client, core);
    char* headerBuffer = nullptr;
    const long begun = core.begin(headers, &headerBuffer);
    std::free(headerBuffer);
    if (TYNFailed(begun))
        return begun;
    if (statistics)
        statistics->ReadStart();
    TYNHttpAsyncReceiveInfo last;
    last.status = static_cast<int32_t>(readBody(client, core, headers, cookie));
    core.take(&last, headers);
    return 0;
}

} // namespace

long TYNPLXClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                            const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                            TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                            const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                            const TYNUnicodeString& password, TYNUnicodeString& reply, StreamHandler handler,
                            TYNIPLXClientMonitor* monitor, TYNHashDico* options) {
    TYNPLXClientTracing::initTracing();
    // The options' values stand in for the environment's settings during this call.
    const TYNSettingsScope settings(options);
    // Its ping, its request and a retry count against one deadline.
    const TYNHttpOperationScope operation;
    PLX_TRACE_INFO("TYNPLXClient::Checkout entering");
    long result = checkArguments(jobTicket, url, cookie, sink);
    if (TYNFailed(result))
        return result;

    TYNHashDico localOptions(kTYNPLXLocalOptionBuckets);
    TYNPLXCopyOptions(localOptions, options);
    const unsigned char checksum = _networkChecksumDecision(&localOptions, kCheckoutChecksumOption);
    result = testLatency(handler, url, cookie, userName, password, kTYNPLXLatencyUseCache,
                         kTYNPLXLatencyForcePing, nullptr);
    if (TYNFailed(result))
        return result;

    auto* statistics = new (std::nothrow) TYNPLXClientTracing("Checkout");
    CheckoutMonitorBridge bridge(monitor, cookie);
    char* body = nullptr;
    uint64_t bodyLength = 0;
    TYNHttpClient* client = nullptr;
    result = _buildCheckoutRequest(jobTicket, url, cookie, names, values, body, bodyLength, handler, client,
                                   checksum);
    std::unique_ptr<char[]> bodyOwner(body);
    std::unique_ptr<TYNHttpClient> clientOwner(client);
    auto core = makeCore(sink, checksum, bridge, statistics, handler);
    if (TYNFailed(result) || client == nullptr)
        return TYNFailed(result) ? result : E_FAIL;

    const int sent = sendRequest(*client, bodyOwner, bodyLength, statistics);
    if (sent != 0) {
        if (localOptions.Has(kTYNPLXRetryNotAllowed))
            return TYNPLXClientErrors::addErrorMsg(sent, cookie, "HttpClient::SendRequest failed");
        PLX_TRACE_INFO("TYNPLXClient First SendRequest failed with : %x, RETRY", static_cast<unsigned>(sent));
        // This attempt reports its abort before the second attempt begins to report.
        core.reset();
        clientOwner.reset();
        TYNPLXMarkRetry(localOptions);
        result = Checkout(jobTicket, url, cookie, names, values, sink, reserved, userName, password, reply,
                          handler, monitor, &localOptions);
        if (TYNFailed(result))
            result = TYNPLXClientErrors::addErrorMsg(result, cookie, "Checkout retry failure!");
        return result;
    }

    result = receiveResponse(*client, *core, statistics, cookie);
    if (TYNFailed(result))
        return result;
    result = bridge.GetStatus();
    PLX_TRACE_INFO("TYNPLXClient::Checkout exiting");
    return result;
}

long TYNPLXClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                            const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                            TYNListValTYNUnicodeString& values, TYNOutputStreamSource* sink,
                            const TYNUnicodeString& reserved, TYNUnicodeString& reply, StreamHandler handler,
                            TYNIPLXClientMonitor* monitor, TYNHashDico* options) {
    return Checkout(jobTicket, url, cookie, names, values, sink, reserved, TYNUnicodeString(),
                    TYNUnicodeString(), reply, handler, monitor, options);
}

long TYNPLXClient::Checkout(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                            TYNOutputStreamSource* sink, StreamHandler handler, TYNIPLXClientMonitor* monitor,
                            TYNHashDico* options) {
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    TYNUnicodeString reply;
    return Checkout(jobTicket, url, "xxx=xxx", names, values, sink, TYNUnicodeString(), TYNUnicodeString(),
                    TYNUnicodeString(), reply, handler, monitor, options);
}

long TYNPLXClient::_buildCheckoutRequest(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                         const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                                         TYNListValTYNUnicodeString& values, char*& body,
                                         uint64_t& bodyLength, StreamHandler handler, TYNHttpClient*& client,
                                         unsigned char networkChecksum) {
    PLX_TRACE_INFO("TYNPLXClient::_buildCheckoutRequest entering");
    long result = _initHTTPSyncClient(client, url, cookie, kFormContentTypeLine,
                                      networkChecksum ? kCheckoutChecksumLine : nullptr, handler);
    if (TYNFailed(result))
        return result;
    TYNPLXAppendCheckoutFields(names, values, jobTicket, handler);
    result = _getFormParams(names, values, body, bodyLength);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "_getFormParams failed !");
    PLX_TRACE_INFO("TYNPLXClient::_buildCheckoutRequest exiting");
    return 0;
}
