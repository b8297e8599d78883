// plx checkout-lf killed (SIGKILL) while the server fills its staging slot: the slot, holding
// the whole file once the server has placed it, and a temporary of the killed process beside the
// target stay behind. The next checkout-lf on that directory removes both and delivers, and
// leaves alone whatever this library did not make or a live process (or another machine) holds.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestData.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "Win32Process.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Every file under directory, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& directory) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), directory).generic_string());
    return files;
}

bool waitFor(const std::function<bool()>& condition) {
    for (int wait = 0; wait < 200; ++wait) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

#ifdef _WIN32
// A child process that is killed without a chance to clean up (TerminateProcess, as SIGKILL).
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::wstring line = plxtest::win32::commandLine(args);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &info_))
            CloseHandle(info_.hThread);
    }
    ~Child() {
        if (info_.hProcess != nullptr)
            CloseHandle(info_.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    unsigned long id() const { return info_.dwProcessId; }
    void kill() {
        TerminateProcess(info_.hProcess, 137);
        WaitForSingleObject(info_.hProcess, INFINITE);
    }

private:
    PROCESS_INFORMATION info_{};
};
unsigned long selfId() {
    return GetCurrentProcessId();
}
#else
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    unsigned long id() const { return pid_ > 0 ? static_cast<unsigned long>(pid_) : 0; }
    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};
unsigned long selfId() {
    return static_cast<unsigned long>(::getpid());
}
#endif

TEST(PlxLargeFileKilled, TheNextCheckoutRemovesWhatTheKilledOneLeftAndNothingElse) {
    plxtest::PlxServerProcess::Options options;
    options.staging = true;
    plxtest::PlxServerProcess server(options);
    ASSERT_TRUE(server.running()) << server.startError();
    const fs::path staging = server.stagingDir();
    const fs::path target = server.root().parent_path() / "targets";
    fs::create_directories(target);
    const std::string content = plxtest::patterned(3 << 20, 5);
    server.putFile("T-kill", "big.bin", content);
    plxtest::writeFile(target / "big.bin", "old");

    const std::vector<std::string> args = {PLX_CLI_BINARY,
                                           "checkout-lf",
                                           server.url("checkout"),
                                           "--ticket",
                                           "T-kill",
                                           "--kwm-url",
                                           "http://kwm.invalid/",
                                           "--staging",
                                           staging.string() + ",/srv/stage",
                                           "--user-id",
                                           "jdoe",
                                           "--target-dir",
                                           target.string(),
                                           "big.bin"};
    // The server places the file only after a while: the process dies with its slot reserved.
    ASSERT_TRUE(server.arm("delay", {{"target", "checkoutLF"}, {"ms", "1500"}}));
    Child child(args);
    const auto killed = child.id();
    ASSERT_GT(killed, 0u);
    const bool reserved = waitFor([&] {
        for (const std::string& file : filesUnder(staging))
            if (fs::path(file).filename().string().rfind(".owner-", 0) == 0)
                return true;
        return false;
    });
    child.kill();
    ASSERT_TRUE(reserved) << "no slot was reserved";
    // What the killed process leaves: its slot, filled by the server, and (as an older version of
    // the library left it) a temporary beside the target.
    ASSERT_TRUE(waitFor([&] { return filesUnder(staging).size() == 2; }))
        << "the server did not fill the slot";
    const std::string dead = ".big.bin." + std::to_string(killed) + "-1.part";
    plxtest::writeFile(target / dead, content.substr(0, 1000));
    // What must stay: a temporary of a live process, files of other forms, another machine's slot.
    const std::string live = ".big.bin." + std::to_string(selfId()) + "-2.part";
    plxtest::writeFile(target / live, "live");
    plxtest::writeFile(target / ".notes.part", "mine");
    plxtest::writeFile(target / ".big.bin.x-1.part", "mine too");
    const std::string foreignSlot = "0aa1/2bb3/" + std::string("abc.def");
    plxtest::writeFile(staging / foreignSlot, "another machine's");
    plxtest::writeFile(staging / "0aa1/2bb3" / (".owner-another.host-" + std::to_string(killed)), "");
    plxtest::writeFile(staging / "unmarked/dir/abc.def", "no mark");

    const plxtest::ProcessResult second = plxtest::runProcess(args);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(plxtest::readFile(target / "big.bin"), content);
    EXPECT_EQ(filesUnder(target),
              (std::set<std::string>{"big.bin", live, ".notes.part", ".big.bin.x-1.part"}));
    EXPECT_EQ(filesUnder(staging),
              (std::set<std::string>{foreignSlot, "0aa1/2bb3/.owner-another.host-" + std::to_string(killed),
                                     "unmarked/dir/abc.def"}));
}

} // namespace
