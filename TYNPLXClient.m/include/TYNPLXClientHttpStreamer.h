/// @file
/// TYNPLXClientHttpStreamer: produces the body of a check-in request while the transport sends it.
///
/// The request builder prepares every piece of text (form-field block, one part header per
/// stream, closing delimiter); the streamer pulls the streams from the caller's source and pushes
/// the body to the transport through one fixed 131072-byte chunk buffer: a Send always carries a
/// full buffer except the last one of the body. Streams travel as multipart parts, each followed
/// by an optional MD5 checksum footer, or all together as one zip part; with zstd the whole body
/// is one zstd frame.
#pragma once

#include "TYNHttpClient.h"
#include "TYNPLXStreams.h"
#include "TYNPLXZstd.h"

#include <cstdint>

class MD5ILockBytes;
class RZVSysMultiBuffer;
class TYNDOCMD5ILockBytes;
class TYNHashDicTYNUnicodeString;
class TYNPLXClientTracing;

class TYN_EXPORT TYNPLXClientHttpStreamer : public TYNSysHttpStreamer, public TYNPLXZstdSink {
public:
    /// Size of the chunk buffer; fixed, whatever "PLX_BUFFER_LENGHT" says.
    static constexpr uint64_t kChunkSize = 131072;

    /// fileHeaders, formFields and closingBoundary stay owned by the caller and must outlive the
    /// streamer. With zstd the body is compressed and always chunked.
    TYNPLXClientHttpStreamer(char** fileHeaders, int streamCount, char* formFields, uint64_t formFieldsLength,
                             char* closingBoundary, const TYNUnicodeString& errorKey,
                             TYNInputStreamSource* source, unsigned char chunked, uint64_t contentLength,
                             const TYNUnicodeString& boundary, TYNIPLXClientMonitor* monitor,
                             unsigned char fileWriteLock, unsigned char checksumFooter, unsigned char zip,
                             TYNPLXClientTracing* statistics, unsigned char zstd);
    ~TYNPLXClientHttpStreamer() override;
    TYNPLXClientHttpStreamer(const TYNPLXClientHttpStreamer&) = delete;
    TYNPLXClientHttpStreamer& operator=(const TYNPLXClientHttpStreamer&) = delete;

    long GetType(uint64_t& length, int& isChunked) override;
    /// Sends the whole body: form fields, the streams (plain parts or one zip part), the closing
    /// delimiter. state is 2 while producing, 1 when complete or after a failed Send.
    long Stream(uint64_t& sent, int& state) override;
    /// Empties the chunk buffer and rewinds the source, so that Stream can run again.
    long Rewind() override;

    /// Size of the blocks read from files: "PLX_BUFFER_LENGHT", or 131072 when it is unset, 0 or
    /// not a number.
    static uint32_t getBufferLen();

    /// The checksum footer part of one stream (UTF-8, new[]; the caller releases it with delete[]).
    /// The request builder measures the footer with it to announce the exact Content-Length.
    static long _BuildChecksumFooter(const TYNUnicodeString& boundary, const TYNUnicodeString& checksum,
                                     char*& bytes, uint64_t& length);
    /// Whether a stream's footer carries the checksum its source supplied (answer and text of
    /// getStreamChecksum) rather than one computed while the stream is sent. The request builder
    /// checks every such text before a byte is sent.
    static bool _UsesSuppliedChecksum(long answer, const TYNUnicodeString& checksum);
    /// One form-data part per entry, in the dictionary's order (UTF-8, new[]).
    static long _SerializeFormFields(const TYNHashDicTYNUnicodeString& fields,
                                     const TYNUnicodeString& boundary, char*& bytes, uint64_t& length);

    /// Appends bytes to the chunk buffer and sends every buffer that fills; flush sends what is
    /// buffered (at least one Send). Never compresses: the zstd compressor delivers through it.
    long _AddToChunkInternal(const char* data, uint64_t length, uint64_t& sent, int& state,
                             bool flush) override;

protected:
    /// Appends a piece of the body: through the compressor when there is one (flush then ends the
    /// frame), else straight into the chunk buffer.
    long _AddToChunk(const char* data, uint64_t length, uint64_t& sent, int& state, bool flush);

    /// Plain body: one part per stream, footers, doneWithFile when chunked, closing delimiter.
    long StreamFiles(uint64_t& sent, int& state, TYNInputStreamSource& source);
    /// Opens, reads, appends, closes and purges one store.
    long _AddFileToChunk(TYNILockBytes2& store, uint64_t size, uint64_t& sent, int& state);
    /// The part that tells a chunked request's receiver that every file is complete.
    long AddDoneWithFile(uint64_t& sent, int& state);

    /// Zip body: every stream as an entry of one archive, built into the multibuffer and moved
    /// into the chunk buffer as the writer fills it.
    long StreamZipFiles(RZVSysMultiBuffer& multiBuffer, uint64_t& sent, int& state,
                        TYNInputStreamSource& source);
    long FlushMultibufferBuffers(RZVSysMultiBuffer& multiBuffer, int& nextBuffer, uint64_t& sent, int& state,
                                 unsigned char final);

    /// What waits in the chunk buffer for the next Send.
    const char* bufferedBytes() const { return chunkBuffer_; }
    uint64_t bufferedLength() const { return fill_; }

private:
    /// What one Send of the direct file path writes where the transport asks (TYNPLXClientHttpStreamer.cpp).
    class ChunkSource;
    /// The zip writer, the multibuffer and the read buffer of one zip body, shared by its entries.
    struct ZipBody;

    long _recordError(long code, const TYNUnicodeString& message) const;
    void _clearChunkBuffer();
    /// One part of the plain body: part header, the file's bytes, CR LF and (with footers) the
    /// checksum footer of stream index.
    long _StreamFilePart(TYNInputStreamSource& source, int index, bool crcCheck, uint64_t& sent, int& state);
    /// With footers: the checksum the source supplies for stream index into checksum, or else a
    /// MD5 wrapper around store (then md5Store points at it and checksum stays empty).
    long _WrapNetworkChecksum(TYNInputStreamSource& source, int index, TYNILockBytes2Ref& store,
                              TYNUnicodeString& checksum, MD5ILockBytes*& md5Store);
    /// Appends the checksum footer part that carries checksum.
    long _AddChecksumFooter(const TYNUnicodeString& checksum, const TYNUnicodeString& name, uint64_t& sent,
                            int& state);
    /// The end of a stream whose bytes are all sent: the document check of docStore (none when it
    /// is null; a failure is recorded with checkFailure), the release of the store chain and the
    /// monitor's EndFile.
    long _EndStream(TYNILockBytes2Ref& store, TYNDOCMD5ILockBytes* docStore, const char* checkFailure);
    /// The end of either body: doneWithFile when asked for, the closing delimiter with flush, and
    /// the monitor's EndTransfer.
    long _EndBody(bool doneWithFile, uint64_t& sent, int& state);
    /// One entry of the zip body for stream index. On failure store still holds what it had, for
    /// the caller to abandon.
    long _AddZipEntry(ZipBody& body, TYNInputStreamSource& source, int index, bool crcCheck,
                      TYNILockBytes2Ref& store, uint64_t& sent, int& state);
    /// The bytes of an open store into the open zip entry, each block moved on as the writer fills
    /// the multibuffer.
    long _ZipEntryBytes(ZipBody& body, TYNILockBytes2& store, uint64_t size, uint64_t& sent, int& state);
    /// The start of stream index of either body: its name, its store (into store) and its size
    /// from the source, then the monitor's StartFile. Each failure is recorded here.
    long _BeginStream(TYNInputStreamSource& source, int index, TYNILockBytes2Ref& store,
                      TYNUnicodeString& name, uint64_t& size);
    /// Wraps store in a document MD5 check; store then holds the wrapper, docStore points at it.
    long _WrapDocumentCheck(TYNILockBytes2Ref& store, TYNDOCMD5ILockBytes*& docStore) const;
    /// Reads exactly length bytes at offset (timed for the statistics); a failed or short read is
    /// recorded here.
    long _ReadBlock(TYNILockBytes2& store, uint64_t offset, char* buffer, uint32_t length);
    /// Reads length bytes at offset into dest in reads of at most block bytes, each reported to
    /// the monitor (which may cancel: E_FAIL).
    long _ReadFileBytes(TYNILockBytes2& store, uint64_t offset, char* dest, uint64_t length, uint32_t block);
    /// The bytes of an open store into the body. Without compression every full chunk goes out
    /// through SendFrom: the bytes waiting in the chunk buffer, then file bytes read straight into
    /// the transport's buffer; the rest of the file is read into the chunk buffer. With the
    /// compressor, blocks are read into a buffer and appended.
    long _AddFileDirect(TYNILockBytes2& store, uint64_t size, uint64_t& sent, int& state);
    long _AddFileThroughBuffer(TYNILockBytes2& store, uint64_t size, uint64_t& sent, int& state);

    char** fileHeaders_;
    int streamCount_;
    char* formFields_;
    uint64_t formFieldsLength_;
    char* closingBoundary_;
    TYNInputStreamSource* source_;
    unsigned char chunked_;
    uint64_t contentLength_;
    TYNUnicodeString boundary_;
    TYNUnicodeString errorKey_;
    char* chunkBuffer_;
    uint64_t fill_ = 0;
    uint64_t utf8Length_ = 0;
    TYNIPLXClientMonitor* monitor_;
    unsigned char fileWriteLock_;
    unsigned char checksumFooter_;
    unsigned char zip_;
    unsigned char zstd_;
    TYNPLXZstdCompressor* compressor_ = nullptr;
    TYNPLXClientTracing* statistics_;
};
