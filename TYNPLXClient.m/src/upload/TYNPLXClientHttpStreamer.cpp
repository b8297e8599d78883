// The check-in body streamer: the chunk buffer, the plain multipart body with its checksum
// footers, and the zip body built through the multibuffer.
//
//   source ──> store (file) ──> [TYNDOCMD5ILockBytes] ──> [MD5ILockBytes] ──> libcurl's buffer
//
// The body goes out in Sends of the 131072-byte chunk buffer's size. Texts (form block, part
// headers, footers) wait in the chunk buffer; file bytes are read straight into libcurl's upload
// buffer by SendFrom, behind the texts waiting, so that a file costs no copy in this process; only
// the end of a file that does not fill a chunk is read into the chunk buffer.
//
// With zstd, every piece is read into a read buffer and goes through the compressor, which hands
// its output to the chunk buffer; with zip, the read buffer goes to the zip writer, whose multibuffer blocks
// are moved to the chunk buffer as soon as they are full.
#include "TYNPLXClientHttpStreamer.h"

#include "MD5ILockBytes.h"
#include "RZVSysMultiBuffer.h"
#include "TYNCollections.h"
#include "TYNPLXClientErrors.h"
#include "TYNSettings.h"
#include "TYNSysZipFile.h"
#include "TYNSystem.h"
#include "client/TYNPLXClientHeaderLines.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kDefaultBufferLength = 131072;
constexpr uint32_t kMultiBufferSize = 131072;
constexpr int kDefaultZipLevel = 1;
constexpr int kMinZipLevel = -1; // zlib's default level
constexpr int kMaxZipLevel = 9;
constexpr int kZipMethodDeflate = 8;
constexpr int kZipWriterFlags = 0;
constexpr int kZipCreate = 1;   // OpenZip starts a new archive
constexpr int kZipReserved = 1; // OpenZip's reserved argument
constexpr int kZipCloseFlags = 0;
constexpr int kMultiBufferFlags = 1; // ignored by the platform
// What FlushMultibufferBuffers moves on: the full blocks, or at the end also the last one.
constexpr unsigned char kFullBlocksOnly = 0;
constexpr unsigned char kFinalFlush = 1;
constexpr uint32_t kStoreCloseFlags = 0;

// The state that Stream reports to the transport: TYN_HTTP_STREAM_ENDED once the body is
// complete or a Send failed.
constexpr int kStreamProducing = TYN_HTTP_STREAM_PRODUCING;
constexpr int kStreamEnded = TYN_HTTP_STREAM_ENDED;

// The one-entry dictionary a checksum footer is serialised from.
constexpr int kFooterFieldBuckets = 10;

constexpr const char kLineEnd[] = "\r\n";
constexpr uint64_t kLineEndLength = 2;

// Owns a new[] buffer handed out by the UTF-8 converters.
using ByteBuffer = std::unique_ptr<char[]>;

// Owns the multibuffer for the length of a zip body.
struct MultiBufferRelease {
    void operator()(RZVSysMultiBuffer* buffer) const { buffer->Release(); }
};

int zipLevel() {
    int level = kDefaultZipLevel;
    if (const char* text = TYNSetting("PLXZipLevel")) {
        int parsed = 0;
        if (std::sscanf(text, "%d", &parsed) == 1)
            level = parsed;
    }
    return level;
}

uint32_t openMode(unsigned char fileWriteLock) {
    return fileWriteLock ? TYN_OPEN_READ_DENY_WRITE : TYN_OPEN_READ_SHARED;
}

// The store's view of the file it reads, when it has one (a file store, through its wrappers).
TYNILockBytes2Source* sourceOf(TYNILockBytes2& store) {
    void* capability = nullptr;
    if (store.QueryInterface(TYN_IID_ILockBytes2Source, &capability) < 0)
        return nullptr;
    return static_cast<TYNILockBytes2Source*>(capability);
}

// Whether the file just opened is the one the body was measured for: a file that has grown past
// the planned size changed since it was measured (one that has shrunk ends in a short read).
// The store checks again when its last bytes are read.
bool sourceAsPlanned(TYNILockBytes2& store, uint64_t size) {
    TYNILockBytes2Source* source = sourceOf(store);
    return source == nullptr || source->OpenedSize() <= size;
}

TYNUnicodeString changedWhileRead(TYNILockBytes2& store, const TYNUnicodeString& name) {
    TYNILockBytes2Source* source = sourceOf(store);
    return (source != nullptr ? source->SourcePath() : name) + " changed while being read";
}

// Closes, purges and releases a store that a failed stream still holds; failures here are only
// traced, the first failure is what the caller reports.
void abandonStore(TYNILockBytes2Ref& store) {
    if (!store)
        return;
    if (TYNFailed(store->Close(kStoreCloseFlags)))
        PLX_TRACE_WARNING("ILB2 Close failed !");
    if (TYNFailed(store->Purge()))
        PLX_TRACE_WARNING("ILB2 Purge failed !");
    store.reset();
}

bool isCancel(long monitorAnswer) {
    if (monitorAnswer != E_FAIL && monitorAnswer != E_ABORT)
        return false;
    PLX_TRACE_WARNING("TYNPLXClient Monitor Error with error code 0x%x (may be user cancel request)",
                      static_cast<unsigned>(monitorAnswer));
    return true;
}

// A step of the zip writer, timed for the statistics.
template <typename Step> long timedZipStep(TYNPLXClientTracing* statistics, Step step) {
    if (statistics)
        statistics->ZipStart();
    const long result = step();
    if (statistics)
        statistics->ZipEnd();
    return result;
}

} // namespace

// ---- construction and the transport's interface ----------------------------------------------

TYNPLXClientHttpStreamer::TYNPLXClientHttpStreamer(char** fileHeaders, int streamCount, char* formFields,
                                                   uint64_t formFieldsLength, char* closingBoundary,
                                                   const TYNUnicodeString& errorKey,
                                                   TYNInputStreamSource* source, unsigned char chunked,
                                                   uint64_t contentLength, const TYNUnicodeString& boundary,
                                                   TYNIPLXClientMonitor* monitor, unsigned char fileWriteLock,
                                                   unsigned char checksumFooter, unsigned char zip,
                                                   TYNPLXClientTracing* statistics, unsigned char zstd)
    : fileHeaders_(fileHeaders), streamCount_(streamCount), formFields_(formFields),
      formFieldsLength_(formFieldsLength), closingBoundary_(closingBoundary), source_(source),
      chunked_(chunked), contentLength_(contentLength), boundary_(boundary), errorKey_(errorKey),
      chunkBuffer_(new (std::nothrow) char[kChunkSize]()), monitor_(monitor), fileWriteLock_(fileWriteLock),
      checksumFooter_(checksumFooter), zip_(zip), zstd_(zstd), statistics_(statistics) {
    if (zstd_) {
        // A compressed body has no length known in advance.
        chunked_ = 1;
        compressor_ = new (std::nothrow) TYNPLXZstdCompressor(this);
        if (compressor_ && !compressor_->IsValid()) {
            delete compressor_;
            compressor_ = nullptr;
        }
    }
}

TYNPLXClientHttpStreamer::~TYNPLXClientHttpStreamer() {
    delete[] chunkBuffer_;
    delete compressor_;
}

// The length is the constructor's value, handed out unchanged even when the body is chunked, as
// with zstd. It describes the body only when isChunked comes back as 0.
long TYNPLXClientHttpStreamer::GetType(uint64_t& length, int& isChunked) {
    length = contentLength_;
    isChunked = chunked_ ? 1 : 0;
    return S_OK;
}

// Prepares the same body to be sent again: texts and file ends still waiting in the chunk buffer
// are dropped, otherwise they would go out in front of the new body. The source must go back as
// well, because getNextStream takes no index and would carry on after the last stream handed out.
long TYNPLXClientHttpStreamer::Rewind() {
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::Rewind entering");
    _clearChunkBuffer();
    long result = source_ ? source_->rewind() : S_OK;
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::Rewind exiting");
    return result;
}

uint32_t TYNPLXClientHttpStreamer::getBufferLen() {
    const char* text = TYNSetting("PLX_BUFFER_LENGHT");
    if (!text)
        return kDefaultBufferLength;
    unsigned int length = 0;
    // 0 would make the read loops stand still; it is treated like a text that does not convert.
    if (std::sscanf(text, "%u", &length) != 1 || length == 0)
        return kDefaultBufferLength;
    return length;
}

long TYNPLXClientHttpStreamer::Stream(uint64_t& sent, int& state) {
    // The caller started the write timer before sending the request; each Send is timed here.
    if (statistics_)
        statistics_->WriteEnd();
    sent = 0;
    state = kStreamProducing;
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::Stream entering");

    if (!source_)
        return _recordError(E_FAIL, "TYNPLXClientHttpStreamer::Stream error InputStreamSource is NULL");
    if (!fileHeaders_)
        return _recordError(E_FAIL, "TYNPLXClientHttpStreamer::Stream error List of Header is NULL");
    if (!chunkBuffer_)
        return _recordError(E_OUTOFMEMORY,
                            "TYNPLXClientHttpStreamer::Stream error chunk buffer not allocated");
    // The request announces a zstd body; sending it uncompressed would corrupt it.
    if (zstd_ && !compressor_)
        return _recordError(E_OUTOFMEMORY,
                            "TYNPLXClientHttpStreamer::Stream error zstd compressor not available");

    long result = _AddToChunk(formFields_, formFieldsLength_, sent, state, false);
    if (TYNFailed(result))
        return _recordError(result, "TYNPLXClientHttpStreamer::Init error failed to send form field headers");

    if (source_->getNumberOfStreams() != static_cast<unsigned int>(streamCount_))
        return _recordError(E_FAIL, "TYNPLXClientHttpStreamer::Stream error Invalid stream number !");

    if (monitor_) {
        uint64_t total = 0;
        source_->getISSBytesCount(total);
        monitor_->StartTransfer(total, static_cast<uint64_t>(streamCount_));
    }

    if (zip_) {
        RZVSysMultiBuffer* created = nullptr;
        long made = RZVSysCreateMultiBuffer(&created, kMultiBufferSize, kMultiBufferFlags);
        if (TYNFailed(made) || !created)
            return _recordError(made, "RZVSysCreateMultiBuffer Failed");
        std::unique_ptr<RZVSysMultiBuffer, MultiBufferRelease> multiBuffer(created);
        result = StreamZipFiles(*multiBuffer, sent, state, *source_);
    } else {
        result = StreamFiles(sent, state, *source_);
    }

    PLX_TRACE_INFO("PLXClient streamed : %zu", static_cast<size_t>(sent));
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::Stream exiting --> %d", static_cast<int>(result));
    if (TYNSucceeded(result))
        state = kStreamEnded;
    // Closed by the caller's WriteEnd once the request is complete.
    if (statistics_)
        statistics_->WriteStart();
    return result;
}

// ---- the chunk buffer ------------------------------------------------------------------------

long TYNPLXClientHttpStreamer::_AddToChunk(const char* data, uint64_t length, uint64_t& sent, int& state,
                                           bool flush) {
    if (!compressor_)
        return _AddToChunkInternal(data, length, sent, state, flush);
    long result = compressor_->Compress(data, length, sent, state);
    if (TYNSucceeded(result) && flush)
        result = compressor_->End(sent, state);
    return result;
}

long TYNPLXClientHttpStreamer::_AddToChunkInternal(const char* data, uint64_t length, uint64_t& sent,
                                                   int& state, bool flush) {
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::_AddToChunk entering");
    if (!data)
        return _recordError(E_INVALIDARG, "_AddToChunk : NULL source");

    uint64_t remaining = length;
    long result = S_OK;
    for (;;) {
        if (!flush && remaining < kChunkSize - fill_) {
            std::memcpy(chunkBuffer_ + fill_, data, remaining);
            fill_ += remaining;
            PLX_TRACE_INFO("_AddToChunk : chunk buffer not full - send delayed");
            return result;
        }
        PLX_TRACE_INFO("_AddToChunk : chunk buffer full or flush - call Send");
        uint64_t n = remaining < kChunkSize - fill_ ? remaining : kChunkSize - fill_;
        std::memcpy(chunkBuffer_ + fill_, data, n);
        data += n;
        remaining -= n;

        if (statistics_)
            statistics_->WriteStart();
        result = Send(chunkBuffer_, fill_ + n);
        if (statistics_)
            statistics_->WriteEnd();
        if (TYNFailed(result)) {
            state = kStreamEnded;
            return _recordError(result, "Send chunk buffer failed !");
        }
        PLX_TRACE_INFO("Send chunk buffer OK");
        sent += fill_ + n;
        // The buffer is reused as it is: bytes behind fill are never sent, so clearing it would
        // only cost a second pass over every byte of the body.
        fill_ = 0;
        if (remaining == 0) {
            PLX_TRACE_INFO("TYNPLXClientHttpStreamer::_AddToChunk exiting --> %d", static_cast<int>(result));
            return result;
        }
    }
}

void TYNPLXClientHttpStreamer::_clearChunkBuffer() {
    if (chunkBuffer_)
        std::memset(chunkBuffer_, 0, kChunkSize);
    fill_ = 0;
}

// Callers return the result as their own, and each level adds its message. A failed ReadAt in a
// plain body is thus recorded first as the read error and then again with the name of the file,
// innermost first.
long TYNPLXClientHttpStreamer::_recordError(long code, const TYNUnicodeString& message) const {
    return TYNPLXClientErrors::addErrorMsg(code, errorKey_, message);
}

long TYNPLXClientHttpStreamer::_BeginStream(TYNInputStreamSource& source, int index, TYNILockBytes2Ref& store,
                                            TYNUnicodeString& name, uint64_t& size) {
    long result = source.getStreamName(index, name);
    if (TYNFailed(result))
        return _recordError(result, "Stream : getStreamName Failed");
    PLX_TRACE_INFO("Stream : About to stream %s", UTF8(name));
    result = source.getNextStream(*store.out());
    if (TYNFailed(result) || !store)
        return _recordError(result, "Stream : failed to get next input stream");
    size = 0;
    result = source.getCurrentStreamSize(size);
    if (TYNFailed(result))
        return _recordError(result, name + " : getCurrentStreamSize failed");
    if (monitor_)
        monitor_->StartFile(name, size);
    return result;
}

// Each wrapper takes over the reference to the store it wraps; store always holds the outermost
// one, whose Release frees the whole chain.
long TYNPLXClientHttpStreamer::_WrapDocumentCheck(TYNILockBytes2Ref& store,
                                                  TYNDOCMD5ILockBytes*& docStore) const {
    docStore = new (std::nothrow) TYNDOCMD5ILockBytes(store.get(), errorKey_);
    if (!docStore)
        return _recordError(E_OUTOFMEMORY, "new TYNDOCMD5ILockBytes failed");
    store.release();
    store.reset(docStore);
    return S_OK;
}

// ---- plain multipart body --------------------------------------------------------------------

long TYNPLXClientHttpStreamer::StreamFiles(uint64_t& sent, int& state, TYNInputStreamSource& source) {
    const bool crcCheck = TYNSetting("RZV_CRC_ON") != nullptr;
    long result = S_OK;
    for (int i = 0; i < streamCount_ && TYNSucceeded(result); ++i)
        result = _StreamFilePart(source, i, crcCheck, sent, state);
    if (TYNFailed(result))
        return result;
    return _EndBody(chunked_ != 0, sent, state);
}

long TYNPLXClientHttpStreamer::_StreamFilePart(TYNInputStreamSource& source, int index, bool crcCheck,
                                               uint64_t& sent, int& state) {
    // Released on every way out; the store of a failed stream was closed by _AddFileToChunk, or
    // never opened.
    TYNILockBytes2Ref store;
    TYNUnicodeString name;
    uint64_t size = 0;
    long result = _BeginStream(source, index, store, name, size);
    if (TYNFailed(result))
        return result;

    const char* header = fileHeaders_[index];
    result = header ? _AddToChunk(header, std::strlen(header), sent, state, false) : E_INVALIDARG;
    if (TYNFailed(result))
        return _recordError(result, name + " : _AddToChunk failed for header");

    TYNDOCMD5ILockBytes* docStore = nullptr;
    if (crcCheck) {
        result = _WrapDocumentCheck(store, docStore);
        if (TYNFailed(result))
            return result;
    }
    TYNUnicodeString checksum;
    MD5ILockBytes* md5Store = nullptr;
    if (checksumFooter_) {
        result = _WrapNetworkChecksum(source, index, store, checksum, md5Store);
        if (TYNFailed(result))
            return result;
    }

    PLX_TRACE_INFO("Stream's length is : %" PRIu64, size);
    PLX_TRACE_INFO("Real uploaded stream length so far %zu", static_cast<size_t>(sent));
    result = _AddFileToChunk(*store.get(), size, sent, state);
    if (TYNFailed(result))
        return _recordError(result, name + " : _AddFileToChunk failed");

    PLX_TRACE_INFO("Adding \\r\\n at end of file");
    result = _AddToChunk(kLineEnd, kLineEndLength, sent, state, false);
    if (TYNFailed(result))
        return _recordError(result, name + " : _AddToChunk failed for ending \\r\\n");

    if (checksumFooter_) {
        result = _AddChecksumFooter(md5Store ? md5Store->GetCKSUM() : checksum, name, sent, state);
        if (TYNFailed(result))
            return result;
    }
    return _EndStream(store, docStore, "StreamFiles MD5Check Failure");
}

long TYNPLXClientHttpStreamer::_WrapNetworkChecksum(TYNInputStreamSource& source, int index,
                                                    TYNILockBytes2Ref& store, TYNUnicodeString& checksum,
                                                    MD5ILockBytes*& md5Store) {
    if (_UsesSuppliedChecksum(source.getStreamChecksum(index, checksum), checksum))
        return S_OK;
    checksum.Empty();
    md5Store = new (std::nothrow) MD5ILockBytes(store.get());
    if (!md5Store)
        return _recordError(E_OUTOFMEMORY, "new MD5ILockBytes failed");
    store.release();
    store.reset(md5Store);
    return S_OK;
}

bool TYNPLXClientHttpStreamer::_UsesSuppliedChecksum(long answer, const TYNUnicodeString& checksum) {
    return answer != S_FALSE && !checksum.IsEmpty();
}

long TYNPLXClientHttpStreamer::_AddChecksumFooter(const TYNUnicodeString& checksum,
                                                  const TYNUnicodeString& name, uint64_t& sent, int& state) {
    char* footer = nullptr;
    uint64_t footerLength = 0;
    long result = _BuildChecksumFooter(boundary_, checksum, footer, footerLength);
    if (TYNFailed(result))
        return result;
    ByteBuffer footerOwner(footer);
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::Stream adding CKSUMFooter");
    PLX_TRACE_INFO("%s", footer);
    result = _AddToChunk(footer, footerLength, sent, state, false);
    if (TYNFailed(result))
        return _recordError(result, name + " : _AddToChunk failed for adding footer");
    return result;
}

long TYNPLXClientHttpStreamer::_EndStream(TYNILockBytes2Ref& store, TYNDOCMD5ILockBytes* docStore,
                                          const char* checkFailure) {
    if (docStore) {
        const long result = docStore->MD5Check();
        if (TYNFailed(result))
            return _recordError(result, checkFailure);
    }
    store.reset();
    if (monitor_)
        monitor_->EndFile();
    return S_OK;
}

long TYNPLXClientHttpStreamer::_EndBody(bool doneWithFile, uint64_t& sent, int& state) {
    long result = S_OK;
    if (doneWithFile) {
        result = AddDoneWithFile(sent, state);
        if (TYNFailed(result))
            return _recordError(result, "Failed to stream doneWithFile");
    }
    PLX_TRACE_INFO("Adding end boundary");
    result = _AddToChunk(closingBoundary_, std::strlen(closingBoundary_), sent, state, true);
    if (TYNFailed(result))
        return _recordError(result, "Failed to stream end boundary");
    if (monitor_)
        monitor_->EndTransfer();
    return result;
}

long TYNPLXClientHttpStreamer::_ReadBlock(TYNILockBytes2& store, uint64_t offset, char* buffer,
                                          uint32_t length) {
    uint32_t done = 0;
    if (statistics_)
        statistics_->ReadStart();
    const long result = store.ReadAt(offset, buffer, length, &done);
    if (statistics_)
        statistics_->ReadEnd();
    // A file that changed under the read: its body is abandoned before its last bytes go out,
    // so that the server never holds a mix of two versions.
    if (result == TYN_STG_E_NOTCURRENT)
        return _recordError(result, changedWhileRead(store, TYNUnicodeString("a check-in source")));
    if (TYNFailed(result))
        return _recordError(result, "ILB2 ReadAt failed !");
    if (done != length)
        return _recordError(E_FAIL, "ILB2 ReadAt read less than expected");
    return result;
}

long TYNPLXClientHttpStreamer::_AddFileToChunk(TYNILockBytes2& store, uint64_t size, uint64_t& sent,
                                               int& state) {
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::_AddFileToChunk entering");
    long result = store.Open(openMode(fileWriteLock_), TYN_DISPOSITION_OPEN, 0, nullptr);
    if (TYNFailed(result))
        return _recordError(result, "_AddFileToChunk : ILB2 Open failed");

    if (!sourceAsPlanned(store, size))
        result = _recordError(TYN_STG_E_NOTCURRENT,
                              changedWhileRead(store, TYNUnicodeString("a check-in source")));
    else
        result = compressor_ ? _AddFileThroughBuffer(store, size, sent, state)
                             : _AddFileDirect(store, size, sent, state);

    long closed = store.Close(kStoreCloseFlags);
    if (TYNFailed(closed) && TYNSucceeded(result))
        return _recordError(closed, "ILB2 Close failed !");
    long purged = store.Purge();
    if (TYNFailed(purged) && TYNSucceeded(result))
        return _recordError(purged, "ILB2 Purge failed !");
    PLX_TRACE_INFO("TYNPLXClientHttpStreamer::_AddFileToChunk exiting --> %d", static_cast<int>(result));
    return result;
}

long TYNPLXClientHttpStreamer::_ReadFileBytes(TYNILockBytes2& store, uint64_t offset, char* dest,
                                              uint64_t length, uint32_t block) {
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(length - done < block ? length - done : block);
        const long result = _ReadBlock(store, offset + done, dest + done, n);
        if (TYNFailed(result))
            return result;
        done += n;
        if (monitor_ && isCancel(monitor_->Progress(n)))
            return E_FAIL;
    }
    return S_OK;
}

// One Send of kChunkSize bytes: the prefix waiting in the chunk buffer (a part header, the end of
// the previous part), then the file from offset, each written where libcurl asks.
class TYNPLXClientHttpStreamer::ChunkSource final : public TYNSysHttpStreamer::Source {
public:
    ChunkSource(TYNPLXClientHttpStreamer& streamer, TYNILockBytes2& store, uint64_t offset, uint32_t block)
        : streamer_(streamer), store_(store), offset_(offset), block_(block) {}
    long Fill(char* dest, size_t length) override {
        const uint64_t prefix = streamer_.fill_;
        if (position_ < prefix) {
            const size_t n = static_cast<size_t>(prefix - position_ < length ? prefix - position_ : length);
            std::memcpy(dest, streamer_.chunkBuffer_ + position_, n);
            position_ += n;
            dest += n;
            length -= n;
        }
        if (length == 0)
            return S_OK;
        failure_ = streamer_._ReadFileBytes(store_, offset_ + (position_ - prefix), dest, length, block_);
        if (TYNFailed(failure_))
            return failure_;
        position_ += length;
        return S_OK;
    }
    long failure() const { return failure_; }

private:
    TYNPLXClientHttpStreamer& streamer_;
    TYNILockBytes2& store_;
    const uint64_t offset_;
    const uint32_t block_;
    uint64_t position_ = 0; // bytes of this Send written so far
    long failure_ = S_OK;
};

long TYNPLXClientHttpStreamer::_AddFileDirect(TYNILockBytes2& store, uint64_t size, uint64_t& sent,
                                              int& state) {
    const uint32_t block = getBufferLen();
    uint64_t offset = 0;
    while (size - offset >= kChunkSize - fill_) {
        ChunkSource chunk(*this, store, offset, block);
        if (statistics_)
            statistics_->WriteStart();
        long result = SendFrom(chunk, kChunkSize);
        if (statistics_)
            statistics_->WriteEnd();
        // A failed read or a cancel is the file's failure, already recorded; the transport
        // stopped because of it.
        if (TYNFailed(chunk.failure()))
            return chunk.failure();
        if (TYNFailed(result)) {
            state = kStreamEnded;
            return _recordError(result, "Send chunk buffer failed !");
        }
        PLX_TRACE_INFO("Send chunk buffer OK");
        sent += kChunkSize;
        offset += kChunkSize - fill_;
        fill_ = 0;
    }
    // What is left of the file is shorter than the room in the chunk buffer: it waits there.
    const long result = _ReadFileBytes(store, offset, chunkBuffer_ + fill_, size - offset, block);
    if (TYNFailed(result))
        return result;
    fill_ += size - offset;
    return S_OK;
}

long TYNPLXClientHttpStreamer::_AddFileThroughBuffer(TYNILockBytes2& store, uint64_t size, uint64_t& sent,
                                                     int& state) {
    const uint32_t block = getBufferLen();
    ByteBuffer buffer(new (std::nothrow) char[block]);
    if (!buffer)
        return _recordError(E_OUTOFMEMORY, "_AddFileToChunk : read buffer allocation failed");
    long result = S_OK;
    for (uint64_t offset = 0; offset < size;) {
        const uint32_t n = static_cast<uint32_t>(size - offset < block ? size - offset : block);
        result = _ReadFileBytes(store, offset, buffer.get(), n, block);
        if (TYNFailed(result))
            break;
        offset += n;
        result = _AddToChunk(buffer.get(), n, sent, state, false);
        if (TYNFailed(result))
            break;
    }
    return result;
}

long TYNPLXClientHttpStreamer::AddDoneWithFile(uint64_t& sent, int& state) {
    TYNUnicodeString text =
        "--" + boundary_ + "\r\n" + kFormDataDisposition + kPLXFieldPrefix + "doneWithFile\"\r\n\r\ntrue\r\n";
    char* bytes = nullptr;
    long result = text.ConvertToUTF8(bytes, utf8Length_);
    if (TYNFailed(result))
        return result;
    ByteBuffer owner(bytes);
    PLX_TRACE_INFO("chunk mode : adding done with file : %s", bytes);
    return _AddToChunk(bytes, utf8Length_, sent, state, false);
}

long TYNPLXClientHttpStreamer::_BuildChecksumFooter(const TYNUnicodeString& boundary,
                                                    const TYNUnicodeString& checksum, char*& bytes,
                                                    uint64_t& length) {
    TYNHashDicTYNUnicodeString fields(kFooterFieldBuckets);
    fields.Put("checksumfooter", checksum);
    return _SerializeFormFields(fields, boundary, bytes, length);
}

long TYNPLXClientHttpStreamer::_SerializeFormFields(const TYNHashDicTYNUnicodeString& fields,
                                                    const TYNUnicodeString& boundary, char*& bytes,
                                                    uint64_t& length) {
    bytes = nullptr;
    length = 0;
    TYNUnicodeString text;
    for (const auto& [name, value] : fields) {
        text += "--";
        text += boundary;
        text += "\r\n";
        text += kFormDataDisposition;
        text += name;
        text += "\"\r\n";
        text += "\r\n";
        text += value;
        text += "\r\n";
    }
    return text.ConvertToUTF8(bytes, length);
}

// ---- zip body --------------------------------------------------------------------------------

struct TYNPLXClientHttpStreamer::ZipBody {
    TYNSysZipFile& zip;
    RZVSysMultiBuffer& multiBuffer;
    char* buffer;
    uint32_t block;
    int nextBuffer = 0; // the first multibuffer block not yet moved to the chunk buffer
};

long TYNPLXClientHttpStreamer::StreamZipFiles(RZVSysMultiBuffer& multiBuffer, uint64_t& sent, int& state,
                                              TYNInputStreamSource& source) {
    const char* header = fileHeaders_[0];
    long result = header ? _AddToChunk(header, std::strlen(header), sent, state, false) : E_INVALIDARG;
    if (TYNFailed(result))
        return _recordError(result, " _AddToChunk failed for header");

    TYNSysZipFile zip(kZipWriterFlags);
    result = zip.OpenZip(&multiBuffer, kZipCreate, kZipReserved);
    if (TYNFailed(result))
        return _recordError(result, "OpenZip Failed");

    const uint32_t block = getBufferLen();
    ByteBuffer buffer(new (std::nothrow) char[block]);
    if (!buffer)
        return _recordError(E_OUTOFMEMORY, "StreamZipFiles : read buffer allocation failed");
    ZipBody body{zip, multiBuffer, buffer.get(), block};
    const bool crcCheck = TYNSetting("RZV_CRC_ON") != nullptr;
    TYNILockBytes2Ref store;
    for (int i = 0; i < streamCount_ && TYNSucceeded(result); ++i)
        result = _AddZipEntry(body, source, i, crcCheck, store, sent, state);
    buffer.reset();
    abandonStore(store);
    if (TYNFailed(result))
        return result;

    result = timedZipStep(statistics_, [&] { return zip.Close(kZipCloseFlags); });
    if (TYNFailed(result))
        return _recordError(result, "close of Zip Failed");
    result = FlushMultibufferBuffers(multiBuffer, body.nextBuffer, sent, state, kFinalFlush);
    if (TYNFailed(result))
        return result;

    PLX_TRACE_INFO("Adding \\r\\n at end of _bZip");
    result = _AddToChunk(kLineEnd, kLineEndLength, sent, state, false);
    if (TYNFailed(result))
        return _recordError(result, "Failed to stream plxEOF");
    return _EndBody(true, sent, state);
}

long TYNPLXClientHttpStreamer::_AddZipEntry(ZipBody& body, TYNInputStreamSource& source, int index,
                                            bool crcCheck, TYNILockBytes2Ref& store, uint64_t& sent,
                                            int& state) {
    TYNUnicodeString name;
    uint64_t size = 0;
    long result = _BeginStream(source, index, store, name, size);
    if (TYNFailed(result))
        return result;

    TYNDOCMD5ILockBytes* docStore = nullptr;
    if (crcCheck) {
        result = _WrapDocumentCheck(store, docStore);
        if (TYNFailed(result))
            return result;
    }
    result = store->Open(openMode(fileWriteLock_), TYN_DISPOSITION_OPEN, 0, nullptr);
    if (TYNFailed(result))
        return _recordError(result, "StreamZipFiles : ILB2 Open failed");
    if (!sourceAsPlanned(*store.get(), size))
        return _recordError(TYN_STG_E_NOTCURRENT, changedWhileRead(*store.get(), name));

    // Entries are named by their index; the names travel in the form fields.
    char entryName[16];
    std::snprintf(entryName, sizeof entryName, "%u", static_cast<unsigned>(index));
    const int level = zipLevel();
    result = body.zip.OpenFileInZip(entryName, level, kZipMethodDeflate, size);
    if (TYNFailed(result)) {
        result = _recordError(result, "OpenFileInZip Failed");
        // A deflate level outside zlib's range is a setting of the caller's: say which.
        if (level < kMinZipLevel || level > kMaxZipLevel)
            _recordError(result, TYNUnicodeString::Format(
                                     "PLXZipLevel=%d is out of range: expected a whole number from %d to %d",
                                     level, kMinZipLevel, kMaxZipLevel));
        return result;
    }

    result = _ZipEntryBytes(body, *store.get(), size, sent, state);
    if (TYNFailed(result))
        return result;
    result = timedZipStep(statistics_, [&] { return body.zip.CloseFileInZip(); });
    if (TYNFailed(result))
        return _recordError(result, "CloseFileInZip Failed");
    PLX_TRACE_INFO("Stream's length is : %" PRIu64, size);
    PLX_TRACE_INFO("Real uploaded stream length so far %zu", static_cast<size_t>(sent));

    result = store->Close(kStoreCloseFlags);
    if (TYNFailed(result))
        return _recordError(result, "ILB2 Close failed !");
    result = store->Purge();
    if (TYNFailed(result))
        return _recordError(result, "ILB2 Purge failed !");
    return _EndStream(store, docStore, "StreamZipFiles MD5Check Failure");
}

long TYNPLXClientHttpStreamer::_ZipEntryBytes(ZipBody& body, TYNILockBytes2& store, uint64_t size,
                                              uint64_t& sent, int& state) {
    for (uint64_t offset = 0; offset < size;) {
        const uint32_t n = static_cast<uint32_t>(size - offset < body.block ? size - offset : body.block);
        long result = _ReadBlock(store, offset, body.buffer, n);
        if (TYNFailed(result))
            return result;
        offset += n;
        result = timedZipStep(statistics_, [&] { return body.zip.AddBufferInZip(body.buffer, n); });
        if (TYNFailed(result))
            return _recordError(result, "AddBufferInZip Failed");
        result = FlushMultibufferBuffers(body.multiBuffer, body.nextBuffer, sent, state, kFullBlocksOnly);
        if (TYNFailed(result))
            return result;
        if (monitor_ && isCancel(monitor_->Progress(n)))
            return E_FAIL;
    }
    return S_OK;
}

long TYNPLXClientHttpStreamer::FlushMultibufferBuffers(RZVSysMultiBuffer& multiBuffer, int& nextBuffer,
                                                       uint64_t& sent, int& state, unsigned char final) {
    int count = 0;
    uint32_t bufferSize = 0;
    long result = multiBuffer.GetBuffersInfo(count, bufferSize);
    if (TYNFailed(result) || bufferSize != kMultiBufferSize || count < 1)
        return _recordError(TYNFailed(result) ? result : E_FAIL, "RZVSysMultiBuffer::GetBuffersInfo Failed");

    // Every buffer before the last one is full and goes out whole.
    for (int k = nextBuffer; k < count - 1; ++k) {
        char* pointer = nullptr;
        result = multiBuffer.GetBuffer(k, pointer);
        if (TYNFailed(result) || !pointer)
            return _recordError(TYNFailed(result) ? result : E_FAIL, "RZVSysMultiBuffer::GetBuffer Failed");
        result = _AddToChunk(pointer, kMultiBufferSize, sent, state, false);
        if (TYNFailed(result))
            return _recordError(result, "_AddToChunk failed in flush buffers");
    }
    result = multiBuffer.FlushBuffer(count - 1);
    if (TYNFailed(result))
        return _recordError(result, "RZVSysMultiBuffer::FlushBuffer Failed");
    // The last buffer is still being filled by the zip writer.
    nextBuffer = count - 1;

    if (final) {
        uint64_t total = 0;
        result = multiBuffer.GetSize(total);
        if (TYNFailed(result))
            return _recordError(result, "RZVSysMultiBuffer::GetSize Failed");
        char* pointer = nullptr;
        result = multiBuffer.GetBuffer(count - 1, pointer);
        if (TYNFailed(result) || !pointer)
            return _recordError(TYNFailed(result) ? result : E_FAIL, "RZVSysMultiBuffer::GetBuffer Failed");
        const uint64_t last = total - static_cast<uint64_t>(count - 1) * kMultiBufferSize;
        result = _AddToChunk(pointer, last, sent, state, false);
        if (TYNFailed(result))
            return _recordError(result, "_AddToChunk failed for final flush");
    }
    return S_OK;
}
