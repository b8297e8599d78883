// A small forwarding HTTP proxy on 127.0.0.1 for the proxy tests: it takes requests in absolute
// form ("POST http://127.0.0.1:8080/plx/servlet/plx/checkin HTTP/1.1"), records their targets,
// and forwards each to its origin server in origin form with "Connection: close", relaying the
// bytes both ways until the server closes. Only loopback origins are forwarded (anything else
// is answered 403). It stops by itself when destroyed.
//
//   plxtest::ForwardingProxy proxy;
//   ... run a client with http_proxy=proxy.Url() ...
//   EXPECT_EQ(proxy.Targets().size(), 1u);
#pragma once

#include "LoopbackListener.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plxtest {

class ForwardingProxy {
public:
    ForwardingProxy();  // listens on 127.0.0.1, ephemeral port
    ~ForwardingProxy(); // stops accepting, ends every relay, joins its threads
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    // "http://127.0.0.1:<port>"
    std::string Url() const;
    // The request targets as they arrived (absolute form), in arrival order.
    std::vector<std::string> Targets() const;

private:
    bool Accepted(int client);
    void Relay(int client);

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<int> sockets_; // open client and origin sockets, shut down on destruction
    LoopbackListener listener_{"ForwardingProxy"};
};

} // namespace plxtest
