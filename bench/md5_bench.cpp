// MD5 throughput: MD5ILockBytes over a file store reading 131072-byte blocks of a 256 MiB file
// (page cache warm, as a check-in reads), and MD5ILockBytes over a store that drops what it is
// given, written in 4096-byte blocks (as a check-out writes), against OpenSSL's MD5 over the same
// bytes held in memory. The wrapper hashes long streams on its worker thread, so its real time
// should stay close to the in-memory figure while the CPU time of the calling thread (the "CPU"
// column) is what is left for the I/O: reading or writing and copying into the ring.
//
//   md5_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "MD5ILockBytes.h"
#include "TestStores.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = 256u * 1024 * 1024;
constexpr uint32_t kBlock = 131072;

// The bytes, in memory and in a temporary file that lives as long as the process.
class Corpus {
public:
    Corpus() : bytes_(kFileSize) {
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < bytes_.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            for (size_t k = 0; k < 8 && i + k < bytes_.size(); ++k)
                bytes_[i + k] = static_cast<unsigned char>(x >> (8 * k));
        }
        path_ = (std::filesystem::temp_directory_path() /
                 ("plx-md5-bench-" + std::to_string(::getpid()) + ".bin"))
                    .string();
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
        out.close();
        // Read it once so that the page cache holds it.
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> sink(1 << 20);
        while (in.read(sink.data(), static_cast<std::streamsize>(sink.size())) || in.gcount() > 0) {
        }
        reference_ = Digest(bytes_.data(), bytes_.size());
    }
    ~Corpus() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    const std::vector<unsigned char>& Bytes() const { return bytes_; }
    const std::string& Path() const { return path_; }
    const TYNUnicodeString& Reference() const { return reference_; }

    static TYNUnicodeString Digest(const unsigned char* bytes, size_t size) {
        unsigned char digest[16];
        unsigned int length = 0;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        EVP_DigestUpdate(context, bytes, size);
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        return MD5ILockBytes::FormatChecksum(digest);
    }

private:
    std::vector<unsigned char> bytes_;
    std::string path_;
    TYNUnicodeString reference_;
};

const Corpus& TheCorpus() {
    static const Corpus corpus;
    return corpus;
}

void BM_MD5ILockBytesOverFileStore(benchmark::State& state) {
    const Corpus& corpus = TheCorpus();
    std::vector<char> buffer(kBlock);
    for (auto _ : state) {
        TYNILockBytes2* store = nullptr;
        if (TYNCreateFileILockBytes2(TYNUnicodeString(corpus.Path().c_str()), &store, 0) < 0) {
            state.SkipWithError("cannot create the file store");
            return;
        }
        auto* md5 = new MD5ILockBytes(store);
        if (md5->Open(TYN_OPEN_READ_DENY_WRITE, TYN_DISPOSITION_OPEN, 0, nullptr) < 0) {
            md5->Release();
            state.SkipWithError("cannot open the file store");
            return;
        }
        uint64_t offset = 0;
        while (offset < kFileSize) {
            uint32_t done = 0;
            if (md5->ReadAt(offset, buffer.data(), kBlock, &done) < 0 || done == 0)
                break;
            offset += done;
        }
        md5->Close(0);
        md5->Purge();
        TYNUnicodeString checksum = md5->GetCKSUM();
        md5->Release();
        if (offset != kFileSize || checksum != corpus.Reference()) {
            state.SkipWithError("the wrapper's digest differs");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

// A store that takes every write and keeps nothing, so that only the wrapper is measured.
class DiscardingStore : public plxtest::NullStore {
public:
    long QueryInterface(const void*, void**) override { return E_FAIL; }
    long ReadAt(uint64_t, void*, uint32_t, uint32_t* done) override {
        if (done != nullptr)
            *done = 0;
        return E_FAIL;
    }
    long Stat(TYNSTATSTG*, uint32_t) override { return E_FAIL; }

private:
    ~DiscardingStore() override = default;
};

void BM_MD5ILockBytesSmallWrites(benchmark::State& state) {
    constexpr uint32_t kWrite = 4096;
    const Corpus& corpus = TheCorpus();
    const unsigned char* bytes = corpus.Bytes().data();
    for (auto _ : state) {
        auto* md5 = new MD5ILockBytes(new DiscardingStore());
        md5->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr);
        for (size_t offset = 0; offset < kFileSize; offset += kWrite) {
            uint32_t written = 0;
            md5->WriteAt(offset, bytes + offset, kWrite, &written);
        }
        TYNUnicodeString checksum = md5->GetCKSUM();
        md5->Release();
        if (checksum != corpus.Reference()) {
            state.SkipWithError("the wrapper's digest differs");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_OpenSSLMD5InMemory(benchmark::State& state) {
    const Corpus& corpus = TheCorpus();
    for (auto _ : state) {
        TYNUnicodeString checksum = Corpus::Digest(corpus.Bytes().data(), corpus.Bytes().size());
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

} // namespace

BENCHMARK(BM_MD5ILockBytesOverFileStore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MD5ILockBytesSmallWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenSSLMD5InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
