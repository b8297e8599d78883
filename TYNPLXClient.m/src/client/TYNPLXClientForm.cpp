// TYNPLXClient: URL-encoded form bodies (over a dictionary for tickets, over two parallel lists
// for check-outs), the value encoding they share, and the decision on network checksums.
#include "TYNPLXClient.h"

#include "TYNSettings.h"
#include "TYNSystem.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// Every form buffer of the library: four bytes per character plus the terminating zero.
constexpr size_t kBufferBytesPerCharacter = 4;
// The longest encoding of one byte: "%" and two hexadecimal digits.
constexpr size_t kLongestEncodedByte = 3;

// Bytes that go out as they are; everything else but the blank is escaped. "&" is escaped so
// that a value can never start a field of its own.
bool isUnreserved(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '?';
}

void appendEncoded(std::string& out, const std::string& utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
}

// Hands the encoded text out as a new zero-filled buffer of four bytes per character plus one,
// the size every form buffer of the library has. The text is already UTF-8, and a character
// never takes fewer bytes than one, so its byte count bounds the character count.
long toBody(const std::string& text, char*& body, uint64_t& length) {
    body = new (std::nothrow) char[text.size() * kBufferBytesPerCharacter + 1]();
    if (body == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(body, text.data(), text.size());
    length = text.size();
    return S_OK;
}

bool equalsIgnoringCase(const TYNUnicodeString& value, const char* expected) {
    return value.Compare(expected) > 0;
}

} // namespace

TYNUnicodeString TYNPLXClient::_URLEncode(const TYNUnicodeString& value) {
    // Each character is encoded byte by byte in its UTF-8 form, so nothing beyond ASCII is lost.
    std::string out;
    const std::string utf8 = value.ToUTF8();
    out.reserve(utf8.size() * kLongestEncodedByte);
    appendEncoded(out, utf8);
    return TYNUnicodeString(std::string_view(out));
}

long TYNPLXClient::_getFormParams(const TYNHashDico& params, char*& body, uint64_t& bodyLength) {
    body = nullptr;
    bodyLength = 0;
    std::string text;
    int count = 0;
    for (const TYNHashDico::Entry& entry : params) {
        const auto* value = static_cast<const TYNUnicodeString*>(entry.second);
        if (entry.first.IsEmpty() || value == nullptr)
            continue;
        if (count > 0)
            text += '&';
        text += entry.first.ToUTF8();
        text += '=';
        appendEncoded(text, value->ToUTF8());
        ++count;
    }
    if (count == 0)
        return S_OK;
    text += "\r\n";
    toBody(text, body, bodyLength);
    return S_OK;
}

long TYNPLXClient::_getFormParams(const TYNListValTYNUnicodeString& names,
                                  const TYNListValTYNUnicodeString& values, char*& body, uint64_t& length) {
    body = nullptr;
    length = 0;
    if (names.Size() != values.Size())
        return E_INVALIDARG;
    std::string text;
    const int n = names.Size();
    for (int k = 1; k <= n; ++k) {
        text += names[k].ToUTF8();
        text += '=';
        appendEncoded(text, values[k].ToUTF8());
        text += k < n ? "&" : "\r\n";
    }
    return toBody(text, body, length);
}

unsigned char TYNPLXClient::_networkChecksumDecision(const TYNHashDico* options, const char* optionKey) {
    unsigned char on = 1;
    if (options != nullptr && optionKey != nullptr && options->Has(optionKey)) {
        const auto* value = static_cast<const TYNUnicodeString*>(options->Get(optionKey));
        on = (value != nullptr && equalsIgnoringCase(*value, "true")) ? 1 : 0;
    }
    if (const char* environment = TYNSetting("PLX_NETWORK_CRC"); environment != nullptr) {
        const TYNUnicodeString forced(environment);
        if (equalsIgnoringCase(forced, "true"))
            on = 1;
        else if (equalsIgnoringCase(forced, "false"))
            on = 0;
    }
    return on;
}
