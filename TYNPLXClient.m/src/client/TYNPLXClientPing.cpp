// TYNPLXClient: the ping of a file server, the latency decision between plain and zip bodies,
// the process-wide map of servers measured so far, and the dump of a failed reply's body.
#include "TYNPLXClient.h"
#include "TYNPLXClientHeaderLines.h"
#include "TYNPLXClientShownUrl.h"
#include "TYNPLXClientTransportBuffer.h"

#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"
#include "TYNSystem.h"

#include <string>
#include <string_view>

// Decides whether a file server should send plain or zip bodies, from the time it takes to answer
// a ping. testLatency first looks up the server's URL prefix in a process-wide map, pings when the
// map or the request leaves the choice open, and records the result under that prefix, so other
// URLs of the same server can reuse it. Without the map, lookups miss and recording answers
// E_FAIL, but pings still work. The dump functions at the end download the body of a failed reply
// and trace it.
TYNSysTSHashMapOfUnicodeStringToInt* TYNPLXClient::_KnownPLXZip = nullptr;

namespace {

constexpr const char kServletMarker[] = "/servlet/plx/";
constexpr long kServletMarkerLength = sizeof kServletMarker - 1;
// The known-server map starts with this many buckets and grows past this load.
constexpr int kKnownServerBuckets = 12;
constexpr float kKnownServerLoad = 0.75f;
constexpr unsigned int kFastPingMs = 20;
constexpr unsigned int kSlowPingMs = 1000;
// The latency before a ping has measured one.
constexpr unsigned int kNoLatency = 0xFFFFFFFFu;

} // namespace

void TYNPLXClient::_createKnownServerMap() {
    if (_KnownPLXZip == nullptr)
        _KnownPLXZip = new TYNSysTSHashMapOfUnicodeStringToInt(kKnownServerBuckets, kKnownServerLoad);
}

void TYNPLXClient::_destroyKnownServerMap() {
    delete _KnownPLXZip;
    // The null makes later lookups miss and later records fail instead of reaching the deleted
    // map.
    _KnownPLXZip = nullptr;
}

bool TYNPLXClient::_serverPrefix(const TYNUnicodeString& url, TYNUnicodeString& prefix) {
    const long position = url.SearchSubString(kServletMarker, 0, TYNUnicodeString::SearchForward);
    if (position <= 0)
        return false;
    prefix = url.SubString(0, position + kServletMarkerLength);
    return true;
}

unsigned char TYNPLXClient::_IsPLXKnown(const TYNUnicodeString& url, StreamHandler& handler) {
    TYNUnicodeString prefix;
    if (_KnownPLXZip == nullptr || !_serverPrefix(url, prefix))
        return 0;
    int value = 0;
    if (!_KnownPLXZip->Get(TYNSysTSUnicodeString(prefix), value))
        return 0;
    handler = static_cast<StreamHandler>(value);
    return 1;
}

long TYNPLXClient::_SetPLXAsKnown(const TYNUnicodeString& url, StreamHandler handler) {
    // Only the encodings actually used are remembered, never a request such as Auto.
    if (handler < StreamHandlerPlain || handler > StreamHandlerRaw)
        return E_FAIL;
    TYNUnicodeString prefix;
    if (_KnownPLXZip == nullptr || !_serverPrefix(url, prefix))
        return E_FAIL;
    _KnownPLXZip->Put(TYNSysTSUnicodeString(prefix), handler);
    return S_OK;
}

long TYNPLXClient::pingPLX(const TYNUnicodeString& url, const TYNUnicodeString& cookie,
                           const TYNUnicodeString& userName, const TYNUnicodeString& password,
                           unsigned int* latencyMs, unsigned char* zstdAccepted) {
    TYNPLXClientTracing::initTracing();

    TYNUnicodeString prefix;
    if (!_serverPrefix(url, prefix))
        return TYNPLXClientErrors::addErrorMsg(
            E_FAIL, cookie, TYNUnicodeString("pingPLX: invalid PLX URL: ") + TYNPLXShownUrl(url));
    const TYNUnicodeString pingUrl = prefix + "ping";

    TYNHttpClient client(kPLXAgent, kPLXClientMode, kPLXClientMode);
    if (!cookie.IsEmpty())
        _AddCookieHeader(pingUrl, cookie);

    TYNUnicodeString versionLine;
    long result = _getPlxVersionRequestHeader(versionLine);
    if (result == S_OK &&
        client.AddRequestHeaders(versionLine.ToUTF8().c_str(), TYN_HTTP_ADDREQ_FLAG_COALESCE) != 0)
        PLX_TRACE_WARNING("Adding Plx Version to request header failed!");

    // The credentials reach only the ping's connection; they are never traced.
    const std::string user = userName.ToUTF8();
    const std::string secret = password.ToUTF8();
    client.SetOptions(TYN_HTTP_OPTION_USERNAME, user.c_str(), static_cast<unsigned long>(user.size()));
    client.SetOptions(TYN_HTTP_OPTION_PASSWORD, secret.c_str(), static_cast<unsigned long>(secret.size()));

    const uint64_t start = TYNSteadyNowNs();
    char* rawBody = nullptr;
    uint64_t bodyLength = 0;
    long status = 0;
    const int rc = client.Get(pingUrl, 1, rawBody, bodyLength, status);
    TYNPLXTransportBuffer body(rawBody);
    if (latencyMs != nullptr)
        *latencyMs = static_cast<unsigned int>((TYNSteadyNowNs() - start) / 1000000u);

    TYNPLXClientTracing::PLXprint("INFO", "TYNPLXClient::pingPLX pingPLX HTTP GET RC: %d", rc);
    if (rc != 0) {
        result = TYNPLXClientErrors::addErrorMsg(rc, cookie, "HttpClient.Get failed !");
        _dumpResponseBody(client, E_FAIL);
    }

    if (zstdAccepted != nullptr) {
        char* rawValue = nullptr;
        uint64_t valueLength = 0;
        const int query = client.GetResponseHeaders(rawValue, &valueLength, nullptr, TYN_HTTP_QUERY_CUSTOM,
                                                    kAcceptEncodingName);
        TYNPLXTransportBuffer value(rawValue);
        if (query >= 0 && value) {
            const std::string_view encodings(value.get(), valueLength);
            *zstdAccepted =
                (encodings.find("zstd") != std::string_view::npos && TYNPLXZstdAvailable()) ? 1 : 0;
        }
    }
    return result;
}

long TYNPLXClient::testLatency(StreamHandler& handler, const TYNUnicodeString& url,
                               const TYNUnicodeString& cookie, const TYNUnicodeString& userName,
                               const TYNUnicodeString& password, unsigned char useCache,
                               unsigned char forcePing, unsigned char* zstdAccepted) {
    StreamHandler known = StreamHandlerPlain;
    const bool isKnown = _IsPLXKnown(url, known) != 0;
    const bool pingNeeded = forcePing != 0 || (useCache != 0 && !isKnown);

    StreamHandler chosen = handler;
    bool measure = false;
    if (handler == StreamHandlerMeasure) {
        measure = true;
    } else if (handler == StreamHandlerAuto) {
        if (isKnown && known != StreamHandlerRaw)
            chosen = known;
        else
            measure = true;
    }
    handler = chosen;
    if (!pingNeeded && !measure)
        return S_OK;

    unsigned int latency = kNoLatency;
    long result = pingPLX(url, cookie, userName, password, measure ? &latency : nullptr, zstdAccepted);
    if (result < 0)
        return result;

    if (!measure) {
        _SetPLXAsKnown(url, handler); // a request above 2 is refused and leaves the server unknown
        return S_OK;
    }

    PLX_TRACE_INFO("TYNPLXClient::testLatency First Ping Latency : %u ms", latency);
    StreamHandler measured = StreamHandlerPlain;
    if (latency >= kFastPingMs) {
        result = pingPLX(url, cookie, userName, password, &latency, nullptr);
        if (result < 0)
            return result;
        PLX_TRACE_INFO("TYNPLXClient::testLatency Second Ping Latency : %u ms", latency);
        if (latency < kFastPingMs) {
            measured = StreamHandlerPlain;
        } else if (latency < kSlowPingMs) {
            measured = StreamHandlerZip;
        } else {
            // One very slow ping may be an outlier: a third one decides.
            result = pingPLX(url, cookie, userName, password, &latency, nullptr);
            if (result < 0)
                return result;
            PLX_TRACE_INFO("TYNPLXClient::testLatency Third Ping Latency : %u ms", latency);
            measured = latency < kFastPingMs ? StreamHandlerPlain : StreamHandlerZip;
        }
    }
    handler = measured;
    _SetPLXAsKnown(url, handler);
    return result;
}

long TYNPLXClient::_dumpResponseBody(TYNHttpClient& client, long code) {
    long result = code;
    char* raw = nullptr;
    uint64_t length = 0;
    const int rc = client.Download(length, raw);
    TYNPLXTransportBuffer body(raw);
    if (rc < 0 || !body || length == 0) {
        TYNPLXClientTracing::PLXprint(
            "INFO", "TYNPLXClient::_dumpResponseBody HttpClient download failed nothing dumped");
        return result;
    }
    const std::string text(body.get(), length);
    TYNPLXClientTracing::PLXprint("INFO", "TYNPLXClient::_dumpResponseBody \n%s", text.c_str());
    if (text.find(kNetworkChecksumError) != std::string::npos)
        result = STG_E_DOCFILECORRUPT;
    return result;
}

long TYNPLXClient::_printErrorAndDumpResponseBody(TYNHttpClient& client, const TYNUnicodeString& cookie,
                                                  TYNUnicodeString& statusCode) {
    const TYNUnicodeString message = TYNUnicodeString("Server reply status code: ") + statusCode;
    // The dump runs before the message is recorded, because it may replace E_FAIL with the
    // checksum code that the entry should carry.
    const long result = _dumpResponseBody(client, E_FAIL);
    return TYNPLXClientErrors::addErrorMsg(result, cookie, message);
}
