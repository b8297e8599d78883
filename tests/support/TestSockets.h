// The few socket calls of the test peers that differ between POSIX and Winsock, so that the peers
// are written once: a loopback TCP socket, closing it, waiting on sockets, socket options and
// the last socket error. Sockets are ints on both (Winsock's handles are small numbers).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace plxtest {

#ifdef _WIN32
constexpr int kNoSignal = 0; // Winsock raises no signal on a closed peer
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
using SocketLength = int;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
using SocketLength = socklen_t;
#endif

// A TCP socket (not inherited by child processes); -1 when none could be made.
inline int openTcpSocket() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return -1;
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline int acceptSocket(int listening) {
#ifdef _WIN32
    const SOCKET s = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

inline void closeSocket(int fd) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

// An entry for pollSockets.
inline pollfd pollEntry(int fd, short events) {
    pollfd entry{};
    entry.fd = static_cast<decltype(entry.fd)>(fd);
    entry.events = events;
    return entry;
}

inline int pollSockets(pollfd* fds, unsigned count, int timeoutMs) {
#ifdef _WIN32
    return ::WSAPoll(fds, count, timeoutMs);
#else
    return ::poll(fds, count, timeoutMs);
#endif
}

// True when the last failed call was interrupted by a signal.
inline bool interruptedSocketCall() {
#ifdef _WIN32
    return ::WSAGetLastError() == WSAEINTR;
#else
    return errno == EINTR;
#endif
}

// True when the last failed call may simply be tried again (interrupted, or nothing ready yet).
inline bool retryableSocketError() {
#ifdef _WIN32
    const int e = ::WSAGetLastError();
    return e == WSAEINTR || e == WSAEWOULDBLOCK;
#else
    return errno == EINTR || errno == EAGAIN;
#endif
}

template <class T> int setSocketOption(int fd, int level, int name, const T& value) {
    return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Send and receive time-outs in whole seconds.
inline void setSocketTimeouts(int fd, int seconds) {
#ifdef _WIN32
    const DWORD timeout = static_cast<DWORD>(seconds) * 1000;
#else
    const timeval timeout{seconds, 0};
#endif
    setSocketOption(fd, SOL_SOCKET, SO_RCVTIMEO, timeout);
    setSocketOption(fd, SOL_SOCKET, SO_SNDTIMEO, timeout);
}

// Connects a new socket to 127.0.0.1:port; -1 when that fails.
inline int connectLoopback(int port) {
    const int fd = openTcpSocket();
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closeSocket(fd);
        return -1;
    }
    return fd;
}

} // namespace plxtest
