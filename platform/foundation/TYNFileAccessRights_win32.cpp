// Access rights of staged files on Windows: the file takes the access the directory's list
// grants its children, by turning the inheritance of its access control list on with the
// system's tool, icacls.exe. The path reaches the tool as one word, absolute, so that no name
// can read as one of its options.
#include "TYNSystem.h"

#include "TYNWin32.h"

#include <windows.h>

#include <string>
#include <vector>

long TYNInheritDirectoryAccess(const TYNUnicodeString& path) {
    if (path.IsEmpty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return E_FAIL;
    }
    std::wstring wide = TYNWin32Path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return E_FAIL;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SetLastError(ERROR_DIRECTORY);
        return E_FAIL;
    }
    // Absolute ("C:\..." or "\\server\..."): it never begins with the '/' of an option.
    if (wide.rfind(L"\\\\?\\", 0) != 0) {
        const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        if (needed == 0)
            return E_FAIL;
        std::wstring full(needed, L'\0');
        const DWORD written = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
        if (written == 0 || written >= needed)
            return E_FAIL;
        full.resize(written);
        wide = std::move(full);
    }
    int exitCode = -1;
    const std::vector<TYNUnicodeString> argv = {TYNUnicodeString("icacls.exe"), TYNFromWide(wide),
                                                TYNUnicodeString("/inheritance:e"), TYNUnicodeString("/q")};
    if (TYNFailed(TYNStartProcess(argv, exitCode)))
        return E_FAIL;
    if (exitCode != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return E_FAIL;
    }
    return S_OK;
}
