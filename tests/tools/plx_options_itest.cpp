// plx's command line as a user meets it: the base URL or the full action URL, mistyped options
// named as unknown, credentials and timeouts on every transfer command, settings out of range,
// an explicit zstd that cannot be honoured, --version and what --help lists.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

namespace {

using plxtest::PlxServerProcess;
using plxtest::runPlx;
using PlxRun = plxtest::ProcessResult;

// GoogleTest builds a new fixture object for each test, so the server, its statistics and the
// temporary directory are not shared between tests. SetUp provides one file to upload and one
// stored under ticket OUT, which lets command() describe a run that should succeed; a test then
// changes one thing about it.
class PlxOptions : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test goes on against a server
    // that did not start.
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.startError();
        ASSERT_TRUE(dir.ok());
        file = dir.write("a.txt", "alpha\n");
        server.putFile("OUT", "b.txt", "bravo\n");
    }
    // A transfer command with everything it needs; url is put in second place.
    std::vector<std::string> command(const std::string& name, const std::string& url) const {
        if (name == "ping")
            return {"ping", url};
        if (name == "ticket")
            return {"ticket", url, "--ticket", "T"};
        if (name == "checkin")
            return {"checkin", url, "--ticket", "IN", "--quiet", file};
        // Any name other than the three above ends up here. The local path reuses the stored name
        // b.txt, and OUT is the ticket that SetUp filled.
        return {"checkout", url, "--ticket", "OUT", "--quiet", (dir / "b.txt").string()};
    }

    PlxServerProcess server;
    plxtest::TempDir dir;
    std::string file;
};

TEST_F(PlxOptions, BaseUrlGetsTheCommandsActionAndAnActionUrlIsKept) {
    std::string withoutSlash = server.baseUrl();
    // The base URL ends in a slash; removing it gives the second spelling a user may type.
    withoutSlash.pop_back();
    for (const std::string name : {"ping", "ticket", "checkin", "checkout"}) {
        // Three spellings for each of four commands make twelve runs. The last one already names
        // the action, so a client that appended it again would miss the expected counter.
        for (const std::string& url : {server.baseUrl(), withoutSlash, server.url(name)}) {
            SCOPED_TRACE(name + " " + url);
            // Counters are cleared before each run, so a value of 1 below belongs to this run
            // alone and also rules out a repeated request.
            ASSERT_TRUE(server.resetStats());
            const PlxRun run = runPlx(command(name, url));
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(server.stat(name), 1) << server.stats();
        }
    }
    EXPECT_EQ(plxtest::readFile(dir / "b.txt"), "bravo\n");
    EXPECT_EQ(server.storedFile("IN", "a.txt"), "alpha\n");
}

TEST_F(PlxOptions, MistypedOptionIsNamedAsUnknownAndNothingIsSent) {
    // The position and form of the mistake vary: before a file name that could pass for its value,
    // at the very end, joined to a value with an equals sign, followed by a separate value, and
    // ahead of the URL.
    const std::vector<std::vector<std::string>> cases = {
        {"checkin", server.baseUrl(), "--ticket", "IN", "--bogus", file},
        {"checkin", server.baseUrl(), "--ticket", "IN", file, "--chekcsum"},
        {"checkin", server.baseUrl(), "--ticket", "IN", "--encodng=zip", file},
        {"checkout", server.baseUrl(), "--ticket", "OUT", "--zipdir", "x", (dir / "b.txt").string()},
        {"ping", "--usr", "u", server.baseUrl()},
    };
    ASSERT_TRUE(server.resetStats());
    for (const auto& args : cases) {
        std::string line;
        for (const std::string& arg : args)
            line += arg + " ";
        SCOPED_TRACE(line);
        const PlxRun run = runPlx(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        // front() on an empty list is undefined, so the test stops here if nothing was printed.
        ASSERT_FALSE(run.errLines().empty());
        // rfind with position 0 can match only at the start, which makes this a prefix test: the
        // error has to be the first line, ahead of the usage text.
        EXPECT_EQ(run.errLines().front().rfind("plx: error: unknown option --", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Usage: plx " + args[0]), std::string::npos) << run.err;
    }
    // Counted once for all five runs, since the statistics were reset before the loop. One request
    // from any of them would show.
    EXPECT_EQ(server.stat("requests"), 0) << server.stats();
}

TEST_F(PlxOptions, EveryTransferCommandTakesCredentialsAndTimeouts) {
    // An unusual string, so that finding it in the output can only mean the password was printed.
    const std::string secret = "pw-9f3k2";
    for (const std::string name : {"ping", "ticket", "checkin", "checkout"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = command(name, server.baseUrl());
        // The options are added after the URL and file arguments, so this also covers options in
        // last place. A minimum speed of 0 is a valid value.
        for (const char* extra : {"--user", "alice", "--password", secret.c_str(), "--stall-timeout", "120",
                                  "--connect-timeout", "5", "--min-speed", "0", "--max-time", "60"})
            args.emplace_back(extra);
        // Full tracing gives the client the most occasions to print its arguments; the password
        // must still stay out of both output streams.
        const PlxRun run = runPlx(args, {"RZV_TRACE=all"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.find(secret), std::string::npos);
        EXPECT_EQ(run.err.find(secret), std::string::npos);
    }
}

TEST_F(PlxOptions, OnlyTheCommandsThatDeliverFilesTakeNoFsync) {
    for (const std::string name : {"ping", "ticket", "checkin", "checkout"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = command(name, server.baseUrl());
        args.emplace_back("--no-fsync");
        const PlxRun run = runPlx(args);
        // The three other commands must refuse the option with the usage status 2 instead of
        // silently ignoring it.
        EXPECT_EQ(run.exitCode, name == "checkout" ? 0 : 2) << run.err;
    }
    EXPECT_EQ(plxtest::readFile(dir / "b.txt"), "bravo\n");
    // command() builds no large-file call, so checkout-lf is checked through its help text only.
    const PlxRun help = runPlx({"checkout-lf", "--help"});
    EXPECT_NE(help.out.find("--no-fsync"), std::string::npos) << help.out;
}

TEST_F(PlxOptions, TimeoutsTakeWholeSecondsOnly) {
    // Each value is tried with each option, sixteen runs in all. A sign, a word and a fraction are
    // all refused, and the message has to name the option that was wrong.
    for (const char* value : {"-1", "soon", "1.5", ""}) {
        for (const char* option : {"--stall-timeout", "--connect-timeout", "--min-speed", "--max-time"}) {
            SCOPED_TRACE(std::string(option) + "=" + value);
            const PlxRun run = runPlx({"ping", server.baseUrl(), option, value});
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_NE(run.err.find(option), std::string::npos) << run.err;
        }
    }
}

TEST_F(PlxOptions, UploadSettingsOutOfRangeAreNamedBeforeAnythingIsSent) {
    // 10 and -2 lie just outside the accepted levels -1 to 9, and 0 lies just below the smallest
    // buffer length 1. 4294967296 is 2 to the power 32, which would become 0 if it were cut to 32
    // bits.
    const std::vector<std::string> wrong = {"PLXZipLevel=10",
                                            "PLXZipLevel=-2",
                                            "PLXZipLevel=fast",
                                            "PLX_BUFFER_LENGHT=0",
                                            "PLX_BUFFER_LENGHT=-5",
                                            "PLX_BUFFER_LENGHT=64k",
                                            "PLX_BUFFER_LENGHT=4294967296"};
    ASSERT_TRUE(server.resetStats());
    for (const std::string& setting : wrong) {
        SCOPED_TRACE(setting);
        const PlxRun run =
            runPlx({"checkin", server.baseUrl(), "--ticket", "IN", "--encoding", "zip", file}, {setting});
        EXPECT_EQ(run.exitCode, 2);
        // The message repeats the setting as name=value, so the user sees which variable to
        // correct and what it held.
        EXPECT_NE(run.err.find("plx: error: " + setting + ": out of range: expected a whole number from"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(server.stat("requests"), 0) << server.stats();

    // The ends of the ranges are accepted.
    for (const std::string setting : {"PLXZipLevel=9", "PLXZipLevel=-1", "PLX_BUFFER_LENGHT=1"}) {
        SCOPED_TRACE(setting);
        const PlxRun run =
            runPlx({"checkin", server.baseUrl(), "--ticket", "IN", "--encoding", "zip", file}, {setting});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(server.storedFile("IN", "a.txt"), "alpha\n");
    }
}

TEST(PlxZstd, ExplicitZstdWithoutTheLibrarySaysSoAndGoesOnWithout) {
    // The server does offer zstd, so the missing library on the client is the only reason to go on
    // without it.
    PlxServerProcess server({"--zstd"});
    ASSERT_TRUE(server.running()) << server.startError();
    const plxtest::TempDir dir;
    const std::string file = dir.write("z.txt", std::string(5000, 'z'));
    // The path lies in the new temporary directory, where no such file was created, so loading
    // fails on any machine.
    const std::string missing = "PLX_ZSTD_LIB=" + (dir / "no-such-libzstd.so").string();
    const std::string warning = "plx: warning: --encoding zstd cannot be honoured";

    const PlxRun in =
        runPlx({"checkin", server.baseUrl(), "--ticket", "Z", "--encoding", "zstd", file}, {missing});
    EXPECT_EQ(in.exitCode, 0) << in.err;
    EXPECT_NE(in.err.find(warning), std::string::npos) << in.err;
    EXPECT_NE(in.err.find("no-such-libzstd.so"), std::string::npos) << in.err;
    EXPECT_EQ(server.storedFile("Z", "z.txt"), std::string(5000, 'z'));

    // A separate directory keeps the name z.txt for the download without overwriting the uploaded
    // source, so the comparison below reads bytes that came from the server.
    std::filesystem::create_directories(dir / "back");
    const PlxRun out = runPlx({"checkout", server.baseUrl(), "--ticket", "Z", "--encoding", "zstd",
                               (dir / "back" / "z.txt").string()},
                              {missing});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_NE(out.err.find(warning), std::string::npos) << out.err;
    EXPECT_EQ(plxtest::readFile(dir / "back" / "z.txt"), std::string(5000, 'z'));

    // With the library loaded, nothing is said.
    const PlxRun loaded = runPlx({"checkin", server.baseUrl(), "--ticket", "Z2", "--encoding", "zstd", file});
    EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
    // Standard error must be completely empty, which is stricter than looking for the warning.
    // This run needs a zstd library that the client can find by itself.
    EXPECT_EQ(loaded.err, "");
}

TEST(PlxVersion, BothProgramsPrintTheProjectVersion) {
    const PlxRun plx = runPlx({"--version"});
    EXPECT_EQ(plx.exitCode, 0);
    // The whole output is compared, newline included, so an extra line would fail as well.
    EXPECT_EQ(plx.out, std::string("plx ") + PLX_PROJECT_VERSION + "\n");
    const PlxRun server = plxtest::runProcess({PLX_SERVER_BINARY, "--version"});
    EXPECT_EQ(server.exitCode, 0);
    EXPECT_EQ(server.out, std::string("plx-server ") + PLX_PROJECT_VERSION + "\n");
}

TEST(PlxHelp, ListsEveryEnvironmentVariableAndTheExitStatuses) {
    const PlxRun run = runPlx({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The check goes one way: each name listed here must appear in the help. A new variable has to
    // be added to this list by hand to be covered.
    for (const char* name :
         {"PLX_PASSWORD", "PLX_STALL_TIMEOUT_S", "PLX_CONNECT_TIMEOUT_S", "PLX_MIN_SPEED_BPS",
          "PLX_MAX_TIME_S", "PLX_CA_FILE", "http_proxy", "https_proxy", "no_proxy", "PLX_ZSTD_LIB",
          "PLX_FSYNC", "PLX_NETWORK_CRC", "PLXZipLevel", "PLX_BUFFER_LENGHT", "RZV_CRC_ON", "RZV_TRACE",
          "RZV_TRACE_FILE", "TYNPLXClientSkipAddCookieHeader"})
        EXPECT_NE(run.out.find(name), std::string::npos) << name;
    // The line break and two spaces tie each number to the start of a line; otherwise the 0 in 130
    // would count as status 0.
    for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  130 ", "\n  143 "})
        EXPECT_NE(run.out.find(status), std::string::npos) << status;
    for (const char* command : {"ping", "ticket", "checkin", "checkout", "checkin-lf", "checkout-lf"}) {
        SCOPED_TRACE(command);
        const PlxRun help = runPlx({command, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        for (const char* option :
             {"--user", "--password", "--stall-timeout", "--connect-timeout", "--min-speed", "--max-time"})
            EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

} // namespace
