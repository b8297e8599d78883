// Streaming zip writer into a multibuffer, with a deflate that runs on several threads.
//
// Layout. The archive is written front to back and never seeks, so every entry has the
// data-descriptor flag: its local header carries no CRC or sizes, and a data descriptor after
// the data gives them. An entry whose size is known when it opens and whose bytes surely stay
// under 4 GiB (deflate never grows data by more than a few bytes per 16 KiB) is plain zip:
// version 2.0 (1.0 stored), no Zip64 extra field, a 32-bit data descriptor. Any other entry has a Zip64
// extra field in its local header (sizes 0xFFFFFFFF there) and a 64-bit data descriptor. The
// central directory carries a Zip64 extra field for each size or offset that does not fit in
// 32 bits (0xFFFFFFFF included: it is the marker), and the archive ends with the Zip64 end
// records when the central directory starts past 4 GiB, is that large, or counts 0xFFFF
// entries or more. Every entry has an extended-timestamp field and a Unix owner field
// (uid and gid 0), is a regular file with mode 0644, dated now.
//
// Deflate. An entry's data is cut into blocks of 128 KiB. Each block is deflated as raw
// deflate on its own, primed with the 32 KiB before it as dictionary, and ended with a sync
// flush so that it ends on a byte boundary without marking the last deflate block; the entry's
// last block is ended with Z_FINISH. Joined in order, the pieces are one standard deflate
// stream. Each block's CRC-32 is computed with it and the entry's CRC combined from them. A
// block's output depends only on its bytes, its dictionary and the level, so the archive is the
// same whatever the number of threads and however the caller cuts the bytes.
//
// Memory. Blocks in flight live in a ring of kBlocksPerThread × threads slots (16 at 8
// threads); each slot holds 160 KiB of input (dictionary and data) and about 129 KiB of output.
// Each deflating thread and the caller's thread own one deflate state (about 268 KiB). At 8
// threads that is about 7 MiB, whatever the size of the entries; an entry of one block uses one
// slot and the caller's deflate state only. The caller's thread fills a block, hands it to the
// pool, and writes finished blocks to the multibuffer in order; when the ring is full it deflates
// queued blocks itself until the oldest one is done. Stored entries go straight to the
// multibuffer.
#include "TYNSysZipFile.h"

#include "TYNSystem.h"
#include "TYNUnicodeString.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBlockSize = 128 * 1024;
constexpr uint32_t kWindowSize = 32 * 1024;
constexpr int kMaxThreads = 8;
constexpr size_t kBlocksPerThread = 2;
// Sizes and offsets from this value up need Zip64 (the value itself is the Zip64 marker).
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr uint16_t kCountLimit = 0xFFFF;
constexpr size_t kLongestName = 0xFFFF; // the headers' 16-bit name length

constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kVersionMadeBy = (3 << 8) | 45; // Unix, format 4.5
constexpr uint16_t kVersionStored = 10;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint32_t kExternalAttributes = 0100644u << 16; // regular file, rw-r--r--

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// Record signatures.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

// Extra-field ids.
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraExtendedTimestamp = 0x5455;
constexpr uint16_t kExtraUnixOwner = 0x7875;

// Raw deflate (no zlib header: negative window bits) over zlib's full 32 KiB window, with zlib's
// default memory level.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDeflateMemoryLevel = 8;

bool IsStored(int level, int method) {
    return method == kMethodStored || level == 0;
}

// Largest deflated size of size bytes cut into blocks: the stored-block overhead of deflate
// (5 bytes per 16 KiB at worst) plus a sync-flush marker and some slack per block.
uint64_t DeflateBound(uint64_t size) {
    return size + size / 2048 + 16 * (size / kBlockSize + 1) + 64;
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Little-endian fields appended to a byte string.
class Fields {
public:
    explicit Fields(std::string& out) : out_(out) {}
    Fields& U8(uint8_t v) {
        out_.push_back(static_cast<char>(v));
        return *this;
    }
    Fields& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
    Fields& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
    Fields& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
    Fields& Text(std::string_view text) {
        out_.append(text);
        return *this;
    }

private:
    std::string& out_;
};

uint32_t Low32(uint64_t v) {
    return v >= kZip32Limit ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// A growable byte array that keeps its contents when it grows.
struct Bytes {
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;

    bool Reserve(size_t size, size_t keep = 0) {
        if (size <= capacity)
            return true;
        std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[size]);
        if (!grown)
            return false;
        if (keep > 0)
            std::memcpy(grown.get(), data.get(), keep);
        data = std::move(grown);
        capacity = size;
        return true;
    }
};

// One block of an entry: its dictionary and data in, its deflated bytes out.
struct Block {
    Bytes input; // window bytes, then data bytes
    uint32_t window = 0;
    uint32_t length = 0;
    int level = Z_DEFAULT_COMPRESSION;
    bool last = false;

    Bytes output;
    size_t produced = 0;
    uint32_t crc = 0;
    bool ok = false;
    bool done = false; // guarded by the pool's mutex while the block is in the pool

    unsigned char* Data() { return input.data.get() + window; }
};

// A raw-deflate stream reused from block to block.
class BlockDeflater {
public:
    BlockDeflater() = default;
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;
    ~BlockDeflater() {
        if (ready_)
            deflateEnd(&stream_);
    }

    // Deflates block: sets its output, CRC and ok.
    void Run(Block& block) {
        block.ok = false;
        block.produced = 0;
        block.crc = static_cast<uint32_t>(crc32(0L, block.Data(), block.length));
        if (!Prepare(block.level))
            return;
        if (block.window > 0 && deflateSetDictionary(&stream_, block.input.data.get(), block.window) != Z_OK)
            return;
        // deflateBound covers a finished stream; a sync flush adds an empty stored block.
        size_t capacity = deflateBound(&stream_, block.length) + 16;
        if (!block.output.Reserve(capacity))
            return;
        capacity = block.output.capacity;
        stream_.next_in = block.Data();
        stream_.avail_in = block.length;
        stream_.next_out = block.output.data.get();
        stream_.avail_out = static_cast<uInt>(capacity);
        const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            int rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_ERROR)
                return;
            block.produced = capacity - stream_.avail_out;
            if (block.last ? rc == Z_STREAM_END : stream_.avail_out > 0)
                break;
            if (stream_.avail_out == 0) {
                if (!block.output.Reserve(capacity * 2, block.produced))
                    return;
                capacity = block.output.capacity;
                stream_.next_out = block.output.data.get() + block.produced;
                stream_.avail_out = static_cast<uInt>(capacity - block.produced);
            }
        }
        block.ok = true;
    }

private:
    bool Prepare(int level) {
        if (ready_ && level == level_)
            return deflateReset(&stream_) == Z_OK;
        if (ready_)
            deflateEnd(&stream_);
        ready_ = false;
        stream_ = z_stream{};
        if (deflateInit2(&stream_, level, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        ready_ = true;
        level_ = level;
        return true;
    }

    z_stream stream_{};
    bool ready_ = false;
    int level_ = 0;
};

// Threads that deflate blocks handed to them, each with a deflate state of its own.
class DeflatePool {
public:
    explicit DeflatePool(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Run(); });
    }
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;
    // Blocks still queued are dropped; blocks being deflated are finished first.
    ~DeflatePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_synced_ = true;
            queue_synced_.clear();
        }
        work_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }

    void Submit(Block* block) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            block->done = false;
            queue_synced_.push_back(block);
        }
        work_.notify_one();
        done_.notify_all(); // a thread waiting in HelpUntilDone may take it
    }

    bool IsDone(const Block* block) {
        std::lock_guard<std::mutex> lock(mutex_);
        return block->done;
    }

    void Wait(const Block* block) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [block] { return block->done; });
    }

    // Waits for block, deflating queued blocks with deflater meanwhile: the waiting thread
    // works as one more deflating thread.
    void HelpUntilDone(const Block* block, BlockDeflater& deflater) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!block->done) {
            if (queue_synced_.empty()) {
                done_.wait(lock, [this, block] { return block->done || !queue_synced_.empty(); });
                continue;
            }
            DeflateFirstQueued(lock, deflater);
        }
    }

private:
    void Run() {
        BlockDeflater deflater;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_synced_ || !queue_synced_.empty(); });
            if (stopping_synced_)
                return;
            DeflateFirstQueued(lock, deflater);
            done_.notify_all();
        }
    }

    // Takes the first queued block (lock held, queue not empty) and deflates it with the lock
    // released; marks it done once the lock is held again.
    void DeflateFirstQueued(std::unique_lock<std::mutex>& lock, BlockDeflater& deflater) {
        Block* block = queue_synced_.front();
        queue_synced_.pop_front();
        lock.unlock();
        deflater.Run(*block);
        lock.lock();
        block->done = true;
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Block*> queue_synced_;
    bool stopping_synced_ = false;
    std::vector<std::thread> threads_;
};

int DefaultThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(kMaxThreads)));
}

// What the central directory needs of a finished entry.
struct EntryRecord {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t version = 0; // needed by the local header
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t mtime = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
};

void DosDateTime(std::time_t now, uint16_t& dosDate, uint16_t& dosTime) {
    std::tm local{};
    long offset = 0;
    if (!TYNLocalTime(now, local, offset) || local.tm_year < 80) {
        dosDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01
        dosTime = 0;
        return;
    }
    dosDate = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    dosTime = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

// Extended timestamp (modification time) and Unix owner (uid 0, gid 0) fields.
void AppendCommonExtra(std::string& extra, uint32_t mtime) {
    Fields(extra).U16(kExtraExtendedTimestamp).U16(5).U8(1).U32(mtime);
    Fields(extra).U16(kExtraUnixOwner).U16(11).U8(1).U8(4).U32(0).U8(4).U32(0);
}

} // namespace

struct TYNSysZipFile::Impl {
    RZVSysMultiBuffer* out = nullptr;
    bool zipOpen = false;  // between OpenZip and Close
    bool failed = false;   // a failure left the archive unusable
    uint64_t position = 0; // bytes appended to the multibuffer so far
    int threadsWanted = 0;
    std::vector<EntryRecord> records;

    // The open entry.
    bool entryOpen = false;
    bool stored = false;
    bool zip64 = false; // Zip64 extra field and 64-bit data descriptor
    int level = Z_DEFAULT_COMPRESSION;
    EntryRecord entry;

    // Blocks of the open deflated entry: a ring in which the blocks oldest .. oldest+inFlight-1
    // are deflating or waiting to be written, and the block after them is being filled.
    std::vector<std::unique_ptr<Block>> ring;
    size_t oldest = 0;
    size_t inFlight = 0;
    BlockDeflater deflater;            // the caller's thread's own
    std::unique_ptr<DeflatePool> pool; // started by the first entry of more than one block
    int threads = 1;

    ~Impl() { Discard(); }

    size_t Filling() const { return (oldest + inFlight) % ring.size(); }

    // Drops the pool and the blocks without writing anything more.
    void Discard() {
        out = nullptr;
        pool.reset();
        ring.clear();
        oldest = 0;
        inFlight = 0;
        entryOpen = false;
    }

    long Fail(long hr) {
        failed = true;
        entryOpen = false;
        // The pool may still read the blocks in flight: let it finish them.
        for (; inFlight > 0; --inFlight) {
            if (pool)
                pool->Wait(ring[oldest].get());
            oldest = (oldest + 1) % ring.size();
        }
        return hr;
    }

    long Write(const void* bytes, size_t count) {
        if (count == 0)
            return S_OK;
        long hr = out->Write(bytes, count);
        if (hr < 0)
            return hr;
        position += count;
        return S_OK;
    }

    long Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

    // A ring of blocks for the thread count, created when the first deflated entry opens.
    bool EnsureRing() {
        if (!ring.empty())
            return true;
        threads = threadsWanted > 0 ? std::min(threadsWanted, kMaxThreads) : DefaultThreads();
        size_t slots = threads > 1 ? kBlocksPerThread * static_cast<size_t>(threads) : 2;
        for (size_t i = 0; i < slots; ++i) {
            auto block = std::unique_ptr<Block>(new (std::nothrow) Block);
            if (!block)
                return false;
            ring.push_back(std::move(block));
        }
        return true;
    }

    bool EnsureInput(Block& block) { return block.input.Reserve(kWindowSize + kBlockSize); }

    long WriteBlock(Block& block) {
        if (!block.ok)
            return Fail(E_FAIL);
        long hr = Write(block.output.data.get(), block.produced);
        if (hr < 0)
            return Fail(hr);
        entry.compressed += block.produced;
        entry.crc =
            static_cast<uint32_t>(crc32_combine(entry.crc, block.crc, static_cast<z_off_t>(block.length)));
        if (!zip64 && entry.compressed >= kZip32Limit)
            return Fail(E_FAIL);
        return S_OK;
    }

    // Writes the oldest block in flight, waiting for it when wait is set; S_FALSE when it is
    // not done yet.
    long WriteOldest(bool wait) {
        Block& block = *ring[oldest];
        if (wait) {
            pool->HelpUntilDone(&block, deflater);
        } else if (!pool->IsDone(&block)) {
            return S_FALSE;
        }
        oldest = (oldest + 1) % ring.size();
        --inFlight;
        return WriteBlock(block);
    }

    // The filling block is full and more bytes follow: deflate it (on the pool when there is
    // one) and start the next block with the last 32 KiB of this one as its dictionary.
    long SubmitFullBlock() {
        if (threads > 1 && !pool) {
            pool = std::unique_ptr<DeflatePool>(new (std::nothrow) DeflatePool(threads));
            if (!pool)
                return Fail(E_OUTOFMEMORY);
        }
        if (inFlight + 1 == ring.size()) { // the next slot is the oldest block
            long hr = WriteOldest(true);
            if (hr < 0)
                return hr;
        }
        Block& full = *ring[Filling()];
        Block& next = *ring[(Filling() + 1) % ring.size()];
        if (!EnsureInput(next))
            return Fail(E_OUTOFMEMORY);
        std::memcpy(next.input.data.get(), full.Data() + full.length - kWindowSize, kWindowSize);
        next.window = kWindowSize;
        next.length = 0;
        full.level = level;
        full.last = false;
        if (pool) {
            pool->Submit(&full);
            ++inFlight;
            // Keep the output moving: write what is finished without waiting.
            while (inFlight > 0) {
                long hr = WriteOldest(false);
                if (hr < 0)
                    return hr;
                if (hr == S_FALSE)
                    break;
            }
        } else {
            deflater.Run(full);
            oldest = (oldest + 1) % ring.size();
            long hr = WriteBlock(full);
            if (hr < 0)
                return hr;
        }
        return S_OK;
    }

    long AddDeflated(const unsigned char* bytes, size_t count) {
        while (count > 0) {
            Block* block = ring[Filling()].get();
            if (block->length == kBlockSize) {
                long hr = SubmitFullBlock();
                if (hr < 0)
                    return hr;
                block = ring[Filling()].get();
            }
            size_t n = std::min<size_t>(count, kBlockSize - block->length);
            std::memcpy(block->Data() + block->length, bytes, n);
            block->length += static_cast<uint32_t>(n);
            bytes += n;
            count -= n;
        }
        return S_OK;
    }

    long OpenEntry(const char* name, int entryLevel, int method, uint64_t size) {
        stored = IsStored(entryLevel, method);
        level = entryLevel;
        zip64 = size == kUnknownSize || (stored ? size >= kZip32Limit : DeflateBound(size) >= kZip32Limit);
        if (!stored) {
            if (!EnsureRing())
                return Fail(E_OUTOFMEMORY);
            Block& first = *ring[Filling()];
            if (!EnsureInput(first))
                return Fail(E_OUTOFMEMORY);
            first.window = 0;
            first.length = 0;
        }

        std::time_t now = std::time(nullptr);
        entry = EntryRecord{};
        entry.name = name;
        entry.flags = kFlagDataDescriptor | (IsAscii(entry.name) ? 0 : kFlagUtf8);
        entry.method = stored ? kMethodStored : kMethodDeflated;
        entry.version = zip64 ? kVersionZip64 : stored ? kVersionStored : kVersionDeflate;
        entry.mtime = static_cast<uint32_t>(now);
        DosDateTime(now, entry.dosDate, entry.dosTime);
        entry.offset = position;

        std::string extra;
        AppendCommonExtra(extra, entry.mtime);
        if (zip64)
            Fields(extra).U16(kExtraZip64).U16(16).U64(0).U64(0);
        const uint32_t sizes = zip64 ? 0xFFFFFFFFu : 0;
        std::string header;
        Fields(header)
            .U32(kLocalHeaderSignature)
            .U16(entry.version)
            .U16(entry.flags)
            .U16(entry.method)
            .U16(entry.dosTime)
            .U16(entry.dosDate)
            .U32(0)
            .U32(sizes)
            .U32(sizes)
            .U16(static_cast<uint16_t>(entry.name.size()))
            .U16(static_cast<uint16_t>(extra.size()))
            .Text(entry.name)
            .Text(extra);
        long hr = Write(header);
        if (hr < 0)
            return Fail(hr);
        entryOpen = true;
        return S_OK;
    }

    long FinishEntry() {
        entryOpen = false;
        if (!stored) {
            // The last block deflates here while the pool finishes the others.
            Block& last = *ring[Filling()];
            last.level = level;
            last.last = true;
            deflater.Run(last);
            while (inFlight > 0) {
                long hr = WriteOldest(true);
                if (hr < 0)
                    return hr;
            }
            long hr = WriteBlock(last);
            if (hr < 0)
                return hr;
        }
        std::string descriptor;
        Fields fields(descriptor);
        fields.U32(kDataDescriptorSignature).U32(entry.crc);
        if (zip64) {
            fields.U64(entry.compressed).U64(entry.uncompressed);
        } else {
            fields.U32(static_cast<uint32_t>(entry.compressed))
                .U32(static_cast<uint32_t>(entry.uncompressed));
        }
        long hr = Write(descriptor);
        if (hr < 0)
            return Fail(hr);
        records.push_back(std::move(entry));
        return S_OK;
    }

    static void AppendCentralRecord(std::string& out, const EntryRecord& r) {
        std::string extra;
        Fields zip64Fields(extra);
        if (r.uncompressed >= kZip32Limit || r.compressed >= kZip32Limit || r.offset >= kZip32Limit) {
            uint16_t length =
                static_cast<uint16_t>(8 * ((r.uncompressed >= kZip32Limit) + (r.compressed >= kZip32Limit) +
                                           (r.offset >= kZip32Limit)));
            zip64Fields.U16(kExtraZip64).U16(length);
            if (r.uncompressed >= kZip32Limit)
                zip64Fields.U64(r.uncompressed);
            if (r.compressed >= kZip32Limit)
                zip64Fields.U64(r.compressed);
            if (r.offset >= kZip32Limit)
                zip64Fields.U64(r.offset);
        }
        const uint16_t version = extra.empty() ? r.version : kVersionZip64;
        AppendCommonExtra(extra, r.mtime);
        Fields(out)
            .U32(kCentralHeaderSignature)
            .U16(kVersionMadeBy)
            .U16(version)
            .U16(r.flags)
            .U16(r.method)
            .U16(r.dosTime)
            .U16(r.dosDate)
            .U32(r.crc)
            .U32(Low32(r.compressed))
            .U32(Low32(r.uncompressed))
            .U16(static_cast<uint16_t>(r.name.size()))
            .U16(static_cast<uint16_t>(extra.size()))
            .U16(0) // comment
            .U16(0) // disk
            .U16(0) // internal attributes
            .U32(kExternalAttributes)
            .U32(Low32(r.offset))
            .Text(r.name)
            .Text(extra);
    }

    long WriteCentralDirectory() {
        const uint64_t start = position;
        std::string pending;
        for (const auto& record : records) {
            AppendCentralRecord(pending, record);
            if (pending.size() >= kBlockSize) {
                long hr = Write(pending);
                if (hr < 0)
                    return hr;
                pending.clear();
            }
        }
        const uint64_t size = position + pending.size() - start;
        const uint64_t count = records.size();
        Fields end(pending);
        if (count >= kCountLimit || start >= kZip32Limit || size >= kZip32Limit) {
            const uint64_t zip64End = position + pending.size();
            end.U32(kZip64EndSignature)
                .U64(44) // size of the rest of this record
                .U16(kVersionMadeBy)
                .U16(kVersionZip64)
                .U32(0)
                .U32(0)
                .U64(count)
                .U64(count)
                .U64(size)
                .U64(start);
            end.U32(kZip64LocatorSignature).U32(0).U64(zip64End).U32(1);
        }
        const uint16_t count16 = count >= kCountLimit ? kCountLimit : static_cast<uint16_t>(count);
        end.U32(kEndSignature)
            .U16(0)
            .U16(0)
            .U16(count16)
            .U16(count16)
            .U32(Low32(size))
            .U32(Low32(start))
            .U16(0);
        return Write(pending);
    }
};

TYNSysZipFile::TYNSysZipFile(int /*flags*/) : impl_(std::make_unique<Impl>()) {}

TYNSysZipFile::~TYNSysZipFile() = default;

long TYNSysZipFile::SetDeflateThreads(int count) {
    if (impl_->zipOpen || count < 0)
        return E_FAIL;
    impl_->threadsWanted = count;
    impl_->Discard(); // the next archive builds its ring and pool for the new count
    return S_OK;
}

long TYNSysZipFile::OpenZip(RZVSysMultiBuffer* buffer, int /*create*/, int /*reserved*/) {
    Impl& z = *impl_;
    if (buffer == nullptr)
        return E_INVALIDARG;
    if (z.zipOpen)
        return E_FAIL;
    z.Discard();
    z.out = buffer;
    z.zipOpen = true;
    z.failed = false;
    z.records.clear();
    // Offsets in the archive count from its first byte, wherever it starts in the buffer.
    z.position = 0;
    return S_OK;
}

long TYNSysZipFile::OpenFileInZip(const char* name, int level, int method) {
    return OpenFileInZip(name, level, method, kUnknownSize);
}

long TYNSysZipFile::OpenFileInZip(const char* name, int level, int method, uint64_t size) {
    Impl& z = *impl_;
    if (!z.zipOpen || z.failed)
        return E_FAIL;
    if (name == nullptr || name[0] == '\0')
        return E_INVALIDARG;
    if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION ||
        (method != kMethodStored && method != kMethodDeflated))
        return E_INVALIDARG;
    std::string_view text(name);
    if (text.size() > kLongestName || RZVSysUCAlgorithm::IsUTF8(text.data(), text.size()) < 0)
        return E_INVALIDARG;

    if (z.entryOpen) {
        long hr = z.FinishEntry();
        if (hr < 0)
            return hr;
    }
    return z.OpenEntry(name, level, method, size);
}

long TYNSysZipFile::AddBufferInZip(const void* bytes, uint32_t count) {
    Impl& z = *impl_;
    if (!z.zipOpen || z.failed || !z.entryOpen)
        return E_FAIL;
    if (count == 0)
        return S_OK;
    if (bytes == nullptr)
        return E_INVALIDARG;
    if (!z.zip64 && z.entry.uncompressed + count >= kZip32Limit)
        return z.Fail(E_FAIL);
    z.entry.uncompressed += count;
    if (z.stored) {
        z.entry.crc = static_cast<uint32_t>(crc32(z.entry.crc, static_cast<const Bytef*>(bytes), count));
        z.entry.compressed += count;
        long hr = z.Write(bytes, count);
        return hr < 0 ? z.Fail(hr) : S_OK;
    }
    return z.AddDeflated(static_cast<const unsigned char*>(bytes), count);
}

long TYNSysZipFile::CloseFileInZip() {
    Impl& z = *impl_;
    if (!z.zipOpen || z.failed || !z.entryOpen)
        return E_FAIL;
    return z.FinishEntry();
}

long TYNSysZipFile::Close(int /*flags*/) {
    Impl& z = *impl_;
    if (!z.zipOpen)
        return E_FAIL;
    z.zipOpen = false;
    if (z.failed) {
        z.Discard();
        return E_FAIL;
    }
    long hr = S_OK;
    if (z.entryOpen)
        hr = z.FinishEntry();
    if (hr >= 0)
        hr = z.WriteCentralDirectory();
    if (hr < 0)
        z.failed = true;
    z.Discard();
    z.records.clear();
    return hr < 0 ? hr : S_OK;
}
