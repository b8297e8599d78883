// The Windows build's PlxServerProcess start and stop: the peer is the Linux plx-server, which
// Wine starts from CreateProcessW but cannot wait for or signal. tests/support/run-plx-server.sh
// runs it, connects back to a loopback port of this process, hands over the server's pid and its
// "listening on" line, stops it on request or when this process's end closes the connection, and
// sends its exit status.
#include "PlxServerProcess.h"

#include "TestFiles.h"
#include "TestSockets.h"
#include "Win32Process.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace plxtest {

namespace fs = std::filesystem;

namespace {

constexpr int kStartSeconds = 10;

// Reads one line (without its LF) from the socket within the deadline; false on end or time-out.
bool readLine(int fd, std::string& pending, std::string& line,
              std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd poller = pollEntry(fd, POLLIN);
        if (left.count() <= 0 || pollSockets(&poller, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char block[256];
        const int n = ::recv(static_cast<SOCKET>(fd), block, sizeof block, 0);
        if (n <= 0)
            return false;
        pending.append(block, static_cast<std::size_t>(n));
    }
}

} // namespace

void PlxServerProcess::start(Options options) {
    base_ = makeTempDirectory(fs::temp_directory_path(), "plx-server");
    if (base_.empty()) {
        startError_ = "no temporary directory";
        return;
    }
    root_ = base_ / "root";
    logPath_ = base_ / "server.log";
    fs::create_directories(root_);
    const std::string unixBase = win32::unixPath(base_);
    if (unixBase.empty()) {
        startError_ = "the Linux plx-server runs under Wine only";
        return;
    }
    std::vector<std::string> args{"/bin/bash",
                                  std::string(PLX_TEST_SOURCE_DIR) + "/support/run-plx-server.sh"};
    const std::size_t portArg = args.size();
    args.insert(args.end(), {"", unixBase + "/server.log", PLX_SERVER_BINARY, "--root", unixBase + "/root"});
    if (options.record) {
        recordDir_ = base_ / "record";
        fs::create_directories(recordDir_);
        args.insert(args.end(), {"--record", unixBase + "/record"});
    }
    if (options.staging) {
        stagingDir_ = base_ / "staging";
        fs::create_directories(stagingDir_);
        args.insert(args.end(), {"--staging", unixBase + "/staging"});
    }
    for (const std::string& arg : options.args)
        args.push_back(win32::linuxArgument(arg));

    // The script connects back to this listener.
    const int listener = openTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketLength length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            closeSocket(listener);
        startError_ = "cannot listen on loopback";
        return;
    }
    args[portArg] = std::to_string(ntohs(address.sin_port));
    std::wstring line = win32::commandLine(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        closeSocket(listener);
        startError_ = "CreateProcess failed for /bin/bash: " + std::to_string(GetLastError());
        return;
    }
    // Wine hands out no handles of a Linux process (what it leaves in process is no handle of
    // this process: closing it could close another one, such as the listener); the script
    // reports instead.

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    pollfd poller = pollEntry(listener, POLLIN);
    const int ready = pollSockets(&poller, 1, kStartSeconds * 1000);
    const int pollError = ready < 0 ? WSAGetLastError() : 0;
    if (ready > 0)
        stdoutFd_ = acceptSocket(listener);
    closeSocket(listener);
    if (stdoutFd_ < 0) {
        startError_ = ready < 0 ? "waiting for run-plx-server.sh failed: " + std::to_string(pollError)
                                : "run-plx-server.sh did not connect within 10 s";
        return;
    }
    // "pid N" and the server's "listening on" line, in either order.
    while (port_ == 0 || pid_ <= 0) {
        std::string got;
        if (!readLine(stdoutFd_, pending_, got, deadline)) {
            startError_ = "no \"listening on\" line within 10 s; log: " + log();
            return;
        }
        constexpr std::string_view kPid = "pid ";
        constexpr std::string_view kLead = "listening on ";
        if (got.compare(0, kPid.size(), kPid) == 0) {
            pid_ = std::atoi(got.c_str() + kPid.size());
            continue;
        }
        const std::size_t colon = got.rfind(':');
        if (got.compare(0, kLead.size(), kLead) != 0 || colon == std::string::npos) {
            startError_ = "unexpected first line: " + got;
            return;
        }
        baseUrl_ = got.substr(kLead.size());
        port_ = std::atoi(got.c_str() + colon + 1);
    }
}

PlxServerProcess::~PlxServerProcess() {
    stop();
    if (stdoutFd_ >= 0)
        closeSocket(stdoutFd_);
    std::error_code ec;
    if (!base_.empty())
        fs::remove_all(base_, ec);
}

bool PlxServerProcess::stop() {
    if (pid_ <= 0 || stdoutFd_ < 0)
        return stoppedCleanly_;
    ::send(static_cast<SOCKET>(stdoutFd_), "stop\n", 5, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    int status = -1;
    while (readLine(stdoutFd_, pending_, got, deadline)) {
        if (got.rfind("exit ", 0) == 0) {
            status = std::atoi(got.c_str() + 5);
            break;
        }
    }
    closeSocket(stdoutFd_);
    stdoutFd_ = -1;
    pid_ = -1;
    port_ = 0;
    stoppedCleanly_ = status == 0;
    return stoppedCleanly_;
}

} // namespace plxtest
