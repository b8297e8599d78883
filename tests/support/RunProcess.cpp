/*
 * Starts a program, waits for its end and returns its exit code with everything it printed.
 * runProcess and runPlx each assemble an argument list and an environment and hand both to
 * runWithEnvironment, which has one body for Windows and one for POSIX. Output goes to files in a
 * TempDir rather than through pipes, so a child that prints a lot cannot block on a full pipe
 * while the parent waits. The files are read after the wait, and the directory goes away with the
 * TempDir at the return. A failed start or wait leaves exitCode at -1 and a short text in err.
 */
#include "RunProcess.h"

#include "TestFiles.h"

#ifdef _WIN32
#include "Win32Process.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plxtest {

namespace {

#ifndef _WIN32
// The result points into the strings of texts, so texts must outlive it and stay unchanged while
// it is in use. The final null pointer marks the end of the list, as argv and envp require.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}
#endif

// Copies every entry, so the caller may filter or move the strings without touching the live
// environment.
std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        entries.emplace_back(*e);
    return entries;
}

#ifdef _WIN32
// A Linux program under Wine (the tests' peer, openssl): a path to an ELF file, or a bare name
// that Windows does not find.
bool isLinuxProgram(const std::string& program) {
    // A bare name counts as a Linux program when the Windows search, which tries .exe for a name
    // without extension, finds nothing and the temporary directory has a Unix path, which the
    // capture files need.
    if (program.find_first_of("/\\") == std::string::npos) {
        wchar_t found[MAX_PATH];
        return SearchPathW(nullptr, win32::widen(program).c_str(), L".exe", MAX_PATH, found, nullptr) == 0 &&
               !win32::unixPath(std::filesystem::temp_directory_path()).empty();
    }
    // A file that is missing or shorter than four bytes fails the read and counts as not Linux.
    std::ifstream in(std::filesystem::path(program), std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && std::string(magic, sizeof magic) == "\x7f"
                                                                               "ELF";
}

// Wine starts Linux programs but hands out no handle to wait for: /bin/sh runs the program with
// its output in the capture files and writes its exit status last, which this side waits for.
ProcessResult runLinuxProgram(const std::vector<std::string>& argv, const std::filesystem::path& capture) {
    ProcessResult result;
    const std::string dir = win32::unixPath(capture);
    // With sh -c, the first argument after the script becomes $0 and the rest "$@": {"openssl",
    // "version"} runs openssl with version, and the quotes keep spaces inside one argument. The
    // status is written under another name and then renamed, so the polling side never sees the
    // file before its content is complete.
    std::vector<std::string> shell = {
        "/bin/sh", "-c",
        "\"$0\" \"$@\" </dev/null >\"$D/stdout\" 2>\"$D/stderr\"; echo $? >\"$D/status.tmp\" && "
        "mv \"$D/status.tmp\" \"$D/status\""};
    for (const std::string& arg : argv)
        shell.push_back(win32::linuxArgument(arg));
    // Element 2 is the script, behind /bin/sh and -c. D is set in the script text, so the
    // program's own arguments keep their positions.
    shell[2] = "D='" + dir + "'; " + shell[2];
    // CreateProcessW may write into its command line buffer, hence a modifiable string.
    std::wstring line = win32::commandLine(shell);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        result.err = "CreateProcess failed";
        return result;
    }
    // Wine hands out no handles of a Linux process (what it leaves in process is no handle of
    // this process: closing it could close another one), so nothing is closed.
    const std::filesystem::path status = capture / "status";
    // At most 12000 turns of 10 ms each, which makes the 120 s of the message below.
    for (int waited = 0; waited < 120000 && !std::filesystem::exists(status); waited += 10)
        Sleep(10);
    // readFile answers an empty string for a missing file, so this one test covers the time-out.
    const std::string code = readFile(status);
    if (code.empty()) {
        result.err = "the Linux program did not end within 120 s";
        return result;
    }
    // The shell reports a program killed by a signal as 128 plus the signal number, so signal 11
    // gives 139 here, where the POSIX branch gives -1.
    result.exitCode = std::atoi(code.c_str());
    result.out = readFile(capture / "stdout");
    result.err = readFile(capture / "stderr");
    return result;
}

// Runs argv with the given environment ("NAME=value" entries): standard input from the null
// device, standard output and error into files that are read back at the end.
ProcessResult runWithEnvironment(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment) {
    ProcessResult result;
    const TempDir capture(std::filesystem::temp_directory_path(), "plx-run");
    if (argv.empty() || !capture.ok()) {
        result.err = "CreateProcess failed";
        return result;
    }
    if (isLinuxProgram(argv[0]))
        return runLinuxProgram(argv, capture.path());
    const std::filesystem::path out = capture / "stdout";
    const std::filesystem::path err = capture / "stderr";
    // TRUE makes the handles inheritable; without it the child could not use them as its standard
    // streams.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    auto open = [&inherited](const std::wstring& path, DWORD access, DWORD disposition) {
        return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE outFile = open(out.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE errFile = open(err.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
    // The entries A=1 and B=2 become "A=1\0B=2\0\0": a null ends each entry and one more ends the
    // block.
    std::wstring block;
    for (const std::string& entry : environment) {
        block += win32::widen(entry);
        block += L'\0';
    }
    block += L'\0';
    std::wstring line = win32::commandLine(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outFile;
    startup.hStdError = errFile;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                       nullptr, &startup, &process);
    // The child holds its own inherited copies by now. Closing comes before the check of started,
    // so that the failure path releases the handles too.
    for (const HANDLE h : {in, outFile, errFile})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    if (!started) {
        result.err = "CreateProcess failed";
        return result;
    }
    CloseHandle(process.hThread);
    DWORD code = 0;
    // The exit code is asked for only after the wait succeeded, since a running process would
    // report STILL_ACTIVE instead.
    const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (!ended) {
        result.err = "WaitForSingleObject failed";
        return result;
    }
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result.exitCode = static_cast<int>(code);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}
#else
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

    // posix_spawnp takes pointers to non-const char, so it gets copies; both must live until the
    // call returns.
    std::vector<std::string> argvText = argv;
    std::vector<std::string> envText = environment;
    const std::vector<char*> argvPointers = pointersTo(argvText);
    const std::vector<char*> envPointers = pointersTo(envText);

    // The actions run in the child before the program starts, and each one opens its file directly
    // on the number of a standard stream. The parent's own streams stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The PATH search uses the parent's
    // PATH, not the one in envText.
    const int spawned =
        posix_spawnp(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "posix_spawn failed";
        return result;
    }
    int status = 0;
    pid_t waited = -1;
    // A signal that arrives during the wait interrupts waitpid without the child having ended, so
    // the call is repeated.
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        result.err = "waitpid failed";
        return result;
    }
    // An exit(3) gives 3; a child killed by a signal has no exit status and gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}
#endif

} // namespace

// "a\n\nb\n" gives "a", "" and "b": empty lines stay, and the final line end adds no further
// entry. A '\r' before the line end is kept.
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

// Builds the environment in two steps: the inherited entries that pass the filter, then
// extraEnvironment as given. The filter does not touch the second part, so a test can still pass
// PLX_PASSWORD itself.
ProcessResult runPlx(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> argv = {PLX_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    // A variable given in extraEnvironment replaces the inherited one (getenv finds the first).
    auto overridden = [&extraEnvironment](const std::string& entry) {
        // The name keeps its '=', so PATH=/bin yields "PATH=" and an extra PATHEXT=.exe does not
        // count as a replacement for it.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& extra : extraEnvironment)
            if (extra.rfind(name, 0) == 0)
                return true;
        return false;
    };
    // The loop keeps the temporary vector alive to its end, so its strings may be moved out.
    for (std::string& entry : currentEnvironment()) {
        // RZV_TRACE is compared without '=', which drops every variable whose name begins that
        // way.
        if (entry.rfind("PLX_PASSWORD=", 0) == 0 || entry.rfind("RZV_TRACE", 0) == 0 || overridden(entry))
            continue;
        environment.push_back(std::move(entry));
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return runWithEnvironment(argv, environment);
}

} // namespace plxtest
