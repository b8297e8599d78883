// Windows helpers of the test support (the Windows build only): UTF-8 to UTF-16, a command line
// that the child splits back into the same arguments, and the Linux path of a Windows path when
// running under Wine (for the Linux peer the tests start).
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace plxtest::win32 {

inline std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// One argument as the C runtime's parser reads it back: quoted when it is empty or holds a space,
// tab or quote; backslashes doubled only before a quote.
inline void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

inline std::wstring commandLine(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const std::string& arg : argv) {
        if (!line.empty())
            line += L' ';
        appendQuoted(line, widen(arg));
    }
    return line;
}

// The Linux path of a file under Wine; empty when not running under Wine.
inline std::string unixPath(const std::filesystem::path& path) {
    using Convert = char*(__cdecl*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr)
        return {};
    char* unix = convert(path.wstring().c_str());
    if (unix == nullptr)
        return {};
    std::string result(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// An argument for a Linux program: a Windows absolute path ("C:\\..." or "C:/...") becomes its
// Linux path, anything else stays as it is.
inline std::string linuxArgument(const std::string& arg) {
    const bool windowsPath = arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) &&
                             arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
    if (!windowsPath)
        return arg;
    const std::string unix = unixPath(std::filesystem::path(widen(arg)));
    return unix.empty() ? arg : unix;
}

} // namespace plxtest::win32

#endif
