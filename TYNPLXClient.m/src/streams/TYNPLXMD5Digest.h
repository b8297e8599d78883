// The running MD5 digest shared by the byte-store wrappers (private to the streams folder).
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace plxmd5 {

// Adds bytes to a running digest; a digest that fails is dropped, so that no checksum is
// given for bytes it missed.
inline void HashInto(evp_md_ctx_st*& context, const void* bytes, uint32_t count) {
    if (context == nullptr || count == 0)
        return;
    if (EVP_DigestUpdate(context, bytes, count) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
}

// A fresh MD5 digest in context (allocated when missing); false when OpenSSL cannot give one.
inline bool StartDigest(evp_md_ctx_st*& context) {
    if (context == nullptr)
        context = EVP_MD_CTX_new();
    if (context == nullptr)
        return false;
    if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1)
        return true;
    EVP_MD_CTX_free(context);
    context = nullptr;
    return false;
}

} // namespace plxmd5
