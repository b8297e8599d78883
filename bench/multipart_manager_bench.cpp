// The multipart/mixed body manager alone: an in-memory body of several files, fed in 16 KiB
// blocks into stores that discard what they are given. Measures the manager's own cost per
// byte (line parsing, routing, writes and progress calls), without a network or a disk.
#include "Md5Text.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXMultipartMixedManagerAsync.h"
#include "TYNTSOutputStreamSource.h"
#include "TestStores.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Instances live on the heap only: the private destructor makes a local variable or an outside
// delete fail to compile.
class DiscardStore : public plxtest::NullStore {
public:
    // Copies what it is given once, as a write to a file would, then forgets it.
    long WriteAt(uint64_t, const void* data, uint32_t length, uint32_t* written) override {
        // One 64 KiB buffer per thread serves every store; a 100000-byte write is copied over it
        // as 65536 and then 34464 bytes.
        static thread_local char scratch[1 << 16];
        for (uint32_t done = 0; done < length;) {
            const uint32_t n = std::min<uint32_t>(length - done, sizeof scratch);
            std::memcpy(scratch, static_cast<const char*>(data) + done, n);
            done += n;
        }
        // Nothing reads scratch, so without a barrier the optimiser could drop the copies.
        benchmark::ClobberMemory();
        *written = length;
        return S_OK;
    }

private:
    ~DiscardStore() override = default;
};

// Overriding one getOutStream overload hides the inherited ones, which the using lines bring back.
class DiscardSink : public TYNTSOutputStreamSource {
public:
    using TYNTSOutputStreamSource::getCorelatedOutStream;
    using TYNTSOutputStreamSource::getOutStream;
    long getOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString&, int) override {
        // The sink keeps no pointer to the store, so releasing it falls to the caller.
        stream = new DiscardStore;
        return S_OK;
    }
    int getStreamCount() override { return 0; }
};

class QuietMonitor : public TYNIPLXClientMonitorTS {
public:
    using TYNIPLXClientMonitorTS::PushError;
    using TYNIPLXClientMonitorTS::StartFile;
    // The count is constant because the monitor is a local of runManager and ends with its scope,
    // not with a last Release.
    long AddRef() override { return 1; }
    long Release() override { return 1; }
    long StartTransfer(uint64_t, int) override { return 0; }
    long StartFile(TYNUnicodeString&, uint64_t) override { return 0; }
    long EndFile() override { return 0; }
    long Progress(uint64_t bytes) override {
        bytes_ += bytes;
        return 0;
    }
    long EndTransfer() override { return 0; }
    // Returns success even for an error, so a failure shows only in errors_, which runManager
    // checks after the last read.
    long PushError(TYNUnicodeString&, TYNUnicodeString&) override {
        ++errors_;
        return 0;
    }
    long SetStatus(long) override { return 0; }
    uint64_t bytes_ = 0;
    int errors_ = 0;
};

using plxtest::md5Text;

// files × fileSize bytes in layout A, with or without checksum parts.
std::string makeBody(int files, size_t fileSize, bool checksums) {
    const std::string boundary = "plxsrv0123456789abcdef";
    const std::string line = "--" + boundary + "\r\n";
    std::string content(fileSize, '\0');
    // Values step by 131 modulo 256 (7, 138, 13, ...), so neither CR LF nor two dashes in a row
    // occur and the content cannot imitate a boundary line.
    for (size_t i = 0; i < fileSize; ++i)
        content[i] = static_cast<char>(i * 131 + 7);
    // One digest is enough because every file has the same content.
    const std::string digest = md5Text(content);
    std::string body;
    body.reserve(static_cast<size_t>(files) * (fileSize + 300));
    for (int f = 0; f < files; ++f) {
        body += line + "Content-Disposition: attachment; filename=\"f" + std::to_string(f) +
                ".bin\"\r\nContent-Type: application/octet-stream\r\nContent-length: " +
                std::to_string(fileSize) + "\r\n\r\n";
        body += content;
        // This line break belongs to the next boundary; Content-length does not count it.
        body += "\r\n";
        if (checksums)
            body +=
                line + "Content-Disposition: form-data; name=\"checksumfooter\"\r\n\r\n" + digest + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

void runManager(benchmark::State& state, int files, size_t fileSize, bool checksums) {
    const std::string body = makeBody(files, fileSize, checksums);
    constexpr size_t kBlock = 16384;
    // read is handed a non-const pointer, which the const body cannot give.
    std::vector<char> copy(body.begin(), body.end());
    DiscardSink sink;
    for (auto _ : state) {
        // Monitor and manager are new in each iteration, so no parser state or error count carries
        // over. The monitor is declared first and so outlives the manager.
        QuietMonitor monitor;
        // Must match the boundary in makeBody, here with its two leading dashes.
        TYNUnicodeString boundary("--plxsrv0123456789abcdef");
        TYNUnicodeString name("bench");
        TYNPLXMultipartMixedManagerAsync manager(&sink, boundary, &monitor, checksums ? 1 : 0, name, nullptr);
        for (size_t at = 0; at < copy.size(); at += kBlock) {
            const size_t n = std::min(kBlock, copy.size() - at);
            if (manager.read(copy.data() + at, static_cast<unsigned int>(n)) < 0)
                state.SkipWithError("read failed");
        }
        // A null block of length 0 marks the end of the body. Here the result must be exactly 0,
        // while the blocks before it only had to be non-negative.
        if (manager.read(nullptr, 0) != 0 || monitor.errors_ != 0)
            state.SkipWithError("body not accepted");
    }
    // Counts the whole body, headers and checksum parts included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.counters["files"] = benchmark::Counter(
        static_cast<double>(files) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MultipartManager_8x8MiB(benchmark::State& state) {
    runManager(state, 8, 8u << 20, false);
}
// 62.5 MiB of content against 64 MiB in the 8-file case, so the gap in throughput comes mainly
// from per-file work.
void BM_MultipartManager_1000x64KiB(benchmark::State& state) {
    runManager(state, 1000, 64u << 10, false);
}
void BM_MultipartManager_8x8MiB_Checksums(benchmark::State& state) {
    runManager(state, 8, 8u << 20, true);
}

BENCHMARK(BM_MultipartManager_8x8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartManager_1000x64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartManager_8x8MiB_Checksums)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
