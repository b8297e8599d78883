// TYNUnicodeString: UTF-16 text with UTF-8 conversion, formatting, search and editing.

#include "TYNUnicodeString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Holds text as UTF-16 code units and converts at its edges: UTF-8 input passes through one
// sequence decoder, and output through one encoder that joins surrogate pairs. Constructors and
// formatting replace malformed bytes, while BuildFromUTF8 and the validity check reject them using
// the same decoder. Searching, cutting and replacing count code units, not characters, so a
// position can fall inside a surrogate pair. Case-insensitive matching folds ASCII letters only.
constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence at p (n bytes available). A valid sequence answers its length and
// the code point; an invalid one answers minus the length of its maximal valid prefix (at least
// 1), so that a decoder replacing errors skips exactly the bytes that belong to the bad sequence.
int DecodeOne(const unsigned char* p, size_t n, char32_t& cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0; // overlong below U+0800
        if (b0 == 0xED)
            hi = 0x9F; // UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90; // overlong below U+10000
        if (b0 == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return -1; // continuation byte, C0/C1 or F5..FF
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<size_t>(i) >= n)
            return -i;
        const unsigned char b = p[i];
        const bool ok = (i == 1) ? (b >= lo && b <= hi) : IsContinuation(b);
        if (!ok)
            return -i;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

void AppendCodePoint(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    // Code points above U+FFFF split into two ten-bit halves. U+1F600 leaves 0xF600, whose upper
    // half 0x3D gives D83D and lower half 0x200 gives DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// Decodes bytes; invalid sequences become U+FFFD when replace is set, otherwise the decoding
// stops and answers false.
bool DecodeUTF8(const char* bytes, size_t length, std::u16string& out, bool replace) {
    out.clear();
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        if (p[i] < 0x80) { // ASCII runs are the common case
            out.push_back(static_cast<char16_t>(p[i++]));
            continue;
        }
        char32_t cp = 0;
        const int r = DecodeOne(p + i, length - i, cp);
        if (r < 0) {
            if (!replace)
                return false;
            out.push_back(kReplacement);
            i += static_cast<size_t>(-r);
            continue;
        }
        AppendCodePoint(out, cp);
        i += static_cast<size_t>(r);
    }
    return true;
}

bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Writes the UTF-8 form of text to out (which has room for 3 bytes per unit) and answers the
// byte count. Lone surrogates become U+FFFD.
size_t EncodeUTF8(const std::u16string& text, char* out) {
    size_t n = 0;
    const size_t len = text.size();
    for (size_t i = 0; i < len; ++i) {
        char32_t cp = text[i];
        if (IsHigh(text[i]) && i + 1 < len && IsLow(text[i + 1])) {
            // Reverses the split in AppendCodePoint: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The low unit is consumed here, so the loop must step over it.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHigh(text[i]) || IsLow(text[i])) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (cp >> 12));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (cp >> 18));
            out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return n;
}

char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool EqualNoCase(const char16_t* a, const char16_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

} // namespace

TYNUnicodeString::TYNUnicodeString(const char* utf8) {
    if (utf8 != nullptr)
        DecodeUTF8(utf8, std::strlen(utf8), text_, true);
}

TYNUnicodeString::TYNUnicodeString(std::string_view utf8) {
    DecodeUTF8(utf8.data(), utf8.size(), text_, true);
}

TYNUnicodeString::TYNUnicodeString(const char16_t* wide) {
    if (wide != nullptr)
        text_ = wide;
}

long TYNUnicodeString::BuildFromUTF8(const char* bytes, uint64_t length) {
    if (bytes == nullptr && length != 0)
        return E_INVALIDARG;
    std::u16string decoded;
    if (length > 0 && !DecodeUTF8(bytes, static_cast<size_t>(length), decoded, false))
        return E_FAIL;
    text_ = std::move(decoded);
    return S_OK;
}

std::string TYNUnicodeString::ToUTF8() const {
    // Three bytes per unit is the upper limit: a single unit needs at most three, and a surrogate
    // pair needs four for its two units. The surplus is cut off after encoding.
    std::string out(text_.size() * 3, '\0');
    out.resize(EncodeUTF8(text_, out.data()));
    return out;
}

long TYNUnicodeString::ConvertToUTF8(char*& buffer, uint64_t& length) const {
    buffer = nullptr;
    length = 0;
    // Callers size their requests on this rule: 4 bytes per unit and a terminating zero.
    const size_t size = 4 * text_.size() + 1;
    char* out = new (std::nothrow) char[size]();
    if (out == nullptr)
        return E_OUTOFMEMORY;
    length = EncodeUTF8(text_, out);
    buffer = out;
    return S_OK;
}

TYNUnicodeString TYNUnicodeString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TYNUnicodeString result = FormatV(format, args);
    va_end(args);
    return result;
}

TYNUnicodeString TYNUnicodeString::FormatV(const char* format, va_list args) {
    if (format == nullptr)
        return {};
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return {};
    if (static_cast<size_t>(needed) < sizeof small)
        return TYNUnicodeString(std::string_view(small, static_cast<size_t>(needed)));
    std::string big(static_cast<size_t>(needed) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    big.resize(static_cast<size_t>(needed));
    return TYNUnicodeString(std::string_view(big));
}

int TYNUnicodeString::Compare(const TYNUnicodeString& other) const {
    if (text_ == other.text_)
        return 2;
    if (text_.size() == other.text_.size() && EqualNoCase(text_.data(), other.text_.data(), text_.size()))
        return 1;
    return 0;
}

long TYNUnicodeString::SearchSubString(const TYNUnicodeString& what, long start, int mode) const {
    const long len = Length();
    const long wlen = what.Length();
    switch (mode) {
    case SearchForward:
    case SearchForwardNoCase: {
        if (start < 0)
            start = 0;
        if (start > len)
            return -1;
        if (mode == SearchForward) {
            const size_t at = text_.find(what.text_, static_cast<size_t>(start));
            return at == std::u16string::npos ? -1 : static_cast<long>(at);
        }
        for (long i = start; i + wlen <= len; ++i)
            if (EqualNoCase(text_.data() + i, what.text_.data(), static_cast<size_t>(wlen)))
                return i;
        return -1;
    }
    case SearchBackward: {
        const size_t from = start < 0 ? std::u16string::npos : static_cast<size_t>(start);
        const size_t at = text_.rfind(what.text_, from);
        return at == std::u16string::npos ? -1 : static_cast<long>(at);
    }
    default:
        return -1;
    }
}

bool TYNUnicodeString::StartsWith(const TYNUnicodeString& prefix) const {
    return text_.size() >= prefix.text_.size() && text_.compare(0, prefix.text_.size(), prefix.text_) == 0;
}

bool TYNUnicodeString::EndsWith(const TYNUnicodeString& suffix) const {
    return text_.size() >= suffix.text_.size() &&
           text_.compare(text_.size() - suffix.text_.size(), suffix.text_.size(), suffix.text_) == 0;
}

TYNUnicodeString TYNUnicodeString::SubString(long start, long length) const {
    const long len = Length();
    start = std::clamp(start, 0L, len);
    const long available = len - start;
    if (length < 0 || length > available)
        length = available;
    return TYNUnicodeString(text_.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
}

bool TYNUnicodeString::ReplaceFirst(const TYNUnicodeString& what, const TYNUnicodeString& with) {
    if (what.text_.empty())
        return false;
    const size_t at = text_.find(what.text_);
    if (at == std::u16string::npos)
        return false;
    text_.replace(at, what.text_.size(), with.text_);
    return true;
}

long TYNUnicodeString::ReplaceAll(const TYNUnicodeString& what, const TYNUnicodeString& with) {
    if (what.text_.empty())
        return 0;
    size_t at = text_.find(what.text_);
    if (at == std::u16string::npos)
        return 0;
    std::u16string out;
    out.reserve(text_.size());
    size_t from = 0;
    long count = 0;
    for (; at != std::u16string::npos; at = text_.find(what.text_, from)) {
        out.append(text_, from, at - from);
        out += with.text_;
        from = at + what.text_.size();
        ++count;
    }
    out.append(text_, from, std::u16string::npos);
    text_ = std::move(out);
    return count;
}

TYNUnicodeString& TYNUnicodeString::Strip() {
    return StripChars(TYNUnicodeString(u" "));
}

TYNUnicodeString& TYNUnicodeString::StripChars(const TYNUnicodeString& chars) {
    const size_t first = text_.find_first_not_of(chars.text_);
    // Nothing but strippable characters, or no text at all: there is no last position to compute,
    // so the text is simply emptied.
    if (first == std::u16string::npos) {
        text_.clear();
        return *this;
    }
    const size_t last = text_.find_last_not_of(chars.text_);
    text_ = text_.substr(first, last - first + 1);
    return *this;
}

unsigned int TYNUnicodeString::ComputeHashKey() const {
    // 32-bit FNV-1a over the code units, low byte first: the same on every run and platform.
    uint32_t hash = 2166136261u;
    for (char16_t unit : text_) {
        // Splitting the unit by arithmetic rather than reading its memory keeps the key
        // independent of byte order. The letter A is hashed as 0x41, then 0x00.
        hash = (hash ^ (unit & 0xFFu)) * 16777619u;
        hash = (hash ^ (unit >> 8)) * 16777619u;
    }
    return hash;
}

namespace RZV {
void Copy(TYNSysTSUnicodeString& target, const TYNUnicodeString& source) {
    target = TYNSysTSUnicodeString(source);
}
void Copy(TYNUnicodeString& target, const TYNSysTSUnicodeString& source) {
    target = source.ToUnicodeString();
}
} // namespace RZV

namespace RZVSysUCAlgorithm {
long IsUTF8(const char* bytes, uint64_t length) {
    if (bytes == nullptr)
        return length == 0 ? S_OK : E_INVALIDARG;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    const size_t n = static_cast<size_t>(length);
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const int r = DecodeOne(p + i, n - i, cp);
        if (r < 0)
            return E_FAIL;
        i += static_cast<size_t>(r);
    }
    return S_OK;
}
} // namespace RZVSysUCAlgorithm
