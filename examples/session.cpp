// session BASE TICKET DIR WAIT_MS [FILE...]: the modern C++ layer. Checks the FILEs in under
// TICKET and checks them out again into DIR (under the server's names) when FILEs are given; then
// starts an asynchronous check-out of TICKET into DIR/async and cancels it from another thread
// unless it has ended within WAIT_MS milliseconds. BASE is the server's URL up to
// ".../servlet/plx/". Exit status: 0, or 1 when a step failed (its messages on stderr); the last
// line says how the asynchronous check-out ended.
#include <TYNPLXClient/TYNPLXSession.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

int report(const char* step, const tynplx::Result& result) {
    for (const std::string& message : result.messages) // this call's own messages, oldest first
        std::fprintf(stderr, "%s\n", message.c_str());
    std::fprintf(stderr, "%s failed: 0x%08lx\n", step, result.code & 0xffffffffL);
    return 1;
}

// Check-in with progress, then check-out into dir.
int roundTrip(const tynplx::Session& session, const std::string& ticket, const std::filesystem::path& dir,
              const std::vector<std::filesystem::path>& files) {
    tynplx::CallOptions options;
    options.progress = [](std::uint64_t done, std::uint64_t total) {
        std::fprintf(stderr, "\rsent %llu of %llu bytes", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
    };
    const tynplx::Result sent = session.checkin(ticket, files, options);
    std::fprintf(stderr, "\n");
    if (!sent)
        return report("check-in", sent);
    std::printf("receipt: %s\n", sent.receipt.c_str());

    std::filesystem::create_directories(dir);
    const tynplx::Result got = session.checkout_into(ticket, dir);
    if (!got)
        return report("check-out", got);
    for (const std::filesystem::path& file : got.files)
        std::printf("delivered %s\n", file.string().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5)
        return std::fprintf(stderr, "usage: session BASE TICKET DIR WAIT_MS [FILE...]\n"), 2;
    const std::string ticket = argv[2];
    const std::filesystem::path dir = argv[3];
    const std::chrono::milliseconds wait(std::stol(argv[4]));
    const std::vector<std::filesystem::path> files(argv + 5, argv + argc);

    // Settings travel with each call: no environment variable needs to be set.
    tynplx::Session session(argv[1], "JSESSIONID=example", "", "", {{"PLX_STALL_TIMEOUT_S", "30"}});

    std::filesystem::create_directories(dir / "async");
    if (!files.empty()) {
        const int failed = roundTrip(session, ticket, dir, files);
        if (failed != 0)
            return failed;
    }

    tynplx::AsyncCheckout running = session.checkout_into_async(ticket, dir / "async");
    if (!running.wait_for(wait))
        std::thread([&running] { running.cancel(); }).join(); // any thread may cancel
    const tynplx::Result async = running.wait();
    if (async.code == E_ABORT)
        std::printf("asynchronous check-out: cancelled\n");
    else if (async)
        std::printf("asynchronous check-out: %zu file(s)\n", async.files.size());
    else
        return report("asynchronous check-out", async);
    return 0;
}
