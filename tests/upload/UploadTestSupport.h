// Helpers of the upload tests: a streamer whose Send is observed, a source over temporary files,
// a recording monitor, the expected multipart body built from its rows, and independent readers
// of zip archives (libarchive) and zstd frames (libzstd, loaded by name).
#pragma once

#include "MD5ILockBytes.h"
#include "Md5Text.h"
#include "ScopedEnv.h"
#include "TYNPLXClientHttpStreamer.h"
#include "TYNPLXStreams.h"
#include "TYNSystem.h"
#include "TestData.h"
#include "TestFiles.h"

#if PLX_TESTS_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#else
#include "ZipReader.h"
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace upload_test {

// ---- the transport side of Send ----

// Records every Send the streamer makes; can refuse from a given push on.
class RecordingSink : public TYNSysHttpStreamer::Sink {
public:
    long Push(const char* bytes, uint64_t count) override {
        // The index of a push is the number accepted before it. With failFrom 2 the pushes 0 and 1
        // are recorded and the third gets E_FAIL. A refused push leaves no trace in pushes or
        // body, so the count stands still and later pushes are refused too while failFrom keeps
        // its value.
        if (failFrom >= 0 && static_cast<long>(pushes.size()) >= failFrom)
            return E_FAIL;
        pushes.push_back(count);
        body.append(bytes, count);
        return S_OK;
    }
    // The size of each accepted push, in order; the sizes add up to body.size().
    std::vector<uint64_t> pushes;
    std::string body;
    // Zero-based index of the first push to refuse: 0 refuses from the start, a negative value
    // refuses nothing.
    long failFrom = -1;
};

// The streamer as the transport sees it, with its protected steps reachable and its Send observed.
class TestStreamer : public TYNPLXClientHttpStreamer {
public:
    using TYNPLXClientHttpStreamer::_AddToChunk;
    using TYNPLXClientHttpStreamer::bufferedBytes;
    using TYNPLXClientHttpStreamer::bufferedLength;
    using TYNPLXClientHttpStreamer::TYNPLXClientHttpStreamer;
    // Built from pointer and length, so zero bytes in the buffer are kept. The result is a copy
    // and does not follow later changes of the buffer.
    std::string buffered() const { return std::string(bufferedBytes(), bufferedLength()); }
};

// ---- environment ----

using plxtest::ScopedEnv;

// ---- files ----

using plxtest::TempDir;

inline std::string randomBytes(size_t n, unsigned seed = 7) {
    return plxtest::patterned(n, seed);
}

using plxtest::md5Text;

// A document whose 64-byte header carries the MD5 of everything behind it.
inline std::string documentWithDigest(const std::string& content) {
    // Layout of the 64 bytes: 0-35 filler, 36-39 the tag "md5" with its zero byte, 40-55 the raw
    // 16-byte digest, 56-63 filler.
    std::string header(64, 'h');
    // The explicit length 4 keeps the zero byte. Without it the tag would be three bytes long, the
    // header would shrink to 63 and everything behind the tag would move.
    header.replace(36, 4, std::string("md5\0", 4));
    unsigned char digest[TYN_MD5_DIGEST_BYTES] = {};
    // The digest covers the content only, so writing it into the header does not change what it
    // has to match.
    TYNMD5Of(content.data(), content.size(), digest);
    header.replace(40, 16, reinterpret_cast<const char*>(digest), 16);
    return header + content;
}

// ---- sources and monitors ----

struct SourceFile {
    SourceFile(std::string path_, std::string name_, std::optional<std::string> checksum_ = std::nullopt,
               std::optional<uint64_t> reportedSize_ = std::nullopt,
               std::optional<std::string> corelationId_ = std::nullopt,
               std::optional<std::string> format_ = std::nullopt)
        : path(std::move(path_)), name(std::move(name_)), checksum(std::move(checksum_)),
          reportedSize(reportedSize_), corelationId(std::move(corelationId_)), format(std::move(format_)) {}
    // The path is what gets opened and measured; the name is only reported by getStreamName, so
    // the two may differ.
    std::string path;
    std::string name;
    std::optional<std::string> checksum;  // answered by getStreamChecksum
    // Lets a test declare a size that disagrees with the bytes. It counts both in the total and in
    // the size of the current stream.
    std::optional<uint64_t> reportedSize; // instead of the file's size
    std::optional<std::string> corelationId;
    std::optional<std::string> format;
};

// A source over files that a test describes stream by stream. totalOverride makes
// getISSBytesCount report any total without touching files.
class FileSource : public TYNInputStreamSource {
public:
    explicit FileSource(std::vector<SourceFile> files = {}) : files_(std::move(files)) {}
    long getNextStream(TYNILockBytes2*& stream) override {
        // Cleared first, so that a call past the last file leaves a null pointer and not the
        // caller's old value.
        stream = nullptr;
        if (current_ >= files_.size())
            return E_FAIL;
        // The position moves on even when the open fails: the next call takes the following file,
        // and getCurrentStreamSize speaks of the file that failed.
        return TYNCreateFileILockBytes2(TYNUnicodeString(files_[current_++].path.c_str()), &stream, 0);
    }
    long getStreamCorelationID(int index, TYNUnicodeString& id) override {
        // An index out of range and a file without this value both give S_FALSE and leave the
        // output as it was. The format and checksum getters do the same; getStreamName answers
        // E_FAIL instead, since each file has a name.
        if (!valid(index) || !files_[index].corelationId)
            return S_FALSE;
        id = files_[index].corelationId->c_str();
        return S_OK;
    }
    long getStreamFormat(int index, TYNUnicodeString& format) override {
        if (!valid(index) || !files_[index].format)
            return S_FALSE;
        format = files_[index].format->c_str();
        return S_OK;
    }
    long getStreamName(int index, TYNUnicodeString& name) override {
        if (!valid(index))
            return E_FAIL;
        name = TYNUnicodeString(std::string_view(files_[index].name));
        return S_OK;
    }
    unsigned char hasNext() override { return current_ < files_.size(); }
    long getStreamChecksum(int index, TYNUnicodeString& checksum) override {
        if (!valid(index) || !files_[index].checksum)
            return S_FALSE;
        checksum = files_[index].checksum->c_str();
        return S_OK;
    }
    long getISSBytesCount(uint64_t& total) override {
        // Tested before any file is measured, so a test can claim a total far larger than it could
        // put on disk.
        if (totalOverride) {
            total = *totalOverride;
            return S_OK;
        }
        // Sums over all files whatever the current position, so the total is the same before,
        // during and after reading.
        total = 0;
        for (const SourceFile& f : files_)
            total += sizeOf(f);
        return S_OK;
    }
    unsigned int getNumberOfStreams() override {
        // The override changes this answer alone; hasNext and getNextStream keep following the
        // real list.
        return streamCountOverride ? *streamCountOverride : static_cast<unsigned int>(files_.size());
    }
    long getCurrentStreamSize(uint64_t& size) override {
        // current_ is the index of the next stream, so the current one is current_ - 1. After one
        // getNextStream it is 1 and the size is that of files_[0]; before the first call, or right
        // after rewind, there is no current stream.
        if (current_ == 0 || current_ > files_.size())
            return E_FAIL;
        size = sizeOf(files_[current_ - 1]);
        return S_OK;
    }
    long rewind() override {
        current_ = 0;
        // Counted so that a test can tell how often the source was started over.
        ++rewinds;
        return S_OK;
    }
    unsigned char isFileWriteLock() override { return fileWriteLock; }

    std::optional<uint64_t> totalOverride;
    std::optional<unsigned int> streamCountOverride;
    // Only reported to the caller; getNextStream opens files in the same way whatever it holds.
    unsigned char fileWriteLock = 1;
    int rewinds = 0;

private:
    bool valid(int index) const { return index >= 0 && static_cast<size_t>(index) < files_.size(); }
    static uint64_t sizeOf(const SourceFile& f) {
        // Measured at each call, so a file that grew in the meantime gives its new size. Without a
        // reported size a missing file makes file_size throw.
        return f.reportedSize ? *f.reportedSize : static_cast<uint64_t>(std::filesystem::file_size(f.path));
    }
    std::vector<SourceFile> files_;
    size_t current_ = 0;
};

// Keeps the calls as lines of text in the order they came, such as "StartFile a.bin 5", for
// comparison as a list. Progress is only counted and summed, so the list does not depend on how
// many blocks a file was read in.
class RecordingMonitor : public TYNIPLXClientMonitor {
public:
    long StartTransfer(uint64_t totalBytes, uint64_t count) override {
        events.push_back("StartTransfer " + std::to_string(totalBytes) + " " + std::to_string(count));
        return S_OK;
    }
    long StartFile(TYNUnicodeString& name, uint64_t size) override {
        events.push_back("StartFile " + name.ToUTF8() + " " + std::to_string(size));
        return S_OK;
    }
    long EndFile() override {
        events.push_back("EndFile");
        return S_OK;
    }
    long Progress(uint64_t bytes) override {
        ++progressCalls;
        progressBytes += bytes;
        // The call is counted before it is answered, so the totals include a call that was
        // answered with a failure set by the test.
        return progressAnswer;
    }
    long EndTransfer() override {
        events.push_back("EndTransfer");
        return S_OK;
    }
    // Accepted but not recorded: errors leave no line in events.
    long PushError(TYNUnicodeString&, TYNUnicodeString&) override { return S_OK; }

    std::vector<std::string> events;
    long progressAnswer = S_OK;
    int progressCalls = 0;
    uint64_t progressBytes = 0;
};

// ---- the expected body, row by row ----

inline std::string formBlock(const std::string& b,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    // Fields come out in the order given, and names and values go in without any escaping. Each
    // ends in CR LF, so the next delimiter can follow directly.
    for (const auto& [name, value] : fields)
        block += "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"" + name + "\"" + "\r\n" +
                 "\r\n" + value + "\r\n";
    return block;
}
inline std::string partHeader(const std::string& b, const std::string& name) {
    // Ends with the empty line that closes the part's headers: the file's bytes must come next,
    // and the caller adds the CR LF after them.
    return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"fileData\"; filename=\"" + name +
           "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
}
inline std::string footer(const std::string& b, const std::string& checksum) {
    return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"" + "checksumfooter" + "\"\r\n" +
           "\r\n" + checksum + "\r\n";
}
inline std::string doneWithFile(const std::string& b) {
    return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"" + "__plx__" +
           "doneWithFile\"\r\n\r\ntrue\r\n";
}
inline std::string closing(const std::string& b) {
    return "--" + b + "--\r\n";
}
inline std::string zipHeader(const std::string& b) {
    // Two pieces in one: the complete zipStream field holding "true", then the headers of the file
    // part. The archive's first byte follows directly.
    return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"" + "__plx__" + "zipStream" +
           "\"\r\n" + "\r\n" + "true\r\n" + "--" + b + "\r\n" +
           "Content-Disposition: form-data; name=\"fileData\"; filename=\"vqzip\"\r\n" +
           "Content-Type: application/zip\r\n\r\n";
}

// A plain body from its rows: form block, then per file header, bytes, CR LF, optional footer,
// then doneWithFile when chunked and the closing delimiter.
inline std::string plainBody(const std::string& b, const std::string& form,
                             const std::vector<std::pair<std::string, std::string>>& files, bool footers,
                             bool chunked) {
    // The form has to be a finished block such as formBlock returns; it is taken as it stands.
    std::string body = form;
    for (const auto& [name, bytes] : files) {
        body += partHeader(b, name) + bytes + "\r\n";
        // The checksum is taken over the file's bytes alone, without the CR LF that ends the part.
        if (footers)
            body += footer(b, md5Text(bytes));
    }
    // Once for the whole body, after the last file, and not once per file.
    if (chunked)
        body += doneWithFile(b);
    return body + closing(b);
}

// ---- independent readers ----

// Entries of a zip archive, in archive order: (name, bytes).
#if !PLX_TESTS_HAVE_LIBARCHIVE
inline std::vector<std::pair<std::string, std::string>> readZip(const std::string& archiveBytes) {
    plxtest::ZipContent content = plxtest::readZipArchive(archiveBytes);
    // A non-fatal failure: the test is marked as failed but goes on with the entries returned.
    if (!content.error.empty())
        ADD_FAILURE() << "zip reader: " << content.error;
    // A member of a local object is not moved implicitly on return, so without std::move the
    // entries would be copied.
    return std::move(content.entries);
}
#else
inline std::vector<std::pair<std::string, std::string>> readZip(const std::string& archiveBytes) {
    std::vector<std::pair<std::string, std::string>> entries;
    archive* a = archive_read_new();
    // The streamable reader walks the local headers from front to back and does not need the
    // central directory, so the archive has to be readable as a stream.
    archive_read_support_format_zip_streamable(a);
    if (archive_read_open_memory(a, archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK) {
        ADD_FAILURE() << "libarchive cannot open the archive: " << archive_error_string(a);
        archive_read_free(a);
        return entries;
    }
    archive_entry* entry = nullptr;
    int r;
    // The result is kept beyond the loop, because any answer but ARCHIVE_OK ends it, warnings
    // included, and only ARCHIVE_EOF is a proper end.
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        std::string bytes;
        char block[65536];
        la_ssize_t n;
        // Zero ends the entry and a negative count is an error. After an error the entry is still
        // added with the bytes read so far, so the caller can see how far it got.
        while ((n = archive_read_data(a, block, sizeof block)) > 0)
            bytes.append(block, static_cast<size_t>(n));
        if (n < 0)
            ADD_FAILURE() << "libarchive: " << archive_error_string(a);
        entries.emplace_back(archive_entry_pathname(entry), bytes);
    }
    if (r != ARCHIVE_EOF)
        ADD_FAILURE() << "libarchive: " << archive_error_string(a);
    archive_read_free(a);
    return entries;
}
#endif

// A function of the system's libzstd, loaded by name (and kept loaded).
template <class Function> Function zstdFunction(const char* name) {
#ifdef _WIN32
    // A static of a template exists once per Function type, so the library is asked for once per
    // signature and not once per call.
    static const HMODULE lib = LoadLibraryW(L"libzstd.dll");
    return lib ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(lib, name))) : nullptr;
#else
    // RTLD_LOCAL keeps the library's symbols out of the global scope, where they could be used to
    // resolve those of other libraries loaded later.
    static void* const lib = ::dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<Function>(::dlsym(lib, name)) : nullptr;
#endif
}

// Decodes every zstd frame of bytes with the system's libzstd, loaded by name.
inline std::optional<std::string> zstdDecode(const std::string& bytes) {
    // The signatures are written by hand and looked up by name, so the compiler cannot check that
    // they match the library.
    auto create = zstdFunction<ZSTD_DStream* (*)()>("ZSTD_createDStream");
    auto decompress =
        zstdFunction<size_t (*)(ZSTD_DStream*, ZSTD_outBuffer*, ZSTD_inBuffer*)>("ZSTD_decompressStream");
    auto isError = zstdFunction<unsigned (*)(size_t)>("ZSTD_isError");
    auto release = zstdFunction<size_t (*)(ZSTD_DStream*)>("ZSTD_freeDStream");
    // A missing library or function gives the same nullopt as damaged data; the caller cannot tell
    // them apart from the result.
    if (!create || !decompress || !isError || !release)
        return std::nullopt;
    ZSTD_DStream* stream = create();
    std::string out;
    std::vector<char> block(1 << 17);
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    size_t last = 0;
    bool failed = false;
    while (!failed) {
        ZSTD_outBuffer output{block.data(), block.size(), 0};
        last = decompress(stream, &output, &input);
        if (isError(last))
            failed = true;
        out.append(block.data(), output.pos);
        // Used-up input is not enough to stop: while the output block comes back full, decoded
        // bytes may still wait in the decoder. A small frame that expands to 300000 bytes fills
        // the 131072-byte block twice and leaves 37856 for the third round.
        if (input.pos == input.size && output.pos < output.size)
            break;
    }
    release(stream);
    // last == 0: the final frame is complete.
    if (failed || last != 0)
        return std::nullopt;
    return out;
}

// Bytes of the zip part of a zipped body: between the zip part header and the CR LF before the
// doneWithFile part.
inline std::string zipPartOf(const std::string& body, const std::string& b) {
    const std::string head = zipHeader(b);
    const size_t start = body.find(head);
    // Fits chunked bodies only, as it includes the doneWithFile part; for other bodies the result
    // is empty.
    const std::string tail = "\r\n" + doneWithFile(b) + closing(b);
    // The tail is compared at the very end and not searched for, since archive bytes could contain
    // the same text. The size test must come before the subtraction, which is unsigned and would
    // wrap for a short body.
    if (start == std::string::npos || body.size() < tail.size() ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
        return {};
    // With start 100, a head of 200 bytes, a body of 1000 and a tail of 150, the archive begins at
    // 300 and is 1000 - 150 - 300 = 550 bytes long.
    const size_t from = start + head.size();
    return body.substr(from, body.size() - tail.size() - from);
}

} // namespace upload_test
