// K check-outs at once through the asynchronous client, in one process: every transfer runs on
// the one transport thread, so this shows what concurrent transfers cost that loop (checksums
// included). Used by bench/compare; not a Google Benchmark.
//
//   async_checkout_bench URL TICKET NAME COUNT OUT_DIR checksum|no-checksum
//
// Check-out i downloads the ticket's one file, named NAME by the server, into OUT_DIR/i/NAME (the
// directory must exist). Prints "seconds=<wall> transfers=<COUNT> failed=<n>"; exit 1 when a
// transfer failed.
#include "TYNFileOutputStreamSource.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts the end of one transfer and lets main wait for it (and for the library's reference).
class EndMonitor final : public TYNIPLXClientMonitorTS {
public:
    long AddRef() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++references_;
    }
    long Release() override {
        std::lock_guard<std::mutex> lock(mutex_);
        --references_;
        changed_.notify_all();
        return references_;
    }
    long StartTransfer(uint64_t, int) override { return S_OK; }
    long EndFile() override { return S_OK; }
    long Progress(uint64_t) override { return S_OK; }
    long EndTransfer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        return S_OK;
    }
    long SetStatus(long status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        return S_OK;
    }
    long WaitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ended_ && references_ == 1; });
        return status_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long references_ = 1;
    bool ended_ = false;
    long status_ = E_FAIL;
};

struct Transfer {
    std::unique_ptr<TYNFileOutputStreamSource> sink;
    EndMonitor monitor;
    long started = E_FAIL;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s URL TICKET NAME COUNT OUT_DIR checksum|no-checksum\n", argv[0]);
        return 2;
    }
    const TYNUnicodeString url(argv[1]);
    const TYNUnicodeString ticket(argv[2]);
    const std::string fileName = argv[3];
    const int count = std::atoi(argv[4]);
    const std::string outDir = argv[5];
    TYNUnicodeString checksum(std::strcmp(argv[6], "checksum") == 0 ? "true" : "false");
    TYNHashDico options;
    options.Put("networkcheckoutchecksum", &checksum);
    const TYNUnicodeString cookie("xxx=xxx");

    std::vector<Transfer> transfers(static_cast<size_t>(count));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        Transfer& t = transfers[static_cast<size_t>(i)];
        // The sink matches the server's file name to the base name of a target; a directory per
        // transfer lets every transfer take the same file.
        TYNListValTYNUnicodeString paths;
        paths.Append(TYNUnicodeString((outDir + "/" + std::to_string(i) + "/" + fileName).c_str()));
        TYNUnicodeString noZipDir;
        t.sink = std::make_unique<TYNFileOutputStreamSource>(paths, noZipDir, nullptr);
        TYNListValTYNUnicodeString names;
        TYNListValTYNUnicodeString values;
        t.started =
            TYNPLXAsyncClient::Checkout(ticket, url, cookie, names, values, t.sink.get(), TYNUnicodeString(),
                                        &t.monitor, TYNPLXClient::StreamHandlerPlain, &options);
    }
    int failed = 0;
    for (Transfer& t : transfers) {
        long result = t.started;
        if (result >= 0)
            result = t.monitor.WaitForEnd();
        if (result < 0)
            ++failed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.6f transfers=%d failed=%d\n", seconds, count, failed);
    return failed == 0 ? 0 : 1;
}
