// The MD5 of some bytes as the check-in and check-out bodies carry it: "{MD5}" and 32 lower-case
// hex digits. Header-only, for the tests and benchmarks that link OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace plxtest {

inline std::string md5Text(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string text = "{MD5}";
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

} // namespace plxtest
