// The messages the library's error book holds for a key, as UTF-8 lines. Header-only: unlike the
// other helpers here it reads the library under test, so only the tests that link the library
// include it.
#pragma once

#include "TYNPLXClientErrors.h"

#include <string>
#include <vector>

namespace plxtest {

inline std::vector<std::string> errorBookLines(const TYNUnicodeString& key) {
    TYNListValTYNUnicodeString texts;
    TYNPLXClientErrors::getAllErrorMsgs(key, texts);
    std::vector<std::string> lines;
    for (const TYNUnicodeString& text : texts)
        lines.push_back(text.ToUTF8());
    return lines;
}

// The lines, each ended by "\n": an error book shown in a failure message.
inline std::string joinedLines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

} // namespace plxtest
