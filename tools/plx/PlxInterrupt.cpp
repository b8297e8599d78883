// Signal handling and failure hints of plx. The handler (PlxPlatform) only records the signal, or
// for a second SIGINT ends the process; the transfer's own thread notices the record through the
// cancel hook and cleans up.
#include "PlxInterrupt.h"

#include "PlxPlatform.h"
#include "TYNHttpClient.h"

#include <atomic>
#include <csignal>

namespace plx {

namespace {

// Read by the transport thread as well: a lock-free atomic, which a signal handler may set.
std::atomic<int> gSignal{0};
// A process ended by a signal exits with this plus the signal's number, as shells report it.
constexpr int kSignalExitBase = 128;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Records the first stop signal; false when one came before.
bool recordStop(int signal) {
    int none = 0;
    return gSignal.compare_exchange_strong(none, signal);
}

int cancelRequested(void*) {
    return gSignal.load() != 0 ? 1 : 0;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

} // namespace

void installInterruptHandling() {
    installStopHandlers(&recordStop);
    TYNHttpSetCancelHook(&cancelRequested, nullptr);
}

int interruptSignal() {
    return gSignal.load();
}

// A signal that came once the operation had succeeded (its files delivered) interrupted nothing.
int exitStatusAfterInterrupt(int status) {
    const int signal = interruptSignal();
    return signal != 0 && status != 0 ? kSignalExitBase + signal : status;
}

std::vector<std::string> failureHints(const std::vector<std::string>& messages) {
    bool untrusted = false, badBundle = false, noActionPath = false;
    for (const std::string& message : messages) {
        if (contains(message, "SSL certificate problem") || contains(message, "certificate verify failed") ||
            contains(message, "CertGetCertificateChain trust error"))
            untrusted = true;
        if (contains(message, "error setting certificate file") ||
            contains(message, "error reading CA file") || contains(message, "problem with the SSL CA cert") ||
            contains(message, "failed to open CA file"))
            badBundle = true;
        if (contains(message, "invalid PLX URL"))
            noActionPath = true;
    }
    std::vector<std::string> hints;
    if (badBundle)
        hints.push_back("hint: PLX_CA_FILE must name a readable CA bundle (PEM)");
    else if (untrusted)
        hints.push_back(
            "hint: the server's certificate is not trusted; set PLX_CA_FILE to the CA bundle (PEM) "
            "that issued it");
    if (noActionPath)
        hints.push_back("hint: the URL must hold the action path /servlet/plx/<action>, as in "
                        "http://HOST:PORT/plx/servlet/plx/ping");
    return hints;
}

} // namespace plx
