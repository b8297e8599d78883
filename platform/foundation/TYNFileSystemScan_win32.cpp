// Directory listing, link resolution and process existence over Win32 calls.
#ifdef _WIN32
#include "TYNFileSystemScan.h"
#include "TYNWin32.h"

#include <windows.h>

#include <string>

// Paths are widened for the system by TYNWin32Path, and names return through TYNFromWide. A
// listing replaces the caller's entries and marks links as neither directory nor regular file.
// Link resolution hands back the path it was given whenever a step fails, and the process check
// answers true when in doubt.
bool TYNListDirectory(const TYNUnicodeString& directory, std::vector<TYNDirectoryEntry>& entries) {
    entries.clear();
    std::wstring pattern = directory.IsEmpty() ? std::wstring(L".") : TYNWin32Path(directory);
    // The search needs a wildcard below the directory: "C:\data" becomes "C:\data\*", and an empty
    // path becomes ".\*".
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty directory has no "." on some file systems
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool isDevice = (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
        // A link to a directory carries both the directory and the reparse attribute, so a caller
        // that descends by the directory flag does not follow it into a loop.
        entries.push_back({TYNFromWide(name), isDirectory && !isLink, !isDirectory && !isLink && !isDevice});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

TYNUnicodeString TYNResolveLink(const TYNUnicodeString& path) {
    const std::wstring wide = TYNWin32Path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return path;
    // Access 0 suffices to ask for the name. Without FILE_FLAG_BACKUP_SEMANTICS a link to a
    // directory could not be opened, and since the reparse point is not opened itself, the handle
    // is the target's.
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return path;
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
    // A short buffer makes the call return the size needed, terminator included; success returns
    // the length without it. For a path of 299 characters the first call gives 300, the buffer
    // grows to 301 and the second call gives 299.
    if (length >= resolved.size()) {
        resolved.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
    }
    CloseHandle(handle);
    if (length == 0 || length >= resolved.size())
        return path;
    resolved.resize(length);
    return TYNFromWide(resolved);
}

bool TYNProcessExists(int pid) {
    if (pid <= 0)
        return true; // not a process id this clean-up may judge
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process; access denied means it exists
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so its exit code
    // decides.
    const bool running = GetExitCodeProcess(process, &code) == 0 || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

std::string TYNHostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        return std::string();
    return TYNFromWide(std::wstring(name, size)).ToUTF8();
}
#endif
