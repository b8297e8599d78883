// plx checkout against plx-server: several files arrive intact synchronously and with --async,
// correlation ids route files to targets of other names, a zip archive lands in --zip-dir, and
// a failed check-out exits 1 with the messages and the result.
#include "PlxServerProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CommandResult runPlx(const std::vector<std::string>& args, const fs::path& dir) {
    std::string command = quoted(PLX_CLI_BINARY);
    for (const std::string& arg : args) command += " " + quoted(arg);
    const fs::path out = dir / "stdout.txt";
    const fs::path err = dir / "stderr.txt";
    command += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    CommandResult result;
    const int status = std::system(command.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

std::string patterned(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

class PlxCheckout : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.startError();
        out = server.root().parent_path() / "targets";
        fs::create_directories(out);
        for (unsigned i = 0; i < 3; ++i) contents.push_back(patterned(40000 * (i + 1) + i, i));
        server.putFile("T", "a.bin", contents[0], "ID-A");
        server.putFile("T", "b.bin", contents[1], "ID-B");
        server.putFile("T", "c.bin", contents[2], "ID-C");
    }
    std::vector<std::string> base(const std::string& ticket) const {
        std::vector<std::string> args = {"checkout", server.url("checkout"), "--ticket", ticket, "--quiet"};
        if (GetParam()) args.push_back("--async");
        return args;
    }

    plxtest::PlxServerProcess server;
    fs::path out;
    std::vector<std::string> contents;
};

TEST_P(PlxCheckout, SeveralFilesArriveIntactUnderTheirTargetNames) {
    std::vector<std::string> args = base("T");
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) args.push_back((out / name).string());
    const CommandResult r = runPlx(args, out.parent_path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(slurp(out / "a.bin"), contents[0]);
    EXPECT_EQ(slurp(out / "b.bin"), contents[1]);
    EXPECT_EQ(slurp(out / "c.bin"), contents[2]);
}

TEST_P(PlxCheckout, CorrelationIdsRouteFilesToTargetsOfOtherNames) {
    std::vector<std::string> args = base("T");
    for (const char* id : {"ID-C", "ID-A", "ID-B"}) {
        args.push_back("--corelation-id");
        args.push_back(id);
    }
    for (const char* name : {"third.out", "first.out", "second.out"}) args.push_back((out / name).string());
    const CommandResult r = runPlx(args, out.parent_path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(slurp(out / "first.out"), contents[0]);
    EXPECT_EQ(slurp(out / "second.out"), contents[1]);
    EXPECT_EQ(slurp(out / "third.out"), contents[2]);
}

TEST_P(PlxCheckout, ZipArchiveLandsInTheZipDirectoryAndIsNamedOnStdout) {
    std::vector<std::string> args = base("T");
    args.insert(args.end(), {"--encoding", "zip", "--zip-dir", out.string(), (out / "a.bin").string()});
    const CommandResult r = runPlx(args, out.parent_path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, (out / "T.zip").string() + "\n");
    EXPECT_EQ(slurp(out / "T.zip").substr(0, 2), "PK");
}

TEST_P(PlxCheckout, FailureExitsOneWithTheMessagesAndTheResult) {
    ASSERT_TRUE(server.arm("status", {{"target", "checkout"}, {"status", "404"}, {"body", "No such job."}}));
    std::vector<std::string> args = base("T");
    args.push_back((out / "a.bin").string());
    const CommandResult r = runPlx(args, out.parent_path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Bad reply status : Code 404"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such job."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: 0x80004005"), std::string::npos) << r.err;
}

TEST_P(PlxCheckout, UnknownTargetNameFails) {
    std::vector<std::string> args = base("T");
    args.push_back((out / "elsewhere.bin").string());
    const CommandResult r = runPlx(args, out.parent_path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Invalid return from OutputStreamSource->getOutStream"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Plx, PlxCheckout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Async") : std::string("Sync"); });

}  // namespace
