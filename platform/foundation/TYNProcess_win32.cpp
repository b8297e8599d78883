// The process starter and small process services over Win32. The starter builds the one command
// line that CreateProcessW takes so that the program's runtime splits it back into exactly the
// given words (the quoting rules of CommandLineToArgvW and the C runtime), runs the program found
// on PATH (never the current directory's), with no shell and no inherited handles, and waits.
#include "TYNSystem.h"

#include "TYNWin32.h"

#include <windows.h>

#include <pthread.h>

#include <string>
#include <thread>

namespace {

// One word of a command line: as it is when nothing in it needs quoting, otherwise in double
// quotes, with each quote escaped and the backslashes before a quote (or before the closing
// quote) doubled.
void AppendQuoted(std::wstring& line, const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += c;
        }
        backslashes = 0;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program argv[0] names: a path as it is (".exe" added when the name has no extension), a
// bare name looked up in the directories of PATH. Empty when there is none.
std::wstring FindProgram(const std::wstring& name) {
    const size_t lastSeparator = name.find_last_of(L"\\/:");
    const size_t dot = name.find_last_of(L'.');
    const bool hasExtension =
        dot != std::wstring::npos && (lastSeparator == std::wstring::npos || dot > lastSeparator);
    auto candidate = [&](const std::wstring& path) -> std::wstring {
        if (IsFile(path))
            return path;
        if (!hasExtension && IsFile(path + L".exe"))
            return path + L".exe";
        return std::wstring();
    };
    if (lastSeparator != std::wstring::npos)
        return candidate(name);
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0)
        return std::wstring();
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos)
            end = path.size();
        std::wstring directory = path.substr(start, end - start);
        start = end + 1;
        if (directory.size() >= 2 && directory.front() == L'"' && directory.back() == L'"')
            directory = directory.substr(1, directory.size() - 2);
        if (directory.empty())
            continue;
        if (directory.back() != L'\\' && directory.back() != L'/')
            directory += L'\\';
        const std::wstring found = candidate(directory + name);
        if (!found.empty())
            return found;
    }
    return std::wstring();
}

} // namespace

std::wstring TYNWin32CommandLine(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::wstring& word = argv[i];
        if (word.find(L'\0') != std::wstring::npos)
            return std::wstring(); // cannot reach the program as one word
        // The program's name is split by simpler rules (up to the closing quote, no escapes): it
        // must hold no quote, and is quoted as a whole when it holds a blank.
        if (i == 0) {
            if (word.empty() || word.find(L'"') != std::wstring::npos)
                return std::wstring();
            line += word.find_first_of(L" \t") == std::wstring::npos ? word : L'"' + word + L'"';
            continue;
        }
        line += L' ';
        AppendQuoted(line, word);
    }
    return line;
}

namespace {

std::wstring WideOf(const TYNUnicodeString& text) {
    const std::u16string& wide = text.Wide();
    return std::wstring(wide.begin(), wide.end());
}

} // namespace

long TYNStartProcess(const std::vector<TYNUnicodeString>& argv, int& exitCode) {
    exitCode = -1;
    if (argv.empty() || argv[0].IsEmpty())
        return E_INVALIDARG;
    std::vector<std::wstring> words;
    words.reserve(argv.size());
    for (const TYNUnicodeString& a : argv)
        words.push_back(WideOf(a));
    std::wstring line = TYNWin32CommandLine(words);
    if (line.empty())
        return E_INVALIDARG;
    const std::wstring program = FindProgram(WideOf(argv[0]));
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return E_FAIL;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return E_FAIL;
    CloseHandle(process.hThread);
    DWORD status = 0;
    const bool waited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (!waited)
        return E_FAIL;
    exitCode = static_cast<int>(status);
    return S_OK;
}

int TYNGetPid() {
    return static_cast<int>(GetCurrentProcessId());
}

// A duplicate of the thread's handle, which is signalled once the thread has ended, whoever
// ended it.
class TYNThreadWatch {
public:
    HANDLE handle = nullptr;
};

TYNThreadWatch* TYNWatchThread(std::thread& thread) {
    if (!thread.joinable())
        return nullptr;
    HANDLE own = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, static_cast<HANDLE>(pthread_gethandle(thread.native_handle())), process,
                         &own, SYNCHRONIZE, FALSE, 0))
        return nullptr;
    auto* watch = new TYNThreadWatch;
    watch->handle = own;
    return watch;
}

bool TYNThreadHasEnded(const TYNThreadWatch* watch) {
    return watch != nullptr && WaitForSingleObject(watch->handle, 0) == WAIT_OBJECT_0;
}

bool TYNAwaitThreadEnd(const TYNThreadWatch* watch, std::chrono::steady_clock::time_point deadline) {
    if (watch == nullptr)
        return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    return WaitForSingleObject(watch->handle, wait) == WAIT_OBJECT_0;
}

void TYNKeepLibraryLoaded() {
    // Pins the module that holds this function: the DLL when the library is one, the program
    // otherwise (where pinning changes nothing).
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&TYNKeepLibraryLoaded)),
                       &self);
}
