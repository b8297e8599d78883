// plx checkout under strace: the system calls show each delivered file's data forced to the disk
// (fdatasync) before the file takes its target's name (linkat or rename), and the target
// directory synced (fsync) once, after the last of them; --no-fsync leaves only the names.
// Rows: {one file, three files in one multipart body} x {durable, --no-fsync}.
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "ScopedEnv.h"
#include "TestData.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The commit steps among the traced calls of the process: "F" fdatasync, "N <name>" a new name
// (link or rename) whose last component is name, "D <path>" fsync of a directory.
std::vector<std::string> commitSteps(const fs::path& log, const fs::path& directory) {
    std::ifstream in(log);
    std::vector<std::string> steps;
    std::string line;
    const std::string dirText = "<" + fs::canonical(directory).string() + ">";
    while (std::getline(in, line)) {
        if (line.find("= -1") != std::string::npos || line.find("resumed>") != std::string::npos)
            continue; // failed calls, and the second half of an interrupted one
        if (line.find("fdatasync(") != std::string::npos) {
            steps.push_back("F");
        } else if (line.find("fsync(") != std::string::npos) {
            steps.push_back(line.find(dirText) != std::string::npos ? "D" : "fsync of another file");
        } else if (line.find("linkat(") != std::string::npos || line.find("rename") != std::string::npos) {
            // The new name is the last quoted path of the call.
            const size_t end = line.rfind('"');
            const size_t begin = end == std::string::npos ? end : line.rfind('"', end - 1);
            if (begin == std::string::npos)
                continue;
            const std::string target = line.substr(begin + 1, end - begin - 1);
            const std::string name = fs::path(target).filename().string();
            if (name.rfind(".", 0) == 0)
                steps.push_back("T"); // a temporary name on the way to the target
            else
                steps.push_back("N " + name);
        }
    }
    return steps;
}

using Row = std::tuple<int /*files*/, bool /*durable*/>;

class PlxDurable : public ::testing::TestWithParam<Row> {};

TEST_P(PlxDurable, DataReachesTheDiskBeforeTheNameAndTheDirectoryOnceAfterTheLastName) {
    const auto [files, durable] = GetParam();
#ifdef _WIN32
    GTEST_SKIP() << "the system calls of plx are seen through strace, which traces Linux processes "
                    "only (the commit hook shows the library's order on Windows)";
#endif
    if (plxtest::runProcess({"strace", "-V"}).exitCode != 0)
        GTEST_SKIP() << "strace is not installed";
    plxtest::PlxServerProcess server;
    ASSERT_TRUE(server.running()) << server.startError();
    const fs::path out = server.root().parent_path() / "targets";
    fs::create_directories(out);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        server.putFile("T", names.back(), plxtest::patterned(50000 + i, static_cast<uint32_t>(i)));
    }
    plxtest::writeFile(out / names[0], "old"); // replaced: through a temporary name

    const fs::path log = server.root().parent_path() / "strace.log";
    std::vector<std::string> argv = {"strace",
                                     "-f",
                                     "-y",
                                     "-qq",
                                     "-o",
                                     log.string(),
                                     "-e",
                                     "trace=fdatasync,fsync,linkat,rename,renameat,renameat2",
                                     PLX_CLI_BINARY,
                                     "checkout",
                                     server.url("checkout"),
                                     "--ticket",
                                     "T",
                                     "--quiet"};
    if (!durable)
        argv.push_back("--no-fsync");
    for (const std::string& name : names)
        argv.push_back((out / name).string());
    // A leak check cannot run under a tracer (it traces the process itself).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const plxtest::ScopedEnv noLeakCheck(
        "ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str());
    const plxtest::ProcessResult r = plxtest::runProcess(argv);
    if (r.exitCode != 0 && r.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "tracing is not permitted here: " << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::string> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        if (durable)
            expected.push_back("F");
        if (i == 0)
            expected.push_back("T"); // linked under a temporary name, then renamed over the old file
        expected.push_back("N " + names[i]);
    }
    if (durable)
        expected.push_back("D");
    std::ostringstream traced;
    traced << std::ifstream(log).rdbuf();
    EXPECT_EQ(commitSteps(log, out), expected) << traced.str();
}

INSTANTIATE_TEST_SUITE_P(Rows, PlxDurable, ::testing::Combine(::testing::Values(1, 3), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(std::get<0>(info.param) == 1 ? "SinglePart" : "Multipart") +
                                    (std::get<1>(info.param) ? "Durable" : "NoFsync");
                         });

} // namespace
