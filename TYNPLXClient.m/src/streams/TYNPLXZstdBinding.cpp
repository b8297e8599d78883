// The zstd binding: the zstd library is not linked but loaded by name when the library loads,
// and its ten streaming entry points are bound into one process-wide table. Without the zstd
// library the table stays null and every caller behaves as if no server accepted zstd.
#include "TYNPLXZstd.h"

#include "TYNSettings.h"
#include "TYNSystem.h"

#include <zstd.h>

#include <type_traits>

namespace {

#if defined(_WIN32)
constexpr const char* kDefaultZstdLibrary = "ZstdRtLib";
#else
constexpr const char* kDefaultZstdLibrary = "libzstd.so.1";
#endif

// The table mirrors zstd.h; the end directive travels as int (the enum's size and passing).
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::createCStream), decltype(&ZSTD_createCStream)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::createDStream), decltype(&ZSTD_createDStream)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::CStreamOutSize), decltype(&ZSTD_CStreamOutSize)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::DStreamOutSize), decltype(&ZSTD_DStreamOutSize)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::DStreamInSize), decltype(&ZSTD_DStreamInSize)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::freeCStream), decltype(&ZSTD_freeCStream)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::freeDStream), decltype(&ZSTD_freeDStream)>);
static_assert(
    std::is_same_v<decltype(TYNPLXZstdFunctions::decompressStream), decltype(&ZSTD_decompressStream)>);
static_assert(std::is_same_v<decltype(TYNPLXZstdFunctions::isError), decltype(&ZSTD_isError)>);
static_assert(sizeof(ZSTD_EndDirective) == sizeof(int));

TYNPLXZstdFunctions zstdTable{};

// Looks one entry point up into slot; false when the library does not have it.
template <typename Function> bool bind(Function& slot, const TYNUnicodeString& library, const char* name) {
    void* address = TYNThrLibraryManager::GetFunctionAddress(library, name);
    slot = reinterpret_cast<Function>(address);
    return address != nullptr;
}

} // namespace

const TYNPLXZstdFunctions& TYNPLXZstdTable() {
    return zstdTable;
}

bool TYNPLXZstdAvailable() {
    if (zstdTable.library == nullptr)
        return false;
    // The library is bound once, at load; a call can only turn it off for itself, with an empty name.
    const char* callLibrary = TYNCallSetting("PLX_ZSTD_LIB");
    return callLibrary == nullptr || *callLibrary != '\0';
}

void TYNPLXZstdLoad() {
    zstdTable = TYNPLXZstdFunctions{};
    const char* configured = TYNSetting("PLX_ZSTD_LIB");
    // Set to an empty name, the variable names no library: zstd stays off.
    const TYNUnicodeString library(configured != nullptr ? configured : kDefaultZstdLibrary);

    void* handle = nullptr;
    if (!TYNThrLibraryManager::LoadLibraryW(library, &handle) || handle == nullptr)
        return;

    TYNPLXZstdFunctions bound{};
    const bool complete = bind(bound.createCStream, library, "ZSTD_createCStream") &&
                          bind(bound.createDStream, library, "ZSTD_createDStream") &&
                          bind(bound.CStreamOutSize, library, "ZSTD_CStreamOutSize") &&
                          bind(bound.DStreamOutSize, library, "ZSTD_DStreamOutSize") &&
                          bind(bound.DStreamInSize, library, "ZSTD_DStreamInSize") &&
                          bind(bound.freeCStream, library, "ZSTD_freeCStream") &&
                          bind(bound.freeDStream, library, "ZSTD_freeDStream") &&
                          bind(bound.compressStream2, library, "ZSTD_compressStream2") &&
                          bind(bound.decompressStream, library, "ZSTD_decompressStream") &&
                          bind(bound.isError, library, "ZSTD_isError");
    // A library without every entry point (too old a zstd) counts as absent: the codecs call
    // all ten without further checks.
    if (!complete)
        return;
    bound.library = handle;
    zstdTable = bound;
}
