// plx checkout against plx-server: several files arrive intact synchronously and with --async,
// correlation ids route files to targets of other names, a zip archive lands in --zip-dir, and
// a failed check-out exits 1 with the messages and the result.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestData.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using plxtest::ProcessResult;
using plxtest::readFile;
using plxtest::runPlx;

using plxtest::patterned;

class PlxCheckout : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.startError();
        out = server.root().parent_path() / "targets";
        fs::create_directories(out);
        for (unsigned i = 0; i < 3; ++i)
            contents.push_back(patterned(40000 * (i + 1) + i, i));
        server.putFile("T", "a.bin", contents[0], "ID-A");
        server.putFile("T", "b.bin", contents[1], "ID-B");
        server.putFile("T", "c.bin", contents[2], "ID-C");
    }
    std::vector<std::string> base(const std::string& ticket) const {
        std::vector<std::string> args = {"checkout", server.url("checkout"), "--ticket", ticket, "--quiet"};
        if (GetParam())
            args.push_back("--async");
        return args;
    }
    // Runs plx with args, then the given target names in the output directory.
    ProcessResult runWithTargets(std::vector<std::string> args, const std::vector<std::string>& names) const {
        for (const std::string& name : names)
            args.push_back((out / name).string());
        return runPlx(args);
    }
    // Expects the files of ticket T, in the order they were put, under the given target names.
    void expectArrivedAs(const std::vector<std::string>& names) const {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(readFile(out / names[i]), contents[i]) << names[i];
    }

    plxtest::PlxServerProcess server;
    fs::path out;
    std::vector<std::string> contents;
};

TEST_P(PlxCheckout, SeveralFilesArriveIntactUnderTheirTargetNames) {
    const ProcessResult r = runWithTargets(base("T"), {"a.bin", "b.bin", "c.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectArrivedAs({"a.bin", "b.bin", "c.bin"});
}

TEST_P(PlxCheckout, CorrelationIdsRouteFilesToTargetsOfOtherNames) {
    std::vector<std::string> args = base("T");
    for (const char* id : {"ID-C", "ID-A", "ID-B"}) {
        args.push_back("--corelation-id");
        args.push_back(id);
    }
    const ProcessResult r = runWithTargets(args, {"third.out", "first.out", "second.out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectArrivedAs({"first.out", "second.out", "third.out"});
}

TEST_P(PlxCheckout, ZipArchiveLandsInTheZipDirectoryAndIsNamedOnStdout) {
    std::vector<std::string> args = base("T");
    args.insert(args.end(), {"--encoding", "zip", "--zip-dir", out.string(), (out / "a.bin").string()});
    const ProcessResult r = runPlx(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The archive is named after the ticket, and its path is expected as the only output even
    // though base passes --quiet.
    EXPECT_EQ(r.out, (out / "T.zip").string() + "\n");
    // Zip archives with entries begin with "PK". If the file is missing, readFile gives an empty
    // string, and the comparison fails without an exception from substr.
    EXPECT_EQ(readFile(out / "T.zip").substr(0, 2), "PK");
}

TEST_P(PlxCheckout, FailureExitsOneWithTheMessagesAndTheResult) {
    ASSERT_TRUE(server.arm("status", {{"target", "checkout"}, {"status", "404"}, {"body", "No such job."}}));
    std::vector<std::string> args = base("T");
    args.push_back((out / "a.bin").string());
    const ProcessResult r = runPlx(args);
    EXPECT_EQ(r.exitCode, 1);
    // Each message is searched for by itself, so this test leaves their order and any text around
    // them open.
    EXPECT_NE(r.err.find("Bad reply status : Code 404"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such job."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: 0x80004005"), std::string::npos) << r.err;
}

TEST_P(PlxCheckout, UnknownTargetNameFails) {
    std::vector<std::string> args = base("T");
    // The ticket holds only a.bin, b.bin and c.bin, and no correlation id is given that could
    // route one of them to this name.
    args.push_back((out / "elsewhere.bin").string());
    const ProcessResult r = runPlx(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Invalid return from OutputStreamSource->getOutStream"), std::string::npos) << r.err;
}

// Every TARGET is accounted for: one that the check-out did not deliver keeps its content, is
// named on stderr, and the command fails - with E_FAIL last when the library itself succeeded
// (a ticket with fewer files than targets).
TEST_P(PlxCheckout, ATargetNotDeliveredIsNamedAndKeepsItsContent) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fault; // empty: none
        std::vector<const char*> targets;
        std::vector<bool> delivered;
        bool libraryFails; // then the last line carries the library's result, not E_FAIL
    } cases[] = {
        {"four targets for three files",
         {},
         {"a.bin", "b.bin", "c.bin", "d.bin"},
         {true, true, true, false},
         false},
        {"dropped in the second file",
         {{"index", "1"}},
         {"a.bin", "b.bin", "c.bin"},
         {true, false, false},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        if (!c.fault.empty()) {
            ASSERT_TRUE(server.arm("drop", c.fault));
        }
        const fs::path dir = out / (std::string("case-") + std::to_string(&c - cases));
        std::vector<std::string> args = base("T");
        for (const char* name : c.targets) {
            plxtest::writeFile(dir / name, "stale");
            args.push_back((dir / name).string());
        }
        const ProcessResult r = runPlx(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::vector<std::string> lines = r.errLines();
        ASSERT_FALSE(lines.empty());
        if (c.libraryFails)
            EXPECT_EQ(lines.back().rfind("error: 0x8", 0), 0u) << r.err;
        else
            EXPECT_EQ(lines.back(), "error: 0x80004005");
        for (size_t i = 0; i < c.targets.size(); ++i) {
            const std::string path = (dir / c.targets[i]).string();
            const bool named = std::find(lines.begin(), lines.end(), "not delivered: " + path) != lines.end();
            EXPECT_EQ(named, !c.delivered[i]) << path << "\n" << r.err;
            EXPECT_EQ(readFile(dir / c.targets[i]), c.delivered[i] ? contents[i] : std::string("stale"))
                << path;
        }
        EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
                  c.targets.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Plx, PlxCheckout, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("Async") : std::string("Sync");
});

} // namespace
