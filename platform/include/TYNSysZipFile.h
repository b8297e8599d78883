// Streaming zip writer into a multibuffer: never seeks. Entries carry data descriptors, are
// deflated (method 8) or stored (method 0) at the requested level, and Zip64 records are
// written when an entry or the archive passes 4 GiB.
#pragma once

#include "RZVSysMultiBuffer.h"

#include <memory>

class TYN_EXPORT TYNSysZipFile {
public:
    explicit TYNSysZipFile(int flags = 0);
    ~TYNSysZipFile();
    TYNSysZipFile(const TYNSysZipFile&) = delete;
    TYNSysZipFile& operator=(const TYNSysZipFile&) = delete;

    // Starts a new archive written into buffer (not owned).
    long OpenZip(RZVSysMultiBuffer* buffer, int create, int reserved);
    // Starts an entry named name (UTF-8) at compression level (0..9) with method 8 or 0.
    // The deflate level is fixed when the first entry opens the archive (libarchive takes its
    // options only then); later entries may switch between methods. Level 0 stores the bytes.
    // An entry still open is finished first.
    long OpenFileInZip(const char* name, int level, int method);
    long AddBufferInZip(const void* bytes, uint32_t count);
    long CloseFileInZip();
    // Writes the central directory and ends the archive.
    long Close(int flags);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
