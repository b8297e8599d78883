/// @file
/// zstd: the binding of the dynamically loaded library and the two stream codecs.
#pragma once

#include "TYNTypes.h"

#include <cstddef>
#include <cstdint>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;
struct ZSTD_inBuffer_s;
struct ZSTD_outBuffer_s;

/// Entry points bound from the zstd library at load time (all null when it could not be loaded).
struct TYNPLXZstdFunctions {
    ZSTD_CCtx_s* (*createCStream)();
    ZSTD_DCtx_s* (*createDStream)();
    size_t (*CStreamOutSize)();
    size_t (*DStreamOutSize)();
    size_t (*DStreamInSize)();
    size_t (*freeCStream)(ZSTD_CCtx_s*);
    size_t (*freeDStream)(ZSTD_DCtx_s*);
    size_t (*compressStream2)(ZSTD_CCtx_s*, ZSTD_outBuffer_s*, ZSTD_inBuffer_s*, int endOp);
    size_t (*decompressStream)(ZSTD_DCtx_s*, ZSTD_outBuffer_s*, ZSTD_inBuffer_s*);
    unsigned (*isError)(size_t);
    void* library;
};

/// The process-wide table.
TYN_EXPORT const TYNPLXZstdFunctions& TYNPLXZstdTable();
/// True when the zstd library is loaded.
TYN_EXPORT bool TYNPLXZstdAvailable();
/// Loads the library ("PLX_ZSTD_LIB", default libzstd.so.1) and binds the entry points; run once
/// by the library's initialiser. Loading again (tests) replaces the table.
TYN_EXPORT void TYNPLXZstdLoad();

/// Receiver of compressed output: the upload streamer's chunk buffer. flush true asks that the
/// chunk be sent at once (end of the frame). Answers a negative result on failure.
class TYN_EXPORT TYNPLXZstdSink {
public:
    virtual long _AddToChunkInternal(const char* data, uint64_t length, uint64_t& sent, int& state,
                                     bool flush) = 0;

protected:
    TYNPLXZstdSink() = default;
    TYNPLXZstdSink(const TYNPLXZstdSink&) = default;
    TYNPLXZstdSink& operator=(const TYNPLXZstdSink&) = default;
    ~TYNPLXZstdSink() = default;
};

/// Compresses the whole check-in body into one zstd frame, delivering output to the owner's
/// chunk buffer.
class TYN_EXPORT TYNPLXZstdCompressor {
public:
    explicit TYNPLXZstdCompressor(TYNPLXZstdSink* owner);
    virtual ~TYNPLXZstdCompressor();
    TYNPLXZstdCompressor(const TYNPLXZstdCompressor&) = delete;
    TYNPLXZstdCompressor& operator=(const TYNPLXZstdCompressor&) = delete;
    long Compress(const char* data, uint64_t length, uint64_t& sent, int& state);
    long End(uint64_t& sent, int& state);
    bool IsValid() const { return stream_ != nullptr && output_ != nullptr; }

private:
    const TYNPLXZstdFunctions* table_;
    ZSTD_CCtx_s* stream_ = nullptr;
    char* output_ = nullptr;
    uint64_t outputSize_ = 0;
    TYNPLXZstdSink* owner_;
};

/// Decompresses a check-out body block by block.
class TYN_EXPORT TYNPLXZstdDecompressor {
public:
    TYNPLXZstdDecompressor();
    virtual ~TYNPLXZstdDecompressor();
    TYNPLXZstdDecompressor(const TYNPLXZstdDecompressor&) = delete;
    TYNPLXZstdDecompressor& operator=(const TYNPLXZstdDecompressor&) = delete;
    /// E_FAIL while input is pending.
    long SetInput(const char* data, uint64_t length);
    /// One step: S_FALSE (call again), S_OK (input consumed; output still to be used) or E_FAIL.
    /// Once the input is consumed, a step whose output filled the buffer exactly keeps answering
    /// S_FALSE until the stream holds nothing back, so that no decompressed byte is lost.
    long DecompressNext(char*& output, uint64_t& outputLength);
    /// At the end of the body: drains what the stream still holds, one piece per call; S_OK with
    /// outputLength 0 when nothing is left.
    long Drain(char*& output, uint64_t& outputLength);
    /// True when the last step ended a frame and flushed all of it: at the end of a body, false
    /// means the body stopped inside a frame (truncated).
    bool FrameComplete() const { return frameComplete_; }
    bool IsValid() const { return stream_ != nullptr && output_ != nullptr; }

private:
    /// One decompression step over input[position..size) into the output buffer.
    long step(const char* data, uint64_t size, uint64_t& position, char*& output, uint64_t& outputLength);

    const TYNPLXZstdFunctions* table_;
    ZSTD_DCtx_s* stream_ = nullptr;
    char* output_ = nullptr;
    uint64_t outputSize_ = 0;
    const char* pendingData_ = nullptr;
    uint64_t pendingSize_ = 0;
    uint64_t pendingPosition_ = 0;
    bool pending_ = false;
    bool outputWasFull_ = false;
    bool frameComplete_ = false;
};
