// The operating system's halves of foundation services whose logic is shared (private to
// platform/foundation): implemented once per OS in TYNFoundationNative_posix.cpp and _win32.cpp.
#pragma once

#include "TYNUnicodeString.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tynnative {

// Loads a shared library by name with the system's search rules; null when it cannot.
void* OpenLibrary(const TYNUnicodeString& name);
// An entry point of a loaded library, or null.
void* LibrarySymbol(void* library, const char* function);

// A file opened for appending whole lines (created when missing; the path in UTF-8), or -1.
intptr_t OpenAppendFile(const std::string& path);
// Standard error as such a file.
intptr_t StandardError();
// Writes all bytes; false when the file refuses them.
bool WriteAll(intptr_t file, const char* data, size_t size);

// Gives the thread the name (already cut to the length every OS keeps) where the OS has a name
// of its own beside the thread library's (Windows' thread description); nothing elsewhere.
void DescribeThread(std::thread& thread, const char* shortName);

} // namespace tynnative
