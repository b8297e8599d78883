// The platform digest over the Windows CNG primitives (BCrypt). The algorithm provider is opened
// once per process and never closed: digests may still be freed while static objects go.
#include "TYNDigest.h"

#include <windows.h>

#include <bcrypt.h>

#include <new>

namespace {

BCRYPT_ALG_HANDLE Md5Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{nullptr};
        return handle;
    }();
    return provider;
}

} // namespace

struct TYNMD5Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

TYNMD5Context* TYNMD5New() {
    auto* context = new (std::nothrow) TYNMD5Context;
    if (context == nullptr)
        return nullptr;
    if (!TYNMD5Restart(context)) {
        TYNMD5Free(context);
        return nullptr;
    }
    return context;
}

bool TYNMD5Restart(TYNMD5Context* context) {
    if (context == nullptr)
        return false;
    if (context->hash != nullptr) {
        BCryptDestroyHash(context->hash);
        context->hash = nullptr;
    }
    const BCRYPT_ALG_HANDLE provider = Md5Provider();
    // The object memory is left to the provider (null, 0), as Windows 7 and later allow.
    return provider != nullptr &&
           BCRYPT_SUCCESS(BCryptCreateHash(provider, &context->hash, nullptr, 0, nullptr, 0, 0));
}

bool TYNMD5Update(TYNMD5Context* context, const void* bytes, size_t count) {
    if (context == nullptr || context->hash == nullptr)
        return false;
    // BCryptHashData takes at most 4 GiB - 1 at once.
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const ULONG chunk = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
        if (!BCRYPT_SUCCESS(BCryptHashData(context->hash, const_cast<PUCHAR>(at), chunk, 0)))
            return false;
        at += chunk;
        count -= chunk;
    }
    return true;
}

bool TYNMD5Final(TYNMD5Context* context, unsigned char digest[TYN_MD5_DIGEST_BYTES]) {
    if (context == nullptr || context->hash == nullptr)
        return false;
    const bool done = BCRYPT_SUCCESS(BCryptFinishHash(context->hash, digest, TYN_MD5_DIGEST_BYTES, 0));
    BCryptDestroyHash(context->hash); // a finished hash takes no more data
    context->hash = nullptr;
    return done;
}

void TYNMD5Free(TYNMD5Context* context) {
    if (context == nullptr)
        return;
    if (context->hash != nullptr)
        BCryptDestroyHash(context->hash);
    delete context;
}

bool TYNMD5Of(const void* bytes, size_t count, unsigned char digest[TYN_MD5_DIGEST_BYTES]) {
    TYNMD5Context context;
    if (!TYNMD5Restart(&context))
        return false;
    const bool done = TYNMD5Update(&context, bytes, count) && TYNMD5Final(&context, digest);
    if (context.hash != nullptr)
        BCryptDestroyHash(context.hash);
    return done;
}

void TYNReleaseThreadCryptoState() {}
