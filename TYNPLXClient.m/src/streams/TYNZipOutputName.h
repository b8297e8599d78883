// What the file-backed check-out sinks accept as the name of a zip output file that the server
// sends, and where they put the file: a bare file name, inside the zip directory.
#pragma once

#include "TYNSystem.h"
#include "TYNUnicodeString.h"

// Not empty, not "." or "..", and without a NUL or a separator (a slash or a backslash on every
// OS: names from the server may use either), so that the name cannot reach outside the zip
// directory.
inline bool TYNIsBareFileName(const TYNUnicodeString& name) {
    if (name.IsEmpty() || name == TYNUnicodeString(".") || name == TYNUnicodeString(".."))
        return false;
    return TYNLastNameSeparator(name) < 0 && name.Wide().find(u'\0') == std::u16string::npos;
}

// The zip output file's path: the name under directory, or the name alone without a directory.
inline TYNUnicodeString TYNZipOutputPath(const TYNUnicodeString& directory, const TYNUnicodeString& name) {
    return directory.IsEmpty() ? name : TYNJoinPath(directory, name);
}
