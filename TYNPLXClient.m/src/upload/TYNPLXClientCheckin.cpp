// The synchronous check-in: argument checks, the ping that picks the body encoding, the request,
// the streamed body, the reply status and the receipt.
#include "TYNPLXClient.h"

#include "TYNFileInputStreamSource.h"
#include "TYNHttpClient.h"
#include "TYNHttpOperation.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXClientHttpStreamer.h"
#include "TYNSettings.h"
#include "client/TYNPLXClientHeaderLines.h"

#include <cstring>

namespace {

// The receipt of a check-in ends in anything but "."; a text ending in "." is the server's
// error message, of which the error book keeps this many characters.
constexpr long kReceiptMessageLimit = 1000;
constexpr const char* kStatusOk = "200";
constexpr const char* kChecksumOption = "networkcheckinchecksum";
// The cookie (and error-book key) of a check-in whose caller has no session.
constexpr const char* kNoSessionCookie = "xxx=xxx";
// The ping before a check-in consults the known-server map and is always sent.
constexpr unsigned char kUseKnownServers = 1;
constexpr unsigned char kAlwaysPing = 1;

bool endsInPeriod(const char* bytes, uint64_t length) {
    return length > 0 && bytes[length - 1] == '.';
}

// The arguments a check-in cannot go without, in the order they are checked.
long refuseMissingCheckinArgument(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                  const TYNUnicodeString& cookie, const TYNInputStreamSource* source) {
    if (cookie.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty KWM session cookie is null");
    if (!source)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "No InputStreamSource to checkin is null");
    if (jobTicket.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty job ticket");
    if (url.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty checkin URL ");
    return S_OK;
}

// A pipe, FIFO, device or directory has no size to announce and no content to verify.
long refuseNonRegularFile(const TYNInputStreamSource& source, const TYNUnicodeString& cookie) {
    const auto* files = dynamic_cast<const TYNFileInputStreamSource*>(&source);
    TYNUnicodeString irregular;
    if (files && files->findNonRegularFile(irregular))
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "Checkin source is not a regular file: " + irregular);
    return S_OK;
}

} // namespace

struct TYNPLXClient::CheckinExchange {
    TYNUnicodeString boundary;
    TYNUnicodeString closingBoundary;
    TYNUnicodeString statusText;
    char* formFields = nullptr;
    uint64_t formFieldsLength = 0;
    char* closingBoundaryBytes = nullptr;
    uint64_t closingLength = 0;
    uint64_t totalLength = 0;
    char** fileHeaders = nullptr;
    unsigned int streamCount = 0;
    unsigned char chunked = 0;
    uint64_t contentLength = 0;
    uint64_t receiptLength = 0;
    TYNHttpClient* client = nullptr;
    char* receipt = nullptr;
    char* status = nullptr;
    TYNPLXClientHttpStreamer* streamer = nullptr;

    CheckinExchange() = default;
    CheckinExchange(const CheckinExchange&) = delete;
    CheckinExchange& operator=(const CheckinExchange&) = delete;
    ~CheckinExchange() {
        _cleanupCheckinRequest(formFields, formFieldsLength, closingBoundaryBytes, closingLength, totalLength,
                               boundary, closingBoundary, statusText, streamCount, fileHeaders, chunked,
                               contentLength, receiptLength, client, receipt, status, streamer);
        PLX_TRACE_INFO("TYNPLXClient::Checkin exiting");
    }

    // Sends the request with the streamed body, timed as writing.
    long send(const TYNUnicodeString& cookie, TYNPLXClientTracing& statistics) {
        statistics.WriteStart();
        const int sent = client->SendRequest(streamer);
        statistics.WriteEnd();
        if (sent != 0)
            return TYNPLXClientErrors::addErrorMsg(sent, cookie, "HttpClient::SendRequest failed");
        return S_OK;
    }

    // The reply must be "200"; any other status is recorded with the body's dump.
    long checkStatus(const TYNUnicodeString& cookie) {
        uint64_t statusLength = 0;
        const int query =
            client->GetResponseHeaders(status, &statusLength, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr);
        if (query < 0 || !status)
            return TYNPLXClientErrors::addErrorMsg(query, cookie, "HttpClient::GetResponseHeaders failed !");
        TYNPLXClientTracing::PLXprint("INFO", "TYNPLXClient::Checkin PLXClient Server reply status code: %s",
                                      status);
        if (std::strcmp(status, kStatusOk) == 0)
            return S_OK;
        statusText = TYNUnicodeString(status);
        const long code = _dumpResponseBody(*client, E_FAIL);
        TYNPLXClientErrors::addErrorMsg(code, cookie, "Server reply status code: " + statusText);
        return E_FAIL;
    }

    // The receipt into reply; a text ending in "." is the server's refusal.
    long readReceipt(const TYNUnicodeString& cookie, TYNPLXClientTracing& statistics,
                     TYNUnicodeString& reply) {
        statistics.WriteStart();
        const int download = client->Download(receiptLength, receipt);
        statistics.WriteEnd();
        if (download < 0 || !receipt)
            return TYNPLXClientErrors::addErrorMsg(download, cookie,
                                                   "HttpClient::Download receipt failed or returned null");

        // Invalid UTF-8 becomes U+FFFD rather than losing the whole text.
        reply = TYNUnicodeString(std::string_view(receipt, receiptLength));
        if (!endsInPeriod(receipt, receiptLength)) {
            PLX_TRACE_INFO("TYNPLXClient::Checkin PLX returned: %s ...", UTF8(reply));
            return download;
        }
        const long code = reply.Contains(kNetworkChecksumError) ? STG_E_DOCFILECORRUPT : E_FAIL;
        return TYNPLXClientErrors::addErrorMsg(
            code, cookie, "Unexpected response of the server\n" + reply.SubString(0, kReceiptMessageLimit));
    }
};

long TYNPLXClient::Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                           const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                           TYNListValTYNUnicodeString& values, TYNInputStreamSource* source,
                           const TYNUnicodeString& /*reserved*/, const TYNUnicodeString& userName,
                           const TYNUnicodeString& password, TYNUnicodeString& reply,
                           TYNIPLXClientMonitor* monitor, TYNHashDico* options, StreamHandler handler) {
    TYNPLXClientTracing::initTracing();
    // The options' values stand in for the environment's settings during this call.
    const TYNSettingsScope settings(options);
    // Its ping and its upload count against one deadline.
    const TYNHttpOperationScope operation;
    TYNPLXClientTracing statistics("Checkin");
    PLX_TRACE_INFO("TYNPLXClient::Checkin entering");
    reply.Empty();

    long result = refuseMissingCheckinArgument(jobTicket, url, cookie, source);
    if (result != S_OK)
        return result;
    if (source->getNumberOfStreams() == 0) {
        PLX_TRACE_INFO("TYNPLXClient::Checkin No streams to checkin leaving");
        return 0;
    }
    result = refuseNonRegularFile(*source, cookie);
    if (result != S_OK)
        return result;

    // Every check-in pings first: the reply tells whether the server takes zstd.
    unsigned char zstdAccepted = 0;
    result =
        testLatency(handler, url, cookie, userName, password, kUseKnownServers, kAlwaysPing, &zstdAccepted);
    if (TYNFailed(result))
        return result;
    const unsigned char zstd = (zstdAccepted && handler == StreamHandlerZstd) ? 1 : 0;
    const unsigned char networkChecksum = _networkChecksumDecision(options, kChecksumOption);

    CheckinExchange exchange;
    exchange.streamCount = source->getNumberOfStreams();
    TYNPLXClientTracing::PLXprint("INFO", "TYNPLXClient::Checkin TYNPLXClient uploading %u streams",
                                  exchange.streamCount);
    result = _buildCheckinRequest(
        jobTicket, url, cookie, exchange.boundary, exchange.closingBoundary, names, values,
        exchange.formFields, exchange.formFieldsLength, exchange.fileHeaders, exchange.streamCount,
        exchange.chunked, exchange.contentLength, *source, exchange.closingBoundaryBytes, exchange.streamer,
        monitor, exchange.client, networkChecksum, handler, &statistics, zstd);
    if (TYNFailed(result) || !exchange.client || !exchange.streamer)
        return TYNPLXClientErrors::addErrorMsg(TYNFailed(result) ? result : E_FAIL, cookie,
                                               "TYNPLXClient::_buildCheckinRequest failed");

    result = exchange.send(cookie, statistics);
    if (result != S_OK)
        return result;
    result = exchange.checkStatus(cookie);
    if (result != S_OK)
        return result;
    return exchange.readReceipt(cookie, statistics, reply);
}

long TYNPLXClient::Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                           const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                           TYNListValTYNUnicodeString& values, TYNInputStreamSource* source,
                           const TYNUnicodeString& reserved, TYNUnicodeString& reply,
                           TYNIPLXClientMonitor* monitor, TYNHashDico* options, StreamHandler handler) {
    return Checkin(jobTicket, url, cookie, names, values, source, reserved, TYNUnicodeString(),
                   TYNUnicodeString(), reply, monitor, options, handler);
}

long TYNPLXClient::Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                           TYNInputStreamSource* source, TYNUnicodeString& reply,
                           TYNIPLXClientMonitor* monitor, TYNHashDico* options, StreamHandler handler) {
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    return Checkin(jobTicket, url, kNoSessionCookie, names, values, source, TYNUnicodeString(), reply,
                   monitor, options, handler);
}
