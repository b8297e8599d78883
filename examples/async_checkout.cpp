// async_checkout URL TICKET SECONDS TARGET...: the classic asynchronous client. Starts the
// check-out of TICKET from URL (the action URL ".../servlet/plx/checkout") into the TARGETs,
// waits for its end, and cancels it when it has not ended after SECONDS (0: never). Exit status
// 0 when every file arrived, 3 when cancelled, 1 on another failure.
#include <TYNPLXClient/TYNFileOutputStreamSource.h>
#include <TYNPLXClient/TYNHttpClient.h>
#include <TYNPLXClient/TYNPLXAsyncClient.h>
#include <TYNPLXClient/TYNPLXClientErrors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The monitor of an asynchronous check-out: called on the library's event-loop thread, so every
// member that the waiting thread reads is guarded. The library holds a reference (AddRef) until
// the transfer has ended; EndTransfer comes last, right after SetStatus.
class WaitingMonitor final : public TYNIPLXClientMonitorTS {
public:
    long AddRef() override { return ++refs_; }
    long Release() override {
        const long left = --refs_;
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
        return left;
    }
    long StartTransfer(uint64_t totalBytes, int fileCount) override {
        std::fprintf(stderr, "%d file(s), %llu bytes\n", fileCount,
                     static_cast<unsigned long long>(totalBytes));
        return S_OK;
    }
    long StartFile(TYNSysTSUnicodeString, uint64_t) override { return S_OK; }
    long EndFile() override { return S_OK; }
    long Progress(uint64_t bytes) override { // a delta, not a running total
        done_ += bytes;
        return S_OK;
    }
    long PushError(TYNSysTSUnicodeString, TYNSysTSUnicodeString message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message.ToUnicodeString().ToUTF8());
        return S_OK;
    }
    long SetStatus(long status) override {
        status_ = status;
        return S_OK;
    }
    long EndTransfer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        return S_OK;
    }
    // Until the end, and the library's reference given back; false when the limit passed first.
    bool waitFor(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto done = [this] { return ended_ && refs_.load() == 1; };
        if (limit.count() == 0) {
            changed_.wait(lock, done);
            return true;
        }
        return changed_.wait_for(lock, limit, done);
    }
    long status() const { return status_.load(); }
    uint64_t bytes() const { return done_.load(); }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::atomic<long> refs_{1}; // this program's own reference
    std::atomic<long> status_{E_FAIL};
    std::atomic<uint64_t> done_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::vector<std::string> messages_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 5)
        return std::fprintf(stderr, "usage: async_checkout URL TICKET SECONDS TARGET...\n"), 2;
    TYNListValTYNUnicodeString targets;
    for (int i = 4; i < argc; ++i)
        targets.Append(TYNUnicodeString(std::filesystem::absolute(argv[i]).string()));
    TYNUnicodeString zipDirectory(std::filesystem::current_path().string());
    TYNFileOutputStreamSource sink(targets, zipDirectory, nullptr); // must live until EndTransfer
    WaitingMonitor monitor;
    const TYNUnicodeString cookie("JSESSIONID=async-example");
    // This check-out's own cancel flag: it goes with the transfer to the event-loop thread.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    long result = 0;
    {
        const TYNHttpCallCancelScope cancelScope(cancel);
        const TYNPLXCallMessages before; // what fails before the request went out
        TYNListValTYNUnicodeString names, values;
        result = TYNPLXAsyncClient::Checkout(TYNUnicodeString(argv[2]), TYNUnicodeString(argv[1]), cookie,
                                             names, values, &sink, TYNUnicodeString(), &monitor,
                                             TYNPLXClient::StreamHandlerAuto, nullptr);
        if (result < 0) {
            for (const TYNUnicodeString& message : before.Messages())
                std::fprintf(stderr, "%s\n", message.ToUTF8().c_str());
            return std::fprintf(stderr, "check-out not sent: 0x%08lx\n", result & 0xffffffffL), 1;
        }
    }
    const bool cancelled = !monitor.waitFor(std::chrono::seconds(std::strtol(argv[3], nullptr, 10)));
    if (cancelled) {
        cancel->store(true); // ends within about a second, also while nothing arrives
        monitor.waitFor(std::chrono::seconds(0));
    }
    result = monitor.status();
    if (result < 0) {
        for (const std::string& message : monitor.messages())
            std::fprintf(stderr, "%s\n", message.c_str());
        std::fprintf(stderr, "check-out %s: 0x%08lx\n", cancelled ? "cancelled" : "failed",
                     result & 0xffffffffL);
        return cancelled ? 3 : 1;
    }
    std::printf("checked out %llu bytes into %d file(s)\n", static_cast<unsigned long long>(monitor.bytes()),
                argc - 4);
    return 0;
}
