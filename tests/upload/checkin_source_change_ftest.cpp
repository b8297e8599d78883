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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    void apply() const {
        const int fd = ::open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string other = randomBytes(64 * 1024, 99);
        switch (change_) {
        case Change::None:
            break;
        case Change::Overwrite: // the same size, other bytes in the middle
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), kFileSize / 2),
                      static_cast<ssize_t>(other.size()));
            break;
        case Change::Append:
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), kFileSize),
                      static_cast<ssize_t>(other.size()));
            break;
        case Change::Truncate:
            ASSERT_EQ(::ftruncate(fd, kFileSize / 3), 0);
            break;
        }
        ::close(fd);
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
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

    TYNListValTYNUnicodeString paths;
    paths.Append(TYNUnicodeString(path.c_str()));
    TYNFileInputStreamSource source(paths, 1);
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
