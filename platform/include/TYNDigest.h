// The platform digest: MD5 over the operating system's cryptographic library. Every MD5 the
// library computes goes through here.
#pragma once

#include "TYNTypes.h"

#include <cstddef>
#include <cstdint>

// A running MD5 digest (opaque; one owner, not shared between threads at once).
struct TYNMD5Context;

constexpr size_t TYN_MD5_DIGEST_BYTES = 16;

// A started digest, or null when the platform cannot give one.
TYNMD5Context* TYNMD5New();
// Starts context over (nothing hashed yet); false when it cannot.
bool TYNMD5Restart(TYNMD5Context* context);
// Adds bytes; false when the digest failed (it is then good for nothing but TYNMD5Free).
bool TYNMD5Update(TYNMD5Context* context, const void* bytes, size_t count);
// Writes the 16 bytes of the digest of everything added; false when it cannot. The context must
// be restarted before it is used again.
bool TYNMD5Final(TYNMD5Context* context, unsigned char digest[TYN_MD5_DIGEST_BYTES]);
// Frees a context; null is fine.
void TYNMD5Free(TYNMD5Context* context);
// The MD5 of one block of bytes in one call; false when the platform cannot compute it.
bool TYNMD5Of(const void* bytes, size_t count, unsigned char digest[TYN_MD5_DIGEST_BYTES]);

// Releases what the cryptographic library keeps for the calling thread; a thread that used it
// (directly or through the TLS of the transport) calls this before it ends.
void TYNReleaseThreadCryptoState();
