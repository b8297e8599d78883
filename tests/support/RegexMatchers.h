// Regular-expression matchers that behave alike on every build. GoogleTest's own MatchesRegex and
// ContainsRegex use POSIX extended expressions on Linux but only a small subset (no groups,
// brackets or counts) where no POSIX regex library exists, as in the Windows build; these use
// std::regex (ECMAScript) everywhere.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace plxtest {

// The whole of the text matches the expression.
MATCHER_P(FullyMatches, pattern, "fully matches " + ::testing::PrintToString(pattern)) {
    return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// Some part of the text matches the expression.
MATCHER_P(HasMatch, pattern, "has a match of " + ::testing::PrintToString(pattern)) {
    return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

// text as an expression that matches exactly it (a path, whose '\' and '.' are not operators).
inline std::string regexLiteral(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string quoted;
    for (const char c : text) {
        if (special.find(c) != std::string::npos)
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

} // namespace plxtest
