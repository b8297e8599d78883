/*
 * Counts the threads of this process that carry a given name, and answers -1 when the system
 * offers no way to list them.
 */
#include "ThreadNames.h"

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#endif

namespace plxtest {

#ifdef _WIN32
long threadsNamed(const std::string& name) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, because older Windows versions lack GetThreadDescription and a direct
    // import would keep the program from starting there.
    const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (describe == nullptr || snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const std::wstring wanted(name.begin(), name.end()); // thread names are ASCII
    long count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, whatever process id it was asked
        // for.
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(describe(thread, &description)) && description != nullptr) {
            if (wanted == description)
                ++count;
            // The description is allocated for the caller, who must free it.
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}
#else
// Each thread has a directory with its name in comm. Linux keeps only 15 characters, so a longer
// name never matches. A thread that ends during the scan fails the read and is not counted.
long threadsNamed(const std::string& name) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error)
        return -1;
    long count = 0;
    for (auto it = tasks; it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}
#endif

} // namespace plxtest
