// A small HTTP/1.1 listener on 127.0.0.1 for transport tests: it records every request exactly as
// the bytes arrived, answers from a script (one response per request, in order), counts the TCP
// connections it accepted and can misbehave on purpose (delay, drop mid-body, close without an
// answer, answer before reading the body). It stops by itself when destroyed.
//
//   plxtest::RawHttpListener server;
//   server.Script({.status = 200, .body = "pong"});
//   ... client talks to server.Url("/servlet/plx/ping") ...
//   EXPECT_EQ(server.Requests().size(), 1u);
#pragma once

#include "LoopbackListener.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plxtest {

struct ScriptedResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers = {}; // "Name: value", without CR LF
    std::string body = {};
    bool chunked = false;            // send the body with Transfer-Encoding: chunked
    bool closeAfter = false;         // add "Connection: close" and close after the answer
    int64_t dropAfterBodyBytes = -1; // >= 0: send that many body bytes, then close
    bool dropWithoutAnswer = false;  // read the request, then close without answering
    bool answerBeforeBody = false;   // answer once the request headers are in, then read the body
    int delayMs = 0;                 // wait this long before answering
};

class RawHttpListener {
public:
    RawHttpListener();  // listens on 127.0.0.1, ephemeral port
    ~RawHttpListener(); // stops accepting, closes every connection, joins its threads
    RawHttpListener(const RawHttpListener&) = delete;
    RawHttpListener& operator=(const RawHttpListener&) = delete;

    uint16_t Port() const { return listener_.Port(); }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path = "/") const;

    // The answer to the next request not yet scripted; when the script runs dry the default
    // answer (200, empty body, unless set) is used.
    void Script(ScriptedResponse response);
    void SetDefault(ScriptedResponse response);
    // Accept connections and close them at once (no request is read).
    void SetRefuse(bool refuse);

    // Raw bytes of every complete request received so far (request line, headers, body as
    // framed on the wire), in arrival order.
    std::vector<std::string> Requests() const;
    int ConnectionCount() const;
    // Waits until at least count requests arrived; false on timeout.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // Helpers over a raw request.
    static std::vector<std::string> HeaderLines(const std::string& raw); // without the request line
    static std::string HeaderValue(const std::string& raw, const std::string& name); // "" when absent
    static std::string Body(const std::string& raw); // chunked framing removed
    // A loopback port on which nothing listens (bound, then closed).
    static uint16_t ClosedPort();

private:
    bool Accepted(int fd);
    void Serve(int fd);
    ScriptedResponse NextResponse();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool refuse_ = false;
    int connections_ = 0;
    std::vector<ScriptedResponse> script_;
    size_t scriptNext_ = 0;
    ScriptedResponse default_;
    std::vector<std::string> requests_;
    LoopbackListener listener_{"RawHttpListener"};
};

} // namespace plxtest
