// Per-call settings and cancels against a peer that stops sending half-way: a stall timeout given
// in the call's options ends the check-out while the environment says 300 seconds, synchronous
// or asynchronous; a cancel token ends a transfer in which nothing arrives.

#include "ErrorBookLines.h"
#include "LoopbackTests.h"
#include "ScopedEnv.h"
#include "StallingPeer.h"
#include "TestFiles.h"

#include "TYNFileOutputStreamSource.h"
#include "TYNHttpClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Mode = plxtest::StallingPeer::Mode;

// Far above the 2 seconds given in the calls and far below the environment's 300, so a call that
// took the wrong setting fails the bound.
constexpr double kBoundSeconds = 10.0;

bool anyHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

class EmbeddingFaults : public ::testing::Test {
protected:
    void SetUp() override { TYNPLXClient::_createKnownServerMap(); }
    // The error book outlives a test; emptying it keeps one test's lines out of the next one's
    // search.
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    // As a member it is set before the test body runs and put back after it, so 300 seconds hold
    // for a call that brings no setting of its own.
    plxtest::ScopedEnv stall_{"PLX_STALL_TIMEOUT_S", "300"};
    plxtest::TempDir dir_;
};

TEST_F(EmbeddingFaults, AStallTimeoutInTheCallsOptionsWinsOverTheEnvironment) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async);
        // The peer names its one file "stalled.bin" and stops after half of it.
        plxtest::StallingPeer peer(Mode::HalfBody, 65536, 0, /*answerPings=*/true);
        const tynplx::Session session(peer.Url("/plx/servlet/plx/"), "S=1", "", "",
                                      {{"PLX_STALL_TIMEOUT_S", "2"}});
        const fs::path target = dir_ / "stalled.bin";
        const auto start = Clock::now();
        const tynplx::Result result =
            async ? session.checkout_async("T", {target}).wait() : session.checkout("T", {target});
        const double took = plxtest::secondsSince(start);
        EXPECT_EQ(result.code, TYN_HTTP_E_TIMEOUT) << plxtest::joinedLines(result.messages);
        // The lower bound shows that the call did wait for the stall window and did not fail at
        // once for another reason; half a second is left for timer tolerance.
        EXPECT_GE(took, 1.5);
        EXPECT_LT(took, kBoundSeconds);
        EXPECT_TRUE(anyHas(result.messages, "Transfer timed out: no byte moved for 2 seconds"))
            << plxtest::joinedLines(result.messages);
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(EmbeddingFaults, TheClassicCheckoutTakesTheSettingFromItsOptionsDictionary) {
    plxtest::StallingPeer peer(Mode::HalfBody, 65536, 0, /*answerPings=*/true);
    TYNUnicodeString two("2");
    TYNHashDico options;
    // The dictionary takes the address of two, so two is declared first and lives until after the
    // call.
    options.Put("PLX_STALL_TIMEOUT_S", &two);
    TYNListValTYNUnicodeString paths;
    paths.Append(TYNUnicodeString((dir_ / "stalled.bin").string().c_str()));
    TYNUnicodeString zipDirectory;
    TYNFileOutputStreamSource sink(paths, zipDirectory, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(TYNPLXClient::Checkout("T", peer.Url("/plx/servlet/plx/checkout").c_str(), &sink,
                                     TYNPLXClient::StreamHandlerPlain, nullptr, &options),
              TYN_HTTP_E_TIMEOUT);
    EXPECT_LT(plxtest::secondsSince(start), kBoundSeconds);
    // The call is given no cookie; its messages are looked up under xxx=xxx.
    EXPECT_TRUE(anyHas(plxtest::errorBookLines("xxx=xxx"), "no byte moved for 2 seconds"));
}

TEST_F(EmbeddingFaults, ACancelTokenEndsATransferInWhichNothingArrives) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async);
        plxtest::StallingPeer peer(Mode::HalfBody, 65536, 0, /*answerPings=*/true);
        // No settings here, so the environment's 300 seconds apply, and within the bound it is the
        // token that has to end the transfer.
        const tynplx::Session session(peer.Url("/plx/servlet/plx/"), "K=1");
        tynplx::CallOptions options;
        // The thread holds its own copy of the token; cancelling the copy has to reach the call
        // that was started with options.
        std::thread canceller([token = options.cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            token.cancel();
        });
        const fs::path target = dir_ / "stalled.bin";
        const auto start = Clock::now();
        const tynplx::Result result = async ? session.checkout_async("T", {target}, options).wait()
                                            : session.checkout("T", {target}, options);
        canceller.join();
        // A cancel is told apart from a stall by its code: E_ABORT here, TYN_HTTP_E_TIMEOUT in the
        // tests above.
        EXPECT_EQ(result.code, E_ABORT) << plxtest::joinedLines(result.messages);
        EXPECT_LT(plxtest::secondsSince(start), kBoundSeconds);
        EXPECT_FALSE(fs::exists(target));
    }
}

} // namespace
