// The MD5 of some bytes as the check-in and check-out bodies carry it: "{MD5}" and 32 lower-case
// hex digits. Header-only, for the tests and benchmarks that link the platform layer (its digest).
#pragma once

#include "TYNDigest.h"

#include <cstdio>
#include <string>

namespace plxtest {

inline std::string md5Text(const std::string& bytes) {
    unsigned char digest[TYN_MD5_DIGEST_BYTES];
    if (!TYNMD5Of(bytes.data(), bytes.size(), digest))
        return std::string();
    std::string text = "{MD5}";
    char hex[3];
    for (size_t i = 0; i < sizeof digest; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

} // namespace plxtest
