// Check-outs that fail after their body has begun, against plx-server's fault hooks: whatever
// goes wrong, a target keeps its previous content (or stays absent) unless its own file arrived
// complete and verified, and nothing but the targets is left in the target directory.
//
// Rows: {bad digest, short body, connection dropped mid-body, trailing bytes, a body labelled
// zstd that is not zstd, a full disk} x {synchronous, asynchronous} x {target absent, target
// holding old bytes} x {one file, three files with the fault in the second, zip archive}.
// The full disk is a file-size limit of this process (the server runs in its own).
#include "DownloadTestSupport.h"
#include "PlxServerProcess.h"
#include "TestData.h"
#include "TestFiles.h"

#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

enum class Fault { BadDigest, Short, Drop, Trailing, NotZstd, DiskFull };
enum class Shape { Single, Multi, Zip };

const char* faultName(Fault f) {
    switch (f) {
    case Fault::BadDigest:
        return "BadDigest";
    case Fault::Short:
        return "ShortBody";
    case Fault::Drop:
        return "Dropped";
    case Fault::Trailing:
        return "TrailingBytes";
    case Fault::NotZstd:
        return "NotZstd";
    case Fault::DiskFull:
        return "DiskFull";
    }
    return "?";
}
const char* shapeName(Shape s) {
    return s == Shape::Single ? "Single" : s == Shape::Multi ? "Multi" : "Zip";
}

// The file-size limit of the full disk: below the big file, above the small ones.
constexpr uint64_t kFileSizeLimit = 64 * 1024;
const std::vector<size_t> kMultiSizes = {30000, 300000, 30000}; // the fault lies in the second
const std::vector<size_t> kSingleSizes = {300000};

using plxtest::patterned;

// What a row expects: the result (0, a code, or any failure) and, per file, whether it arrives.
constexpr long kAnyFailure = 1;
struct Expected {
    long result;
    std::vector<bool> arrives; // Single/Multi: per target; Zip: one entry, the archive
};

Expected expectedFor(Fault fault, Shape shape) {
    switch (shape) {
    case Shape::Single:
        // Bytes after the footer do not belong to the file: the file is complete and verified.
        if (fault == Fault::Trailing)
            return {0, {true}};
        if (fault == Fault::DiskFull)
            return {TYN_STG_E_WRITEFAULT, {false}};
        return {fault == Fault::BadDigest ? E_FAIL : kAnyFailure, {false}};
    case Shape::Multi:
        // Bytes after the final boundary fail the check-out, but every file was verified first.
        if (fault == Fault::Trailing)
            return {E_FAIL, {true, true, true}};
        if (fault == Fault::NotZstd)
            return {kAnyFailure, {false, false, false}};
        if (fault == Fault::DiskFull)
            return {TYN_STG_E_WRITEFAULT, {true, false, false}};
        return {fault == Fault::BadDigest ? E_FAIL : kAnyFailure, {true, false, false}};
    case Shape::Zip:
        // An archive carries no checksums: a wrong digest cannot reach it.
        if (fault == Fault::BadDigest)
            return {0, {true}};
        if (fault == Fault::DiskFull)
            return {TYN_STG_E_WRITEFAULT, {false}};
        return {fault == Fault::Trailing ? E_FAIL : kAnyFailure, {false}};
    }
    return {};
}

#ifdef _WIN32
// Windows has no per-process file-size limit: the full-disk rows skip there (see the test).
class FileSizeLimit {
public:
    explicit FileSizeLimit(bool) {}
};
#else
// The file-size limit for the duration of one check-out; writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(bool on) : on_(on) {
        if (!on_)
            return;
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = kFileSizeLimit;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        if (!on_)
            return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool on_;
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};
#endif

std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

using Row = std::tuple<Fault, bool /*async*/, bool /*old target*/, Shape>;

class CheckoutFaults : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        server_ = new plxtest::PlxServerProcess();
        ASSERT_TRUE(server_->running()) << server_->startError();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    // Runs the check-out of ticket into the sink; answers the result and the messages.
    long run(const std::string& ticket, TYNOutputStreamSource& sink, TYNPLXClient::StreamHandler handler,
             bool async, std::vector<std::string>& errors) {
        return dltest::checkoutWithChecksums(server_->url("checkout"), ticket, sink, handler, async, errors);
    }

    static plxtest::PlxServerProcess* server_;
};

plxtest::PlxServerProcess* CheckoutFaults::server_ = nullptr;

TEST_P(CheckoutFaults, ATargetKeepsItsContentUnlessItsFileArrivedVerified) {
    const auto [fault, async, oldTarget, shape] = GetParam();
#ifdef _WIN32
    if (fault == Fault::DiskFull)
        GTEST_SKIP() << "Windows has no per-process file-size limit to fill the disk with";
#endif
    static int serial = 0;
    const std::string ticket = std::string("FT") + std::to_string(++serial);
    plxtest::TempDir out;
    ASSERT_TRUE(out.ok());

    const std::vector<size_t>& sizes = shape == Shape::Single ? kSingleSizes : kMultiSizes;
    std::vector<std::string> names, contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        contents.push_back(patterned(sizes[i], static_cast<uint32_t>(serial * 7) + static_cast<uint32_t>(i)));
        server_->putFile(ticket, names.back(), contents.back());
    }
    const std::string archive = ticket + ".zip";
    const std::string old = "OLD content\n";
    std::vector<std::string> targets = shape == Shape::Zip ? std::vector<std::string>{archive} : names;
    if (oldTarget)
        for (const auto& name : targets)
            plxtest::writeFile(out / name, old);

    dltest::FileSink sink(dltest::targetsIn(out.path(), names), out.path());

    plxtest::Fields more;
    if (shape == Shape::Multi)
        more.push_back({"index", "1"});
    static const char* const kHooks[] = {"bad_digest", "truncate", "drop", "trailing", "not_zstd", nullptr};
    const char* hook = kHooks[static_cast<int>(fault)];
    if (hook != nullptr) {
        ASSERT_TRUE(server_->arm(hook, more));
    }

    const auto handler = shape == Shape::Zip       ? TYNPLXClient::StreamHandlerZip
                         : fault == Fault::NotZstd ? TYNPLXClient::StreamHandlerZstd
                                                   : TYNPLXClient::StreamHandlerPlain;
    std::vector<std::string> errors;
    long result;
    {
        FileSizeLimit limit(fault == Fault::DiskFull);
        result = run(ticket, sink, handler, async, errors);
    }
    server_->reset();

    const Expected expected = expectedFor(fault, shape);
    if (expected.result == kAnyFailure)
        EXPECT_LT(result, 0) << ::testing::PrintToString(errors);
    else
        EXPECT_EQ(result, expected.result) << ::testing::PrintToString(errors);

    std::set<std::string> present;
    for (size_t i = 0; i < targets.size(); ++i) {
        const fs::path path = out / targets[i];
        const bool arrives = expected.arrives[i];
        SCOPED_TRACE(targets[i]);
        if (arrives) {
            present.insert(targets[i]);
            if (shape == Shape::Zip) {
                const std::string bytes = plxtest::readFile(path);
                ASSERT_GT(bytes.size(), 22u);
                EXPECT_EQ(bytes.substr(0, 4), std::string("PK\3\4", 4));
                EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\5\6", 4));
            } else {
                EXPECT_EQ(plxtest::readFile(path), contents[i]);
            }
        } else if (oldTarget) {
            present.insert(targets[i]);
            EXPECT_EQ(plxtest::readFile(path), old);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
    }
    EXPECT_EQ(entries(out.path()), present);

    // A failed write says which target and why.
    if (fault == Fault::DiskFull) {
        const std::string full =
            (out / (shape == Shape::Zip ? archive : names[shape == Shape::Multi ? 1 : 0])).string();
        EXPECT_THAT(errors, Contains(HasSubstr("Cannot write " + full + ": File too large")))
            << ::testing::PrintToString(errors);
    }
}

// A target that cannot be written at all: the check-out fails, and a message names the target
// and the system's reason, beside the messages the check-out always gave.
TEST_F(CheckoutFaults, ATargetThatCannotBeOpenedIsNamedWithTheReason) {
    struct Case {
        const char* what;
        size_t files;
        bool readOnlyDirectory; // otherwise the target's directory does not exist
        const char* reason;
    };
    // The system's own words for a missing directory.
#ifdef _WIN32
    constexpr const char* kNoDirectory = "Path not found";
#else
    constexpr const char* kNoDirectory = "No such file or directory";
#endif
    const Case cases[] = {
        {"one file, no directory", 1, false, kNoDirectory},
        {"two files, no directory", 2, false, kNoDirectory},
        {"one file, read-only directory", 1, true, "Permission denied"},
        {"two files, read-only directory", 2, true, "Permission denied"},
    };
    for (const auto& c : cases) {
        for (const bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (async ? " async" : " sync"));
#ifdef _WIN32
            if (c.readOnlyDirectory)
                continue; // a read-only attribute does not keep new files out of a Windows folder
#else
            if (c.readOnlyDirectory && geteuid() == 0)
                continue; // permissions do not bind root
#endif
            static int serial = 0;
            const std::string ticket = "OPEN" + std::to_string(++serial);
            plxtest::TempDir out;
            ASSERT_TRUE(out.ok());
            const fs::path directory = out / (c.readOnlyDirectory ? "locked" : "missing");
            if (c.readOnlyDirectory) {
                fs::create_directories(directory);
                fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
            }
            std::vector<std::string> names;
            for (size_t i = 0; i < c.files; ++i) {
                names.push_back("f" + std::to_string(i) + ".bin");
                server_->putFile(ticket, names.back(), patterned(1000, static_cast<uint32_t>(i)));
            }
            dltest::FileSink sink(dltest::targetsIn(directory, names), out.path());
            std::vector<std::string> errors;
            EXPECT_LT(run(ticket, sink, TYNPLXClient::StreamHandlerPlain, async, errors), 0);
            const std::string first = (directory / "f0.bin").string();
            EXPECT_THAT(errors, Contains(HasSubstr("Cannot write " + first + ": " + c.reason)))
                << ::testing::PrintToString(errors);
            EXPECT_THAT(errors,
                        Contains(HasSubstr(c.files == 1 ? "Invalid OutputStreamSource Open Write failed !!"
                                                        : "Error when opening ILB2")));
            if (c.readOnlyDirectory) {
                EXPECT_TRUE(fs::is_empty(directory));
                fs::permissions(directory, fs::perms::owner_all);
            }
        }
    }
}

// A body that goes past the __total_bytes__ its server declared fails as soon as it does, not
// once it has been decoded to its end: a few MiB of zeros (a zstd frame of a few KiB) under a
// declared total of one byte stop within the framing the check allows, and nothing is delivered.
TEST_F(CheckoutFaults, ABodyLongerThanItsDeclaredTotalFailsAsSoonAsItIs) {
    plxtest::PlxServerProcess::Options options;
    options.args = {"--zstd"};
    plxtest::PlxServerProcess server(options);
    ASSERT_TRUE(server.running()) << server.startError();
    constexpr size_t kFileBytes = 4u << 20;
    constexpr uint64_t kAtMost = 1u << 20; // far above the framing allowed for three files
    struct Case {
        const char* name;
        TYNPLXClient::StreamHandler handler;
        bool zip;
    } cases[] = {
        {"multipart, plain", TYNPLXClient::StreamHandlerPlain, false},
        {"multipart, zstd", TYNPLXClient::StreamHandlerZstd, false},
        {"zip archive, plain", TYNPLXClient::StreamHandlerZip, true},
    };
    for (const Case& c : cases) {
        for (const bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (async ? ", asynchronous" : ", synchronous"));
            static int serial = 0;
            const std::string ticket = "OVER" + std::to_string(++serial);
            std::vector<std::string> names;
            for (size_t i = 0; i < 3; ++i) {
                names.push_back("f" + std::to_string(i) + ".bin");
                // A zip archive deflates zeros to almost nothing: it gets bytes that do not shrink.
                server.putFile(ticket, names.back(),
                               c.zip ? patterned(kFileBytes, static_cast<uint32_t>(i))
                                     : std::string(kFileBytes, '\0'));
            }
            ASSERT_TRUE(server.arm("understate")) << server.log();
            plxtest::TempDir out;
            dltest::FileSink sink(dltest::targetsIn(out.path(), names), out.path());
            TYNListValTYNUnicodeString fieldNames, fieldValues;
            const TYNUnicodeString url(server.url("checkout"));
            long result = 0;
            uint64_t progressed = 0;
            std::vector<std::string> errors;
            if (async) {
                dltest::RecordingMonitor monitor;
                result =
                    TYNPLXAsyncClient::Checkout(TYNUnicodeString(ticket), url, "O=1", fieldNames, fieldValues,
                                                &sink, TYNUnicodeString(), &monitor, c.handler, nullptr);
                if (result == 0) {
                    EXPECT_TRUE(dltest::waitForEnd(monitor));
                    result = monitor.status();
                }
                progressed = monitor.progressBytes();
                errors = monitor.errors();
            } else {
                dltest::SyncMonitor monitor;
                TYNUnicodeString reply;
                result =
                    TYNPLXClient::Checkout(TYNUnicodeString(ticket), url, "O=1", fieldNames, fieldValues,
                                           &sink, TYNUnicodeString(), reply, c.handler, &monitor, nullptr);
                progressed = monitor.progress;
                errors = monitor.errors;
            }
            server.reset();
            EXPECT_LT(result, 0);
            EXPECT_LT(progressed, kAtMost);
            EXPECT_THAT(errors,
                        Contains(HasSubstr("body longer than the 1 bytes that __total_bytes__ declared")))
                << ::testing::PrintToString(errors);
            EXPECT_TRUE(fs::is_empty(out.path())) << ::testing::PrintToString(entries(out.path()));
            TYNPLXClientErrors::flushAllErrors();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Checkout, CheckoutFaults,
                         ::testing::Combine(::testing::Values(Fault::BadDigest, Fault::Short, Fault::Drop,
                                                              Fault::Trailing, Fault::NotZstd,
                                                              Fault::DiskFull),
                                            ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Shape::Single, Shape::Multi, Shape::Zip)),
                         [](const auto& info) {
                             return std::string(faultName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "Async" : "Sync") +
                                    (std::get<2>(info.param) ? "OverOld" : "NoTarget") +
                                    shapeName(std::get<3>(info.param));
                         });

} // namespace
