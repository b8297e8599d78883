// The zstd binding and the two stream codecs, on the zstd library loaded at run time.
#include "ScopedEnv.h"
#include "TYNPLXZstd.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Collects what the compressor hands over, as the streamer's chunk buffer would.
class CollectingSink : public TYNPLXZstdSink {
public:
    long _AddToChunkInternal(const char* data, uint64_t length, uint64_t& sent, int& state,
                             bool flush) override {
        (void)state;
        ++calls;
        if (flush)
            ++flushes;
        if (failWith < 0)
            return failWith;
        bytes.append(data, length);
        sent += length;
        return S_OK;
    }
    std::string bytes;
    int calls = 0;
    int flushes = 0;
    long failWith = S_OK;
};

// Bytes that compress partly: random runs between repeated text.
std::string mixedData(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        if (random() % 2) {
            data += "the same words again and again ";
        } else {
            for (int i = 0; i < 97; ++i)
                data += static_cast<char>(random());
        }
    }
    data.resize(size);
    return data;
}

std::string randomData(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// Compresses data handed over in blocks of blockSize; the frame is closed with End.
std::string compress(const std::string& data, size_t blockSize) {
    CollectingSink sink;
    TYNPLXZstdCompressor compressor(&sink);
    uint64_t sent = 0;
    int state = 0;
    for (size_t offset = 0; offset < data.size(); offset += blockSize) {
        const size_t length = std::min(blockSize, data.size() - offset);
        EXPECT_EQ(compressor.Compress(data.data() + offset, length, sent, state), S_OK);
    }
    EXPECT_EQ(compressor.End(sent, state), S_OK);
    EXPECT_EQ(sent, sink.bytes.size());
    return sink.bytes;
}

struct Decompressed {
    std::string bytes;
    int falseAnswers = 0;
    size_t drained = 0; // bytes that only Drain delivered
    bool frameComplete = false;
};

// Feeds frame in blocks of blockSize with the response object's calling pattern, then drains.
std::optional<Decompressed> decompress(const std::string& frame, size_t blockSize) {
    TYNPLXZstdDecompressor decompressor;
    Decompressed result;
    char* piece = nullptr;
    uint64_t length = 0;
    for (size_t offset = 0; offset < frame.size(); offset += blockSize) {
        const size_t size = std::min(blockSize, frame.size() - offset);
        if (decompressor.SetInput(frame.data() + offset, size) != S_OK)
            return std::nullopt;
        for (;;) {
            const long answer = decompressor.DecompressNext(piece, length);
            if (answer < 0)
                return std::nullopt;
            result.bytes.append(piece, length);
            if (answer == S_OK)
                break;
            ++result.falseAnswers;
        }
    }
    do {
        if (decompressor.Drain(piece, length) != S_OK)
            return std::nullopt;
        result.bytes.append(piece, length);
        result.drained += length;
    } while (length > 0);
    result.frameComplete = decompressor.FrameComplete();
    return result;
}

class ZstdCodec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This test binary does not link the library's initialiser.
        if (!TYNPLXZstdAvailable())
            TYNPLXZstdLoad();
    }
    void SetUp() override { ASSERT_TRUE(TYNPLXZstdAvailable()) << "the zstd library could not be loaded"; }
};

TEST_F(ZstdCodec, RoundTripsThroughBlocksOfManySizes) {
    const std::string data = mixedData(3 * 1024 * 1024 + 13, 7);
    for (size_t blockSize : {size_t{1}, size_t{7}, size_t{4096}, size_t{131072}, size_t{1} << 20}) {
        // A one-byte block size makes millions of calls; keep that case to a smaller body.
        const std::string& body = blockSize == 1 ? mixedData(200 * 1024, 3) : data;
        const std::string frame = compress(body, blockSize);
        ASSERT_LT(frame.size(), body.size()) << blockSize;
        for (size_t feedSize : {blockSize, size_t{4096}}) {
            const auto result = decompress(frame, feedSize);
            ASSERT_TRUE(result.has_value()) << blockSize << "/" << feedSize;
            EXPECT_EQ(result->bytes.size(), body.size()) << blockSize << "/" << feedSize;
            EXPECT_TRUE(result->bytes == body) << blockSize << "/" << feedSize;
            EXPECT_TRUE(result->frameComplete);
        }
    }
}

TEST_F(ZstdCodec, OutputThatFillsTheDecompressionBufferExactlyIsNotLost) {
    const size_t bufferSize = TYNPLXZstdTable().DStreamOutSize();
    // Incompressible bytes are stored block by block: each whole block exactly fills the
    // output buffer, and the frame is fed in one piece.
    for (size_t size : {bufferSize, 2 * bufferSize, 3 * bufferSize}) {
        const std::string data = randomData(size, 11);
        const std::string frame = compress(data, data.size());
        const auto result = decompress(frame, frame.size());
        ASSERT_TRUE(result.has_value()) << size;
        EXPECT_EQ(result->bytes.size(), data.size()) << size;
        EXPECT_TRUE(result->bytes == data) << size;
        EXPECT_TRUE(result->frameComplete) << size;
        // Every byte came out of the block's own steps, none waited for the end of the body.
        EXPECT_EQ(result->drained, 0u) << size;
        EXPECT_GE(result->falseAnswers, static_cast<int>(size / bufferSize) - 1) << size;
    }
}

// Where the first step of a whole-frame decode stops reading: with compressible data the
// decoder has then decoded the second block as well, but the buffer is full of the first one.
size_t firstStepInputEnd(const std::string& frame) {
    const TYNPLXZstdFunctions& zstd = TYNPLXZstdTable();
    ZSTD_DCtx_s* stream = zstd.createDStream();
    std::string buffer(zstd.DStreamOutSize(), '\0');
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    zstd.decompressStream(stream, &output, &input);
    zstd.freeDStream(stream);
    return input.pos;
}

TEST_F(ZstdCodec, ABlockConsumedWithAFullBufferGivesAllItsOutputBeforeTheNextBlock) {
    const size_t bufferSize = TYNPLXZstdTable().DStreamOutSize();
    const std::string data = mixedData(2 * bufferSize + 100, 4);
    const std::string frame = compress(data, data.size());
    const size_t split = firstStepInputEnd(frame);
    ASSERT_GT(split, 0u);
    ASSERT_LT(split, frame.size());

    TYNPLXZstdDecompressor decompressor;
    std::string out;
    char* piece = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(decompressor.SetInput(frame.data(), split), S_OK);
    long answer = S_FALSE;
    while ((answer = decompressor.DecompressNext(piece, length)) == S_FALSE)
        out.append(piece, length);
    ASSERT_EQ(answer, S_OK);
    out.append(piece, length);
    // Both whole blocks in the first piece came out, not only the one that filled the buffer.
    EXPECT_EQ(out.size(), 2 * bufferSize);
    EXPECT_TRUE(out == data.substr(0, out.size()));
}

TEST_F(ZstdCodec, CompressingNothingSendsNothing) {
    CollectingSink sink;
    TYNPLXZstdCompressor compressor(&sink);
    uint64_t sent = 0;
    int state = 0;
    EXPECT_EQ(compressor.Compress("ignored", 0, sent, state), S_OK);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(sent, 0u);
}

TEST_F(ZstdCodec, EndWithoutInputSendsACompleteEmptyFrameWithFlush) {
    CollectingSink sink;
    TYNPLXZstdCompressor compressor(&sink);
    uint64_t sent = 0;
    int state = 0;
    ASSERT_EQ(compressor.End(sent, state), S_OK);
    EXPECT_GE(sink.flushes, 1);
    EXPECT_EQ(sink.flushes, sink.calls);
    ASSERT_FALSE(sink.bytes.empty());
    const auto result = decompress(sink.bytes, sink.bytes.size());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bytes, "");
    EXPECT_TRUE(result->frameComplete);
}

TEST_F(ZstdCodec, ASinkFailureStopsCompression) {
    CollectingSink sink;
    sink.failWith = E_ABORT;
    TYNPLXZstdCompressor compressor(&sink);
    uint64_t sent = 0;
    int state = 0;
    const std::string data = randomData(1 << 20, 5);
    EXPECT_EQ(compressor.Compress(data.data(), data.size(), sent, state), E_ABORT);
    EXPECT_EQ(compressor.End(sent, state), E_ABORT);
    TYNPLXZstdCompressor ownerless(nullptr);
    EXPECT_EQ(ownerless.Compress(data.data(), data.size(), sent, state), E_FAIL);
    EXPECT_EQ(ownerless.End(sent, state), E_FAIL);
}

TEST_F(ZstdCodec, SetInputTwiceWithoutDrainingFails) {
    const std::string frame = compress(mixedData(10000, 1), 10000);
    TYNPLXZstdDecompressor decompressor;
    EXPECT_EQ(decompressor.SetInput(frame.data(), frame.size()), S_OK);
    EXPECT_EQ(decompressor.SetInput(frame.data(), frame.size()), E_FAIL);
    char* piece = nullptr;
    uint64_t length = 0;
    while (decompressor.DecompressNext(piece, length) == S_FALSE) {
    }
    EXPECT_EQ(decompressor.SetInput(frame.data(), 0), S_OK);
    // Nothing pending any more after the empty input is consumed.
    EXPECT_EQ(decompressor.DecompressNext(piece, length), S_OK);
    EXPECT_EQ(decompressor.DecompressNext(piece, length), E_FAIL);
}

TEST_F(ZstdCodec, CorruptOrTruncatedInputIsReported) {
    const std::string garbage = randomData(5000, 9);
    EXPECT_FALSE(decompress(garbage, garbage.size()).has_value());

    const std::string data = mixedData(500000, 2);
    const std::string frame = compress(data, data.size());
    const auto truncated = decompress(frame.substr(0, frame.size() / 2), 4096);
    ASSERT_TRUE(truncated.has_value());
    EXPECT_FALSE(truncated->frameComplete);
    EXPECT_LT(truncated->bytes.size(), data.size());
}

// Names a library that does not exist in PLX_ZSTD_LIB and reloads the binding; the destructor
// restores the variable and the binding.
class MissingZstdLibrary {
public:
    MissingZstdLibrary() {
        if (const char* previous = std::getenv("PLX_ZSTD_LIB"))
            saved_ = previous;
        plxtest::setEnvironmentVariable("PLX_ZSTD_LIB", "libplx-no-such-zstd.so.9");
        TYNPLXZstdLoad();
    }
    ~MissingZstdLibrary() {
        if (saved_) {
            plxtest::setEnvironmentVariable("PLX_ZSTD_LIB", saved_->c_str());
        } else {
            plxtest::removeEnvironmentVariable("PLX_ZSTD_LIB");
        }
        TYNPLXZstdLoad();
    }
    MissingZstdLibrary(const MissingZstdLibrary&) = delete;
    MissingZstdLibrary& operator=(const MissingZstdLibrary&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(ZstdBinding, AMissingLibraryLeavesTheTableNull) {
    {
        MissingZstdLibrary missing;
        EXPECT_FALSE(TYNPLXZstdAvailable());
        const TYNPLXZstdFunctions& table = TYNPLXZstdTable();
        EXPECT_EQ(table.library, nullptr);
        EXPECT_EQ(table.createCStream, nullptr);
        EXPECT_EQ(table.createDStream, nullptr);
        EXPECT_EQ(table.CStreamOutSize, nullptr);
        EXPECT_EQ(table.DStreamOutSize, nullptr);
        EXPECT_EQ(table.DStreamInSize, nullptr);
        EXPECT_EQ(table.freeCStream, nullptr);
        EXPECT_EQ(table.freeDStream, nullptr);
        EXPECT_EQ(table.compressStream2, nullptr);
        EXPECT_EQ(table.decompressStream, nullptr);
        EXPECT_EQ(table.isError, nullptr);

        // Codecs made without the library refuse to work instead of crashing.
        CollectingSink sink;
        TYNPLXZstdCompressor compressor(&sink);
        TYNPLXZstdDecompressor decompressor;
        uint64_t sent = 0;
        int state = 0;
        EXPECT_FALSE(compressor.IsValid());
        EXPECT_EQ(compressor.Compress("x", 1, sent, state), E_FAIL);
        EXPECT_EQ(compressor.End(sent, state), E_FAIL);
        EXPECT_EQ(decompressor.SetInput("x", 1), E_FAIL);
        EXPECT_EQ(sink.calls, 0);
    }
    EXPECT_TRUE(TYNPLXZstdAvailable());
}

} // namespace
