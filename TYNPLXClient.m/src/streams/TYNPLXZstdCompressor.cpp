// Streaming zstd compression of a check-in body: every piece of the body goes through one
// compression stream, and the compressed output goes straight from one reused buffer of the
// size zstd recommends into the owner's chunk buffer.
#include "TYNPLXZstd.h"

#include <zstd.h>

#include <new>

TYNPLXZstdCompressor::TYNPLXZstdCompressor(TYNPLXZstdSink* owner)
    : table_(TYNPLXZstdAvailable() ? &TYNPLXZstdTable() : nullptr), owner_(owner) {
    if (table_ == nullptr)
        return;
    stream_ = table_->createCStream();
    outputSize_ = table_->CStreamOutSize();
    output_ = new (std::nothrow) char[outputSize_];
}

TYNPLXZstdCompressor::~TYNPLXZstdCompressor() {
    if (stream_ != nullptr && table_->freeCStream != nullptr)
        table_->freeCStream(stream_);
    delete[] output_;
}

long TYNPLXZstdCompressor::Compress(const char* data, uint64_t length, uint64_t& sent, int& state) {
    if (table_ == nullptr || owner_ == nullptr || !IsValid())
        return E_FAIL;
    if (length == 0)
        return S_OK;
    if (data == nullptr)
        return E_FAIL;

    ZSTD_inBuffer input{data, static_cast<size_t>(length), 0};
    while (input.pos < input.size) {
        ZSTD_outBuffer output{output_, static_cast<size_t>(outputSize_), 0};
        const size_t result = table_->compressStream2(stream_, &output, &input, ZSTD_e_continue);
        if (table_->isError(result))
            return E_FAIL;
        if (output.pos == 0)
            continue;
        const long added = owner_->_AddToChunkInternal(output_, output.pos, sent, state, false);
        if (added < 0)
            return added;
    }
    return S_OK;
}

long TYNPLXZstdCompressor::End(uint64_t& sent, int& state) {
    if (table_ == nullptr || owner_ == nullptr || !IsValid())
        return E_FAIL;
    for (;;) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{output_, static_cast<size_t>(outputSize_), 0};
        const size_t remaining = table_->compressStream2(stream_, &output, &input, ZSTD_e_end);
        if (table_->isError(remaining))
            return E_FAIL;
        // Handed over even when empty, with flush, so that every block goes out at once.
        const long added = owner_->_AddToChunkInternal(output_, output.pos, sent, state, true);
        if (added < 0)
            return added;
        if (remaining == 0)
            return S_OK;
    }
}
