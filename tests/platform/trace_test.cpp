/*
 * Checks which trace channels write, what their lines look like, and how a log sink takes the
 * place of the channel's output. The output tests set the environment through a scoped object
 * first, then create channels, log, and read the file back. The sink test instead enables its
 * channel directly and steers three threads through a sink that blocks, to show when replacing a
 * sink has to wait.
 */
#include "RZVSysTrace.h"

#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Points RZV_TRACE_FILE at a fresh file and RZV_TRACE at the given channels while it lives.
class TraceFile {
public:
    // Has to be constructed ahead of the channels under test, so that both variables are set when
    // those channels are created.
    explicit TraceFile(const char* channels) {
        path_ = (std::filesystem::temp_directory_path() / "tyn-trace-XXXXXX").string();
        const int fd = ::mkstemp(path_.data());
        if (fd >= 0)
            ::close(fd);
        plxtest::setEnvironmentVariable("RZV_TRACE_FILE", path_.c_str());
        plxtest::setEnvironmentVariable("RZV_TRACE", channels);
    }
    ~TraceFile() {
        plxtest::removeEnvironmentVariable("RZV_TRACE_FILE");
        plxtest::removeEnvironmentVariable("RZV_TRACE");
        ::unlink(path_.c_str());
    }
    // Opens the file anew on each call. Tests read it while their channels are still alive, so a
    // line must have reached the file when the logging call returns.
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string path_;
};

// The stamp takes 24 characters: 10 for the date, a blank, 12 for the time with milliseconds, and
// a blank. Hence the substr(24) in the tests.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");

TEST(Trace, WritesTimeStampedLinesWithChannelAndSeverity) {
    TraceFile file(" Other , TraceFormat");
    RZVSysTrace trace("TraceFormat");
    ASSERT_TRUE(trace.IsActive());
    trace.Info("count %d of %s", 3, "files");
    trace.Warning("ends with a line feed\n");
    trace.Error("/some/dir/source.cpp", 42, "failed: %x", 0x80004005u);
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    EXPECT_EQ(lines[0].substr(24), "[TraceFormat] INFO count 3 of files");
    EXPECT_EQ(lines[1].substr(24), "[TraceFormat] WARN ends with a line feed");
    EXPECT_EQ(lines[2].substr(24), "[TraceFormat] ERROR failed: 80004005 (source.cpp:42)");
}

TEST(Trace, InactiveChannelWritesNothingUntilEnabledAtRunTime) {
    TraceFile file("TraceSomethingElse");
    RZVSysTrace before("TraceLate");
    EXPECT_FALSE(before.IsActive());
    before.Info("dropped");
    EXPECT_TRUE(file.Lines().empty());

    // One of the two names belongs to a channel that exists already, the other to one created
    // afterwards; enabling has to reach both.
    RZVSysTraceEnable("TraceLate,TraceFuture");
    EXPECT_TRUE(before.IsActive());
    RZVSysTrace future("TraceFuture");
    EXPECT_TRUE(future.IsActive());
    RZVSysTrace unrelated("TraceUnrelated");
    EXPECT_FALSE(unrelated.IsActive());
    before.Info("kept");
    future.Info("kept too");
    unrelated.Info("dropped");
    EXPECT_EQ(file.Lines().size(), 2u);
}

TEST(Trace, LinesOfConcurrentThreadsNeverInterleave) {
    TraceFile file("all");
    RZVSysTrace trace("TraceThreads");
    const std::string payload(3000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                trace.Info("t%d %s", t, payload.c_str());
        });
    for (auto& th : threads)
        th.join();
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 800u);
    // Matches from end to end, so a line holding a piece of another thread's text fails even if
    // the count of 4 * 200 = 800 is right.
    const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[TraceThreads\] INFO t[0-3] p{3000}$)");
    for (const std::string& line : lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
}

TEST(Trace, FactoryCreatesNamedChannelAndRejectsNullOutput) {
    RZVSysTrace* created = nullptr;
    ASSERT_EQ(RZVSysTraceCreate__(&created, "TraceFactory"), S_OK);
    // The caller owns the created channel, so it is deleted here.
    std::unique_ptr<RZVSysTrace> owned(created);
    EXPECT_EQ(owned->Name(), "TraceFactory");
    EXPECT_LT(RZVSysTraceCreate__(nullptr, "x"), 0);
}

} // namespace

namespace {

// A sink that holds its first call until released.
struct HoldingSink {
    static void take(void* context, const char* /*level*/, const char* text) {
        auto* self = static_cast<HoldingSink*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->lines.emplace_back(text);
        self->entered = true;
        self->changed.notify_all();
        // Waiting gives up the mutex, which lets the test see entered and set released while this
        // call is still running. Once released is set, further calls return without blocking.
        self->changed.wait(lock, [self] { return self->released; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool entered = false;
    bool released = false;
};

void dropsAndReplacesItself(void* context, const char* /*level*/, const char* /*text*/) {
    ++*static_cast<int*>(context);
    TYNSetLogSink(nullptr, nullptr); // from inside a sink: must not wait for this very call
}

TEST(LogSink, ReplacingASinkWaitsForItsRunningCallOnlyAndASinkMayReplaceItself) {
    RZVSysTrace channel("LogSinkTest");
    channel.SetActive(true);
    HoldingSink holding;
    TYNSetLogSink(&HoldingSink::take, &holding, TYN_LOG_TRACED);
    std::thread logging([&channel] { channel.Info("held"); });
    {
        // Without this wait the sink could be replaced before the logging thread had entered it,
        // and there would be no running call to wait for.
        std::unique_lock<std::mutex> lock(holding.mutex);
        holding.changed.wait(lock, [&holding] { return holding.entered; });
    }
    std::atomic<bool> replaced{false};
    int calls = 0;
    std::thread replacing([&] {
        TYNSetLogSink(&dropsAndReplacesItself, &calls, TYN_LOG_TRACED);
        replaced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(replaced.load()); // the old sink's call still runs
    {
        std::lock_guard<std::mutex> lock(holding.mutex);
        holding.released = true;
    }
    holding.changed.notify_all();
    logging.join();
    replacing.join();
    EXPECT_TRUE(replaced.load());
    // This message reaches the second sink, which counts it and removes itself; the next one finds
    // no sink, so calls stays at 1.
    channel.Info("to the new sink");
    channel.Info("back to the channel's output");
    EXPECT_EQ(calls, 1);
    // The sink gets the channel and text without time stamp or severity. No lock is needed, as
    // both threads have been joined.
    EXPECT_EQ(holding.lines, std::vector<std::string>{"[LogSinkTest] held"});
}

} // namespace
