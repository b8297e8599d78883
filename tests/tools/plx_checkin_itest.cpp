// plx checkin against plx-server: several files in each encoding reach the server intact, and a
// refused check-in exits 1 with the error book's lines and the result.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using plxtest::ProcessResult;
using plxtest::runPlx;

// Runs plx checkin as a child process on three generated files and compares its exit code, its
// output and what the server stored. SetUp writes the files to a temporary directory and keeps
// their bytes in contents, where index i matches files[i]. The tests cover a successful upload per
// encoding, a refusal by the server and a usage error, each with its own exit code: 0, 1 and 2.
class PlxCheckin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 gen(21);
        for (int i = 0; i < 3; ++i) {
            // The sizes are 50000, 100001 and 150002 bytes, all different, so mixed-up files
            // cannot compare equal.
            std::string bytes(static_cast<size_t>(50000 * (i + 1) + i), '\0');
            for (char& c : bytes)
                c = static_cast<char>(gen() & 0x7F);
            files.push_back(dir.write("file" + std::to_string(i) + ".dat", bytes));
            contents.push_back(bytes);
        }
    }

    plxtest::TempDir dir;
    std::vector<std::string> files;
    std::vector<std::string> contents;
};

} // namespace

TEST_F(PlxCheckin, UploadsSeveralFilesInEveryEncoding) {
    plxtest::PlxServerProcess server({"--zstd"});
    ASSERT_TRUE(server.running()) << server.startError();
    for (const std::string encoding : {"plain", "zip", "zstd"}) {
        // A ticket per encoding keeps a file stored in an earlier round from satisfying the
        // comparison of a later one.
        const std::string ticket = "T-" + encoding;
        // One correlation id and one format for three files is accepted; it is a surplus of ids
        // that is refused, as the last test shows.
        std::vector<std::string> args = {
            "checkin", server.url("checkin"), "--ticket", ticket,     "--encoding", encoding,
            "--quiet", "--corelation-id",     "C0",       "--format", "F0"};
        args.insert(args.end(), files.begin(), files.end());
        const ProcessResult r = runPlx(args);
        ASSERT_EQ(r.exitCode, 0) << encoding << "\n" << r.err;
        EXPECT_FALSE(r.out.empty());
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(server.storedFile(ticket, fs::path(files[i]).filename().string()), contents[i])
                << encoding << " " << files[i];
    }
}

TEST_F(PlxCheckin, RefusedCheckinExitsOneWithTheErrorBookLines) {
    plxtest::PlxServerProcess server;
    ASSERT_TRUE(server.running()) << server.startError();
    // The fault has to be armed before plx runs, so that the check-in request meets it.
    ASSERT_TRUE(server.arm("status", {{"target", "checkin"}, {"status", "500"}, {"body", "no"}}));
    const ProcessResult r =
        runPlx({"checkin", server.url("checkin"), "--ticket", "T", "--quiet", "--no-checksum", files[0]});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "plx: check-in of ticket T failed: the server answered 500\n"
                     "Server reply status code: 500 : Return Code 80004005\nerror: 0x80004005\n");
    EXPECT_FALSE(server.hasStored("T", "file0.dat"));
}

TEST_F(PlxCheckin, MoreCorrelationIdsThanFilesIsAUsageError) {
    // Two ids for one file. No server is started, since the arguments alone decide the outcome.
    const ProcessResult r = runPlx({"checkin", "http://127.0.0.1:9/plx/servlet/plx/checkin", "--ticket", "T",
                                    "--corelation-id", "A", "--corelation-id", "B", files[0]});
    EXPECT_EQ(r.exitCode, 2) << r.err;
}
