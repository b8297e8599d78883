// Unit tests of the client core: boundary, version line, form encoding, server prefixes, the
// known-server map and the network-checksum decision.
#include "ScopedEnv.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

// Reaches the private helpers of TYNPLXClient (the class befriends this struct).
struct TYNPLXClientTestPeer {
    using Handler = TYNPLXClient::StreamHandler;
    static TYNUnicodeString makeBoundary(uint32_t seconds) { return TYNPLXClient::_makeBoundary(seconds); }
    static TYNUnicodeString boundary() { return TYNPLXClient::_getBoundary(); }
    static long plxVersion(TYNUnicodeString& v) { return TYNPLXClient::_getPlxVersion(v); }
    static long versionHeader(TYNUnicodeString& h) { return TYNPLXClient::_getPlxVersionRequestHeader(h); }
    static long release(TYNUnicodeString& r) { return TYNPLXClient::_getVersion(r); }
    static TYNUnicodeString urlEncode(const TYNUnicodeString& v) { return TYNPLXClient::_URLEncode(v); }
    static long formParams(const TYNHashDico& d, char*& b, uint64_t& n) {
        return TYNPLXClient::_getFormParams(d, b, n);
    }
    static long formParams(const TYNListValTYNUnicodeString& names, const TYNListValTYNUnicodeString& values,
                           char*& b, uint64_t& n) {
        return TYNPLXClient::_getFormParams(names, values, b, n);
    }
    static bool serverPrefix(const TYNUnicodeString& url, TYNUnicodeString& p) {
        return TYNPLXClient::_serverPrefix(url, p);
    }
    static unsigned char isKnown(const TYNUnicodeString& url, Handler& h) {
        return TYNPLXClient::_IsPLXKnown(url, h);
    }
    static long setKnown(const TYNUnicodeString& url, Handler h) {
        return TYNPLXClient::_SetPLXAsKnown(url, h);
    }
    static unsigned char checksum(const TYNHashDico* o, const char* key) {
        return TYNPLXClient::_networkChecksumDecision(o, key);
    }
};
using Peer = TYNPLXClientTestPeer;

namespace {

// A form body as the caller receives it: the buffer, released with delete[].
struct Body {
    std::unique_ptr<char[]> bytes;
    uint64_t length = 0;
    long result = 0;
    std::string text() const { return bytes ? std::string(bytes.get(), length) : std::string(); }
};

Body encode(const TYNHashDico& params) {
    char* raw = nullptr;
    Body body;
    body.result = Peer::formParams(params, raw, body.length);
    body.bytes.reset(raw);
    return body;
}

Body encode(const TYNListValTYNUnicodeString& names, const TYNListValTYNUnicodeString& values) {
    char* raw = nullptr;
    Body body;
    body.result = Peer::formParams(names, values, raw, body.length);
    body.bytes.reset(raw);
    return body;
}

using plxtest::ScopedEnv;

} // namespace

TEST(ClientBoundary, IsVqFollowedByTheUnsignedSeconds) {
    EXPECT_EQ(Peer::makeBoundary(0x12345678u).ToUTF8(), "vq305419896");
    EXPECT_EQ(Peer::makeBoundary(0).ToUTF8(), "vq0");
    EXPECT_EQ(Peer::makeBoundary(0xFFFFFFFFu).ToUTF8(), "vq4294967295");
}

TEST(ClientBoundary, ComesFromTheCurrentClock) {
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    const std::string boundary = Peer::boundary().ToUTF8();
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(boundary.rfind("vq", 0), 0u);
    const unsigned long seconds = std::stoul(boundary.substr(2));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(boundary, Peer::makeBoundary(static_cast<uint32_t>(seconds)).ToUTF8());
}

TEST(ClientVersion, NamesTheLibraryAndThePlatformRelease) {
    int level = 0;
    ASSERT_EQ(TYNGetReleaseLevel(level), 0);
    TYNUnicodeString release, version, header;
    ASSERT_EQ(Peer::release(release), 0);
    EXPECT_EQ(release.ToUTF8(), std::to_string(level));
    ASSERT_EQ(Peer::plxVersion(version), 0);
    EXPECT_EQ(version.ToUTF8(), "PLX_1.plx_16.R" + std::to_string(level));
    EXPECT_EQ(version.ToUTF8(), "PLX_1.plx_16.R30");
    ASSERT_EQ(Peer::versionHeader(header), 0);
    EXPECT_EQ(header.ToUTF8(), "plxversion: PLX_1.plx_16.R30\r\n");
}

TEST(ClientUrlEncode, EscapesEverythingButUnreservedBytesAndQuestionMarks) {
    struct Case {
        const char* value;
        const char* encoded;
    };
    const Case cases[] = {
        {"a b&c/d", "a+b%26c%2fd"},
        {"tab\there", "tab%09here"},
        {"line\nfeed", "line%0afeed"},
        {"\xc3\xa9", "%c3%a9"},               // é: each UTF-8 byte
        {"\xe2\x82\xac", "%e2%82%ac"},        // €
        {"\xf0\x9f\x98\x80", "%f0%9f%98%80"}, // outside the BMP: a surrogate pair in the string
        {"what?", "what?"},
        {"AZaz09-._", "AZaz09-._"},
        {"a=b", "a%3db"},
        {"100%", "100%25"},
        {"+", "%2b"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Peer::urlEncode(c.value).ToUTF8(), c.encoded) << "value: " << c.value;
}

TEST(ClientFormParams, DictionaryFollowsInsertionOrderAndEndsInCrLf) {
    TYNUnicodeString one("1"), spaced("x y&z=w"), empty;
    TYNHashDico params;
    params.Put("first", &one);
    params.Put("skipped", nullptr);
    params.Put("second", &spaced);
    params.Put("third", &empty);
    const Body body = encode(params);
    EXPECT_EQ(body.result, 0);
    EXPECT_EQ(body.text(), "first=1&second=x+y%26z%3dw&third=\r\n");
    EXPECT_EQ(body.bytes[body.length], '\0');
}

TEST(ClientFormParams, EmptyDictionaryGivesNoBody) {
    TYNHashDico params;
    const Body empty = encode(params);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.bytes, nullptr);
    EXPECT_EQ(empty.length, 0u);

    params.Put("only-null", nullptr);
    const Body nulls = encode(params);
    EXPECT_EQ(nulls.bytes, nullptr);
    EXPECT_EQ(nulls.length, 0u);
}

TEST(ClientFormParams, ListsKeepTheirOrderAndEncodeOnlyValues) {
    TYNListValTYNUnicodeString names, values;
    names.Append("__plx__jobTicket");
    values.Append("T 1");
    names.Append("b");
    values.Append("\xc3\xa9&");
    names.Append("c");
    values.Append("");
    const Body body = encode(names, values);
    EXPECT_EQ(body.result, 0);
    EXPECT_EQ(body.text(), "__plx__jobTicket=T+1&b=%c3%a9%26&c=\r\n");
    EXPECT_EQ(body.bytes[body.length], '\0');
}

TEST(ClientFormParams, EmptyListsGiveAnEmptyTerminatedBuffer) {
    TYNListValTYNUnicodeString names, values;
    const Body body = encode(names, values);
    EXPECT_EQ(body.result, 0);
    ASSERT_NE(body.bytes, nullptr);
    EXPECT_EQ(body.length, 0u);
    EXPECT_EQ(body.bytes[0], '\0');
}

TEST(ClientFormParams, ListsOfDifferentLengthAreRefused) {
    TYNListValTYNUnicodeString names, values;
    names.Append("a");
    const Body body = encode(names, values);
    EXPECT_EQ(body.result, E_INVALIDARG);
    EXPECT_EQ(body.bytes, nullptr);
    EXPECT_EQ(body.length, 0u);
}

TEST(ClientServerPrefix, IsTheUrlUpToTheFirstServletMarker) {
    struct Case {
        const char* url;
        const char* prefix; // null: no prefix
    };
    const Case cases[] = {
        {"http://h:1/app/servlet/plx/checkin?x=1", "http://h:1/app/servlet/plx/"},
        {"http://h:1/servlet/plx/a/servlet/plx/b", "http://h:1/servlet/plx/"},
        {"x/servlet/plx/", "x/servlet/plx/"},
        {"/servlet/plx/ping", nullptr},
        {"http://h:1/app/servlet/plx", nullptr},
        {"http://h:1/app/Servlet/PLX/ping", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        TYNUnicodeString prefix("untouched");
        const bool found = Peer::serverPrefix(c.url, prefix);
        EXPECT_EQ(found, c.prefix != nullptr) << c.url;
        if (c.prefix) {
            EXPECT_EQ(prefix.ToUTF8(), c.prefix) << c.url;
        }
    }
}

class ClientKnownServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TYNPLXClient::_createKnownServerMap(); }
};

TEST_F(ClientKnownServers, RemembersOnlyEncodingsActuallyUsed) {
    const TYNUnicodeString url("http://range.test:1/app/servlet/plx/checkin");
    Peer::Handler handler = TYNPLXClient::StreamHandlerPlain;
    for (int refused : {3, 4, 5, -1, 6}) {
        EXPECT_EQ(Peer::setKnown(url, static_cast<Peer::Handler>(refused)), E_FAIL) << refused;
        EXPECT_EQ(Peer::isKnown(url, handler), 0) << refused;
    }
    for (int stored : {0, 1, 2}) {
        EXPECT_EQ(Peer::setKnown(url, static_cast<Peer::Handler>(stored)), 0) << stored;
        ASSERT_EQ(Peer::isKnown(url, handler), 1);
        EXPECT_EQ(handler, stored);
    }
}

TEST_F(ClientKnownServers, KeysByServerPrefix) {
    Peer::Handler handler = TYNPLXClient::StreamHandlerPlain;
    EXPECT_EQ(Peer::setKnown("http://prefix.test:1/a/servlet/plx/checkin", TYNPLXClient::StreamHandlerZip),
              0);
    ASSERT_EQ(Peer::isKnown("http://prefix.test:1/a/servlet/plx/checkout?job=2", handler), 1);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerZip);
    EXPECT_EQ(Peer::isKnown("http://prefix.test:1/b/servlet/plx/checkout", handler), 0);
}

TEST_F(ClientKnownServers, UrlsWithoutPrefixAreNeverStored) {
    Peer::Handler handler = TYNPLXClient::StreamHandlerZip;
    EXPECT_EQ(Peer::setKnown("/servlet/plx/ping", TYNPLXClient::StreamHandlerPlain), E_FAIL);
    EXPECT_EQ(Peer::isKnown("/servlet/plx/ping", handler), 0);
    EXPECT_EQ(Peer::setKnown("http://h/none", TYNPLXClient::StreamHandlerPlain), E_FAIL);
    EXPECT_EQ(handler, TYNPLXClient::StreamHandlerZip);
}

TEST(ClientNetworkChecksum, OptionDecidesThenTheEnvironmentForces) {
    struct Case {
        const char* option;      // null: key absent
        const char* environment; // null: unset
        unsigned char expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1}, {"true", nullptr, 1},  {"TRUE", nullptr, 1},  {"false", nullptr, 0},
        {"yes", nullptr, 0},   {"", nullptr, 0},      {"false", "true", 1},  {"true", "false", 0},
        {nullptr, "false", 0}, {nullptr, "FALSE", 0}, {"false", "maybe", 0}, {"true", "", 1},
    };
    const char* key = "networkcheckoutchecksum";
    for (const Case& c : cases) {
        ScopedEnv env("PLX_NETWORK_CRC", c.environment);
        TYNUnicodeString value(c.option ? c.option : "");
        TYNHashDico options;
        if (c.option)
            options.Put(key, &value);
        EXPECT_EQ(Peer::checksum(&options, key), c.expected)
            << "option " << (c.option ? c.option : "(absent)") << ", env "
            << (c.environment ? c.environment : "(unset)");
    }
    ScopedEnv unset("PLX_NETWORK_CRC", nullptr);
    EXPECT_EQ(Peer::checksum(nullptr, key), 1);
    TYNHashDico nullItem;
    nullItem.Put(key, nullptr);
    EXPECT_EQ(Peer::checksum(&nullItem, key), 0);
}

TEST(ClientSendTicket, MissingArgumentsAreRefusedInOrderBeforeAnyTraffic) {
    struct Case {
        const char* action;
        const char* jobTicket;
        const char* url;
        const char* recorded;
    };
    const Case cases[] = {
        {"", "", "", "Empty action string  : Return Code 80070057"},
        {"ticket", "", "", "Empty job ticket  : Return Code 80070057"},
        {"ticket", "T", "", "Empty PLX URL  : Return Code 80070057"},
    };
    for (const Case& c : cases) {
        const std::string cookie = std::string("ARGS") + c.action + c.jobTicket + "=1";
        TYNHashDico params;
        TYNUnicodeString reply("untouched");
        EXPECT_EQ(TYNPLXClient::SendTicket(c.action, c.jobTicket, c.url, cookie.c_str(), params, "", reply),
                  E_INVALIDARG);
        EXPECT_EQ(reply.ToUTF8(), "untouched");
        TYNListValTYNUnicodeString texts;
        TYNPLXClientErrors::getAllErrorMsgs(cookie.c_str(), texts);
        ASSERT_EQ(texts.Size(), 1) << c.recorded;
        EXPECT_EQ(texts[1].ToUTF8(), c.recorded);
        EXPECT_EQ(params.Size(), 0);
    }
}

TEST(ClientPingArguments, InvalidUrlIsRecordedWithoutItsCredentials) {
    struct Case {
        const char* url;
        const char* recorded;
    };
    const Case cases[] = {
        {"http://bob:pw1@host:8/none",
         "pingPLX: invalid PLX URL: http://***@host:8/none : Return Code 80004005"},
        {"http://host/a@b", "pingPLX: invalid PLX URL: http://host/a@b : Return Code 80004005"},
        {"/servlet/plx/ping", "pingPLX: invalid PLX URL: /servlet/plx/ping : Return Code 80004005"},
    };
    for (const Case& c : cases) {
        const std::string cookie = std::string("PINGARGS") + std::to_string(&c - cases) + "=1";
        EXPECT_EQ(TYNPLXClient::pingPLX(c.url, cookie.c_str(), "", "", nullptr, nullptr), E_FAIL);
        TYNListValTYNUnicodeString texts;
        TYNPLXClientErrors::getAllErrorMsgs(cookie.c_str(), texts);
        ASSERT_EQ(texts.Size(), 1);
        EXPECT_EQ(texts[1].ToUTF8(), c.recorded);
    }
}
