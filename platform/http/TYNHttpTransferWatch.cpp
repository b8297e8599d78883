// The limits of one transfer: the stall clock, the speed floor and the deadline, all counted in
// the transfer's own time (see TransferWatch in TYNHttpInternal.h).

#include "TYNHttpInternal.h"

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

namespace tynhttp {

namespace {

std::chrono::seconds Seconds(long count) {
    return std::chrono::seconds(count);
}

#if defined(__linux__)

// Bytes the socket has sent (and seen acknowledged) and received over its whole life.
bool SocketCount(curl_socket_t socket, uint64_t& count) {
    if (socket == CURL_SOCKET_BAD)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    count = info.tcpi_bytes_acked + info.tcpi_bytes_received;
    return true;
}

// The connection sockets libcurl opened through OpenSocket and has not closed yet, so that a
// transfer can find its own among them once libcurl says which connection it got (a new one or
// one from the shared cache, possibly opened for another transfer).
struct SocketRegistry {
    std::mutex mutex;
    std::vector<curl_socket_t> open_synced;
};

SocketRegistry& Sockets() {
    static auto* registry = new SocketRegistry;
    return *registry;
}

curl_socket_t OpenSocket(void*, curlsocktype purpose, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD || purpose != CURLSOCKTYPE_IPCXN)
        return fd;
    SocketRegistry& sockets = Sockets();
    std::lock_guard<std::mutex> lock(sockets.mutex);
    try {
        sockets.open_synced.push_back(fd);
    } catch (const std::bad_alloc&) {
        // Not watched at the socket level; libcurl's own counts still are.
    }
    return fd;
}

int CloseSocket(void*, curl_socket_t fd) {
    {
        SocketRegistry& sockets = Sockets();
        std::lock_guard<std::mutex> lock(sockets.mutex);
        auto& open = sockets.open_synced;
        open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    }
    return ::close(fd);
}

int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// libcurl has a connection for the transfer and is about to send the request: the socket with
// the connection's two ports is the transfer's.
int OnConnectionReady(void* self, char*, char*, int remotePort, int localPort) {
    curl_socket_t found = CURL_SOCKET_BAD;
    {
        SocketRegistry& sockets = Sockets();
        std::lock_guard<std::mutex> lock(sockets.mutex);
        for (const curl_socket_t fd : sockets.open_synced) {
            sockaddr_storage local{};
            sockaddr_storage remote{};
            socklen_t localLength = sizeof local;
            socklen_t remoteLength = sizeof remote;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 &&
                PortOf(local) == localPort && PortOf(remote) == remotePort) {
                found = fd;
                break;
            }
        }
    }
    static_cast<TransferWatch*>(self)->UseSocket(found);
    return CURL_PREREQFUNC_OK;
}

#else

bool SocketCount(curl_socket_t, uint64_t&) {
    return false;
}

#endif

} // namespace

void WatchSocketOf(CURL* easy, TransferWatch& watch, FirstFailure& set) {
#if defined(__linux__)
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket));
    set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket));
    set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnectionReady));
    set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &watch));
#else
    (void)easy;
    (void)watch;
    (void)set;
#endif
}

void TransferWatch::UseSocket(curl_socket_t socket) {
    socket_ = socket;
    socketSeen_ = 0;
    if (!SocketCount(socket_, socketSeen_))
        socket_ = CURL_SOCKET_BAD;
}

void TransferWatch::Reset(const TransferLimits& settings) {
    errorText[0] = '\0';
    limits = settings;
    heldByUs = false;
    end = End::None;
    lastTick_ = Clock::now();
    active_ = Clock::duration::zero();
    lastMovedAt_ = Clock::duration::zero();
    moved_ = 0;
    headerBytes_ = 0;
    socketBytes_ = 0;
    socketSeen_ = 0;
    socket_ = CURL_SOCKET_BAD;
    tooSlowBytes_ = 0;
    sampleCount_ = 0;
    sampleNext_ = 0;
    // Set up on the thread that starts the transfer: the cancel flag of its current call goes with it.
    callCancel = TYNHttpCallCancelScope::Current();
    operation = TYNHttpOperationScope::Current();
    KeepSample();
}

TransferWatch::Clock::duration TransferWatch::OperationTime() const {
    if (!operation)
        return active_;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(operation->usedNanoseconds.load(std::memory_order_relaxed)));
}

void TransferWatch::Tick() {
    const Clock::time_point now = Clock::now();
    if (!heldByUs) {
        active_ += now - lastTick_;
        if (operation)
            operation->usedNanoseconds.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastTick_).count(),
                std::memory_order_relaxed);
    }
    lastTick_ = now;
}

uint64_t TransferWatch::Moved(curl_off_t down, curl_off_t up) {
    // Only what the socket moved since the transfer got it counts: a connection from the cache
    // brings the count of its earlier life.
    uint64_t count = 0;
    if (SocketCount(socket_, count) && count >= socketSeen_) {
        socketBytes_ += count - socketSeen_;
        socketSeen_ = count;
    }
    const uint64_t counted =
        static_cast<uint64_t>(down > 0 ? down : 0) + static_cast<uint64_t>(up > 0 ? up : 0) + headerBytes_;
    return std::max({moved_, counted, socketBytes_});
}

void TransferWatch::KeepSample() {
    samples_[sampleNext_] = Sample{active_, moved_};
    sampleNext_ = (sampleNext_ + 1) % kSamples;
    sampleCount_ = std::min(sampleCount_ + 1, kSamples);
}

bool TransferWatch::MovedInLastWindow(Clock::duration window, uint64_t& moved) const {
    if (active_ < window)
        return false;
    // The newest sample at least a window old.
    bool found = false;
    uint64_t then = 0;
    Clock::duration newest = Clock::duration::min();
    for (size_t i = 0; i < sampleCount_; ++i) {
        const Sample& sample = samples_[i];
        if (active_ - sample.at >= window && sample.at > newest) {
            newest = sample.at;
            then = sample.moved;
            found = true;
        }
    }
    if (!found)
        return false;
    moved = moved_ - then;
    return true;
}

bool TransferWatch::LimitReached(curl_off_t down, curl_off_t up) {
    Tick();
    const uint64_t moved = Moved(down, up);
    if (moved != moved_) {
        moved_ = moved;
        lastMovedAt_ = active_;
    }
    const Clock::duration window = Seconds(limits.stallSeconds);
    if (limits.stallSeconds > 0 && sampleCount_ > 0) {
        const Sample& last = samples_[(sampleNext_ + kSamples - 1) % kSamples];
        if (active_ - last.at >= window / 32)
            KeepSample();
    }
    if (limits.maxSeconds > 0 && OperationTime() >= Seconds(limits.maxSeconds)) {
        end = End::Deadline;
        return true;
    }
    if (limits.stallSeconds > 0 && active_ - lastMovedAt_ >= window) {
        end = End::Stalled;
        return true;
    }
    uint64_t inWindow = 0;
    if (limits.stallSeconds > 0 && limits.minBytesPerSecond > 0 && MovedInLastWindow(window, inWindow) &&
        inWindow <
            static_cast<uint64_t>(limits.minBytesPerSecond) * static_cast<uint64_t>(limits.stallSeconds)) {
        tooSlowBytes_ = inWindow;
        end = End::TooSlow;
        return true;
    }
    return false;
}

long TransferWatch::Result(CURLcode code) const {
    if (code == CURLE_OK)
        return S_OK;
    switch (end) {
    case End::Stalled:
    case End::TooSlow:
    case End::Deadline:
        return TYN_HTTP_E_TIMEOUT;
    case End::Cancelled:
        return E_ABORT;
    case End::None:
        break;
    }
    return MapCurlError(code);
}

std::string TransferWatch::Reason(CURLcode code) const {
    if (code == CURLE_OK)
        return std::string();
    char text[128];
    switch (end) {
    case End::Stalled:
        std::snprintf(text, sizeof text, "Transfer timed out: no byte moved for %ld seconds",
                      limits.stallSeconds);
        return text;
    case End::TooSlow:
        std::snprintf(text, sizeof text, "Transfer too slow: %llu bytes in the last %ld s",
                      static_cast<unsigned long long>(tooSlowBytes_), limits.stallSeconds);
        return text;
    case End::Deadline:
        std::snprintf(text, sizeof text, "Transfer deadline of %ld s reached", limits.maxSeconds);
        return text;
    case End::Cancelled:
        return "Transfer cancelled";
    case End::None:
        break;
    }
    if (errorText[0] != '\0')
        return errorText;
    return curl_easy_strerror(code);
}

} // namespace tynhttp
