// Paths for the wide Win32 calls and the one table of Win32 error codes.
#include "TYNWin32.h"

#include "TYNILockBytes2.h"

#include <windows.h>

#include <string>

namespace {

// Shorter paths need no prefix; the margin leaves room for the 8.3 name a directory must take.
constexpr size_t kClassicPathLimit = MAX_PATH - 12;

// Copies unit by unit: wchar_t is 16 bits on Windows, so surrogate pairs pass through unchanged.
std::wstring Wide(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}

} // namespace

std::wstring TYNWin32Path(const TYNUnicodeString& path) {
    std::wstring wide = Wide(path.Wide());
    // Must come before the prefix is added: behind "\\?\" Windows no longer turns "/" into "\".
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    // MAX_PATH is 260, so the limit is 248: 247 characters return as they are, 248 go on. A path
    // already prefixed is never prefixed twice.
    if (wide.size() < kClassicPathLimit || wide.rfind(L"\\\\?\\", 0) == 0)
        return wide;
    // Long: absolute (GetFullPathNameW also resolves "." and ".." as the prefix will not), then
    // "\\?\C:\..." or, for a share, "\\?\UNC\server\share\...".
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return wide;
    // The sizing call counts the terminating null, the filling call does not. Success therefore
    // gives written < needed; a larger value means the full path grew in between, for instance
    // through a changed current directory.
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed)
        return wide;
    full.resize(written);
    // "\\server\share\a" loses its two leading backslashes and becomes "\\?\UNC\server\share\a".
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Returns an empty string when BuildFromUTF8 reports a negative result.
std::wstring TYNWin32PathFromUTF8(const std::string& utf8) {
    TYNUnicodeString path;
    if (path.BuildFromUTF8(utf8.data(), utf8.size()) < 0)
        return std::wstring();
    return TYNWin32Path(path);
}

TYNUnicodeString TYNFromWide(const std::wstring& text) {
    return TYNUnicodeString(std::u16string(text.begin(), text.end()));
}

long TYNResultFromWin32(unsigned long error) {
    switch (error) {
    case ERROR_SUCCESS:
        return S_OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return TYN_STG_E_FILENOTFOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        return TYN_STG_E_ACCESSDENIED;
    case ERROR_SHARING_VIOLATION:
        return TYN_STG_E_SHAREVIOLATION;
    case ERROR_LOCK_VIOLATION:
        return TYN_STG_E_LOCKVIOLATION;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return TYN_STG_E_MEDIUMFULL;
    case ERROR_WRITE_FAULT:
        return TYN_STG_E_WRITEFAULT;
    case ERROR_READ_FAULT:
        return TYN_STG_E_READFAULT;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return E_OUTOFMEMORY;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
        return E_INVALIDARG;
    // An unlisted code still becomes a failure, never S_OK.
    default:
        return E_FAIL;
    }
}

// Access denied counts as sharing here, though TYNResultFromWin32 keeps it apart: Windows also
// reports it for a file whose deletion is pending while handles remain open.
bool TYNWin32ErrorIsSharing(unsigned long error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}
