// plx against stalling peers: a stalled check-out ends with exit 1 and a "timed out" line; SIGINT
// and SIGTERM cancel a transfer in which nothing moves and plx exits 130 / 143, the target's
// previous content kept; a check-in from a pipe is refused and names it.

#include "LoopbackTests.h"
#include "RawHttpListener.h"
#include "RunProcess.h"
#include "StallingPeer.h"
#include "TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Mode = plxtest::StallingPeer::Mode;
using ::testing::HasSubstr;

using plxtest::secondsSince;

TEST(PlxFaults, AStalledCheckoutEndsWithATimedOutLine) {
    plxtest::TempDir dir;
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "--async" : "synchronous");
        plxtest::StallingPeer peer(Mode::HalfBody, 65536, 0, /*answerPings=*/true);
        std::vector<std::string> args = {"checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket", "T",
                                         (dir.path() / "stalled.bin").string()};
        if (async)
            args.push_back("--async");
        const auto start = Clock::now();
        const plxtest::ProcessResult run = plxtest::runPlx(args, {"PLX_STALL_TIMEOUT_S=2"});
        EXPECT_LT(secondsSince(start), 10.0);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("Transfer timed out: no byte moved for 2 seconds"));
    }
}

TEST(PlxFaults, TheSpeedFloorAndTheDeadlineEndATrickledCheckoutAndSaySo) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* line;
    };
    // A body byte every 200 ms: never a stall, always below a floor of 1000 bytes per second.
    const Case cases[] = {
        {"--min-speed", {"--stall-timeout", "2", "--min-speed", "1000"}, "Transfer too slow: "},
        {"--max-time",
         {"--stall-timeout", "30", "--min-speed", "0", "--max-time", "2"},
         "Transfer deadline of 2 s reached"},
    };
    plxtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plxtest::StallingPeer peer(Mode::Trickle, 100000, 200, /*answerPings=*/true);
        std::vector<std::string> args = {"checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket", "T",
                                         (dir.path() / "stalled.bin").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto start = Clock::now();
        const plxtest::ProcessResult run = plxtest::runPlx(args);
        EXPECT_LT(secondsSince(start), 2.0 + 5.0);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.line));
        EXPECT_THAT(run.err, HasSubstr("error: 0x80072ee2"));
    }
}

#ifndef _WIN32
// Waits until the check-out request is out (the ping and the request on the wire), at most ten
// seconds, then 300 ms more.
void waitUntilTheRequestIsOut(const plxtest::StallingPeer& peer) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && peer.BytesReceived() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Starts plx with args, stderr into errPath and stdout into outPath; answers its process id (-1
// when it did not start).
pid_t startPlx(const std::vector<std::string>& args, const std::string& errPath,
               const std::string& outPath = "/dev/null") {
    std::vector<std::string> argv = {PLX_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    environment.emplace_back("PLX_STALL_TIMEOUT_S=0"); // only the signal may end these transfers
    std::vector<char*> envPointers;
    for (std::string& entry : environment)
        envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), envPointers.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for pid to exit within limit; its exit status, or -1 (killed after the limit).
int waitForExit(pid_t pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

#endif

TEST(PlxFaults, SigintAndSigtermCancelAStalledTransfer) {
#ifdef _WIN32
    GTEST_SKIP()
        << "the stop is a console control event on Windows, which a test cannot send to plx under Wine";
#else
    struct Case {
        int signal;
        int exitCode;
        bool async;
    };
    for (const Case c : {Case{SIGINT, 130, false}, Case{SIGTERM, 143, false}, Case{SIGINT, 130, true},
                         Case{SIGTERM, 143, true}}) {
        SCOPED_TRACE(std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") + (c.async ? " --async" : ""));
        plxtest::TempDir dir;
        const std::string target = dir.write("kept.bin", "previous content");
        // The check-out's answer never comes.
        plxtest::StallingPeer peer(Mode::Silent, 0, 0, /*answerPings=*/true);
        std::vector<std::string> args = {"checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket", "T",
                                         target};
        if (c.async)
            args.push_back("--async");
        const std::string errPath = (dir.path() / "stderr.txt").string();
        const pid_t pid = startPlx(args, errPath);
        ASSERT_GT(pid, 0);
        waitUntilTheRequestIsOut(peer);
        const auto start = Clock::now();
        ::kill(pid, c.signal);
        EXPECT_EQ(waitForExit(pid, std::chrono::seconds(10)), c.exitCode) << plxtest::readFile(errPath);
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_EQ(plxtest::readFile(target), "previous content");
    }
#endif
}

TEST(PlxFaults, AnInterruptedTransferIsReportedAsCancelled) {
#ifdef _WIN32
    GTEST_SKIP() << "the stop is a console control event on Windows, which a test cannot send to plx under Wine";
#else
    for (const int signal : {SIGINT, SIGTERM}) {
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        plxtest::TempDir dir;
        plxtest::StallingPeer peer(Mode::Silent, 0, 0, /*answerPings=*/true);
        const std::string errPath = (dir.path() / "stderr.txt").string();
        const std::string outPath = (dir.path() / "stdout.txt").string();
        const pid_t pid = startPlx({"--json", "checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket",
                                    "T", (dir.path() / "t.bin").string()},
                                   errPath, outPath);
        ASSERT_GT(pid, 0);
        waitUntilTheRequestIsOut(peer);
        ::kill(pid, signal);
        EXPECT_EQ(waitForExit(pid, std::chrono::seconds(10)), signal == SIGINT ? 130 : 143);
        const std::string err = plxtest::readFile(errPath);
        EXPECT_EQ(err.substr(0, err.find('\n')), "plx: check-out of ticket T failed: interrupted by " + name +
                                                     "; the transfer was cancelled");
        const nlohmann::json json = nlohmann::json::parse(plxtest::readFile(outPath), nullptr, false);
        ASSERT_TRUE(json.is_object()) << plxtest::readFile(outPath);
        EXPECT_EQ(json["ok"], false);
        EXPECT_EQ(json["error"]["kind"], "cancelled");
    }
#endif
}

TEST(PlxFaults, ASecondSigintEndsPlxAtOnce) {
#ifdef _WIN32
    GTEST_SKIP()
        << "the stop is a console control event on Windows, which a test cannot send to plx under Wine";
#else
    plxtest::TempDir dir;
    plxtest::StallingPeer peer(Mode::Silent, 0, 0, /*answerPings=*/true);
    const std::string errPath = (dir.path() / "stderr.txt").string();
    const pid_t pid = startPlx(
        {"checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket", "T", (dir.path() / "t.bin").string()},
        errPath);
    ASSERT_GT(pid, 0);
    waitUntilTheRequestIsOut(peer);
    // The first one asks for a cancel (noticed within about a second); the second does not wait.
    const auto start = Clock::now();
    ::kill(pid, SIGINT);
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitForExit(pid, std::chrono::seconds(10)), 130);
    EXPECT_LT(secondsSince(start), 0.9);
#endif
}

TEST(PlxFaults, AMistypedCaFileIsNamedWithAHint) {
#ifdef _WIN32
    GTEST_SKIP() << "Schannel reads the CA file only after a handshake, which this silent peer never answers";
#endif
    // TLS set-up reads the bundle once the TCP connection stands; the peer never needs to speak.
    plxtest::StallingPeer peer(Mode::Silent);
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/plx/servlet/plx/ping";
    const plxtest::ProcessResult run = plxtest::runPlx({"ping", url}, {"PLX_CA_FILE=/no/such/bundle.pem"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::vector<std::string> lines = run.errLines();
    ASSERT_EQ(lines.size(), 5u) << run.err;
    EXPECT_EQ(lines[0],
              "plx: ping of " + url + " failed: the CA bundle that PLX_CA_FILE names cannot be used");
    EXPECT_THAT(lines[1], HasSubstr("/no/such/bundle.pem"));
    EXPECT_EQ(lines[2], "HttpClient.Get failed ! : Return Code 80072f8f");
    EXPECT_EQ(lines[3], "hint: PLX_CA_FILE must name a readable CA bundle (PEM)");
    EXPECT_EQ(lines[4], "error: 0x80072f8f");
}

TEST(PlxFaults, ACheckinFromAPipeIsRefusedAndNamed) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFOs in the file system";
#else
    plxtest::TempDir dir;
    const std::string fifo = (dir.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    plxtest::RawHttpListener listener;
    const plxtest::ProcessResult run =
        plxtest::runPlx({"checkin", listener.Url("/plx/servlet/plx/checkin"), "--ticket", "T", fifo});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Checkin source is not a regular file: " + fifo));
    EXPECT_TRUE(listener.Requests().empty());
#endif
}

} // namespace
