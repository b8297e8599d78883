// Foundation definitions shared by the platform layer and the library: result codes, the
// export macro and the path separator.
#pragma once

#include <cstdint>

// Everything a caller of the shared library may use is marked with TYN_EXPORT; the rest is
// hidden (the build uses -fvisibility=hidden).
#define TYN_EXPORT __attribute__((visibility("default")))

// Result codes are 32-bit HRESULT-style values. Functions return them as `long`, which carries
// the sign-extended value, so `result < 0` means failure on every platform.
constexpr int32_t S_OK = 0;
constexpr int32_t S_FALSE = 1;
constexpr int32_t E_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr int32_t E_ABORT = static_cast<int32_t>(0x80004004u);
constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr int32_t STG_E_DOCFILECORRUPT = static_cast<int32_t>(0x80030109u);

inline bool TYNFailed(long result) {
    return result < 0;
}
inline bool TYNSucceeded(long result) {
    return result >= 0;
}

// The native path separator. A Windows build defines it as "\\".
#if defined(_WIN32)
#define TYN_PATH_SEPARATOR "\\"
#define TYN_PATH_SEPARATOR_CHAR '\\'
#else
#define TYN_PATH_SEPARATOR "/"
#define TYN_PATH_SEPARATOR_CHAR '/'
#endif
