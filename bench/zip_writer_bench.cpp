// The zip writer alone: one 64 MiB entry of text-like bytes at level 1, handed in 128 KiB pieces
// as the check-in streamer does, into a multibuffer that is drained as it fills. The argument is
// the number of deflating threads (1: the calling thread only; 0: one per core, at most 8).
#include "RZVSysMultiBuffer.h"
#include "TYNSysZipFile.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Words of source code in a random order: deflates about 3:1 at level 1, like source text.
const std::string& Text() {
    static const std::string text = [] {
        const char* words[] = {"const ",       "uint32_t ", "return ", "if (",   ") {\n",  "}\n",
                               "std::string ", "size ",     "block",   "->",     "++i",    "; ",
                               "// ",          "the ",      "entry ",  "stream", "0x",     "TYNSysZipFile",
                               "long hr = ",   "S_OK",      "\n    ",  "for (",  "buffer", "offset",
                               " = ",          "nullptr"};
        std::string out;
        out.reserve(64u << 20);
        uint32_t x = 2463534242u;
        while (out.size() < (64u << 20)) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out += words[x % (sizeof(words) / sizeof(words[0]))];
            if (x % 7 == 0)
                out += std::to_string(x % 1000);
        }
        out.resize(64u << 20);
        return out;
    }();
    return text;
}

void BM_ZipOneEntry(benchmark::State& state) {
    const std::string& text = Text();
    const int threads = static_cast<int>(state.range(0));
    constexpr uint32_t kPiece = 131072;
    for (auto _ : state) {
        RZVSysMultiBuffer* buffer = nullptr;
        if (RZVSysCreateMultiBuffer(&buffer, kPiece, 1) != S_OK) {
            state.SkipWithError("no multibuffer");
            return;
        }
        {
            TYNSysZipFile zip(0);
            zip.SetDeflateThreads(threads);
            zip.OpenZip(buffer, 1, 1);
            zip.OpenFileInZip("0", 1, 8, text.size());
            for (size_t at = 0; at < text.size(); at += kPiece) {
                if (zip.AddBufferInZip(text.data() + at, kPiece) != S_OK) {
                    state.SkipWithError("AddBufferInZip failed");
                    break;
                }
                int count = 0;
                uint32_t size = 0;
                buffer->GetBuffersInfo(count, size);
                buffer->FlushBuffer(count - 1);
            }
            zip.Close(0);
        }
        uint64_t total = 0;
        buffer->GetSize(total);
        state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(total);
        buffer->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

} // namespace

BENCHMARK(BM_ZipOneEntry)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
