// The trace channel's print operation and the activity statistics line.
#include "TYNPLXClientErrors.h"

#include "TYNSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

// Puts a channel in place of one of the library's trace pointers for the length of a test.
class ChannelSwap {
public:
    // The initialiser list copies the old pointer into saved_ before the body overwrites it
    // through slot_, so the destructor can put back whatever was there, null included.
    ChannelSwap(RZVSysTrace*& slot, RZVSysTrace* channel) : slot_(slot), saved_(slot) { slot_ = channel; }
    // This also runs when a failed ASSERT leaves the test early. Tests that install a local
    // channel declare it before the swap, so the library's pointer is restored before that channel
    // is destroyed.
    ~ChannelSwap() { slot_ = saved_; }
    // A copy would write the saved pointer back a second time, at the end of its own life.
    ChannelSwap(const ChannelSwap&) = delete;
    ChannelSwap& operator=(const ChannelSwap&) = delete;

private:
    // This is a reference to the library's own pointer, not a copy of it, so assigning to it
    // changes what the library reads.
    RZVSysTrace*& slot_;
    RZVSysTrace* saved_;
};

TEST(PLXprint, WithTracingOffWritesOneTimeStampedLineToStandardOutput) {
    ChannelSwap noTrace(TYNPLXClientTracing::PLXTrace, nullptr);
    testing::internal::CaptureStdout();
    TYNPLXClientTracing::PLXprint("WARN", "a %d", 5);
    const std::string out = testing::internal::GetCapturedStdout();
    // regex_match has to cover the whole output, so a second line or any stray text around the
    // first one fails the test.
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2}@\d{2}:\d{2}:\d{2}\.\d{3}\]\[TYNPLXClient\]\[WARN\] a 5\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(PLXprint, AnInactiveChannelCountsAsTracingOff) {
    RZVSysTrace channel("TYNPLXClientInactiveTest");
    // The pointer is not null here, so PLXprint has to look at the channel's active state as well
    // to end up on standard output.
    channel.SetActive(false);
    ChannelSwap swap(TYNPLXClientTracing::PLXTrace, &channel);
    testing::internal::CaptureStdout();
    TYNPLXClientTracing::PLXprint("INFO", "%s", "quiet");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("][TYNPLXClient][INFO] quiet\n"), std::string::npos) << out;
}

TEST(PLXprint, CutsTheMessageAt1023Characters) {
    ChannelSwap noTrace(TYNPLXClientTracing::PLXTrace, nullptr);
    const std::string longMessage(3000, 'x');
    testing::internal::CaptureStdout();
    TYNPLXClientTracing::PLXprint("INFO", "%s", longMessage.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t begin = out.find("[INFO] ");
    ASSERT_NE(begin, std::string::npos);
    // The 7 skips "[INFO] " itself. The limit applies to the message alone: the prefix is not
    // counted in the 1023 characters, and the newline still follows the cut text.
    EXPECT_EQ(out.substr(begin + 7), std::string(1023, 'x') + "\n");
}

TEST(PLXprint, WithTracingOnRoutesByTheExactLevelToTheChannel) {
    RZVSysTrace channel("TYNPLXClient");
    channel.SetActive(true);
    ChannelSwap swap(TYNPLXClientTracing::PLXTrace, &channel);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TYNPLXClientTracing::PLXprint("ERROR", "e%d", 1);
    TYNPLXClientTracing::PLXprint("WARN", "w%d", 2);
    // The level is compared with its case, so "warn" is not taken for "WARN".
    TYNPLXClientTracing::PLXprint("warn", "i%d", 3);
    // Both captures are ended before the first ASSERT, so a failure cannot leave one of them
    // running into the next test.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    const size_t e = err.find("e1");
    const size_t w = err.find("w2");
    const size_t i = err.find("i3");
    ASSERT_NE(e, std::string::npos) << err;
    ASSERT_NE(w, std::string::npos) << err;
    ASSERT_NE(i, std::string::npos) << err;
    // Each line carries its severity; the lower-case level is Info.
    const std::string errorLine = err.substr(err.rfind('\n', e) + 1, err.find('\n', e) - err.rfind('\n', e));
    // Cuts out the line around the match, with its newline. With newlines at 40 and 90 this is
    // substr(41, 50), characters 41 to 90. On the first line rfind answers npos, and adding 1
    // wraps to 0, so the cut begins at the start of the text.
    const std::string warnLine = err.substr(err.rfind('\n', w) + 1, err.find('\n', w) - err.rfind('\n', w));
    const std::string infoLine = err.substr(err.rfind('\n', i) + 1, err.find('\n', i) - err.rfind('\n', i));
    // The error line names the source file it came from, while the info line must not.
    EXPECT_NE(errorLine.find("TYNPLXClientTracing.cpp"), std::string::npos) << errorLine;
    EXPECT_NE(errorLine, warnLine);
    EXPECT_EQ(infoLine.find("TYNPLXClientTracing.cpp"), std::string::npos) << infoLine;
}

TEST(ActivityStatistics, FormatsEveryFieldInMillisecondsRoundedDown) {
    TYNPLXClientTracing stats("Checkin");
    stats.setCount(3);
    // The largest 64-bit value shows that the size is printed unsigned and in full width.
    stats.setSize(UINT64_MAX);
    stats.setZip(1);
    // FormatLine is given the end time, so the result does not depend on the clock. 999'999 ns is
    // one short of a millisecond and gives 0; 7'999'999 ns gives 7, not 8.
    EXPECT_EQ(stats.FormatLine(stats.StartNs() + 999'999),
              "Checkin: Total 0 ms, Read 0 ms, Write 0 ms, 3 Files, Size 18446744073709551615 B, Zip 0 ms");
    EXPECT_EQ(stats.FormatLine(stats.StartNs() + 7'999'999),
              "Checkin: Total 7 ms, Read 0 ms, Write 0 ms, 3 Files, Size 18446744073709551615 B, Zip 0 ms");
}

TEST(ActivityStatistics, PhasesAccumulateOverSeveralStartEndPairs) {
    TYNPLXClientTracing stats("Checkout");
    stats.ReadStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    stats.ReadEnd();
    stats.ReadStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    stats.ReadEnd();
    const std::string line = stats.FormatLine(TYNSteadyNowNs());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match,
                                  std::regex(R"(Read (\d+) ms, Write 0 ms, 0 Files, Size 0 B, Zip 0 ms$)")))
        << line;
    EXPECT_GE(std::stoi(match[1]), 7) << line;
}

TEST(ActivityStatistics, CutsTheLineAt2047Characters) {
    // The name alone is longer than the limit, so none of the figures after it fit in the line.
    TYNPLXClientTracing stats(TYNUnicodeString(std::string(3000, 'n')));
    EXPECT_EQ(stats.FormatLine(stats.StartNs()), std::string(2047, 'n'));
}

TEST(ActivityStatistics, WithoutTheActivityChannelNothingIsPrinted) {
    ChannelSwap noActivity(TYNPLXClientTracing::PLXActivity, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    { TYNPLXClientTracing stats("Checkout"); }
    // The object lived in its own braces, so its destructor has already run and anything it wrote
    // would be in the captures.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ActivityStatistics, TheDestructorWritesTheLineOnTheActivityChannel) {
    RZVSysTrace channel("PLXActivity");
    channel.SetActive(true);
    ChannelSwap swap(TYNPLXClientTracing::PLXActivity, &channel);
    testing::internal::CaptureStderr();
    {
        // The "%s" in the name must come out unchanged, which shows that the finished line is not
        // used as a format string again.
        TYNPLXClientTracing stats("Checkout%s");
        stats.setCount(2);
        stats.setSize(10);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Checkout%s: Total "), std::string::npos) << err;
    EXPECT_NE(err.find(", 2 Files, Size 10 B, Zip 0 ms"), std::string::npos) << err;
}

} // namespace
