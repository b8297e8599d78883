// TYNPLXClient: the request header lines every POST carries, the version header, the multipart
// boundary and the registration of the session cookie with the transport's cookie store.
#include "TYNPLXClient.h"
#include "TYNPLXClientHeaderLines.h"
#include "TYNPLXClientShownUrl.h"

#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"
#include "TYNSettings.h"
#include "TYNSystem.h"

#include <new>
#include <string>

namespace {

constexpr unsigned long kCoalesce = TYN_HTTP_ADDREQ_FLAG_COALESCE;

// The protocol and library versions that the version text names before the platform release.
constexpr const char* kProtocolVersion = "1";
constexpr const char* kLibraryVersion = "16";

// The standard lines after the content type and the cookie, each with its failure message.
struct StandardLine {
    const char* line;
    const char* failure;
};
constexpr StandardLine kStandardLines[] = {
    {"Accept: */*; q=.2\r\n", "Adding Accept \"Accept : */*; q=.2\"    failed!"},
    {"Accept-Language: en-us\r\n", "Adding Accept-Language to request header failed!"},
    {"x-VqEncoding: UTF8\r\n", "Adding \"x-VqEncoding : UTF-8\" to request header failed!"},
    {"Cache-Control: no-cache\r\n", "Adding no-cache to request header failed!"},
    {"Pragma: no-cache\r\n", "Adding no-cache to request header failed!"},
};

// The cookie being assembled from the tokens of a cookie string: the cookie itself and the
// attributes that belong to it.
struct CookiePieces {
    TYNUnicodeString cookie;
    TYNUnicodeString path;
    TYNUnicodeString domain;
    TYNUnicodeString version;
    bool pending = false;

    void clear() { *this = CookiePieces(); }
};

// The joined cookie as a trace may show it: the cookie's name with its value hidden, and the
// attributes (which are not secret) as they are.
TYNUnicodeString redactedCookie(const CookiePieces& pieces) {
    TYNUnicodeString shown = pieces.cookie;
    shown.Strip();
    if (shown.EndsWith(";"))
        shown = shown.SubString(0, shown.Length() - 1).Strip();
    long equals = shown.SearchSubString("=", 0, TYNUnicodeString::SearchForward);
    TYNUnicodeString name = equals >= 0 ? shown.SubString(0, equals) : shown;
    TYNUnicodeString text = name.Strip() + "=<redacted> ; " + pieces.path + pieces.domain + pieces.version;
    return text.Strip();
}

// Registers the pending cookie for url and empties the pieces. A refused cookie is only traced:
// the request goes on without it.
void registerCookie(const TYNUnicodeString& url, CookiePieces& pieces, bool atEnd) {
    TYNUnicodeString joined = pieces.cookie + pieces.path + pieces.domain + pieces.version;
    joined.Strip();
    TYNUnicodeString shown = redactedCookie(pieces);
    PLX_TRACE_INFO("TYNPLXClient::_AddCookieHeader adding cookie: %s", UTF8(shown));
    if (TYNSysSetCookie(url, joined, 0) != 0) {
        if (atEnd)
            PLX_TRACE_WARNING("TYNPLXClient::_AddCookieHeader dding cookie to request header failed: %s",
                              UTF8(shown));
        else
            PLX_TRACE_WARNING("TYNPLXClient::_AddCookieHeader adding cookie to request header failed: %s",
                              UTF8(shown));
    }
    pieces.clear();
}

// Brings the older "$Path=" style and a leading "Cookie:" to the plain form and makes sure the
// text ends with ";" so that the last token is closed.
TYNUnicodeString normalisedCookie(const TYNUnicodeString& cookie) {
    TYNUnicodeString text = cookie;
    text.ReplaceFirst("$Path=", "Path=");
    text.ReplaceFirst("$Domain=", "Domain=");
    text.ReplaceFirst("$Version=", "Version=");
    text.ReplaceAll("\r\n", "");
    text.ReplaceAll("Cookie:", "");
    text.Strip();
    if (text.LastChar() != u';')
        text += " ;";
    return text;
}

bool contains(const TYNUnicodeString& token, const char* what) {
    return token.SearchSubString(what, 0, TYNUnicodeString::SearchForward) >= 0;
}

} // namespace

long TYNPLXClient::_getVersion(TYNUnicodeString& release) {
    int level = 0;
    if (TYNGetReleaseLevel(level) != 0)
        return E_FAIL;
    release = TYNUnicodeString::Format("%d", level);
    return S_OK;
}

long TYNPLXClient::_getPlxVersion(TYNUnicodeString& version) {
    TYNUnicodeString release;
    long result = _getVersion(release);
    TYNUnicodeString text =
        TYNUnicodeString("PLX_") + kProtocolVersion + ".plx_" + kLibraryVersion + ".R" + release;
    if (result == S_OK)
        version = text;
    return result;
}

long TYNPLXClient::_getPlxVersionRequestHeader(TYNUnicodeString& header) {
    TYNUnicodeString version;
    long result = _getPlxVersion(version);
    if (result != S_OK)
        return result;
    header = TYNUnicodeString(kVersionHeaderName) + ": " + version + "\r\n";
    return S_OK;
}

TYNUnicodeString TYNPLXClient::_makeBoundary(uint32_t seconds) {
    return TYNUnicodeString::Format("vq%u", seconds);
}

TYNUnicodeString TYNPLXClient::_getBoundary() {
    const int64_t now = TYNTime::GetCurrentLocalTime().Gettime_t();
    return _makeBoundary(static_cast<uint32_t>(static_cast<uint64_t>(now) & 0xFFFFFFFFu));
}

long TYNPLXClient::_AddCookieHeader(const TYNUnicodeString& url, const TYNUnicodeString& cookie) {
    if (TYNSetting("TYNPLXClientSkipAddCookieHeader") != nullptr)
        return S_OK;

    TYNToken tokens(normalisedCookie(cookie), ";");
    CookiePieces pieces;
    for (TYNUnicodeString raw = tokens.NextToken(); !raw.IsEmpty(); raw = tokens.NextToken()) {
        TYNUnicodeString token = raw;
        token.Strip();
        if (token.IsEmpty())
            continue; // blanks between two ";" carry no cookie
        for (;;) {
            if (!pieces.pending && contains(token, "Version")) {
                pieces.version = token + " ; ";
            } else if (pieces.pending && contains(token, "Path")) {
                pieces.path = token + " ; ";
            } else if (pieces.pending && contains(token, "Domain")) {
                pieces.domain = token + " ; ";
            } else if (pieces.pending) {
                // A new cookie begins: the pending one is complete.
                registerCookie(url, pieces, false);
                continue;
            } else {
                pieces.cookie = token + " ; ";
                pieces.pending = true;
            }
            break;
        }
    }
    if (pieces.pending)
        registerCookie(url, pieces, true);
    return S_OK;
}

long TYNPLXClient::_initHTTPClient(TYNHttpAsyncClient& client, const TYNUnicodeString& url,
                                   const TYNUnicodeString& cookie, const TYNUnicodeString& contentTypeLine,
                                   const char* extraLine) {
    PLX_TRACE_INFO("TYNPLXClient::_initHTTPClient begin HttpClient->OpenRequest: POST %s",
                   UTF8(TYNPLXShownUrl(url)));
    int rc = client.OpenRequest("POST", url, TYN_HTTP_FLAG_KEEP_CONNECTION, nullptr);
    if (rc != 0)
        return TYNPLXClientErrors::addErrorMsg(rc, cookie, "http client open request failed");

    const std::string contentType = contentTypeLine.ToUTF8();
    PLX_TRACE_INFO("TYNPLXClient::_initHTTPClient end HttpClient->OpenRequest: POST");
    // Header lines are traced as they are sent, CR LF included: the trace channel ends its line
    // there.
    PLX_TRACE_INFO("TYNPLXClient::_initHTTPClient Adding to header %s", contentType.c_str());
    rc = client.AddRequestHeaders(contentType.c_str(), kCoalesce);
    if (rc != 0)
        return TYNPLXClientErrors::addErrorMsg(rc, cookie, "Adding content type to request header failed!");

    if (!cookie.IsEmpty())
        _AddCookieHeader(url, cookie);

    for (const StandardLine& standard : kStandardLines) {
        rc = client.AddRequestHeaders(standard.line, kCoalesce);
        if (rc != 0)
            return TYNPLXClientErrors::addErrorMsg(rc, cookie, standard.failure);
    }

    TYNUnicodeString versionLine;
    long result = _getPlxVersionRequestHeader(versionLine);
    if (result != S_OK)
        return TYNPLXClientErrors::addErrorMsg(result, cookie,
                                               "Getting Plx Version to request header failed!");
    const std::string version = versionLine.ToUTF8();
    rc = client.AddRequestHeaders(version.c_str(), kCoalesce);
    if (rc != 0)
        return TYNPLXClientErrors::addErrorMsg(rc, cookie, "Adding Plx Version to request header failed!");
    PLX_TRACE_INFO("TYNPLXClient::_initHTTPClient Plx Version: %s", version.c_str());

    if (extraLine != nullptr) {
        PLX_TRACE_INFO("TYNPLXClient::_initHTTPClient Adding header %s", extraLine);
        rc = client.AddRequestHeaders(extraLine, kCoalesce);
        if (rc != 0)
            return TYNPLXClientErrors::addErrorMsg(rc, cookie,
                                                   "Adding networkchecksum to request header failed!");
    }
    return S_OK;
}

long TYNPLXClient::_newHTTPClient(TYNHttpClient*& client, const TYNUnicodeString& cookie, bool decoding) {
    client = new (std::nothrow) TYNHttpClient(kPLXAgent, kPLXClientMode, kPLXClientMode);
    if (client == nullptr)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "new TYNHttpClient failed");
    const unsigned char option = decoding ? 1 : 0;
    client->SetOptions(TYN_HTTP_OPTION_DECODING, &option, sizeof option);
    return S_OK;
}

long TYNPLXClient::_initHTTPSyncClient(TYNHttpClient*& client, const TYNUnicodeString& url,
                                       const TYNUnicodeString& cookie,
                                       const TYNUnicodeString& contentTypeLine, const char* extraLine,
                                       StreamHandler handler) {
    // Only a plain check-out lets the transport undo content encodings itself.
    const long created = _newHTTPClient(client, cookie, handler == StreamHandlerPlain);
    if (created != S_OK)
        return created;

    if (handler == StreamHandlerZstd && TYNPLXZstdAvailable()) {
        int rc = client->AddRequestHeaders(kAcceptZstdLine, kCoalesce);
        if (rc != 0)
            return TYNPLXClientErrors::addErrorMsg(rc, cookie,
                                                   "Adding content encoding to request header failed!");
    }
    return _initHTTPClient(*client, url, cookie, contentTypeLine, extraLine);
}
