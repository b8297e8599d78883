// plx checkin-lf and checkout-lf against plx-server with a staging directory: files go both ways
// through it, the staging directory is empty afterwards, and bad arguments are usage errors.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using plxtest::ProcessResult;
using plxtest::readFile;
using plxtest::runPlx;
using plxtest::writeFile;

// Each test starts its own plx-server with staging switched on and works in its own temporary
// directory. common() builds the arguments shared by both commands, the test appends directories
// and file names, and runPlx runs the result. What plx reports is then compared with the server's
// counters, its stored files and the staging directory. In the round trip the check-out depends on
// the files the check-in has just stored under the same ticket.
class PlxLargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        plxtest::PlxServerProcess::Options options;
        options.staging = true;
        // Created here and not as a plain member, because staging has to be set in the options
        // before the server is constructed.
        server = std::make_unique<plxtest::PlxServerProcess>(options);
        ASSERT_TRUE(server->running()) << server->startError();
    }
    std::vector<std::string> common(const std::string& action, const std::string& ticket) const {
        // The command gets the "-lf" suffix but the URL keeps the plain action: "checkin" gives
        // "checkin-lf" and server->url("checkin").
        return {action + "-lf", server->url(action),
                "--ticket",     ticket,
                "--kwm-url",    "http://kwm.invalid/",
                "--staging",    server->stagingDir().string() + ",/srv/stage",
                "--user-id",    "jdoe"};
    }

    // A leftover subdirectory counts as content too, so a slot must be removed together with the
    // directories made for it.
    bool stagingEmpty() const { return fs::is_empty(server->stagingDir()); }

    plxtest::TempDir dir;
    std::unique_ptr<plxtest::PlxServerProcess> server;
};

TEST_F(PlxLargeFile, ChecksFilesInAndOutThroughTheStagingDirectory) {
    writeFile(dir / "src" / "big.bin", std::string(300000, 'b'));
    writeFile(dir / "src" / "sub" / "small.txt", "small");
    auto in = common("checkin", "T-cli-lf");
    in.insert(in.end(), {"--source-dir", (dir / "src").string(), "big.bin", "sub/small.txt"});
    const ProcessResult checkin = runPlx(in);
    ASSERT_EQ(checkin.exitCode, 0) << checkin.err;
    // 300000 bytes of big.bin plus the 5 of "small" make 300005.
    EXPECT_EQ(checkin.out, "received 2 files, 300005 bytes\n");
    // The file was given as sub/small.txt, yet the server stores it under its bare name.
    EXPECT_EQ(server->storedFile("T-cli-lf", "small.txt"), "small");
    EXPECT_EQ(server->stat("checkinLF"), 1);
    // A zero here shows that the files did not travel by an ordinary check-in.
    EXPECT_EQ(server->stat("checkin"), 0);
    EXPECT_TRUE(stagingEmpty());

    fs::create_directories(dir / "dst");
    auto out = common("checkout", "T-cli-lf");
    // The server lists the ticket's files by name: big.bin, then small.txt.
    out.insert(out.end(), {"--target-dir", (dir / "dst").string(), "--link", "big.bin", "small.txt"});
    const ProcessResult checkout = runPlx(out);
    ASSERT_EQ(checkout.exitCode, 0) << checkout.err;
    EXPECT_EQ(readFile(dir / "dst" / "big.bin"), std::string(300000, 'b'));
    EXPECT_EQ(readFile(dir / "dst" / "small.txt"), "small");
    EXPECT_EQ(server->stat("checkoutLF"), 1);
    EXPECT_EQ(server->stat("checkout"), 0);
    EXPECT_TRUE(stagingEmpty());
}

TEST_F(PlxLargeFile, AFailedFallbackExitsOneWithTheErrorBook) {
    ASSERT_TRUE(server->arm("ck_ko"));
    auto in = common("checkin", "T-cli-missing");
    // Nothing creates src or absent.bin in this test, so the source is missing. That is a failure
    // at run time, exit code 1, unlike the usage errors below, which exit with 2.
    in.insert(in.end(), {"--source-dir", (dir / "src").string(), "absent.bin"});
    const ProcessResult result = runPlx(in);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("error: 0x"), std::string::npos) << result.err;
    EXPECT_TRUE(stagingEmpty());
}

TEST_F(PlxLargeFile, MissingOptionsAndAbsoluteFilesAreUsageErrors) {
    EXPECT_EQ(runPlx({"checkin-lf", server->url("checkin"), "--ticket", "T", "file"}).exitCode, 2);
    auto absolute = common("checkout", "T");
    absolute.insert(absolute.end(), {"--target-dir", dir.path().string(), "/etc/passwd"});
    EXPECT_EQ(runPlx(absolute).exitCode, 2);
    // Both command lines are refused before plx contacts the server.
    EXPECT_EQ(server->stat("requests"), 0);
}

} // namespace
