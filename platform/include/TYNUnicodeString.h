/// @file
/// TYNUnicodeString: Unicode text held as UTF-16 code units, like the platform's wide strings.
/// UTF-8 in and out; printf-style formatting; substring search with modes.
#pragma once

#include "TYNTypes.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

class TYN_EXPORT TYNUnicodeString {
public:
    /// Search modes of SearchSubString.
    enum SearchMode : int {
        SearchForward = 1,       // first occurrence at or after start, exact code units
        SearchForwardNoCase = 2, // first occurrence at or after start, ASCII letters match either case
        SearchBackward = 3,      // last occurrence that begins at or before start (start < 0: anywhere)
    };

    TYNUnicodeString() = default;
    TYNUnicodeString(const char* utf8); // invalid UTF-8 bytes become U+FFFD
    TYNUnicodeString(std::string_view utf8);
    TYNUnicodeString(const char16_t* wide);
    TYNUnicodeString(std::u16string wide) : text_(std::move(wide)) {}
    TYNUnicodeString(const TYNUnicodeString&) = default;
    TYNUnicodeString(TYNUnicodeString&&) noexcept = default;
    TYNUnicodeString& operator=(const TYNUnicodeString&) = default;
    TYNUnicodeString& operator=(TYNUnicodeString&&) noexcept = default;
    ~TYNUnicodeString() = default;

    /// Replaces the text with the UTF-8 bytes given. Answers 0, or a negative result (E_FAIL)
    /// for bytes that are not valid UTF-8 (the text is then left unchanged).
    long BuildFromUTF8(const char* bytes, uint64_t length);

    /// UTF-8 copy of the text.
    std::string ToUTF8() const;
    /// UTF-8 into a new buffer of 4 bytes per UTF-16 unit plus 1, zero-filled (new[]; the caller
    /// releases it with delete[]). length receives the UTF-8 byte count. Answers 0 or E_OUTOFMEMORY.
    long ConvertToUTF8(char*& buffer, uint64_t& length) const;

    /// printf-style formatting; the format and every %s argument are UTF-8.
    static TYNUnicodeString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static TYNUnicodeString FormatV(const char* format, va_list args);

    const std::u16string& Wide() const { return text_; }
    const char16_t* GetWideString() const { return text_.c_str(); }
    long Length() const { return static_cast<long>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    char16_t operator[](long index) const { return text_[static_cast<size_t>(index)]; }
    char16_t LastChar() const { return text_.empty() ? u'\0' : text_.back(); }

    /// 2 when both texts are identical, 1 when they differ only in the case of ASCII letters,
    /// 0 otherwise. "Equal" tests in the library accept any positive answer.
    int Compare(const TYNUnicodeString& other) const;

    /// Position (0-based) of what in the text according to mode, or -1 when absent. An empty
    /// what is found at start.
    long SearchSubString(const TYNUnicodeString& what, long start = 0, int mode = SearchForward) const;
    bool Contains(const TYNUnicodeString& what, int mode = SearchForward) const {
        return SearchSubString(what, 0, mode) >= 0;
    }
    bool StartsWith(const TYNUnicodeString& prefix) const;
    bool EndsWith(const TYNUnicodeString& suffix) const;

    /// length < 0: to the end. Out-of-range positions are clamped.
    TYNUnicodeString SubString(long start, long length = -1) const;

    /// Replace the first occurrence / every occurrence; answer whether something was replaced.
    bool ReplaceFirst(const TYNUnicodeString& what, const TYNUnicodeString& with);
    long ReplaceAll(const TYNUnicodeString& what, const TYNUnicodeString& with);
    /// Removes blanks (spaces) at both ends.
    TYNUnicodeString& Strip();
    /// Removes every character of chars at both ends.
    TYNUnicodeString& StripChars(const TYNUnicodeString& chars);

    /// The platform hash of the text (stable within a process and across runs).
    unsigned int ComputeHashKey() const;

    TYNUnicodeString& operator+=(const TYNUnicodeString& other) {
        text_ += other.text_;
        return *this;
    }
    TYNUnicodeString& operator+=(const char* utf8) { return *this += TYNUnicodeString(utf8); }
    TYNUnicodeString& operator+=(char16_t c) {
        text_ += c;
        return *this;
    }
    friend TYNUnicodeString operator+(TYNUnicodeString a, const TYNUnicodeString& b) {
        a += b;
        return a;
    }
    friend TYNUnicodeString operator+(TYNUnicodeString a, const char* b) {
        a += b;
        return a;
    }
    friend TYNUnicodeString operator+(const char* a, const TYNUnicodeString& b) {
        return TYNUnicodeString(a) + b;
    }
    friend bool operator==(const TYNUnicodeString& a, const TYNUnicodeString& b) {
        return a.text_ == b.text_;
    }
    friend bool operator!=(const TYNUnicodeString& a, const TYNUnicodeString& b) {
        return a.text_ != b.text_;
    }
    friend bool operator<(const TYNUnicodeString& a, const TYNUnicodeString& b) { return a.text_ < b.text_; }

private:
    std::u16string text_;
};

// Shorthand for trace arguments: UTF8(s) is a temporary std::string's c_str(), valid until the end
// of the full expression, e.g. trace->Info("name %s", UTF8(name)).
#define UTF8(s) ((s).ToUTF8().c_str())

/// A string that may cross threads: it never shares storage with another object.
class TYN_EXPORT TYNSysTSUnicodeString {
public:
    TYNSysTSUnicodeString() = default;
    explicit TYNSysTSUnicodeString(const TYNUnicodeString& s) : text_(s.Wide().data(), s.Wide().size()) {}
    TYNSysTSUnicodeString(const TYNSysTSUnicodeString& o) : text_(o.text_.data(), o.text_.size()) {}
    TYNSysTSUnicodeString& operator=(const TYNSysTSUnicodeString& o) {
        if (this != &o)
            text_.assign(o.text_.data(), o.text_.size());
        return *this;
    }
    TYNUnicodeString ToUnicodeString() const {
        return TYNUnicodeString(std::u16string(text_.data(), text_.size()));
    }
    const std::u16string& Wide() const { return text_; }
    friend bool operator==(const TYNSysTSUnicodeString& a, const TYNSysTSUnicodeString& b) {
        return a.text_ == b.text_;
    }

private:
    std::u16string text_;
};

namespace RZV {
TYN_EXPORT void Copy(TYNSysTSUnicodeString& target, const TYNUnicodeString& source);
TYN_EXPORT void Copy(TYNUnicodeString& target, const TYNSysTSUnicodeString& source);
} // namespace RZV

/// UTF-8 validation of the platform's Unicode algorithms.
namespace RZVSysUCAlgorithm {
/// 0 when bytes are valid UTF-8, a negative result otherwise.
TYN_EXPORT long IsUTF8(const char* bytes, uint64_t length);
} // namespace RZVSysUCAlgorithm
