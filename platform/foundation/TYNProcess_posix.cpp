// The process starter and small process services over POSIX (the OS-neutral ones are in
// TYNProcess.cpp).

#include "TYNSystem.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

extern char** environ;

long TYNStartProcess(const std::vector<TYNUnicodeString>& argv, int& exitCode) {
    exitCode = -1;
    if (argv.empty() || argv[0].IsEmpty())
        return E_INVALIDARG;
    // Each argument reaches the program as one word: no shell parses or expands it.
    std::vector<std::string> words;
    words.reserve(argv.size());
    for (const TYNUnicodeString& a : argv)
        words.push_back(a.ToUTF8());
    std::vector<char*> args;
    args.reserve(words.size() + 1);
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (spawned != 0) {
        errno = spawned;
        return E_FAIL;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return E_FAIL;
    }
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitCode = 128 + WTERMSIG(status); // the shell's convention for a killed program
    }
    return S_OK;
}

int TYNGetPid() {
    return static_cast<int>(::getpid());
}

// POSIX runs the exit handlers while the other threads still run, and the library is not unloaded
// while they do (its threads are started by its own calls): a thread has ended only when it said
// so itself, which the caller's own handshake tells.
class TYNThreadWatch {};

TYNThreadWatch* TYNWatchThread(std::thread& /*thread*/) {
    static TYNThreadWatch watch;
    return &watch;
}

bool TYNThreadHasEnded(const TYNThreadWatch* /*watch*/) {
    return false;
}

bool TYNAwaitThreadEnd(const TYNThreadWatch* /*watch*/, std::chrono::steady_clock::time_point /*deadline*/) {
    return false;
}

void TYNKeepLibraryLoaded() {}
