// What the file-backed check-out sinks accept as the name of a zip output file that the server
// sends, and where they put the file: a bare file name, inside the zip directory.
#pragma once

#include "TYNSystem.h"
#include "TYNUnicodeString.h"

// A slash or a backslash, on every OS: names from the server may use either, and Windows takes
// both as separators.
inline bool TYNIsPathSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// Not empty, not "." or "..", and without a separator or a NUL, so that the name cannot reach
// outside the zip directory.
inline bool TYNIsBareFileName(const TYNUnicodeString& name) {
    if (name.IsEmpty() || name == TYNUnicodeString(".") || name == TYNUnicodeString(".."))
        return false;
    for (char16_t c : name.Wide())
        if (TYNIsPathSeparator(c) || c == u'\0')
            return false;
    return true;
}

// The zip output file's path: the name under directory, or the name alone without a directory.
inline TYNUnicodeString TYNZipOutputPath(const TYNUnicodeString& directory, const TYNUnicodeString& name) {
    return directory.IsEmpty() ? name : TYNJoinPath(directory, name);
}
