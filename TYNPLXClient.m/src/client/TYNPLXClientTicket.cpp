// TYNPLXClient: ticket requests, the short URL-encoded form posts that ask a file server for an
// action and return its textual reply.
#include "TYNPLXClient.h"

#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr const char* kJobTicketField = "__plx__jobTicket";
constexpr const char* kFormContentType = "Content-Type: application/x-www-form-urlencoded\r\n";

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using TransportBuffer = std::unique_ptr<char, FreeDeleter>;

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

    if (action.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty action string ");
    if (jobTicket.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty job ticket ");
    if (url.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty PLX URL ");

    // The ping only refreshes the connection and the cookie; a failed one has recorded its own
    // entry and the ticket is tried all the same.
    pingPLX(url, cookie, userName, password, nullptr, nullptr);

    long result = S_OK;
    char* rawBody = nullptr;
    uint64_t bodyLength = 0;
    TYNHttpClient* rawClient = nullptr;
    const long built =
        _buildSendTicketRequest(jobTicket, url, cookie, params, rawBody, bodyLength, rawClient);
    std::unique_ptr<char[]> body(rawBody);
    std::unique_ptr<TYNHttpClient> client(rawClient);

    if (built < 0) {
        result =
            TYNPLXClientErrors::addErrorMsg(built, cookie, "TYNPLXClient::_buildSendTicketRequest failed");
    } else if (const int sent = client->SendRequest(body.get(), bodyLength); sent != 0) {
        result = TYNPLXClientErrors::addErrorMsg(sent, cookie, "SendTicket SendRequest failed!");
    } else {
        char* rawStatus = nullptr;
        const int query =
            client->GetResponseHeaders(rawStatus, nullptr, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr);
        TransportBuffer status(rawStatus);
        if (query < 0 || !status) {
            result =
                TYNPLXClientErrors::addErrorMsg(query, cookie, "HttpClient::GetResponseHeaders failed !");
        } else {
            TYNUnicodeString statusText(status.get());
            PLX_TRACE_INFO("TYNPLXClient::SendTicket HttpClient::SendRequest reply status code %s",
                           status.get());
            if (std::string_view(status.get()) != "200") {
                // The body explains the refusal; it is traced, never returned as a reply.
                _printErrorAndDumpResponseBody(*client, cookie, statusText);
                result = E_FAIL;
            } else {
                char* rawReply = nullptr;
                uint64_t replyLength = 0;
                const int downloaded = client->Download(replyLength, rawReply);
                TransportBuffer replyBytes(rawReply);
                if (downloaded >= 0 && replyBytes) {
                    reply = TYNUnicodeString(std::string_view(replyBytes.get(), replyLength));
                    PLX_TRACE_INFO("TYNPLXClient::SendTicket PLX returned: %s", UTF8(reply));
                    result = downloaded;
                } else {
                    result = TYNPLXClientErrors::addErrorMsg(
                        downloaded, cookie, "HttpClient::Download receipt failed or returned null");
                }
            }
        }
    }

    client.reset();
    body.reset();
    PLX_TRACE_INFO("TYNPLXClient::SendTicket exiting");
    return result;
}

long TYNPLXClient::_buildSendTicketRequest(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                           const TYNUnicodeString& cookie, TYNHashDico& params, char*& body,
                                           uint64_t& bodyLength, TYNHttpClient*& client) {
    PLX_TRACE_INFO("TYNPLXClient::_buildSendTicketRequest entering");
    client = new (std::nothrow) TYNHttpClient("Vantorque", 1, 1);
    if (client == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "new TYNHttpClient failed");
    const unsigned char decoding = 0;
    client->SetOptions(TYN_HTTP_OPTION_DECODING, &decoding, sizeof decoding);

    const long result = _initHTTPClient(*client, url, cookie, kFormContentType, nullptr);
    if (result < 0)
        return result;

    // The ticket travels as one more form field; a caller's own entry of that name wins. The
    // dictionary leaves the call without the field either way.
    if (!params.Has(kJobTicketField))
        params.Put(kJobTicketField, const_cast<TYNUnicodeString*>(&jobTicket));
    _getFormParams(params, body, bodyLength);
    params.Remove(kJobTicketField);

    PLX_TRACE_INFO("TYNPLXClient::_buildSendTicketRequest exiting");
    return S_OK;
}
