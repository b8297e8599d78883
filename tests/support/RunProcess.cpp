#include "RunProcess.h"

#include "TestFiles.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

extern char** environ;

namespace plxtest {

namespace {

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        entries.emplace_back(*e);
    return entries;
}

// Runs argv with the given environment ("NAME=value" entries).
ProcessResult runWithEnvironment(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment) {
    ProcessResult result;
    const TempDir capture(std::filesystem::temp_directory_path(), "plx-run");
    if (argv.empty() || !capture.ok()) {
        result.err = "posix_spawn failed";
        return result;
    }
    const std::filesystem::path out = capture / "stdout";
    const std::filesystem::path err = capture / "stderr";

    std::vector<std::string> argvText = argv;
    std::vector<std::string> envText = environment;
    const std::vector<char*> argvPointers = pointersTo(argvText);
    const std::vector<char*> envPointers = pointersTo(envText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "posix_spawn failed";
        return result;
    }
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        result.err = "waitpid failed";
        return result;
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

} // namespace

std::vector<std::string> ProcessResult::errLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ProcessResult runProcess(const std::vector<std::string>& argv) {
    return runWithEnvironment(argv, currentEnvironment());
}

ProcessResult runPlx(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> argv = {PLX_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    // A variable given in extraEnvironment replaces the inherited one (getenv finds the first).
    auto overridden = [&extraEnvironment](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& extra : extraEnvironment)
            if (extra.rfind(name, 0) == 0)
                return true;
        return false;
    };
    for (std::string& entry : currentEnvironment()) {
        if (entry.rfind("PLX_PASSWORD=", 0) == 0 || entry.rfind("RZV_TRACE", 0) == 0 || overridden(entry))
            continue;
        environment.push_back(std::move(entry));
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return runWithEnvironment(argv, environment);
}

} // namespace plxtest
