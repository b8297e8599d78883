// What plx does differently per operating system: its arguments as UTF-8, the signal or console
// handlers that ask for a stop, environment variables, the check that a file can be read and
// absolute paths.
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

// Sets an environment variable of this process, for the library to read.
void setEnvironment(const char* name, const std::string& value);

// Why the file at path (UTF-8) cannot be read, in the system's words ("No such file or
// directory"), or "" when it can. A directory is not readable as a file. The check does not wait
// (a pipe opens without its writer; the library refuses it later, naming it).
std::string readFailure(const std::string& path);

// path (UTF-8) made absolute, in UTF-8.
std::string absoluteUtf8Path(const std::string& path);

} // namespace plx
