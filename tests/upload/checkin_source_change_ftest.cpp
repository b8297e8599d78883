// A check-in source that changes while it is being sent: overwritten in the middle (same size),
// appended to, or truncated, right after its first block was read. The check-in fails naming the
// file, and the server does not hold the file - neither version, and never a mix of the two.
// An untouched file goes through the same monitor and arrives whole.
// Rows: {untouched, overwritten, appended, truncated} x {plain with footers, plain, zip, zstd}.
#include "UploadTestSupport.h"

#include "ErrorBookLines.h"
#include "PlxServerProcess.h"
#include "TYNFileInputStreamSource.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

using namespace upload_test;

namespace {

const char* const kCookie = "SID=source-change";
constexpr size_t kFileSize = 1 << 20; // eight blocks of the default read size

enum class Change { None, Overwrite, Append, Truncate };

// Changes the file when the first block has been read (the streamer reports it before it reads
// the next one).
class ChangingMonitor : public RecordingMonitor {
public:
    ChangingMonitor(std::string path, Change change) : path_(std::move(path)), change_(change) {}
    long Progress(uint64_t bytes) override {
        if (progressCalls == 0)
            apply();
        return RecordingMonitor::Progress(bytes);
    }

private:
    // Written through the C++ library, which opens the file as any other program would.
    void apply() const {
        const std::string other = randomBytes(64 * 1024, 99);
        switch (change_) {
        case Change::None:
            break;
        case Change::Overwrite: // the same size, other bytes in the middle
            writeAt(kFileSize / 2, other);
            break;
        case Change::Append:
            writeAt(kFileSize, other);
            break;
        case Change::Truncate:
            std::filesystem::resize_file(path_, kFileSize / 3);
            break;
        }
    }
    void writeAt(size_t offset, const std::string& bytes) const {
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open()) << path_;
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        ASSERT_FALSE(file.fail()) << path_;
    }
    std::string path_;
    Change change_;
};

// The body encodings, each with the footers it can carry.
struct Encoding {
    const char* name;
    TYNPLXClient::StreamHandler handler;
    bool footers;
};
const Encoding kEncodings[] = {{"PlainWithFooters", TYNPLXClient::StreamHandlerPlain, true},
                               {"Plain", TYNPLXClient::StreamHandlerPlain, false},
                               {"Zip", TYNPLXClient::StreamHandlerZip, false},
                               {"Zstd", TYNPLXClient::StreamHandlerZstd, true}};

void PrintTo(const Encoding& encoding, std::ostream* out) {
    *out << encoding.name;
}
void PrintTo(Change change, std::ostream* out) {
    *out << "change " << static_cast<int>(change);
}

using Row = std::tuple<Change, Encoding>;

class SourceChange : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        server_ = new plxtest::PlxServerProcess(plxtest::PlxServerProcess::Options{{"--zstd"}, false, false});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->running()) << server_->startError(); }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    static plxtest::PlxServerProcess* server_;
    TempDir dir;
};

plxtest::PlxServerProcess* SourceChange::server_ = nullptr;

TEST_P(SourceChange, AChangedSourceFailsItsCheckInAndIsNotStored) {
    const auto [change, encoding] = GetParam();
    static int serial = 0;
    const std::string ticket = "SC" + std::to_string(++serial);
    const std::string content = randomBytes(kFileSize, 7);
    const std::string path = dir.write("a.bin", content);
    // An old modification time: a change in the same clock tick as the write above still shows.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(24 * 365));

    TYNListValTYNUnicodeString paths;
    paths.Append(TYNUnicodeString(path.c_str()));
#ifdef _WIN32
    // The deny-write share mode would keep the writer out altogether: the source is shared here.
    const unsigned char fileWriteLock = 0;
#else
    const unsigned char fileWriteLock = 1; // an advisory lock, which the writer does not ask for
#endif
    TYNFileInputStreamSource source(paths, fileWriteLock);
    ChangingMonitor monitor(path, change);
    TYNListValTYNUnicodeString names, values;
    TYNUnicodeString checksum = encoding.footers ? "true" : "false";
    TYNHashDico options;
    options.Put("networkcheckinchecksum", &checksum);
    TYNUnicodeString reply;
    const long result =
        TYNPLXClient::Checkin(ticket.c_str(), server_->url("checkin").c_str(), kCookie, names, values,
                              &source, "", reply, &monitor, &options, encoding.handler);
    const std::string messages = plxtest::joinedLines(plxtest::errorBookLines(kCookie));
    if (change == Change::None) {
        ASSERT_EQ(result, 0) << messages;
        EXPECT_EQ(server_->storedFile(ticket, "a.bin"), content);
        return;
    }
    EXPECT_LT(result, 0);
    EXPECT_NE(messages.find(path + " changed while being read"), std::string::npos) << messages;
    EXPECT_FALSE(server_->hasStored(ticket, "a.bin")) << server_->log();
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    static const char* const kChanges[] = {"Untouched", "Overwritten", "Appended", "Truncated"};
    return std::string(kChanges[static_cast<int>(std::get<0>(info.param))]) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, SourceChange,
                         ::testing::Combine(::testing::Values(Change::None, Change::Overwrite, Change::Append,
                                                              Change::Truncate),
                                            ::testing::ValuesIn(kEncodings)),
                         rowName);

} // namespace
