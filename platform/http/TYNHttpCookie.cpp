// TYNSysSetCookie: registers a cookie for a URL in the process-wide libcurl cookie store, which
// every client attaches to. The cookie is added as a Netscape-format line so that its domain and
// host-only flag are explicit: a cookie without Domain goes back to its own host only.

#include "TYNHttpInternal.h"

#include "RZVSysTrace.h"

#include <string>
#include <vector>

namespace {

struct CookieFields {
    std::string name;
    std::string value;
    std::string path;   // empty: the URL's default path
    std::string domain; // empty: host-only
};

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Blanks, tabs and line breaks fail the lower bound. A tab must not pass, since it separates the
// fields of the stored line.
bool IsCookieNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != '=' && c != ';' && c != ',';
}

// Looser than the name check: spaces, '=' and ',' may occur inside a value, while tabs and line
// breaks are still refused.
bool IsCookieValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 32 && u < 127 && c != ';';
}

// "name=value ; Path=/p ; Domain=d ; Version=1 ;": the first piece is the cookie, the others
// its attributes (Path and Domain are used; Version and any other attribute are accepted).
bool ParseCookie(std::string_view text, CookieFields& out) {
    bool first = true;
    while (!text.empty() || first) {
        const std::string_view piece = tynhttp::TrimBlanks(tynhttp::TakePiece(text, ';'));
        if (first) {
            first = false;
            std::string_view name;
            std::string_view value;
            if (!tynhttp::SplitPair(piece, '=', name, value) || name.empty() ||
                !tynhttp::AllOf(name, IsCookieNameChar) || !tynhttp::AllOf(value, IsCookieValueChar))
                return false;
            out.name = name;
            out.value = value;
            continue;
        }
        if (piece.empty())
            continue;
        std::string_view key;
        std::string_view value;
        tynhttp::SplitPair(piece, '=', key, value); // an attribute may come without a value
        if (!tynhttp::AllOf(value, IsCookieValueChar))
            return false;
        if (tynhttp::EqualsNoCase(key, "Path")) {
            out.path = value;
        } else if (tynhttp::EqualsNoCase(key, "Domain")) {
            std::string_view domain = value;
            while (!domain.empty() && domain.front() == '.')
                domain.remove_prefix(1);
            out.domain = Lower(domain);
        }
    }
    return true;
}

bool IsAddress(const std::string& host) {
    if (host.find(':') != std::string::npos || host.find('[') != std::string::npos)
        return true;
    for (char c : host)
        if ((c < '0' || c > '9') && c != '.')
            return false;
    return true;
}

// The Domain attribute must name the host or a domain above it (never another site).
bool DomainFits(const std::string& host, const std::string& domain) {
    if (domain == host)
        return true;
    if (IsAddress(host) || domain.empty() || domain.find('.') == std::string::npos)
        return false;
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// The directory of the URL's path, as browsers default a cookie's path.
std::string DefaultPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

struct UrlParts {
    std::string host;
    std::string path;
};

bool SplitUrl(const std::string& url, UrlParts& out) {
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* host = nullptr;
    char* path = nullptr;
    if (ok)
        ok = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (ok && curl_url_get(handle, CURLUPART_PATH, &path, 0) != CURLUE_OK)
        path = nullptr;
    if (ok) {
        out.host = Lower(host);
        out.path = path != nullptr ? path : "/";
    }
    curl_free(host);
    curl_free(path);
    curl_url_cleanup(handle);
    return ok && !out.host.empty();
}

// Whether the store now holds the cookie (libcurl silently drops lines it does not accept).
bool StoreHolds(CURL* easy, const std::string& domain, const std::string& path, const std::string& name) {
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies) != CURLE_OK)
        return false;
    bool found = false;
    for (curl_slist* item = cookies; item != nullptr && !found; item = item->next) {
        std::vector<std::string_view> fields;
        std::string_view line(item->data);
        while (true) {
            const size_t tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos)
                break;
            line.remove_prefix(tab + 1);
        }
        if (fields.size() < 7)
            continue;
        std::string_view host = fields[0];
        constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
        if (host.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix)
            host.remove_prefix(kHttpOnlyPrefix.size());
        while (!host.empty() && host.front() == '.')
            host.remove_prefix(1);
        found = tynhttp::EqualsNoCase(host, domain) && fields[2] == path && fields[5] == name;
    }
    curl_slist_free_all(cookies);
    return found;
}

} // namespace

long TYNSysSetCookie(const TYNUnicodeString& url, const TYNUnicodeString& cookie, int) {
    CURLSH* share = tynhttp::Share();
    if (share == nullptr)
        return E_FAIL;
    UrlParts parts;
    if (!SplitUrl(url.ToUTF8(), parts)) {
        tynhttp::Trace().Warning("TYNSysSetCookie: not a URL with a host");
        return E_INVALIDARG;
    }
    CookieFields fields;
    if (!ParseCookie(cookie.ToUTF8(), fields)) {
        tynhttp::Trace().Warning("TYNSysSetCookie: malformed cookie refused");
        return E_INVALIDARG;
    }
    if (!fields.domain.empty() && !DomainFits(parts.host, fields.domain)) {
        tynhttp::Trace().Warning("TYNSysSetCookie: cookie %s refused: its domain %s is not that of %s",
                                 fields.name.c_str(), fields.domain.c_str(), parts.host.c_str());
        return E_INVALIDARG;
    }
    const bool hostOnly = fields.domain.empty();
    const std::string domain = hostOnly ? parts.host : fields.domain;
    const std::string path =
        !fields.path.empty() && fields.path[0] == '/' ? fields.path : DefaultPath(parts.path);
    // domain, include subdomains, path, secure, expiry (0: session), name, value
    const std::string line = domain + (hostOnly ? "\tFALSE\t" : "\tTRUE\t") + path + "\tFALSE\t0\t" +
                             fields.name + "\t" + fields.value;

    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return E_OUTOFMEMORY;
    bool ok = curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
    ok = ok && StoreHolds(easy, domain, path, fields.name);
    curl_easy_cleanup(easy);
    if (!ok) {
        tynhttp::Trace().Warning("TYNSysSetCookie: cookie %s was not accepted by the store",
                                 fields.name.c_str());
        return E_FAIL;
    }
    tynhttp::Trace().Info("TYNSysSetCookie: cookie %s registered for %s%s", fields.name.c_str(),
                          domain.c_str(), path.c_str());
    return S_OK;
}
