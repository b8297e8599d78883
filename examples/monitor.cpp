// monitor URL TICKET LIMIT FILE...: the classic API's monitor. Checks the FILEs in at URL (the
// action URL ".../servlet/plx/checkin") with a monitor that shows the progress and cancels the
// upload once LIMIT bytes were read (0: never). Exit status 0 on success, 3 when cancelled, 1
// on another failure.
#include <TYNPLXClient/TYNFileInputStreamSource.h>
#include <TYNPLXClient/TYNPLXClient.h>
#include <TYNPLXClient/TYNPLXClientErrors.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Called on the thread that called Checkin. Progress receives the bytes read since the last call
// (a delta, not a running total); answering E_FAIL or E_ABORT stops the transfer.
class PrintingMonitor final : public TYNIPLXClientMonitor {
public:
    explicit PrintingMonitor(uint64_t limit) : limit_(limit) {}
    long StartTransfer(uint64_t totalBytes, uint64_t count) override {
        total_ = totalBytes;
        std::fprintf(stderr, "%llu file(s), %llu bytes\n", static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(totalBytes));
        return S_OK;
    }
    long StartFile(TYNUnicodeString& name, uint64_t size) override {
        std::fprintf(stderr, "%s (%llu bytes)\n", name.ToUTF8().c_str(),
                     static_cast<unsigned long long>(size));
        return S_OK;
    }
    long EndFile() override { return S_OK; }
    long Progress(uint64_t bytes) override {
        done_ += bytes;
        std::fprintf(stderr, "\r%llu / %llu", static_cast<unsigned long long>(done_),
                     static_cast<unsigned long long>(total_));
        if (limit_ > 0 && done_ >= limit_) {
            cancelled_ = true;
            return E_ABORT;
        }
        return S_OK;
    }
    long EndTransfer() override { return S_OK; }
    long PushError(TYNUnicodeString& context, TYNUnicodeString& message) override {
        std::fprintf(stderr, "%s %s\n", context.ToUTF8().c_str(), message.ToUTF8().c_str());
        return S_OK;
    }
    bool cancelled() const { return cancelled_; }

private:
    uint64_t limit_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    bool cancelled_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 5)
        return std::fprintf(stderr, "usage: monitor URL TICKET LIMIT FILE...\n"), 2;
    TYNListValTYNUnicodeString paths;
    for (int i = 4; i < argc; ++i)
        paths.Append(TYNUnicodeString(std::filesystem::absolute(argv[i]).string()));
    TYNFileInputStreamSource files(paths, 1);
    PrintingMonitor monitor(std::strtoull(argv[3], nullptr, 10));
    TYNListValTYNUnicodeString names, values;
    TYNUnicodeString reply;
    const TYNUnicodeString cookie("JSESSIONID=monitor-example");
    // Only this call's messages, even when other threads fail under the same cookie meanwhile.
    TYNPLXCallMessages messages;
    const long result = TYNPLXClient::Checkin(TYNUnicodeString(argv[2]), TYNUnicodeString(argv[1]), cookie,
                                              names, values, &files, TYNUnicodeString(), reply, &monitor,
                                              nullptr, TYNPLXClient::StreamHandlerPlain);
    std::fprintf(stderr, "\n");
    if (result < 0) {
        for (const TYNUnicodeString& message : messages.Messages())
            std::fprintf(stderr, "%s\n", message.ToUTF8().c_str());
        std::fprintf(stderr, "check-in %s: 0x%08lx\n", monitor.cancelled() ? "cancelled" : "failed",
                     result & 0xffffffffL);
        return monitor.cancelled() ? 3 : 1;
    }
    std::printf("%s\n", reply.ToUTF8().c_str());
    return 0;
}
