// The synchronous check-in: argument checks, the ping that picks the body encoding, the request,
// the streamed body, the reply status and the receipt.
#include "TYNPLXClient.h"

#include "TYNFileInputStreamSource.h"
#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXClientHttpStreamer.h"

#include <cstring>

namespace {

// The receipt of a check-in ends in anything but "."; a text ending in "." is the server's
// error message.
constexpr long kReceiptMessageLimit = 1000;

bool endsInPeriod(const char* bytes, uint64_t length) {
    return length > 0 && bytes[length - 1] == '.';
}

} // namespace

long TYNPLXClient::Checkin(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                           const TYNUnicodeString& cookie, TYNListValTYNUnicodeString& names,
                           TYNListValTYNUnicodeString& values, TYNInputStreamSource* source,
                           const TYNUnicodeString& reserved, const TYNUnicodeString& userName,
                           const TYNUnicodeString& password, TYNUnicodeString& reply,
                           TYNIPLXClientMonitor* monitor, TYNHashDico* options, StreamHandler handler) {
    (void)reserved;
    TYNPLXClientTracing::initTracing();
    TYNPLXClientTracing statistics("Checkin");
    PLX_TRACE_INFO("TYNPLXClient::Checkin entering");
    reply.Empty();

    if (cookie.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty KWM session cookie is null");
    if (!source)
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                               "No InputStreamSource to checkin is null");
    if (jobTicket.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty job ticket");
    if (url.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty checkin URL ");

    if (source->getNumberOfStreams() == 0) {
        PLX_TRACE_INFO("TYNPLXClient::Checkin No streams to checkin leaving");
        return 0;
    }

    // A pipe, FIFO, device or directory has no size to announce and no content to verify.
    if (const auto* files = dynamic_cast<const TYNFileInputStreamSource*>(source)) {
        TYNUnicodeString irregular;
        if (files->findNonRegularFile(irregular))
            return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                                   "Checkin source is not a regular file: " + irregular);
    }

    // Every check-in pings first: the reply tells whether the server takes zstd.
    unsigned char zstdAccepted = 0;
    long result = testLatency(handler, url, cookie, userName, password, 1, 1, &zstdAccepted);
    if (TYNFailed(result))
        return result;

    const unsigned char zstd = (zstdAccepted && handler == StreamHandlerZstd) ? 1 : 0;
    const unsigned char networkChecksum = _networkChecksumDecision(options, "networkcheckinchecksum");

    // Everything the request owns; released on every way out from here on.
    struct RequestParts {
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

        RequestParts() = default;
        RequestParts(const RequestParts&) = delete;
        RequestParts& operator=(const RequestParts&) = delete;
        ~RequestParts() {
            _cleanupCheckinRequest(formFields, formFieldsLength, closingBoundaryBytes, closingLength,
                                   totalLength, boundary, closingBoundary, statusText, streamCount,
                                   fileHeaders, chunked, contentLength, receiptLength, client, receipt,
                                   status, streamer);
            PLX_TRACE_INFO("TYNPLXClient::Checkin exiting");
        }
    } parts;

    parts.streamCount = source->getNumberOfStreams();
    TYNPLXClientTracing::PLXprint("INFO", "TYNPLXClient::Checkin TYNPLXClient uploading %u streams",
                                  parts.streamCount);

    result = _buildCheckinRequest(jobTicket, url, cookie, parts.boundary, parts.closingBoundary, names,
                                  values, parts.formFields, parts.formFieldsLength, parts.fileHeaders,
                                  parts.streamCount, parts.chunked, parts.contentLength, *source,
                                  parts.closingBoundaryBytes, parts.streamer, monitor, parts.client,
                                  networkChecksum, handler, &statistics, zstd);
    if (TYNFailed(result) || !parts.client || !parts.streamer)
        return TYNPLXClientErrors::addErrorMsg(TYNFailed(result) ? result : E_FAIL, cookie,
                                               "TYNPLXClient::_buildCheckinRequest failed");

    statistics.WriteStart();
    int sendResult = parts.client->SendRequest(parts.streamer);
    statistics.WriteEnd();
    if (sendResult != 0)
        return TYNPLXClientErrors::addErrorMsg(sendResult, cookie, "HttpClient::SendRequest failed");

    uint64_t statusLength = 0;
    int query = parts.client->GetResponseHeaders(parts.status, &statusLength, nullptr,
                                                 TYN_HTTP_QUERY_STATUS_CODE, nullptr);
    if (query < 0 || !parts.status)
        return TYNPLXClientErrors::addErrorMsg(query, cookie, "HttpClient::GetResponseHeaders failed !");
    TYNPLXClientTracing::PLXprint("INFO", "TYNPLXClient::Checkin PLXClient Server reply status code: %s",
                                  parts.status);

    if (std::strcmp(parts.status, "200") != 0) {
        parts.statusText = TYNUnicodeString(parts.status);
        long code = _dumpResponseBody(*parts.client, E_FAIL);
        TYNPLXClientErrors::addErrorMsg(code, cookie, "Server reply status code: " + parts.statusText);
        return E_FAIL;
    }

    statistics.WriteStart();
    int download = parts.client->Download(parts.receiptLength, parts.receipt);
    statistics.WriteEnd();
    if (download < 0 || !parts.receipt)
        return TYNPLXClientErrors::addErrorMsg(download, cookie,
                                               "HttpClient::Download receipt failed or returned null");

    // Invalid UTF-8 becomes U+FFFD rather than losing the whole text.
    reply = TYNUnicodeString(std::string_view(parts.receipt, parts.receiptLength));
    if (!endsInPeriod(parts.receipt, parts.receiptLength)) {
        PLX_TRACE_INFO("TYNPLXClient::Checkin PLX returned: %s ...", UTF8(reply));
        return download;
    }
    const long code = reply.Contains("Network Checksum Error") ? STG_E_DOCFILECORRUPT : E_FAIL;
    return TYNPLXClientErrors::addErrorMsg(
        code, cookie, "Unexpected response of the server\n" + reply.SubString(0, kReceiptMessageLimit));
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
    return Checkin(jobTicket, url, "xxx=xxx", names, values, source, TYNUnicodeString(), reply, monitor,
                   options, handler);
}
