// Helpers shared by the transport tests: a deterministic byte pattern, a body streamer that
// announces one length and produces another, a client that exposes its download buffer, and the
// status code of an answer.
#pragma once

#include "LoopbackTests.h"
#include "PiecewiseStream.h"
#include "TYNHttpClient.h"
#include "TestData.h"

#include "../../platform/http/TYNHttpInternal.h"
#include "../../platform/http/TYNHttpSyncExchange.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace httptest {

// Bytes that differ from one position to the next and never repeat in short periods.
inline std::string Pattern(size_t length, unsigned seed = 1) {
    return plxtest::patterned(length, 2463534242u ^ seed);
}

// Announces `announced` bytes (or chunked) and produces `produced` bytes of Pattern in Sends of
// `piece` bytes.
class PatternStreamer : public TYNSysHttpStreamer {
public:
    PatternStreamer(uint64_t announced, uint64_t produced, bool chunked, size_t piece = 131072)
        : announced_(announced), body_(Pattern(produced)), chunked_(chunked), piece_(piece) {}

    long GetType(uint64_t& length, int& isChunked) override {
        length = announced_;
        isChunked = chunked_ ? 1 : 0;
        return S_OK;
    }
    long Stream(uint64_t& sent, int& state) override {
        ++streams;
        return plxtest::streamInPieces(body_.size(), piece_, sent, state, [this](uint64_t at, size_t n) {
            const long result = Send(body_.data() + at, n);
            if (result < 0)
                failedSend = result;
            return result;
        });
    }
    long Rewind() override { return S_OK; }

    const std::string& Body() const { return body_; }
    long failedSend = 0;
    int streams = 0;

private:
    uint64_t announced_;
    std::string body_;
    bool chunked_;
    size_t piece_;
};

// A synchronous client whose download buffer high-water mark can be read.
class ProbeClient : public TYNHttpClient {
public:
    ProbeClient() : TYNHttpClient("Vantorque", 1, 1) {}
    size_t PeakBuffered() const { return request_ && request_->sync ? request_->sync->PeakBuffered() : 0; }
};

// Owns a malloc'd buffer handed out by the transport.
struct Malloced {
    char* p = nullptr;
    ~Malloced() { std::free(p); }
};

// The status code of the client's answer as text; "?" when it has none.
inline std::string Status(TYNHttpClient& client) {
    Malloced text;
    uint64_t length = 0;
    if (client.GetResponseHeaders(text.p, &length, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr) < 0)
        return "?";
    return std::string(text.p, length);
}

} // namespace httptest
