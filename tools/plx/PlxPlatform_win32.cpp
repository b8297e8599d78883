// plx's operating-system pieces on Windows (see PlxPlatform.h): the UTF-16 command line as
// UTF-8 arguments, the console control handler, _putenv_s, the readable-file check and UTF-8
// paths.
#include "PlxPlatform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace plx {

namespace {

bool (*gOnStop)(int) = nullptr;
constexpr int kSignalExitBase = 128;
// Windows ends the process once the handler of a console close returns, or after about 5 s:
// the handler waits that long for main to finish the cancelled transfer and exit.
constexpr DWORD kCloseGraceMs = 4500;

std::string narrow(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string text(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    return text;
}

std::wstring widen(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(n - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    return wide;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (!gOnStop(SIGINT))
            ExitProcess(kSignalExitBase + SIGINT);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        gOnStop(SIGTERM);
        Sleep(kCloseGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void startPlatform(int& argc, char**& argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    // Kept for the life of the process, as argv is.
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    for (int i = 0; i < count; ++i)
        texts.push_back(narrow(wide[i]));
    LocalFree(wide);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
    SetConsoleOutputCP(CP_UTF8);
    // Lines end in LF as on every other system: the output is the same for scripts everywhere.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void installStopHandlers(bool (*onStop)(int signal)) {
    gOnStop = onStop;
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

void setEnvironment(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}

std::string readFailure(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file(widen(path));
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error)
        return error.message();
    if (std::filesystem::is_directory(status))
        return std::strerror(EISDIR);
    std::ifstream stream(file, std::ios::binary);
    return stream ? std::string() : std::string(std::strerror(EACCES));
}

std::string absoluteUtf8Path(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(widen(path), ec);
    return ec ? path : narrow(absolute.c_str());
}

} // namespace plx
