// plx checkin against plx-server: several files in each encoding reach the server intact, and a
// refused check-in exits 1 with the error book's lines and the result.
#include "PlxServerProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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

// Runs plx with args; stdout and stderr are captured through files of dir.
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

class PlxCheckin : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("plx-checkin-itest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::mt19937 gen(21);
        for (int i = 0; i < 3; ++i) {
            std::string bytes(static_cast<size_t>(50000 * (i + 1) + i), '\0');
            for (char& c : bytes) c = static_cast<char>(gen() & 0x7F);
            const fs::path file = dir / ("file" + std::to_string(i) + ".dat");
            std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            files.push_back(file.string());
            contents.push_back(bytes);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    std::vector<std::string> files;
    std::vector<std::string> contents;
};

}  // namespace

TEST_F(PlxCheckin, UploadsSeveralFilesInEveryEncoding) {
    plxtest::PlxServerProcess server({"--zstd"});
    ASSERT_TRUE(server.running()) << server.startError();
    for (const std::string encoding : {"plain", "zip", "zstd"}) {
        const std::string ticket = "T-" + encoding;
        std::vector<std::string> args = {"checkin", server.url("checkin"), "--ticket", ticket, "--encoding",
                                         encoding, "--quiet", "--corelation-id", "C0", "--format", "F0"};
        args.insert(args.end(), files.begin(), files.end());
        const CommandResult r = runPlx(args, dir);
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
    ASSERT_TRUE(server.arm("status", {{"target", "checkin"}, {"status", "500"}, {"body", "no"}}));
    const CommandResult r =
        runPlx({"checkin", server.url("checkin"), "--ticket", "T", "--quiet", "--no-checksum", files[0]}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Server reply status code: 500 : Return Code 80004005\nerror: 0x80004005\n");
    EXPECT_FALSE(server.hasStored("T", "file0.dat"));
}

TEST_F(PlxCheckin, MoreCorrelationIdsThanFilesIsAUsageError) {
    const CommandResult r = runPlx({"checkin", "http://127.0.0.1:9/plx/servlet/plx/checkin", "--ticket", "T",
                                    "--corelation-id", "A", "--corelation-id", "B", files[0]},
                                   dir);
    EXPECT_EQ(r.exitCode, 2) << r.err;
}
