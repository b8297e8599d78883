/// @file
/// Foundation definitions shared by the platform layer and the library: result codes, the
/// export macro and the path separator.
#pragma once

#include <cstdint>

/// @def TYN_EXPORT
/// Everything a caller of the library may use is marked with TYN_EXPORT; the rest stays inside
/// it. On ELF the library is built with -fvisibility=hidden and a version script, and TYN_EXPORT
/// gives default visibility. On Windows it exports from the DLL while the library is built
/// (TYN_BUILDING_LIBRARY) and imports from it everywhere else. TYNPLXCLIENT_STATIC (set by the
/// CMake package and the pkg-config file of a static build, and for programs that link the
/// library's objects directly) makes it empty.
#if defined(TYNPLXCLIENT_STATIC)
#define TYN_EXPORT
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(TYN_BUILDING_LIBRARY)
#define TYN_EXPORT __declspec(dllexport)
#else
#define TYN_EXPORT __declspec(dllimport)
#endif
#else
#define TYN_EXPORT __attribute__((visibility("default")))
#endif

/// Result codes are 32-bit HRESULT-style values. Functions return them as `long`, which carries
/// the sign-extended value, so `result < 0` means failure on every platform. <windows.h> defines
/// the same codes, with the same values, as macros: included before this header, its
/// definitions stand and these are left out.
///@{
#ifndef S_OK
/// Success.
constexpr int32_t S_OK = 0;
#endif
#ifndef S_FALSE
/// Success with nothing to report, or "call again", inside interfaces.
constexpr int32_t S_FALSE = 1;
#endif
#ifndef E_NOTIMPL
/// An optional interface operation that is not implemented.
constexpr int32_t E_NOTIMPL = static_cast<int32_t>(0x80004001u);
#endif
#ifndef E_ABORT
/// The transfer was cancelled (cancel hook, a call's cancel flag, or the monitor's answer).
constexpr int32_t E_ABORT = static_cast<int32_t>(0x80004004u);
#endif
#ifndef E_FAIL
/// Unspecified failure; the error book says why.
constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
#endif
#ifndef E_OUTOFMEMORY
/// An allocation failed.
constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
#endif
#ifndef E_INVALIDARG
/// A missing or invalid argument.
constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
#endif
#ifndef STG_E_DOCFILECORRUPT
/// A document does not match its header digest.
constexpr int32_t STG_E_DOCFILECORRUPT = static_cast<int32_t>(0x80030109u);
#endif
///@}

/// True when result is a failure (negative).
inline bool TYNFailed(long result) {
    return result < 0;
}
/// True when result is a success (zero or positive).
inline bool TYNSucceeded(long result) {
    return result >= 0;
}

/// @def TYN_PATH_SEPARATOR
/// The native path separator as a string: "/", or "\\" on Windows.
/// @def TYN_PATH_SEPARATOR_CHAR
/// The native path separator as a character.
/// @def TYN_PATH_SEPARATORS
/// Every character that separates the components of a native path: "/", and on Windows "\\" too.
#if defined(_WIN32)
#define TYN_PATH_SEPARATOR "\\"
#define TYN_PATH_SEPARATOR_CHAR '\\'
#define TYN_PATH_SEPARATORS "/\\"
#else
#define TYN_PATH_SEPARATOR "/"
#define TYN_PATH_SEPARATOR_CHAR '/'
#define TYN_PATH_SEPARATORS "/"
#endif
