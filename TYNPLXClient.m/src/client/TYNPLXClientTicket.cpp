// TYNPLXClient: ticket requests, the short URL-encoded form posts that ask a file server for an
// action and return its textual reply.
#include "TYNPLXClient.h"
#include "TYNPLXClientHeaderLines.h"
#include "TYNPLXClientTransportBuffer.h"

#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"

#include <memory>
#include <string_view>

namespace {

constexpr const char* kStatusOk = "200";

// The arguments a ticket cannot go without, in the order they are checked.
long refuseMissingTicketArgument(const TYNUnicodeString& action, const TYNUnicodeString& jobTicket,
                                 const TYNUnicodeString& url, const TYNUnicodeString& cookie) {
    if (action.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty action string ");
    if (jobTicket.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty job ticket ");
    if (url.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty PLX URL ");
    return S_OK;
}

// The reply's status code into status; a failed query is recorded.
long queryStatus(TYNHttpClient& client, const TYNUnicodeString& cookie, TYNPLXTransportBuffer& status) {
    char* rawStatus = nullptr;
    const int query =
        client.GetResponseHeaders(rawStatus, nullptr, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr);
    status.reset(rawStatus);
    if (query < 0 || !status)
        return TYNPLXClientErrors::addErrorMsg(query, cookie, "HttpClient::GetResponseHeaders failed !");
    return S_OK;
}

// The body of an accepted ticket into reply; answers the download's own result.
long downloadReply(TYNHttpClient& client, const TYNUnicodeString& cookie, TYNUnicodeString& reply) {
    char* rawReply = nullptr;
    uint64_t replyLength = 0;
    const int downloaded = client.Download(replyLength, rawReply);
    TYNPLXTransportBuffer replyBytes(rawReply);
    if (downloaded < 0 || !replyBytes)
        return TYNPLXClientErrors::addErrorMsg(downloaded, cookie,
                                               "HttpClient::Download receipt failed or returned null");
    reply = TYNUnicodeString(std::string_view(replyBytes.get(), replyLength));
    PLX_TRACE_INFO("TYNPLXClient::SendTicket PLX returned: %s", UTF8(reply));
    return downloaded;
}

} // namespace

long TYNPLXClient::SendTicket(const TYNUnicodeString& action, const TYNUnicodeString& jobTicket,
                              const TYNUnicodeString& url, const TYNUnicodeString& cookie,
                              TYNHashDico& params, const TYNUnicodeString& reserved,
                              TYNUnicodeString& reply) {
    return SendTicket(action, jobTicket, url, cookie, params, reserved, TYNUnicodeString(),
                      TYNUnicodeString(), reply);
}

long TYNPLXClient::SendTicket(const TYNUnicodeString& action, const TYNUnicodeString& jobTicket,
                              const TYNUnicodeString& url, const TYNUnicodeString& cookie,
                              TYNHashDico& params, const TYNUnicodeString& /*reserved*/,
                              const TYNUnicodeString& userName, const TYNUnicodeString& password,
                              TYNUnicodeString& reply) {
    TYNPLXClientTracing::initTracing();
    PLX_TRACE_INFO("TYNPLXClient::SendTicket entering");
    const long refused = refuseMissingTicketArgument(action, jobTicket, url, cookie);
    if (refused != S_OK)
        return refused;

    // The ping only refreshes the connection and the cookie; a failed one has recorded its own
    // entry and the ticket is tried all the same.
    pingPLX(url, cookie, userName, password, nullptr, nullptr);

    char* rawBody = nullptr;
    uint64_t bodyLength = 0;
    TYNHttpClient* rawClient = nullptr;
    const long built =
        _buildSendTicketRequest(jobTicket, url, cookie, params, rawBody, bodyLength, rawClient);
    std::unique_ptr<char[]> body(rawBody);
    std::unique_ptr<TYNHttpClient> client(rawClient);
    const long result =
        built < 0
            ? TYNPLXClientErrors::addErrorMsg(built, cookie, "TYNPLXClient::_buildSendTicketRequest failed")
            : _exchangeTicket(*client, body.get(), bodyLength, cookie, reply);

    client.reset();
    body.reset();
    PLX_TRACE_INFO("TYNPLXClient::SendTicket exiting");
    return result;
}

long TYNPLXClient::_exchangeTicket(TYNHttpClient& client, const char* body, uint64_t bodyLength,
                                   const TYNUnicodeString& cookie, TYNUnicodeString& reply) {
    const int sent = client.SendRequest(body, bodyLength);
    if (sent != 0)
        return TYNPLXClientErrors::addErrorMsg(sent, cookie, "SendTicket SendRequest failed!");
    TYNPLXTransportBuffer status;
    const long queried = queryStatus(client, cookie, status);
    if (queried != S_OK)
        return queried;
    PLX_TRACE_INFO("TYNPLXClient::SendTicket HttpClient::SendRequest reply status code %s", status.get());
    if (std::string_view(status.get()) != kStatusOk) {
        // The body explains the refusal; it is traced, never returned as a reply.
        TYNUnicodeString statusText(status.get());
        _printErrorAndDumpResponseBody(client, cookie, statusText);
        return E_FAIL;
    }
    return downloadReply(client, cookie, reply);
}

long TYNPLXClient::_buildSendTicketRequest(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                           const TYNUnicodeString& cookie, TYNHashDico& params, char*& body,
                                           uint64_t& bodyLength, TYNHttpClient*& client) {
    PLX_TRACE_INFO("TYNPLXClient::_buildSendTicketRequest entering");
    long result = _newHTTPClient(client, cookie, false);
    if (result != S_OK)
        return result;
    result = _initHTTPClient(*client, url, cookie, kFormContentTypeLine, nullptr);
    if (result < 0)
        return result;

    // The ticket travels as one more form field; a caller's own entry of that name wins. The
    // dictionary leaves the call without the field either way.
    const TYNUnicodeString jobTicketField = TYNUnicodeString(kPLXFieldPrefix) + "jobTicket";
    if (!params.Has(jobTicketField))
        params.Put(jobTicketField, const_cast<TYNUnicodeString*>(&jobTicket));
    _getFormParams(params, body, bodyLength);
    params.Remove(jobTicketField);

    PLX_TRACE_INFO("TYNPLXClient::_buildSendTicketRequest exiting");
    return S_OK;
}
