// The decoder table and its two decoders: identity, and zstd through the stream decompressor.
#include "TYNPLXContentDecoder.h"

#include "TYNPLXManagerAsync.h"
#include "TYNPLXZstd.h"
#include "TYNSystem.h"

#include <cstdio>
#include <new>

namespace {

class IdentityDecoder final : public TYNPLXContentDecoder {
public:
    long feed(char* data, uint64_t length, TYNPLXManagerAsync& manager, Messages&) override {
        return manager.read(data, static_cast<unsigned int>(length));
    }
    long end(TYNPLXManagerAsync& manager, Messages&) override { return manager.read(nullptr, 0); }
};

// Without the zstd library (or without memory for its stream) the body cannot be decoded; the
// first block says so.
class ZstdDecoder final : public TYNPLXContentDecoder {
public:
    ZstdDecoder() {
        if (TYNPLXZstdAvailable())
            _decompressor.reset(new (std::nothrow) TYNPLXZstdDecompressor());
    }

    long feed(char* data, uint64_t length, TYNPLXManagerAsync& manager, Messages& messages) override {
        if (_decompressor == nullptr) {
            messages.push(" : Failed to feed zstd decompress");
            return E_FAIL;
        }
        const long fed = _decompressor->SetInput(data, length);
        if (TYNFailed(fed)) {
            messages.push(" : Failed to feed zstd decompress");
            return fed;
        }
        long status = 0;
        for (;;) {
            char* output = nullptr;
            uint64_t produced = 0;
            const long step = _decompressor->DecompressNext(output, produced);
            if (TYNFailed(step)) {
                std::printf("%ld\r\n", step);
                messages.push(" : Failed to process zstd decompress");
                return step;
            }
            // A read of length 0 would end the body: only real output goes to the manager.
            if (produced > 0) {
                status = manager.read(output, static_cast<unsigned int>(produced));
                if (TYNFailed(status))
                    return status;
            }
            if (step != S_FALSE)
                return status;
        }
    }

    long end(TYNPLXManagerAsync& manager, Messages& messages) override {
        if (_decompressor == nullptr) {
            messages.push(" : Failed to feed zstd decompress");
            return E_FAIL;
        }
        // What the decompression stream still holds comes out first.
        for (;;) {
            char* output = nullptr;
            uint64_t produced = 0;
            const long drained = _decompressor->Drain(output, produced);
            if (TYNFailed(drained)) {
                std::printf("%ld\r\n", drained);
                messages.push(" : Failed to process zstd decompress");
                return drained;
            }
            if (produced == 0)
                break;
            const long status = manager.read(output, static_cast<unsigned int>(produced));
            if (TYNFailed(status))
                return status;
        }
        return manager.read(nullptr, 0);
    }

private:
    std::unique_ptr<TYNPLXZstdDecompressor> _decompressor;
};

template <class Decoder> std::unique_ptr<TYNPLXContentDecoder> make() {
    return std::unique_ptr<TYNPLXContentDecoder>(new (std::nothrow) Decoder());
}

struct Row {
    const char* encoding;
    std::unique_ptr<TYNPLXContentDecoder> (*make)();
};

// Compared without regard to case, blanks around the value ignored.
const Row kDecoders[] = {
    {"identity", &make<IdentityDecoder>},
    {"zstd", &make<ZstdDecoder>},
};

} // namespace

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
