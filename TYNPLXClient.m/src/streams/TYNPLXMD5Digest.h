// The running MD5 digest shared by the byte-store wrappers (private to the streams folder).
#pragma once

#include "TYNDigest.h"

#include <cstdint>

namespace plxmd5 {

// Adds bytes to a running digest; a digest that fails is dropped, so that no checksum is
// given for bytes it missed.
inline void HashInto(TYNMD5Context*& context, const void* bytes, uint32_t count) {
    if (context == nullptr || count == 0)
        return;
    if (!TYNMD5Update(context, bytes, count)) {
        TYNMD5Free(context);
        context = nullptr;
    }
}

// A fresh MD5 digest in context (allocated when missing); false when the platform cannot give one.
inline bool StartDigest(TYNMD5Context*& context) {
    if (context == nullptr) {
        context = TYNMD5New();
        return context != nullptr;
    }
    if (TYNMD5Restart(context))
        return true;
    TYNMD5Free(context);
    context = nullptr;
    return false;
}

} // namespace plxmd5
