// Streaming zstd decompression of a check-out body, block by block as the transport delivers
// it, into one reused output buffer of the size zstd recommends.
//
// A step that consumes the last input byte of a block may fill the output buffer exactly; the
// stream may then still hold decompressed bytes. DecompressNext therefore answers S_FALSE until
// a step leaves room in the buffer, and Drain offers the same at the end of the body, so that
// no decompressed byte waits for a block that never comes.
#include "TYNPLXZstd.h"

#include <zstd.h>

#include <new>

TYNPLXZstdDecompressor::TYNPLXZstdDecompressor()
    : table_(TYNPLXZstdAvailable() ? &TYNPLXZstdTable() : nullptr) {
    if (table_ == nullptr)
        return;
    stream_ = table_->createDStream();
    outputSize_ = table_->DStreamOutSize();
    output_ = new (std::nothrow) char[outputSize_];
}

TYNPLXZstdDecompressor::~TYNPLXZstdDecompressor() {
    if (stream_ != nullptr && table_->freeDStream != nullptr)
        table_->freeDStream(stream_);
    delete[] output_;
}

long TYNPLXZstdDecompressor::SetInput(const char* data, uint64_t length) {
    if (pending_ || table_ == nullptr || stream_ == nullptr || output_ == nullptr)
        return E_FAIL;
    if (data == nullptr && length > 0)
        return E_FAIL;
    pendingData_ = data;
    pendingSize_ = length;
    pendingPosition_ = 0;
    pending_ = true;
    return S_OK;
}

long TYNPLXZstdDecompressor::step(const char* data, uint64_t size, uint64_t& position, char*& output,
                                  uint64_t& outputLength) {
    const size_t startPosition = static_cast<size_t>(position);
    ZSTD_inBuffer input{data, static_cast<size_t>(size), startPosition};
    ZSTD_outBuffer out{output_, static_cast<size_t>(outputSize_), 0};
    const size_t result = table_->decompressStream(stream_, &out, &input);
    position = input.pos;
    output = output_;
    outputLength = out.pos;
    if (table_->isError(result)) {
        outputLength = 0;
        return E_FAIL;
    }
    outputWasFull_ = out.pos == out.size;
    // 0: a frame is complete and everything of it has been flushed. A step that moved nothing
    // says nothing new (after a complete frame it would announce the next frame's header).
    if (input.pos != startPosition || out.pos > 0)
        frameComplete_ = result == 0;
    return S_OK;
}

long TYNPLXZstdDecompressor::DecompressNext(char*& output, uint64_t& outputLength) {
    if (!pending_ || table_ == nullptr || stream_ == nullptr || output_ == nullptr)
        return E_FAIL;
    const long stepped = step(pendingData_, pendingSize_, pendingPosition_, output, outputLength);
    if (stepped < 0) {
        pending_ = false;
        return stepped;
    }
    if (pendingPosition_ < pendingSize_)
        return S_FALSE;
    // Input consumed; a full buffer means the stream may hold more: call again.
    if (outputWasFull_)
        return S_FALSE;
    pending_ = false;
    pendingData_ = nullptr;
    pendingSize_ = 0;
    pendingPosition_ = 0;
    return S_OK;
}

long TYNPLXZstdDecompressor::Drain(char*& output, uint64_t& outputLength) {
    output = output_;
    outputLength = 0;
    if (pending_ || table_ == nullptr || stream_ == nullptr || output_ == nullptr)
        return E_FAIL;
    uint64_t position = 0;
    return step(nullptr, 0, position, output, outputLength);
}
