// A loopback peer that misbehaves on purpose, for the fault tests: it accepts connections on
// 127.0.0.1 (ephemeral port) and then, on every connection, does what its mode says and never
// more. It stops by itself when destroyed (every socket closed, every thread joined).
//
//   plxtest::StallingPeer peer(plxtest::StallingPeer::Mode::Silent);
//   ... a request to peer.Url("/plx/servlet/plx/ping") never gets an answer ...
#pragma once

#include "LoopbackListener.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plxtest {

class StallingPeer {
public:
    enum class Mode {
        Silent,      // reads every byte sent (request and body), never answers
        NeverRead,   // reads nothing (with answerPings: nothing after the first request's headers),
                     // so an upload stops once the socket buffers are full
        HalfBody,    // after the request headers: a 200 announcing bodyBytes (with the headers of a
                     // one-file check-out answer), half of them, then silence
        Trickle,     // as HalfBody, but one byte per trickleMs until bodyBytes were sent
        SlowRead,    // reads at most 64 KiB per trickleMs, never answers
        TrickleHead, // after the request headers: "HTTP/1.1 200 OK", then a header line of bodyBytes
                     // bytes, one per trickleMs, then an empty body
    };

    // answerPings: a GET (the ping before a transfer) gets a proper short answer; the mode applies
    // to the other requests.
    explicit StallingPeer(Mode mode, uint64_t bodyBytes = 65536, int trickleMs = 0, bool answerPings = false);
    ~StallingPeer();
    StallingPeer(const StallingPeer&) = delete;
    StallingPeer& operator=(const StallingPeer&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path) const;
    int Connections() const { return connections_.load(); }
    // Request bytes received so far, over all connections.
    uint64_t BytesReceived() const { return received_.load(); }

private:
    void Serve(int fd);

    const Mode mode_;
    const uint64_t bodyBytes_;
    const int trickleMs_;
    const bool answerPings_;
    std::atomic<int> connections_{0};
    std::atomic<uint64_t> received_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    LoopbackListener listener_;
};

} // namespace plxtest
