// The decoder table and its two decoders: identity, and zstd through the stream decompressor.
#include "TYNPLXContentDecoder.h"

#include "TYNPLXManagerAsync.h"
#include "TYNPLXZstd.h"
#include "TYNSystem.h"

#include <cinttypes>
#include <cstdio>
#include <new>

namespace {

class IdentityDecoder final : public TYNPLXContentDecoder {
public:
    long feed(char* data, uint64_t length, TYNPLXManagerAsync& manager, Messages& messages) override {
        if (!withinLimit(length, messages))
            return E_FAIL;
        return manager.read(data, static_cast<unsigned int>(length));
    }
    long end(TYNPLXManagerAsync& manager, Messages&) override { return manager.read(nullptr, 0); }
};

constexpr const char* kFeedFailed = " : Failed to feed zstd decompress";
constexpr const char* kProcessFailed = " : Failed to process zstd decompress";

// Without the zstd library (or without memory for its stream) the body cannot be decoded; the
// first block says so.
class ZstdDecoder final : public TYNPLXContentDecoder {
public:
    ZstdDecoder() {
        if (TYNPLXZstdAvailable())
            _decompressor.reset(new (std::nothrow) TYNPLXZstdDecompressor());
    }

    // Steps through the block until the decompressor needs more input.
    long feed(char* data, uint64_t length, TYNPLXManagerAsync& manager, Messages& messages) override {
        const long fed = _decompressor != nullptr ? _decompressor->SetInput(data, length) : E_FAIL;
        if (TYNFailed(fed)) {
            messages.push(kFeedFailed);
            return fed;
        }
        long status = 0;
        for (;;) {
            char* output = nullptr;
            uint64_t produced = 0;
            const long step = _decompressor->DecompressNext(output, produced);
            if (TYNFailed(step)) {
                // The check-out's contract asks for the failed step's code in decimal on standard
                // output; this is the only such line.
                std::printf("%ld\r\n", step);
                messages.push(kProcessFailed);
                return step;
            }
            // A read of length 0 would end the body: only real output goes to the manager.
            if (produced > 0) {
                if (!withinLimit(produced, messages))
                    return E_FAIL;
                status = manager.read(output, static_cast<unsigned int>(produced));
                if (TYNFailed(status))
                    return status;
            }
            if (step != S_FALSE)
                return status;
        }
    }

    // What the decompression stream still holds comes out first, then the end of the body.
    long end(TYNPLXManagerAsync& manager, Messages& messages) override {
        if (_decompressor == nullptr) {
            messages.push(kFeedFailed);
            return E_FAIL;
        }
        for (;;) {
            char* output = nullptr;
            uint64_t produced = 0;
            const long drained = _decompressor->Drain(output, produced);
            if (TYNFailed(drained)) {
                messages.push(kProcessFailed);
                return drained;
            }
            if (produced == 0)
                return manager.read(nullptr, 0);
            if (!withinLimit(produced, messages))
                return E_FAIL;
            const long status = manager.read(output, static_cast<unsigned int>(produced));
            if (TYNFailed(status))
                return status;
        }
    }

private:
    std::unique_ptr<TYNPLXZstdDecompressor> _decompressor;
};

template <class Decoder> std::unique_ptr<TYNPLXContentDecoder> make() {
    return std::unique_ptr<TYNPLXContentDecoder>(new (std::nothrow) Decoder());
}

struct Row {
    const char* encoding;
    // A plain function pointer, so a decoder is created only when its row is chosen.
    std::unique_ptr<TYNPLXContentDecoder> (*make)();
};

// Compared without regard to case, blanks around the value ignored.
const Row kDecoders[] = {
    {"identity", &make<IdentityDecoder>},
    {"zstd", &make<ZstdDecoder>},
};

} // namespace

bool TYNPLXContentDecoder::withinLimit(uint64_t count, Messages& messages) {
    _decoded += count;
    if (_decoded <= _most)
        return true;
    char text[160];
    std::snprintf(text, sizeof text,
                  " : body longer than the %" PRIu64 " bytes that __total_bytes__ declared", _declared);
    messages.push(text);
    return false;
}

std::unique_ptr<TYNPLXContentDecoder> TYNPLXContentDecoder::forEncoding(const TYNUnicodeString& encoding) {
    TYNUnicodeString value = encoding;
    value.Strip();
    if (value.IsEmpty())
        return make<IdentityDecoder>();
    for (const Row& row : kDecoders)
        if (value.Length() == static_cast<long>(std::char_traits<char>::length(row.encoding)) &&
            value.SearchSubString(row.encoding, 0, TYNUnicodeString::SearchForwardNoCase) == 0)
            return row.make();
    return nullptr;
}
