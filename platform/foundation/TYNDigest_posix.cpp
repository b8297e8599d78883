// The platform digest over OpenSSL's libcrypto (EVP).
#include "TYNDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

struct TYNMD5Context {
    EVP_MD_CTX* evp = nullptr;
};

TYNMD5Context* TYNMD5New() {
    auto* context = new (std::nothrow) TYNMD5Context;
    if (context == nullptr)
        return nullptr;
    context->evp = EVP_MD_CTX_new();
    if (context->evp == nullptr || !TYNMD5Restart(context)) {
        TYNMD5Free(context);
        return nullptr;
    }
    return context;
}

bool TYNMD5Restart(TYNMD5Context* context) {
    return context != nullptr && EVP_DigestInit_ex(context->evp, EVP_md5(), nullptr) == 1;
}

bool TYNMD5Update(TYNMD5Context* context, const void* bytes, size_t count) {
    return context != nullptr && EVP_DigestUpdate(context->evp, bytes, count) == 1;
}

bool TYNMD5Final(TYNMD5Context* context, unsigned char digest[TYN_MD5_DIGEST_BYTES]) {
    unsigned int size = 0;
    return context != nullptr && EVP_DigestFinal_ex(context->evp, digest, &size) == 1 &&
           size == TYN_MD5_DIGEST_BYTES;
}

void TYNMD5Free(TYNMD5Context* context) {
    if (context == nullptr)
        return;
    EVP_MD_CTX_free(context->evp);
    delete context;
}

bool TYNMD5Of(const void* bytes, size_t count, unsigned char digest[TYN_MD5_DIGEST_BYTES]) {
    unsigned int size = 0;
    return EVP_Digest(bytes, count, digest, &size, EVP_md5(), nullptr) == 1 && size == TYN_MD5_DIGEST_BYTES;
}

void TYNReleaseThreadCryptoState() {
    OPENSSL_thread_stop();
}
