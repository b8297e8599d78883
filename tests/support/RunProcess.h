// Runs a program as a child process, without a shell, and captures what it prints:
//
//   const plxtest::ProcessResult r = plxtest::runPlx({"ping", server.url("ticket")});
//   EXPECT_EQ(r.exitCode, 0) << r.err;
#pragma once

#include <string>
#include <vector>

namespace plxtest {

struct ProcessResult {
    int exitCode = -1; // -1 when the program did not start or did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error ("posix_spawn failed" when the program did not start)

    // err split at its line ends, without them.
    std::vector<std::string> errLines() const;
};

// Runs argv[0] (looked up on PATH when it holds no slash) with argv and the environment of the
// test, standard input read from the null device; waits for its end.
ProcessResult runProcess(const std::vector<std::string>& argv);

// Runs the plx binary with args. It gets the test's environment without PLX_PASSWORD and the
// RZV_TRACE variables, so that a test alone decides about passwords and tracing, plus
// extraEnvironment (whose variables replace inherited ones of the same name).
ProcessResult runPlx(const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnvironment = {});

} // namespace plxtest
