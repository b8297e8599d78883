// Fuzzes the check-out's zstd decoder with hostile frames, delivered in blocks as the transport
// would. Input: byte 0 chooses the frame (even: the rest of the input is the frame as it stands;
// odd: the rest is compressed into a valid frame, then damaged: byte 1 says how many bytes are
// overwritten, at positions and with values taken from the input's end, and whether the frame is
// cut short), byte 1 the damage, byte 2 the block split seed.
#include "FuzzQuiet.h"
#include "FuzzSplit.h"

#include "TYNPLXZstd.h"

#include <zstd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Output beyond this is not produced: a small frame may legitimately expand enormously.
constexpr uint64_t kOutputLimit = 8u << 20;

// A valid frame of the bytes, made with one reused context (a fresh compressor per input would
// spend most of the run allocating its workspace).
std::string validFrame(const uint8_t* data, size_t size) {
    static ZSTD_CCtx* context = ZSTD_createCCtx();
    std::string frame(ZSTD_compressBound(size), '\0');
    const size_t length = ZSTD_compressCCtx(context, frame.data(), frame.size(), data, size, 1);
    if (ZSTD_isError(length))
        std::abort();
    frame.resize(length);
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plxfuzz::PerInput perInput;
    static const bool loaded = [] {
        if (!TYNPLXZstdAvailable())
            TYNPLXZstdLoad();
        return TYNPLXZstdAvailable();
    }();
    if (!loaded)
        std::abort(); // a run without the codec would test nothing
    if (size < 3)
        return 0;
    const bool compress = (data[0] & 1) != 0;
    const uint8_t damage = data[1];
    const uint8_t seed = data[2];
    data += 3;
    size -= 3;

    std::string frame;
    if (compress) {
        const size_t edits = damage & 0x0F;
        const size_t tail = std::min(size, edits * 2);
        frame = validFrame(data, size - tail);
        for (size_t k = 0; k + 1 < tail && !frame.empty(); k += 2)
            frame[data[size - tail + k] % frame.size()] = static_cast<char>(data[size - tail + k + 1]);
        if ((damage & 0x10) != 0 && !frame.empty())
            frame.resize(frame.size() * (damage >> 5) / 8);
    } else {
        frame.assign(reinterpret_cast<const char*>(data), size);
    }

    TYNPLXZstdDecompressor decoder;
    if (!decoder.IsValid())
        std::abort();
    uint64_t produced = 0;
    size_t at = 0;
    bool failed = false;
    for (size_t n : plxfuzz::blockSizes(seed, frame.size())) {
        std::vector<char> block(frame.begin() + static_cast<long>(at),
                                frame.begin() + static_cast<long>(at + n));
        at += n;
        if (decoder.SetInput(block.data(), block.size()) < 0)
            std::abort();
        long step = S_FALSE;
        while (step == S_FALSE && produced <= kOutputLimit) {
            char* output = nullptr;
            uint64_t length = 0;
            step = decoder.DecompressNext(output, length);
            if (step >= 0 && length > 0 && output == nullptr)
                std::abort();
            produced += length;
        }
        if (step < 0) {
            failed = true;
            break;
        }
        if (produced > kOutputLimit)
            return 0;
    }
    if (failed)
        return 0;
    for (int drains = 0; produced <= kOutputLimit; ++drains) {
        char* output = nullptr;
        uint64_t length = 0;
        if (decoder.Drain(output, length) < 0 || length == 0)
            break;
        produced += length;
    }
    // A valid frame, untouched, decodes to exactly what was compressed and ends complete.
    if (compress && (damage & 0x1F) == 0 && produced <= kOutputLimit) {
        if (!decoder.FrameComplete() || produced != size)
            std::abort();
    }
    return 0;
}
