// What plx does differently per operating system: its arguments as UTF-8, the signal or console
// handlers that ask for a stop, the null device, environment variables and absolute paths.
// PlxPlatform_posix.cpp and PlxPlatform_win32.cpp; CMake builds the one of the target.
#pragma once

#include <string>

namespace plx {

// Called first in main: on Windows argc/argv are replaced by the UTF-8 form of the UTF-16
// command line and the console prints UTF-8; elsewhere the arguments are UTF-8 already.
void startPlatform(int& argc, char**& argv);

// Installs the handlers that call onStop with SIGINT or SIGTERM: on POSIX the signals
// themselves; on Windows Ctrl-C and Ctrl-Break (SIGINT) and closing the console, logging off
// or shutting down (SIGTERM). onStop answers false when a stop was asked for already; a second
// SIGINT then ends the process at once with 128 + SIGINT.
void installStopHandlers(bool (*onStop)(int signal));

// The name of the null device ("/dev/null", "NUL").
const char* nullDevice();

// Sets an environment variable of this process, for the library to read.
void setEnvironment(const char* name, const std::string& value);

// Whether path (UTF-8) names an existing file that is not a directory.
bool isExistingFile(const std::string& path);

// path (UTF-8) made absolute, in UTF-8.
std::string absoluteUtf8Path(const std::string& path);

} // namespace plx
