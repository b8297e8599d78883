// plx checkin-lf and checkout-lf against plx-server with a staging directory: files go both ways
// through it, the staging directory is empty afterwards, and bad arguments are usage errors.
#include "PlxServerProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

void spit(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class PlxLargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("plx-lf-itest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        plxtest::PlxServerProcess::Options options;
        options.staging = true;
        server = std::make_unique<plxtest::PlxServerProcess>(options);
        ASSERT_TRUE(server->running()) << server->startError();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs plx with args; stdout and stderr are captured through files of dir.
    CommandResult plx(const std::vector<std::string>& args) const {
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

    std::vector<std::string> common(const std::string& action, const std::string& ticket) const {
        return {action + "-lf", server->url(action), "--ticket", ticket, "--kwm-url", "http://kwm.invalid/",
                "--staging", server->stagingDir().string() + ",/srv/stage", "--user-id", "jdoe"};
    }

    bool stagingEmpty() const { return fs::is_empty(server->stagingDir()); }

    fs::path dir;
    std::unique_ptr<plxtest::PlxServerProcess> server;
};

TEST_F(PlxLargeFile, ChecksFilesInAndOutThroughTheStagingDirectory) {
    spit(dir / "src" / "big.bin", std::string(300000, 'b'));
    spit(dir / "src" / "sub" / "small.txt", "small");
    auto in = common("checkin", "T-cli-lf");
    in.insert(in.end(), {"--source-dir", (dir / "src").string(), "big.bin", "sub/small.txt"});
    const CommandResult checkin = plx(in);
    ASSERT_EQ(checkin.exitCode, 0) << checkin.err;
    EXPECT_EQ(checkin.out, "received 2 files, 300005 bytes\n");
    EXPECT_EQ(server->storedFile("T-cli-lf", "small.txt"), "small");
    EXPECT_EQ(server->stat("checkinLF"), 1);
    EXPECT_EQ(server->stat("checkin"), 0);
    EXPECT_TRUE(stagingEmpty());

    fs::create_directories(dir / "dst");
    auto out = common("checkout", "T-cli-lf");
    // The server lists the ticket's files by name: big.bin, then small.txt.
    out.insert(out.end(), {"--target-dir", (dir / "dst").string(), "--link", "big.bin", "small.txt"});
    const CommandResult checkout = plx(out);
    ASSERT_EQ(checkout.exitCode, 0) << checkout.err;
    EXPECT_EQ(slurp(dir / "dst" / "big.bin"), std::string(300000, 'b'));
    EXPECT_EQ(slurp(dir / "dst" / "small.txt"), "small");
    EXPECT_EQ(server->stat("checkoutLF"), 1);
    EXPECT_EQ(server->stat("checkout"), 0);
    EXPECT_TRUE(stagingEmpty());
}

TEST_F(PlxLargeFile, AFailedFallbackExitsOneWithTheErrorBook) {
    ASSERT_TRUE(server->arm("ck_ko"));
    auto in = common("checkin", "T-cli-missing");
    in.insert(in.end(), {"--source-dir", (dir / "src").string(), "absent.bin"});
    const CommandResult result = plx(in);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("error: 0x"), std::string::npos) << result.err;
    EXPECT_TRUE(stagingEmpty());
}

TEST_F(PlxLargeFile, MissingOptionsAndAbsoluteFilesAreUsageErrors) {
    EXPECT_EQ(plx({"checkin-lf", server->url("checkin"), "--ticket", "T", "file"}).exitCode, 2);
    auto absolute = common("checkout", "T");
    absolute.insert(absolute.end(), {"--target-dir", dir.string(), "/etc/passwd"});
    EXPECT_EQ(plx(absolute).exitCode, 2);
    EXPECT_EQ(server->stat("requests"), 0);
}

}  // namespace
