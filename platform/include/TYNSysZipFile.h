// Streaming zip writer into a multibuffer: never seeks. Entries carry data descriptors and are
// deflated (method 8) or stored (method 0) at the requested level. An entry whose size is known
// when it opens and fits in 32 bits is plain zip; Zip64 fields are written for an entry that is
// (or may become) larger, for an entry that starts past 4 GiB, and for an archive whose central
// directory passes 4 GiB or 65,534 entries.
//
// Large entries deflate on several threads: the data is cut into blocks of 128 KiB, each one
// deflated on its own (primed with the 32 KiB before it) and the pieces joined into one deflate
// stream. The output does not depend on the number of threads or on how the bytes were handed in.
#pragma once

#include "RZVSysMultiBuffer.h"

#include <cstdint>
#include <memory>

class TYNSysZipFile {
public:
    // Size given for an entry whose size is not known when it opens.
    static constexpr uint64_t kUnknownSize = UINT64_MAX;

    explicit TYNSysZipFile(int flags = 0);
    ~TYNSysZipFile();
    TYNSysZipFile(const TYNSysZipFile&) = delete;
    TYNSysZipFile& operator=(const TYNSysZipFile&) = delete;

    // Threads that deflate the blocks of large entries: 1 deflates on the calling thread only,
    // 0 (the default) one per core, at most 8. Only between archives (E_FAIL while one is open).
    long SetDeflateThreads(int count);

    // Starts a new archive written into buffer (not owned).
    long OpenZip(RZVSysMultiBuffer* buffer, int create, int reserved);
    // Starts an entry named name (UTF-8) at compression level (0..9, -1 for the default of 6)
    // with method 8 or 0; level 0 stores the bytes. Each entry has its own level and method.
    // An entry still open is finished first. Its size is not known: the entry gets Zip64 fields.
    long OpenFileInZip(const char* name, int level, int method);
    // The same for an entry of size bytes (or kUnknownSize). An entry whose bytes, deflated or
    // not, surely stay under 4 GiB is plain zip; more bytes than such an entry can describe make
    // AddBufferInZip fail.
    long OpenFileInZip(const char* name, int level, int method, uint64_t size);
    long AddBufferInZip(const void* bytes, uint32_t count);
    long CloseFileInZip();
    // Writes the central directory and ends the archive.
    long Close(int flags);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
