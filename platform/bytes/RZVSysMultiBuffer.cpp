// In-memory byte sink made of equal-sized buffers.
//
// Buffer k always holds the bytes [k * size, (k + 1) * size) of the stream. Flushed buffers are
// freed but keep their index, so the buffer count and the byte total go on counting them; a
// consumer that has moved the first n buffers onwards computes what the last one holds from
// GetSize and the count alone. A new buffer is allocated only when a byte goes past the end of
// the last one, so the last buffer may be exactly full.
#include "RZVSysMultiBuffer.h"

#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>

namespace {

class MultiBuffer final : public RZVSysMultiBuffer {
public:
    explicit MultiBuffer(uint32_t bufferSize) : bufferSize_(bufferSize) {}

    // Allocates the first buffer; false when memory is short.
    bool Init() { return AppendBuffer(); }

    long Write(const void* data, uint64_t length) override {
        if (length == 0)
            return S_OK;
        if (data == nullptr)
            return E_INVALIDARG;
        if (length > std::numeric_limits<uint64_t>::max() - total_)
            return E_INVALIDARG;

        // Allocate every buffer the bytes need before copying, so a failure writes nothing.
        uint64_t needed = (total_ + length + bufferSize_ - 1) / bufferSize_;
        uint64_t have = Count();
        if (needed > static_cast<uint64_t>(std::numeric_limits<int>::max()))
            return E_OUTOFMEMORY;
        size_t liveBefore = live_.size();
        for (uint64_t k = have; k < needed; ++k) {
            if (!AppendBuffer()) {
                live_.resize(liveBefore);
                return E_OUTOFMEMORY;
            }
        }

        const auto* bytes = static_cast<const char*>(data);
        while (length > 0) {
            uint64_t index = total_ / bufferSize_;
            uint32_t at = static_cast<uint32_t>(total_ % bufferSize_);
            uint64_t room = bufferSize_ - at;
            uint64_t n = length < room ? length : room;
            std::memcpy(live_[static_cast<size_t>(index - flushed_)].get() + at, bytes,
                        static_cast<size_t>(n));
            bytes += n;
            length -= n;
            total_ += n;
        }
        return S_OK;
    }

    long GetSize(uint64_t& total) override {
        total = total_;
        return S_OK;
    }

    long GetBuffersInfo(int& count, uint32_t& bufferSize) override {
        count = static_cast<int>(Count());
        bufferSize = bufferSize_;
        return S_OK;
    }

    long GetBuffer(int index, char*& pointer) override {
        pointer = nullptr;
        if (index < 0 || static_cast<uint64_t>(index) < flushed_ || static_cast<uint64_t>(index) >= Count())
            return E_FAIL;
        pointer = live_[static_cast<size_t>(index - flushed_)].get();
        return S_OK;
    }

    // Frees the buffers before index. The buffer being filled stays unless it is full: its
    // remaining room belongs to the next Write.
    long FlushBuffer(int index) override {
        if (index <= 0)
            return S_OK;
        uint64_t upTo = static_cast<uint64_t>(index);
        uint64_t count = Count();
        bool lastIsFull = total_ == count * bufferSize_;
        if (upTo > count || (upTo == count && !lastIsFull))
            return E_INVALIDARG;
        while (flushed_ < upTo) {
            live_.pop_front();
            ++flushed_;
        }
        return S_OK;
    }

    uint32_t Release() override {
        delete this;
        return 0;
    }

private:
    ~MultiBuffer() override = default;

    uint64_t Count() const { return flushed_ + live_.size(); }

    bool AppendBuffer() {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize_]);
        if (!buffer)
            return false;
        try {
            live_.push_back(std::move(buffer));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    const uint32_t bufferSize_;
    std::deque<std::unique_ptr<char[]>> live_; // buffers flushed_ .. Count() - 1
    uint64_t flushed_ = 0;                     // buffers given back, all before the live ones
    uint64_t total_ = 0;                       // bytes ever written
};

} // namespace

long RZVSysCreateMultiBuffer(RZVSysMultiBuffer** buffer, uint32_t bufferSize, int /*flags*/) {
    if (buffer == nullptr)
        return E_INVALIDARG;
    *buffer = nullptr;
    if (bufferSize == 0)
        return E_INVALIDARG;
    auto* created = new (std::nothrow) MultiBuffer(bufferSize);
    if (created == nullptr)
        return E_OUTOFMEMORY;
    if (!created->Init()) {
        created->Release();
        return E_OUTOFMEMORY;
    }
    *buffer = created;
    return S_OK;
}
