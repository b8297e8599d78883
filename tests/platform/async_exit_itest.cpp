// A process that ends while the shared library's event loop runs - with a request still waiting
// for its answer, or after the answer came - ends by itself, on every OS: the loop's thread is
// neither joined nor waited for once the system has ended it.
#include "RawHttpListener.h"
#include "RunProcess.h"
#include "StallingPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

// Far above what an ending takes (well under a second, also under Wine); a child that waits for
// its event loop in vain would never end at all, or only after the loop's own give-up wait.
constexpr auto kBound = std::chrono::seconds(60);

plxtest::ProcessResult RunChild(const std::string& url, const char* mode) {
    auto run = std::make_shared<std::packaged_task<plxtest::ProcessResult()>>([url, mode] {
        return plxtest::runProcess({PLX_ASYNC_EXIT_CHILD, url, mode});
    });
    std::future<plxtest::ProcessResult> result = run->get_future();
    std::thread([run] { (*run)(); }).detach();
    if (result.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the child did not end within " << kBound.count() << " s";
        return {};
    }
    return result.get();
}

TEST(AsyncExit, AProcessEndsWithARequestPendingAndAfterItsAnswer) {
    plxtest::StallingPeer silent(plxtest::StallingPeer::Mode::Silent);
    const plxtest::ProcessResult pending = RunChild(silent.Url("/servlet/plx/checkout"), "pending");
    EXPECT_EQ(pending.exitCode, 0) << pending.err;

    plxtest::RawHttpListener server;
    server.Script({.status = 200, .body = std::string(100000, 'b')});
    const plxtest::ProcessResult finished = RunChild(server.Url("/servlet/plx/checkout"), "finished");
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
}

} // namespace
