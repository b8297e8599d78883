// Streaming zip writer on libarchive, writing into a multibuffer.
//
// The archive is produced front to back and never seeks: libarchive hands every piece of
// output to WriteToBuffer, which appends it to the multibuffer (bytes-per-block 0, so nothing
// is held back or padded). Entries are opened without a size, so each one carries a data
// descriptor after its data.
//
// What libarchive 3.6 writes for an entry without a known size: a Zip64 extra field in the
// local header and a 64-bit data descriptor, whatever the entry's size (version needed 4.5);
// the central directory gets a Zip64 extra field only for a size or an offset past 4 GiB, and
// the Zip64 end-of-central-directory records appear only when the central directory starts
// past 4 GiB. Such archives are valid and entries or archives past 4 GiB are described
// correctly. One gap remains in libarchive: a size or offset of exactly 0xFFFFFFFF is written
// as the Zip64 marker without the Zip64 field behind it, which no reader can decode. The writer
// detects that case and fails rather than hand out an unreadable archive.
//
// libarchive fixes its format options when the archive opens, so the archive is opened at the
// first entry and the deflate level of that entry becomes the level of every deflated entry.
// The compression method can change from entry to entry. Level 0 (method 8) stores the bytes,
// as libarchive's level 0 does.
#include "TYNSysZipFile.h"

#include "TYNUnicodeString.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

constexpr uint64_t kZip32Marker = 0xFFFFFFFFull;
// 64-bit data descriptor: signature, CRC-32, compressed and uncompressed sizes.
constexpr uint64_t kDataDescriptorSize = 24;

bool IsStored(int level, int method) { return method == 0 || level == 0; }

}  // namespace

struct TYNSysZipFile::Impl {
    struct archive* archive = nullptr;
    RZVSysMultiBuffer* out = nullptr;
    bool zipOpen = false;    // between OpenZip and Close
    bool failed = false;     // a failure left the archive unusable
    bool entryOpen = false;
    long writeError = S_OK;  // failure of the multibuffer seen by the write callback
    uint64_t position = 0;   // bytes appended to the multibuffer so far

    // Bookkeeping of the open entry, to catch the sizes libarchive cannot describe.
    uint64_t entryOffset = 0;
    uint64_t dataStart = 0;
    uint64_t uncompressed = 0;

    ~Impl() { Discard(); }

    static la_ssize_t WriteToBuffer(struct archive* /*a*/, void* client, const void* bytes, size_t count)
    {
        auto* self = static_cast<Impl*>(client);
        // Discarded: the buffer may no longer exist. Output is dropped but accepted, so that
        // libarchive can finish its deflate stream and free it.
        if (self->out == nullptr) return static_cast<la_ssize_t>(count);
        long hr = self->out->Write(bytes, count);
        if (hr < 0) {
            self->writeError = hr;
            return -1;
        }
        self->position += count;
        return static_cast<la_ssize_t>(count);
    }

    // Drops the libarchive object without letting it write anything more.
    void Discard()
    {
        out = nullptr;
        if (archive != nullptr) {
            archive_write_free(archive);
            archive = nullptr;
        }
        entryOpen = false;
    }

    long Fail(long hr)
    {
        failed = true;
        if (writeError < 0) hr = writeError;
        Discard();
        return hr;
    }

    long StartArchive(int level, int method)
    {
        archive = archive_write_new();
        if (archive == nullptr) return E_OUTOFMEMORY;
        if (archive_write_set_format_zip(archive) != ARCHIVE_OK) return Fail(E_FAIL);
        if (archive_write_set_bytes_per_block(archive, 0) != ARCHIVE_OK) return Fail(E_FAIL);
        if (archive_write_set_format_option(archive, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK) return Fail(E_FAIL);
        if (method == 8 && level >= 0) {
            char text[2] = {static_cast<char>('0' + level), '\0'};
            if (archive_write_set_format_option(archive, "zip", "compression-level", text) != ARCHIVE_OK)
                return Fail(E_FAIL);
        }
        if (archive_write_open(archive, this, nullptr, &Impl::WriteToBuffer, nullptr) != ARCHIVE_OK) return Fail(E_FAIL);
        return S_OK;
    }

    long FinishEntry()
    {
        entryOpen = false;
        if (archive_write_finish_entry(archive) != ARCHIVE_OK) return Fail(E_FAIL);
        uint64_t compressed = position - dataStart - kDataDescriptorSize;
        bool above = uncompressed > kZip32Marker || compressed > kZip32Marker || entryOffset > kZip32Marker;
        bool atMarker = uncompressed == kZip32Marker || compressed == kZip32Marker || entryOffset == kZip32Marker;
        if (atMarker && !above) return Fail(E_FAIL);
        return S_OK;
    }
};

TYNSysZipFile::TYNSysZipFile(int /*flags*/) : impl_(std::make_unique<Impl>()) {}

TYNSysZipFile::~TYNSysZipFile() = default;

long TYNSysZipFile::OpenZip(RZVSysMultiBuffer* buffer, int /*create*/, int /*reserved*/)
{
    if (buffer == nullptr) return E_INVALIDARG;
    if (impl_->zipOpen) return E_FAIL;
    impl_->Discard();
    impl_->out = buffer;
    impl_->zipOpen = true;
    impl_->failed = false;
    impl_->writeError = S_OK;
    // Offsets in the archive count from its first byte, wherever it starts in the buffer.
    impl_->position = 0;
    return S_OK;
}

long TYNSysZipFile::OpenFileInZip(const char* name, int level, int method)
{
    Impl& z = *impl_;
    if (!z.zipOpen || z.failed) return E_FAIL;
    if (name == nullptr || name[0] == '\0') return E_INVALIDARG;
    if (level < -1 || level > 9 || (method != 0 && method != 8)) return E_INVALIDARG;
    std::string_view text(name);
    if (RZVSysUCAlgorithm::IsUTF8(text.data(), text.size()) < 0) return E_INVALIDARG;

    if (z.entryOpen) {
        long hr = z.FinishEntry();
        if (hr < 0) return hr;
    }
    if (z.archive == nullptr) {
        long hr = z.StartArchive(level, method);
        if (hr < 0) return hr;
    }
    int chosen = IsStored(level, method) ? archive_write_zip_set_compression_store(z.archive)
                                         : archive_write_zip_set_compression_deflate(z.archive);
    if (chosen != ARCHIVE_OK) return z.Fail(E_FAIL);

    struct archive_entry* entry = archive_entry_new();
    if (entry == nullptr) return E_OUTOFMEMORY;
    archive_entry_set_pathname_utf8(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, std::time(nullptr), 0);

    z.entryOffset = z.position;
    int rc = archive_write_header(z.archive, entry);
    archive_entry_free(entry);
    if (rc < ARCHIVE_WARN) return z.Fail(E_FAIL);
    z.dataStart = z.position;
    z.uncompressed = 0;
    z.entryOpen = true;
    return S_OK;
}

long TYNSysZipFile::AddBufferInZip(const void* bytes, uint32_t count)
{
    Impl& z = *impl_;
    if (!z.zipOpen || z.failed || !z.entryOpen) return E_FAIL;
    if (count == 0) return S_OK;
    if (bytes == nullptr) return E_INVALIDARG;
    const auto* p = static_cast<const char*>(bytes);
    size_t left = count;
    while (left > 0) {
        la_ssize_t n = archive_write_data(z.archive, p, left);
        if (n <= 0) return z.Fail(E_FAIL);
        p += n;
        left -= static_cast<size_t>(n);
    }
    z.uncompressed += count;
    return S_OK;
}

long TYNSysZipFile::CloseFileInZip()
{
    Impl& z = *impl_;
    if (!z.zipOpen || z.failed || !z.entryOpen) return E_FAIL;
    return z.FinishEntry();
}

long TYNSysZipFile::Close(int /*flags*/)
{
    Impl& z = *impl_;
    if (!z.zipOpen) return E_FAIL;
    z.zipOpen = false;
    if (z.failed) {
        z.Discard();
        return E_FAIL;
    }
    if (z.entryOpen) {
        long hr = z.FinishEntry();
        if (hr < 0) return hr;
    }
    if (z.archive == nullptr) {  // no entry: an empty archive
        long hr = z.StartArchive(-1, 8);
        if (hr < 0) return hr;
    }
    // The central directory starts here; libarchive cannot describe a start of exactly
    // 0xFFFFFFFF (it writes the Zip64 marker without the Zip64 records).
    if (z.position == kZip32Marker) return z.Fail(E_FAIL);
    if (archive_write_close(z.archive) != ARCHIVE_OK) return z.Fail(E_FAIL);
    z.Discard();
    return S_OK;
}
