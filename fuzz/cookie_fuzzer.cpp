// Fuzzes the cookie strings: the session cookie the library splits into cookies
// (_AddCookieHeader) and the cookie registration beneath it (TYNSysSetCookie). Input: a URL line,
// then the cookie text. The process-wide store is emptied after each input.
//
// Inputs are capped at kMaxInput bytes (run with -max_len=512, see cookie_fuzzer.options): every
// piece of a cookie string goes through the same per-cookie registration, so a longer string only
// repeats pieces the shorter ones already reach, while its cost grows with the number of pieces.
#include "FuzzQuiet.h"

#include "TYNHttpClient.h"
#include "TYNPLXClient.h"

#include "../platform/http/TYNHttpInternal.h"

#include <cstdlib>
#include <string>
#include <string_view>

struct TYNPLXClientTestPeer {
    static long addCookieHeader(const TYNUnicodeString& url, const TYNUnicodeString& cookie) {
        return TYNPLXClient::_AddCookieHeader(url, cookie);
    }
};

namespace {

constexpr size_t kMaxInput = 512;

void emptyCookieStore() {
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return;
    curl_easy_setopt(easy, CURLOPT_SHARE, tynhttp::Share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    curl_easy_cleanup(easy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plxfuzz::PerInput perInput;
    if (size > kMaxInput)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    // Without a URL line a fixed one is used, so that every input exercises the cookie parsers.
    const std::string url = newline == std::string_view::npos
                                ? std::string("http://plx.example.test/plx/servlet/plx/ping")
                                : std::string(input.substr(0, newline));
    const std::string cookie(newline == std::string_view::npos ? input : input.substr(newline + 1));
    const TYNUnicodeString unicodeUrl{std::string_view(url)};
    const TYNUnicodeString unicodeCookie{std::string_view(cookie)};

    const long registered = TYNSysSetCookie(unicodeUrl, unicodeCookie, 0);
    // The contract's answers: registered, refused (malformed) or not taken by the store.
    if (registered != S_OK && registered != E_INVALIDARG && registered != E_FAIL &&
        registered != E_OUTOFMEMORY)
        std::abort();
    TYNPLXClientTestPeer::addCookieHeader(unicodeUrl, unicodeCookie);
    emptyCookieStore();
    return 0;
}
