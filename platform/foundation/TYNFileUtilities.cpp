// Path helpers of the file utilities, the same on every OS.

#include "TYNSystem.h"

#include <string>

// Joins, converts and searches paths, taking both '/' and '\' as separators when joining, whatever
// the system. An empty side is dropped without adding a separator, so "" and "b" give "b", not a
// path from the root.
TYNUnicodeString TYNJoinPath(const TYNUnicodeString& a, const TYNUnicodeString& b) {
    if (a.IsEmpty())
        return b;
    if (b.IsEmpty())
        return a;
    const bool aEnds = a.LastChar() == u'/' || a.LastChar() == u'\\';
    const bool bStarts = b[0] == u'/' || b[0] == u'\\';
    // One of the two separators goes: "a/" and "/b" give "a/b".
    if (aEnds && bStarts)
        return a + b.SubString(1);
    if (aEnds || bStarts)
        return a + b;
    return a + TYN_PATH_SEPARATOR + b;
}

TYNUnicodeString TYNToNativeSeparators(const TYNUnicodeString& path) {
#if defined(_WIN32)
    return path;
#else
    std::u16string text = path.Wide();
    for (char16_t& c : text)
        if (c == u'\\')
            c = u'/';
    return TYNUnicodeString(std::move(text));
#endif
}

namespace {

long LastOf(const TYNUnicodeString& path, const char16_t* separators) {
    const size_t at = path.Wide().find_last_of(separators);
    // -1 means no separator, so the name starts at the result plus one in either case.
    return at == std::u16string::npos ? -1 : static_cast<long>(at);
}

} // namespace

long TYNLastNativeSeparator(const TYNUnicodeString& path) {
    return LastOf(path, u"" TYN_PATH_SEPARATORS);
}

long TYNLastNameSeparator(const TYNUnicodeString& path) {
    return LastOf(path, u"/\\");
}
