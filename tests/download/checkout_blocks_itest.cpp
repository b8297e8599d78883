// The synchronous check-out against plx-server, seen from the byte stores of the file sink: the
// body reaches them in the transport's own blocks (large, and never more than its download
// buffer), and a target that cannot take the bytes fails the check-out even though the file
// store holds small writes back.
#include "DownloadTestSupport.h"
#include "PlxServerProcess.h"
#include "TestData.h"
#include "TestFiles.h"
#include "TestStores.h"

#include "TYNHttpClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

using dltest::SyncMonitor;
using plxtest::patterned;
using plxtest::readFile;

// What the stores of one check-out were asked to write.
struct WriteLog {
    // The longest single write asked for, over all files of the check-out.
    uint32_t largest = 0;
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

// Passes every call to the file store it wraps and logs the writes.
class LoggingStore final : public plxtest::ForwardingStore {
public:
    LoggingStore(TYNILockBytes2* inner, std::shared_ptr<WriteLog> log)
        : ForwardingStore(inner), log_(std::move(log)) {}
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override {
        log_->largest = std::max(log_->largest, length);
        ++log_->calls;
        log_->bytes += length;
        return ForwardingStore::WriteAt(offset, data, length, written);
    }

private:
    ~LoggingStore() override = default;
    std::shared_ptr<WriteLog> log_;
};

class LoggingSink final : public dltest::FileSink {
public:
    using FileSink::FileSink;
    long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) override {
        const long result = FileSink::getOutStream(stream, name, zip);
        if (result >= 0 && stream != nullptr)
            stream = new LoggingStore(stream, log);
        return result;
    }
    std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
};

class CheckoutBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<plxtest::PlxServerProcess>();
        // If the server did not start, this ends SetUp and googletest skips the test body.
        ASSERT_TRUE(server_->running()) << server_->startError();
        // Next to the server's root and not inside it, so the files written do not mix with those
        // being served.
        out_ = server_->root().parent_path() / "out";
        fs::create_directories(out_);
    }
    // Clears the errors held by the library, so that none are left for the next test.
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    long checkout(const std::string& ticket, TYNOutputStreamSource& sink, SyncMonitor& monitor, bool checksum,
                  TYNPLXClient::StreamHandler handler = TYNPLXClient::StreamHandlerPlain) {
        TYNUnicodeString value = checksum ? "true" : "false";
        TYNHashDico options;
        options.Put("networkcheckoutchecksum", &value);
        TYNListValTYNUnicodeString names;
        TYNListValTYNUnicodeString values;
        TYNUnicodeString reply;
        return TYNPLXClient::Checkout(TYNUnicodeString(ticket), TYNUnicodeString(server_->url("checkout")),
                                      TYNUnicodeString("S=1"), names, values, &sink, TYNUnicodeString(),
                                      reply, handler, &monitor, &options);
    }

    std::unique_ptr<plxtest::PlxServerProcess> server_;
    fs::path out_;
};

// One file (a single-part body) and several (multipart/mixed), with and without checksums. A
// single file is written from the transport's blocks as they are: a few large writes, none
// larger than the download buffer.
TEST_F(CheckoutBlocks, TheSinkReceivesTheBodyInTheTransportsBoundedBlocks) {
    const std::vector<std::vector<size_t>> layouts = {{1000000}, {300000, 5000, 4097}};
    int round = 0;
    for (const auto& sizes : layouts) {
        for (bool checksum : {false, true}) {
            const std::string ticket = "T" + std::to_string(round++);
            SCOPED_TRACE(ticket + (checksum ? " checksums" : " no checksums"));
            std::vector<std::string> names, contents;
            uint64_t total = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                names.push_back(ticket + "-" + std::to_string(i) + ".bin");
                contents.push_back(patterned(sizes[i], static_cast<uint32_t>(round * 10 + i)));
                server_->putFile(ticket, names.back(), contents.back(), "");
                total += sizes[i];
            }
            LoggingSink sink(dltest::targetsIn(out_, names), out_);
            SyncMonitor monitor;
            ASSERT_EQ(checkout(ticket, sink, monitor, checksum), 0)
                << ::testing::PrintToString(monitor.errors);
            EXPECT_EQ(sink.log->bytes, total);
            EXPECT_LE(sink.log->largest, TYN_HTTP_DOWNLOAD_BUFFER);
            if (sizes.size() == 1) {
                // Every block but the last fills the buffer to half of it or more.
                EXPECT_GE(sink.log->largest, TYN_HTTP_DOWNLOAD_BUFFER / 2);
                EXPECT_LE(sink.log->calls, total / (TYN_HTTP_DOWNLOAD_BUFFER / 2) + 1);
            }
            for (size_t i = 0; i < sizes.size(); ++i)
                EXPECT_EQ(readFile(out_ / (ticket + "-" + std::to_string(i) + ".bin")), contents[i]) << i;
        }
    }
}

// A zstd body goes from the decoder's output buffer to the store as the decoder fills it: large
// writes (which the file store passes straight to the file), not pieces of the received blocks.
TEST_F(CheckoutBlocks, TheDecodersOutputReachesTheStoreInLargeWrites) {
    if (!TYNPLXZstdAvailable())
        GTEST_SKIP() << "zstd library not loaded";
    server_ = std::make_unique<plxtest::PlxServerProcess>(std::vector<std::string>{"--zstd"});
    ASSERT_TRUE(server_->running()) << server_->startError();
    out_ = server_->root().parent_path() / "out";
    fs::create_directories(out_);
    const std::string content = patterned(3000000, 9);
    server_->putFile("Z", "z.bin", content, "");
    LoggingSink sink(dltest::targetsIn(out_, {"z.bin"}), out_);
    SyncMonitor monitor;
    ASSERT_EQ(checkout("Z", sink, monitor, true, TYNPLXClient::StreamHandlerZstd), 0)
        << ::testing::PrintToString(monitor.errors);
    EXPECT_EQ(sink.log->bytes, content.size());
    EXPECT_GE(sink.log->largest, TYN_FILE_WRITE_BEHIND_BYTES / 4);
    EXPECT_LE(sink.log->calls, content.size() / (TYN_FILE_WRITE_BEHIND_BYTES / 4) * 2 + 2);
    EXPECT_EQ(readFile(out_ / "z.bin"), content);
}

// /dev/full takes every open and refuses every write; the file store holds small writes back,
// so the refusal surfaces on a later write or on the flush at the end of the file. Either way
// the check-out fails and says so.
TEST_F(CheckoutBlocks, ATargetThatRefusesTheBytesFailsTheCheckout) {
    struct Case {
        const char* ticket;
        std::vector<size_t> sizes; // the last file goes to /dev/full
        const char* message;
    } cases[] = {
        {"SMALL", {100}, "Error when flushing ILB2"},
        {"LARGE", {600000}, "Error when writing ILB2"},
        {"MULTI", {5000, 100}, "Error when flushing ILB2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        std::vector<fs::path> targets;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const bool last = i + 1 == c.sizes.size();
            const std::string name = last ? "full" : "ok" + std::to_string(i) + ".bin";
            server_->putFile(c.ticket, name, patterned(c.sizes[i], static_cast<uint32_t>(i)), "");
            targets.push_back(last ? fs::path("/dev/full") : out_ / name);
        }
        dltest::FileSink sink(targets, out_);
        SyncMonitor monitor;
        const long result = checkout(c.ticket, sink, monitor, false);
        EXPECT_EQ(result, TYN_STG_E_MEDIUMFULL) << ::testing::PrintToString(monitor.errors);
        EXPECT_THAT(monitor.errors, Contains(HasSubstr(c.message)));
        EXPECT_LT(monitor.endFiles(), static_cast<int>(c.sizes.size())); // never for the refused file
    }
}

} // namespace
