// File utilities over the wide Win32 calls, on UTF-16 paths ("\\?\" for long ones). Every
// failure answers E_FAIL (or E_INVALIDARG) and leaves the system error in GetLastError, where
// TYNGetLastError finds it.

#include "TYNSystem.h"

#include "TYNWin32.h"

#include <windows.h>

#include <cerrno>
#include <string>

namespace {

std::wstring Native(const TYNUnicodeString& path) {
    return TYNWin32Path(path);
}

// 100-ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;

long Fail(DWORD error) {
    SetLastError(error);
    return E_FAIL;
}

// Whether two paths name one file (also through a hard link): the same volume and file index.
// False when either cannot be opened.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
        HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        const bool known = GetFileInformationByHandle(file, info) != 0;
        CloseHandle(file);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    const DWORD saved = GetLastError();
    const bool same = identity(a, &first) && identity(b, &second) &&
                      first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
                      first.nFileIndexHigh == second.nFileIndexHigh &&
                      first.nFileIndexLow == second.nFileIndexLow;
    SetLastError(saved);
    return same;
}

} // namespace

long TYNFileStat64(const TYNUnicodeString& path, TYNStat64* stat, int /*flags*/) {
    if (stat == nullptr)
        return E_INVALIDARG;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Native(path).c_str(), GetFileExInfoStandard, &data))
        return E_FAIL;
    const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime;
    stat->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stat->modified = (static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDifference)) / 10000000;
    stat->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    stat->isRegular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    return S_OK;
}

long TYNFCopy(const TYNUnicodeString& source, const TYNUnicodeString& target, int /*flags*/) {
    const std::wstring from = Native(source);
    const std::wstring to = Native(target);
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return E_FAIL;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Fail(ERROR_DIRECTORY);
    // Copying a file onto itself would empty it.
    if (SameFile(from, to))
        return Fail(ERROR_INVALID_PARAMETER);
    // Contents and attributes (the permission bits of this system); an existing target is replaced.
    return CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0) ? S_OK : E_FAIL;
}

long _TYNDeleteFile(const TYNUnicodeString& path) {
    return DeleteFileW(Native(path).c_str()) ? S_OK : E_FAIL;
}

long TYNDeleteDirectory(const TYNUnicodeString& path) {
    return RemoveDirectoryW(Native(path).c_str()) ? S_OK : E_FAIL;
}

long _TYNFileAccess(const TYNUnicodeString& path, int mode) {
    const std::wstring native = Native(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return E_FAIL;
    if ((mode & 2) != 0 && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if ((mode & (2 | 4)) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return S_OK;
    // Asked as the file system answers an open, which also applies its access control lists.
    const DWORD access = ((mode & 4) != 0 ? GENERIC_READ : 0) | ((mode & 2) != 0 ? GENERIC_WRITE : 0);
    HANDLE file = CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? S_OK : E_FAIL; // in use, yet allowed
    CloseHandle(file);
    return S_OK;
}

long TYNCreateHardLink(const TYNUnicodeString& newName, const TYNUnicodeString& existing) {
    return CreateHardLinkW(Native(newName).c_str(), Native(existing).c_str(), nullptr) ? S_OK : E_FAIL;
}

long TYNMoveFile(const TYNUnicodeString& source, const TYNUnicodeString& target) {
    // No flags: an existing target fails (ERROR_ALREADY_EXISTS), another volume too
    // (ERROR_NOT_SAME_DEVICE), as nothing is copied.
    return MoveFileExW(Native(source).c_str(), Native(target).c_str(), 0) ? S_OK : E_FAIL;
}

long TYNReplaceFile(const TYNUnicodeString& source, const TYNUnicodeString& target) {
    // A file's access is its access control list, which a rename keeps; only a read-only target
    // is refused here as it would be on POSIX for a file that may not be written over.
    return MoveFileExW(Native(source).c_str(), Native(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? S_OK
               : E_FAIL;
}

bool TYNPathExists(const TYNUnicodeString& path) {
    return GetFileAttributesW(Native(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates the directory like the C runtime's mkdir: a failure sets errno from the system error
// (which stays in GetLastError as well), so that callers report the same codes on every system.
int TYNMkdir(const TYNUnicodeString& path) {
    if (CreateDirectoryW(Native(path).c_str(), nullptr))
        return 0;
    const DWORD error = GetLastError();
    switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    default:
        errno = EINVAL;
        break;
    }
    SetLastError(error);
    return -1;
}

unsigned long TYNGetLastError() {
    return GetLastError();
}

TYNUnicodeString TYNSystemErrorText(unsigned long error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return TYNUnicodeString::Format("error %lu", error);
    std::wstring words(text, length);
    LocalFree(text);
    // The system's texts end in ".\r\n"; the messages that quote them go on after them.
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' '))
        words.pop_back();
    if (!words.empty() && words.back() == L'.')
        words.pop_back();
    return TYNFromWide(words);
}
