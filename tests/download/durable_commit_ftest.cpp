// The order in which a check-out makes its files durable, as the commit-step hook sees it: each
// file's data is forced to the disk before it takes its target's name, and each target directory
// is synced once, after the last rename into it. PLX_FSYNC=0 leaves only the renames.
//
// Rows: {synchronous, asynchronous} x {one file, three files, zip archive} x {durable, not}.
#include "DownloadTestSupport.h"
#include "PlxServerProcess.h"
#include "ScopedEnv.h"
#include "TestData.h"
#include "TestFiles.h"

#include "TYNFileCommit.h"
#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Shape { Single, Multi, Zip };

// Records every commit step of the process while it lives.
class StepRecorder {
public:
    StepRecorder() { TYNSetCommitStepHook(&StepRecorder::note, this); }
    ~StepRecorder() { TYNSetCommitStepHook(nullptr, nullptr); }
    StepRecorder(const StepRecorder&) = delete;
    StepRecorder& operator=(const StepRecorder&) = delete;

    // "F" for a file's data, "R <name>" for a rename to name, "D <directory>" for a directory.
    std::vector<std::string> steps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

private:
    static void note(TYNCommitStep step, const std::string& path, void* self) {
        auto* recorder = static_cast<StepRecorder*>(self);
        std::lock_guard<std::mutex> lock(recorder->mutex_);
        switch (step) {
        case TYNCommitStep::FileData:
            recorder->steps_.push_back("F");
            break;
        case TYNCommitStep::Rename:
            recorder->steps_.push_back("R " + fs::path(path).filename().string());
            break;
        case TYNCommitStep::Directory:
            recorder->steps_.push_back("D " + fs::weakly_canonical(fs::path(path)).string());
            break;
        }
    }

    std::mutex mutex_;
    std::vector<std::string> steps_;
};

using Row = std::tuple<bool /*async*/, Shape, bool /*durable*/>;

class DurableCommit : public ::testing::TestWithParam<Row> {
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

    static plxtest::PlxServerProcess* server_;
};

plxtest::PlxServerProcess* DurableCommit::server_ = nullptr;

TEST_P(DurableCommit, EachFileReachesTheDiskBeforeItsNameAndTheDirectoryOnceAfterTheLast) {
    const auto [async, shape, durable] = GetParam();
    static int serial = 0;
    const std::string ticket = "DC" + std::to_string(++serial);
    plxtest::TempDir out;
    ASSERT_TRUE(out.ok());
    plxtest::ScopedEnv fsync("PLX_FSYNC", durable ? nullptr : "0");

    // The long file makes the asynchronous single file end on its digest thread.
    const std::vector<size_t> sizes =
        shape == Shape::Multi ? std::vector<size_t>{3000, 400000, 5} : std::vector<size_t>{400000};
    std::vector<std::string> names;
    for (size_t i = 0; i < sizes.size(); ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        server_->putFile(ticket, names.back(), plxtest::patterned(sizes[i], static_cast<uint32_t>(i + 1)));
    }
    plxtest::writeFile(out / names[0], "old"); // one name replaced, the others new
    dltest::FileSink sink(dltest::targetsIn(out.path(), names), out.path());
    const auto handler =
        shape == Shape::Zip ? TYNPLXClient::StreamHandlerZip : TYNPLXClient::StreamHandlerPlain;

    StepRecorder recorder;
    std::vector<std::string> errors;
    ASSERT_GE(dltest::checkoutWithChecksums(server_->url("checkout"), ticket, sink, handler, async, errors),
              0)
        << ::testing::PrintToString(errors);

    std::vector<std::string> expected;
    const std::vector<std::string> delivered =
        shape == Shape::Zip
            ? std::vector<std::string>{plxtest::PlxServerProcess::ticketDirName(ticket) + ".zip"}
            : names;
    for (const std::string& name : delivered) {
        if (durable)
            expected.push_back("F");
        expected.push_back("R " + name);
    }
    if (durable)
        expected.push_back("D " + fs::canonical(out.path()).string());
    EXPECT_EQ(recorder.steps(), expected);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    const auto [async, shape, durable] = info.param;
    const char* shapeName = shape == Shape::Single ? "Single" : shape == Shape::Multi ? "Multi" : "Zip";
    return std::string(async ? "Async" : "Sync") + shapeName + (durable ? "Durable" : "NoFsync");
}

INSTANTIATE_TEST_SUITE_P(Rows, DurableCommit,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Shape::Single, Shape::Multi, Shape::Zip),
                                            ::testing::Bool()),
                         rowName);

} // namespace
