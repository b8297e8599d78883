// Helpers of the Windows halves of the platform layer (the *_win32.cpp sources): paths as the
// wide calls take them, and the one mapping of Win32 error codes to the library's results.
// Not part of the library's interface; included only where <windows.h> is.
#pragma once

#include "TYNUnicodeString.h"

#include <string>
#include <vector>

// The path as CreateFileW and the other wide calls take it: UTF-16 as the library holds it,
// forward slashes turned into backslashes, and, when it is longer than the classic limit of
// 260 characters, made absolute under the "\\?\" prefix (which lifts the limit and turns off
// the name parsing that would otherwise apply). Empty for an empty path.
std::wstring TYNWin32Path(const TYNUnicodeString& path);
// The same for a path in UTF-8.
std::wstring TYNWin32PathFromUTF8(const std::string& utf8);
// UTF-16 (wide) text as the library's string.
TYNUnicodeString TYNFromWide(const std::wstring& text);

// The library's result code for a Win32 error code (GetLastError). Every Windows source maps
// codes through this one table.
long TYNResultFromWin32(unsigned long error);
// Whether a Win32 error says that another process holds the file open (share or lock conflict).
bool TYNWin32ErrorIsSharing(unsigned long error);

// The command line that CreateProcessW takes for argv, built so that the program's runtime
// (CommandLineToArgvW, the C runtime) splits it back into exactly these words; every word is
// quoted as it needs. Empty when a word cannot pass (a NUL, or a quote in the program's name).
std::wstring TYNWin32CommandLine(const std::vector<std::wstring>& argv);
