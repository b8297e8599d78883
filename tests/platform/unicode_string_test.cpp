/*
 * Checks a UTF-16 string class through its public calls, with UTF-8 as the outside form of the
 * text. Two ways in are contrasted: BuildFromUTF8 is strict and reports malformed bytes by its
 * result, while the constructor accepts them and puts U+FFFD in their place. Most tests then read
 * the text back through Wide() or ToUTF8(), so a conversion error can surface in the searching,
 * editing and formatting tests too. Each test builds its own strings, so they can run in any
 * order.
 */
#include "TYNUnicodeString.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Takes the strict path, so a malformed literal in a caller shows up as a failure instead of
// turning into U+FFFD. EXPECT does not stop the test, and the caller still gets a string back.
TYNUnicodeString FromUTF8(const std::string& bytes) {
    TYNUnicodeString s;
    EXPECT_EQ(s.BuildFromUTF8(bytes.data(), bytes.size()), S_OK) << bytes;
    return s;
}

TEST(UnicodeString, ValidUTF8RoundTripsThroughUTF16) {
    struct Case {
        const char* utf8;
        std::u16string wide;
    };
    // Wide text is compared unit by unit, so U+1F600 counts as two: 0x1F600 - 0x10000 = 0xF600,
    // whose upper ten bits give 0xD83D and lower ten bits 0xDE00.
    const Case cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"caf\xC3\xA9", u"caf\u00E9"},             // 2 bytes
        {"\xE2\x82\xAC 5", u"\u20AC 5"},           // 3 bytes
        {"\xEF\xBF\xBF", u"\uFFFF"},               // last BMP code point
        {"\xF0\x9F\x98\x80", u"\U0001F600"},       // 4 bytes, surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},       // largest code point
        {"a\xC2\x80z\xDF\xBF", u"a\u0080z\u07FF"}, // 2-byte range ends
    };
    for (const Case& c : cases) {
        const TYNUnicodeString s = FromUTF8(c.utf8);
        EXPECT_EQ(s.Wide(), c.wide) << c.utf8;
        EXPECT_EQ(s.ToUTF8(), c.utf8);
        EXPECT_EQ(TYNUnicodeString(c.utf8).Wide(), c.wide);
        EXPECT_EQ(RZVSysUCAlgorithm::IsUTF8(c.utf8, std::strlen(c.utf8)), S_OK);
    }
}

TEST(UnicodeString, InvalidUTF8IsRejectedAndLeavesTheTextUnchanged) {
    // Decoded without range checks, some of these would yield a number: ED A0 80 gives 0xD800 and
    // F4 90 80 80 gives 0x110000. No literal holds a zero byte, which would cut the std::string
    // short.
    const std::string cases[] = {
        "\x80",             // lone continuation
        "\xC0\xAF",         // overlong '/'
        "\xC1\xBF",         // overlong
        "\xE0\x80\xAF",     // overlong 3-byte
        "\xF0\x80\x80\xAF", // overlong 4-byte
        "\xED\xA0\x80",     // encoded high surrogate
        "\xED\xBF\xBF",     // encoded low surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xF5\x80\x80\x80", // invalid lead
        "\xFF",             // invalid lead
        "\xC3",             // truncated 2-byte
        "\xE2\x82",         // truncated 3-byte
        "ok\xF0\x9F\x98",   // truncated 4-byte at the end
        "\xE2\x28\xA1",     // bad continuation
    };
    for (const std::string& bad : cases) {
        // Starting with text exposes a partial write: the case that begins with a valid "ok" would
        // leave "ok" here if units were stored before the whole input was checked.
        TYNUnicodeString s(u"kept");
        EXPECT_LT(s.BuildFromUTF8(bad.data(), bad.size()), 0) << testing::PrintToString(bad);
        EXPECT_EQ(s.Wide(), u"kept");
        EXPECT_LT(RZVSysUCAlgorithm::IsUTF8(bad.data(), bad.size()), 0);
    }
}

TEST(UnicodeString, ConstructorReplacesInvalidSequencesAndKeepsTheRest) {
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb"
    // would be read as one escape.
    EXPECT_EQ(TYNUnicodeString("a\xFF"
                               "b")
                  .Wide(),
              u"a\uFFFDb");
    EXPECT_EQ(TYNUnicodeString("a\xE2\x82z").Wide(), u"a\uFFFDz"); // truncated sequence: one U+FFFD
    // The explicit length carries the zero byte into the string; a plain pointer would end at "x".
    EXPECT_EQ(TYNUnicodeString(std::string_view("x\0y", 3)).Length(), 3);
    EXPECT_TRUE(TYNUnicodeString(static_cast<const char*>(nullptr)).IsEmpty());
}

TEST(UnicodeString, LoneSurrogatesBecomeReplacementCharacterInUTF8) {
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    EXPECT_EQ(TYNUnicodeString(lone).ToUTF8(), "a\xEF\xBF\xBD"
                                               "b\xEF\xBF\xBD");
}

TEST(UnicodeString, ConvertToUTF8AllocatesFourBytesPerUnitPlusOneZeroFilled) {
    const TYNUnicodeString s(u"\u00E9\U0001F600x"); // 4 units -> 2 + 4 + 1 bytes
    char* buffer = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(s.ConvertToUTF8(buffer, length), S_OK);
    // The caller owns the buffer and frees it with delete[], so it has to come from new[].
    std::unique_ptr<char[]> owned(buffer);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::string(buffer, length), "\xC3\xA9\xF0\x9F\x98\x80x");
    // Four units give 4 * 4 + 1 = 17 bytes; 7 are text, so indexes 7 to 16 must be zero.
    for (size_t i = length; i < 4u * 4 + 1; ++i)
        EXPECT_EQ(buffer[i], '\0') << i;

    char* empty = nullptr;
    ASSERT_EQ(TYNUnicodeString().ConvertToUTF8(empty, length), S_OK);
    std::unique_ptr<char[]> ownedEmpty(empty);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(empty[0], '\0');
}

// Zero means different here, the reverse of strcmp, so a nonzero answer is a match.
TEST(UnicodeString, CompareAnswersTwoForIdenticalOneForAsciiCaseOnly) {
    EXPECT_EQ(TYNUnicodeString("true").Compare("true"), 2);
    EXPECT_EQ(TYNUnicodeString("TRUE").Compare("true"), 1);
    EXPECT_EQ(TYNUnicodeString("true").Compare("tru"), 0);
    EXPECT_EQ(TYNUnicodeString("\xC3\x89").Compare("\xC3\xA9"), 0); // only ASCII letters fold
    EXPECT_EQ(TYNUnicodeString().Compare(TYNUnicodeString()), 2);
}

TEST(UnicodeString, SearchSubStringHonoursModeAndStart) {
    // Matches lie at 0, 3 (upper case) and 6. Going backward, start is the last index where a
    // match may begin: 5 rules out the one at 6 and gives 0, while -1 searches from the end.
    const TYNUnicodeString text("abcABCabc");
    struct Case {
        const char* what;
        long start;
        int mode;
        long expected;
    };
    const Case cases[] = {
        {"abc", 0, TYNUnicodeString::SearchForward, 0},
        {"abc", 1, TYNUnicodeString::SearchForward, 6},
        {"ABC", 0, TYNUnicodeString::SearchForward, 3},
        {"aBc", 0, TYNUnicodeString::SearchForward, -1},
        {"aBc", 1, TYNUnicodeString::SearchForwardNoCase, 3},
        {"aBc", 7, TYNUnicodeString::SearchForwardNoCase, -1},
        {"abc", -1, TYNUnicodeString::SearchBackward, 6},
        {"abc", 5, TYNUnicodeString::SearchBackward, 0},
        {"abc", 6, TYNUnicodeString::SearchBackward, 6},
        {"xyz", 0, TYNUnicodeString::SearchForward, -1},
        {"abc", 20, TYNUnicodeString::SearchForward, -1},
        {"", 4, TYNUnicodeString::SearchForward, 4},
        {"abcABCabcX", 0, TYNUnicodeString::SearchForwardNoCase, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text.SearchSubString(c.what, c.start, c.mode), c.expected)
            << c.what << " start " << c.start << " mode " << c.mode;
}

TEST(UnicodeString, FormatExpandsUTF8ArgumentsAndLongOutput) {
    const uint64_t big = 18446744073709551615ull;
    const TYNUnicodeString s = TYNUnicodeString::Format("%s=%d size %" PRIu64, "caf\xC3\xA9", -7, big);
    EXPECT_EQ(s.ToUTF8(), "caf\xC3\xA9=-7 size 18446744073709551615");
    const std::string longArg(5000, 'q');
    EXPECT_EQ(TYNUnicodeString::Format("<%s>", longArg.c_str()).ToUTF8(), "<" + longArg + ">");
}

TEST(UnicodeString, EditingOperations) {
    TYNUnicodeString s("  a\r\nb\r\nc  ");
    EXPECT_EQ(s.ReplaceAll("\r\n", ""), 2);
    // Strip edits s itself as well as returning it: the later check finds "aBBc" without the outer
    // blanks.
    EXPECT_EQ(s.Strip().ToUTF8(), "abc");
    EXPECT_TRUE(s.ReplaceFirst("b", "BB"));
    EXPECT_FALSE(s.ReplaceFirst("zz", "y"));
    EXPECT_EQ(s.ToUTF8(), "aBBc");
    // An empty pattern counts as no match, although SearchSubString finds one at its start index.
    EXPECT_EQ(s.ReplaceAll("", "x"), 0);

    TYNUnicodeString tabs("\t x \t");
    EXPECT_EQ(tabs.Strip().ToUTF8(), "\t x \t"); // blanks only
    EXPECT_EQ(tabs.StripChars("\t ").ToUTF8(), "x");
    EXPECT_TRUE(TYNUnicodeString("   ").Strip().IsEmpty());

    const TYNUnicodeString path("dir\\file.dat");
    EXPECT_EQ(path.SubString(4).ToUTF8(), "file.dat");
    EXPECT_EQ(path.SubString(0, 3).ToUTF8(), "dir");
    // Out-of-range arguments are clamped to the 12 characters present, not refused.
    EXPECT_EQ(path.SubString(-5, 100).ToUTF8(), "dir\\file.dat");
    EXPECT_TRUE(path.SubString(50).IsEmpty());
    EXPECT_TRUE(path.StartsWith("dir"));
    EXPECT_TRUE(path.EndsWith(".dat"));
    // The suffix is one character longer than the text, so comparing from the end must not run
    // past the front.
    EXPECT_FALSE(path.EndsWith("xdir\\file.dat"));
}

TEST(UnicodeString, HashKeyIsStableFnv1a) {
    // With no input, FNV-1a returns its 32-bit offset basis unchanged.
    EXPECT_EQ(TYNUnicodeString().ComputeHashKey(), 2166136261u);
    EXPECT_EQ(TYNUnicodeString("key").ComputeHashKey(), TYNUnicodeString(u"key").ComputeHashKey());
    EXPECT_NE(TYNUnicodeString("key1").ComputeHashKey(), TYNUnicodeString("key2").ComputeHashKey());
}

TEST(UnicodeString, ThreadSafeStringCopiesDoNotShareStorage) {
    const TYNUnicodeString source("shared text");
    TYNSysTSUnicodeString ts;
    RZV::Copy(ts, source);
    // Compares addresses because equal text alone would not reveal a shared buffer.
    EXPECT_NE(ts.Wide().data(), source.Wide().data());
    TYNUnicodeString back;
    RZV::Copy(back, ts);
    EXPECT_EQ(back, source);
}

} // namespace
