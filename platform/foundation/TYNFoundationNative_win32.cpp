// Win32 halves of the shared foundation services (LoadLibraryW, handles) and the local time
// through the time zone calls.
// Each keeps the caller's GetLastError, as the POSIX halves keep errno where it matters.
#include "TYNFoundationNative.h"

#include "TYNSystem.h"
#include "TYNWin32.h"

#include <windows.h>

#include <cstring>
#include <pthread.h>

namespace tynnative {

// Helpers of this file (a named namespace, so that TYNLocalTime below reaches them).

// Keeps the calling thread's last error across a call that must not disturb it.
class KeptLastError {
public:
    KeptLastError() : error_(GetLastError()) {}
    ~KeptLastError() { SetLastError(error_); }
    KeptLastError(const KeptLastError&) = delete;
    KeptLastError& operator=(const KeptLastError&) = delete;

private:
    DWORD error_;
};

// 100-ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000ll;

SYSTEMTIME SystemTimeOf(std::time_t t) {
    const uint64_t ticks = static_cast<uint64_t>(static_cast<int64_t>(t) * 10000000 + kEpochDifference);
    FILETIME file;
    file.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME system{};
    FileTimeToSystemTime(&file, &system);
    return system;
}

// Seconds since 1970 of a broken-down time read as UTC.
int64_t SecondsOf(const SYSTEMTIME& system) {
    FILETIME file{};
    SystemTimeToFileTime(&system, &file);
    const uint64_t ticks = (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    return (static_cast<int64_t>(ticks) - kEpochDifference) / 10000000;
}

void* OpenLibrary(const TYNUnicodeString& name) {
    const std::u16string& text = name.Wide();
    const std::wstring wide(text.begin(), text.end());
    return reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
}

void* LibrarySymbol(void* library, const char* function) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), function));
}

intptr_t OpenAppendFile(const std::string& path) {
    KeptLastError kept;
    const std::wstring wide = TYNWin32PathFromUTF8(path);
    if (wide.empty())
        return -1;
    // FILE_APPEND_DATA alone: every write goes to the end, whoever else appends.
    HANDLE file =
        CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

intptr_t StandardError() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    return error == nullptr || error == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(error);
}

bool WriteAll(intptr_t file, const char* data, size_t size) {
    if (file == -1)
        return false;
    KeptLastError kept;
    while (size > 0) {
        const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), data, piece, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

void DescribeThread(std::thread& thread, const char* shortName) {
    // SetThreadDescription (Windows 10 1607 and later) is looked up, so that older systems load
    // the library too; the debugger's name comes from the thread library.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe != nullptr) {
        const std::wstring wide(shortName, shortName + std::strlen(shortName));
        describe(static_cast<HANDLE>(pthread_gethandle(thread.native_handle())), wide.c_str());
    }
}

} // namespace tynnative

bool TYNLocalTime(std::time_t t, std::tm& local, long& offsetSeconds) {
    tynnative::KeptLastError kept;
    local = std::tm{};
    offsetSeconds = 0;
    if (t < 0)
        return false; // before the first FILETIME this code converts
    const SYSTEMTIME utc = tynnative::SystemTimeOf(t);
    // The rules of the current time zone for the year of t, daylight saving time included.
    TIME_ZONE_INFORMATION zone{};
    SYSTEMTIME there{};
    const bool known = GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
                       GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
    if (!known || !SystemTimeToTzSpecificLocalTime(&zone, &utc, &there))
        there = utc;
    offsetSeconds = static_cast<long>(tynnative::SecondsOf(there) - static_cast<int64_t>(t));
    local.tm_year = there.wYear - 1900;
    local.tm_mon = there.wMonth - 1;
    local.tm_mday = there.wDay;
    local.tm_hour = there.wHour;
    local.tm_min = there.wMinute;
    local.tm_sec = there.wSecond;
    local.tm_wday = there.wDayOfWeek;
    static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = there.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    local.tm_yday = kDaysBefore[local.tm_mon] + local.tm_mday - 1 + (leap && local.tm_mon > 1 ? 1 : 0);
    local.tm_isdst = -1;
    return true;
}
