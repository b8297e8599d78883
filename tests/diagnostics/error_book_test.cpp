// The process-wide error book: recorded texts, their order, keys and concurrent recording.
#include "TYNPLXClientErrors.h"

#include "ErrorBookLines.h"
#include "TYNSystem.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> allMessages(const char* key) {
    return plxtest::errorBookLines(key);
}

std::string lastMessage(const char* key) {
    TYNUnicodeString text("not cleared");
    TYNPLXClientErrors::getLastErrorMsg(key, text);
    return text.ToUTF8();
}

class ErrorBook : public ::testing::Test {
protected:
    void SetUp() override { TYNPLXClientErrors::flushAllErrors(); }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }
};

TEST_F(ErrorBook, RecordsTheMessageWithTheHexCodeAndReturnsAFailure) {
    struct Case {
        long code;
        const char* text;
        long result;
    };
    const Case cases[] = {
        {1, "x : Return Code 1", E_FAIL},
        {0, "x : Return Code 0", E_FAIL},
        {static_cast<long>(E_INVALIDARG), "x : Return Code 80070057", E_INVALIDARG},
        {static_cast<long>(E_FAIL), "x : Return Code 80004005", E_FAIL},
        {static_cast<long>(STG_E_DOCFILECORRUPT), "x : Return Code 80030109", STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(TYNPLXClientErrors::addErrorMsg(c.code, "cookie", "x"), c.result) << c.text;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(lastMessage("cookie"), c.text);
    }
}

TEST_F(ErrorBook, LastMessageComesNewestFirstThenEmptyAndTheEntryStays) {
    testing::internal::CaptureStdout();
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "k", "first");
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "k", "second");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(lastMessage("k"), "second : Return Code 80004005");
    EXPECT_EQ(lastMessage("k"), "first : Return Code 80004005");
    EXPECT_EQ(lastMessage("k"), "");
    EXPECT_EQ(lastMessage("unknown"), "");

    // The emptied entry still exists: the caller's list is appended to (nothing), not emptied.
    TYNListValTYNUnicodeString texts;
    texts.Append("kept");
    TYNPLXClientErrors::getAllErrorMsgs("k", texts);
    ASSERT_EQ(texts.Size(), 1);
    EXPECT_EQ(texts[1].ToUTF8(), "kept");
}

TEST_F(ErrorBook, AllMessagesAppendOldestFirstAndStayInTheBook) {
    testing::internal::CaptureStdout();
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "k", "a");
    TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, "k", "b");
    testing::internal::GetCapturedStdout();

    TYNListValTYNUnicodeString texts;
    texts.Append("before");
    TYNPLXClientErrors::getAllErrorMsgs("k", texts);
    ASSERT_EQ(texts.Size(), 3);
    EXPECT_EQ(texts[1].ToUTF8(), "before");
    EXPECT_EQ(texts[2].ToUTF8(), "a : Return Code 80004005");
    EXPECT_EQ(texts[3].ToUTF8(), "b : Return Code 80070057");
    EXPECT_EQ(allMessages("k").size(), 2u);
}

TEST_F(ErrorBook, AllMessagesOfAKeyWithoutEntryEmptyTheList) {
    TYNListValTYNUnicodeString texts;
    texts.Append("stale");
    TYNPLXClientErrors::getAllErrorMsgs("nobody", texts);
    EXPECT_EQ(texts.Size(), 0);
}

TEST_F(ErrorBook, KeysThatDifferOnlyInCaseAreDifferentEntries) {
    testing::internal::CaptureStdout();
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "Cookie", "upper");
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "cookie", "lower");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(allMessages("Cookie"), std::vector<std::string>{"upper : Return Code 80004005"});
    EXPECT_EQ(allMessages("cookie"), std::vector<std::string>{"lower : Return Code 80004005"});
    EXPECT_TRUE(allMessages("COOKIE").empty());
}

TEST_F(ErrorBook, FlushRemovesEveryEntry) {
    testing::internal::CaptureStdout();
    for (const char* key : {"a", "b", "c", ""})
        TYNPLXClientErrors::addErrorMsg(E_FAIL, key, "m");
    testing::internal::GetCapturedStdout();
    TYNPLXClientErrors::flushAllErrors();
    for (const char* key : {"a", "b", "c", ""}) {
        TYNListValTYNUnicodeString texts;
        texts.Append("stale");
        TYNPLXClientErrors::getAllErrorMsgs(key, texts);
        EXPECT_EQ(texts.Size(), 0) << key;
    }
}

TEST_F(ErrorBook, AMessageHoldingPercentSignsIsRecordedAndPrintedUnchanged) {
    testing::internal::CaptureStdout();
    TYNPLXClientErrors::addErrorMsg(1, "k", "50%s done %d %n");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lastMessage("k"), "50%s done %d %n : Return Code 1");
    EXPECT_NE(printed.find("[TYNPLXClient][ERROR] 50%s done %d %n : Return Code 1\n"), std::string::npos)
        << printed;
}

TEST_F(ErrorBook, ConcurrentRecordingLosesNoMessageAndMixesNoLine) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const TYNUnicodeString own = TYNUnicodeString::Format("thread-%d", t);
            for (int i = 0; i < kPerThread; ++i) {
                TYNPLXClientErrors::addErrorMsg(E_FAIL, own, TYNUnicodeString::Format("m%d", i));
                TYNPLXClientErrors::addErrorMsg(E_FAIL, "shared", "s");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(allMessages("shared").size(), static_cast<size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t) {
        const auto own = allMessages(("thread-" + std::to_string(t)).c_str());
        ASSERT_EQ(own.size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(own[i], "m" + std::to_string(i) + " : Return Code 80004005");
    }
    std::istringstream lines(printed);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line.rfind("[", 0), 0u) << line;
        ASSERT_NE(line.find("[TYNPLXClient][ERROR] "), std::string::npos) << line;
    }
    EXPECT_EQ(count, 2 * kThreads * kPerThread);
}

} // namespace

namespace {

std::vector<std::string> lines(const TYNPLXCallMessages& scope) {
    std::vector<std::string> out;
    for (const TYNUnicodeString& text : scope.Messages())
        out.push_back(text.ToUTF8());
    return out;
}

TEST_F(ErrorBook, ACallsMessageScopeCollectsWhatItsThreadRecordsUnderAnyKey) {
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "K", "before");
    TYNPLXCallMessages outer;
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "K", "one");
    {
        TYNPLXCallMessages inner;
        TYNNoteFailureReason("why it failed");
        TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, "other", "two");
        std::thread([] { TYNPLXClientErrors::addErrorMsg(E_FAIL, "K", "elsewhere"); }).join();
        EXPECT_EQ(lines(inner), (std::vector<std::string>{"why it failed", "two : Return Code 80070057"}));
    }
    TYNPLXClientErrors::addErrorMsg(E_FAIL, "K", "three");
    EXPECT_EQ(lines(outer),
              (std::vector<std::string>{"one : Return Code 80004005", "why it failed",
                                        "two : Return Code 80070057", "three : Return Code 80004005"}));
    // The book keeps every message, the other thread's too.
    EXPECT_EQ(allMessages("K"),
              (std::vector<std::string>{"before : Return Code 80004005", "one : Return Code 80004005",
                                        "elsewhere : Return Code 80004005", "three : Return Code 80004005"}));
}

} // namespace
