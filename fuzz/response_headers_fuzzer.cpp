// Fuzzes the response object's reading of the check-out headers and the routing of the body,
// over a header set held in memory. Input: header lines "Name: value" (the first line is the
// status code) up to an empty line, then one byte split seed, then the body.
#include "../tests/download/DownloadTestSupport.h"
#include "FuzzSplit.h"

#include "TYNHttpClient.h"
#include "TYNPLXHttpAsyncObject.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

namespace {

// Answers header lookups from memory instead of a transport, matching names the way the
// transport does ("Name" or "Name: ", case-insensitive).
class MemoryHeadersResponse : public TYNPLXHttpAsyncObject {
public:
    using TYNPLXHttpAsyncObject::TYNPLXHttpAsyncObject;
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;

protected:
    long GetResponseHeaders(TYNHttpAsyncClient&, char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
                            const char* name, unsigned char) override {
        std::free(buffer);
        buffer = nullptr;
        if (length) *length = 0;
        if (index) *index = 0;
        const std::string* value = nullptr;
        if (level == TYN_HTTP_QUERY_STATUS_CODE) {
            value = &status;
        } else if (name != nullptr) {
            std::string wanted = name;
            while (!wanted.empty() && (wanted.back() == ' ' || wanted.back() == ':')) wanted.pop_back();
            for (const auto& [key, text] : headers)
                if (strcasecmp(key.c_str(), wanted.c_str()) == 0) {
                    value = &text;
                    break;
                }
        }
        if (value == nullptr) return E_FAIL;
        buffer = static_cast<char*>(std::malloc(value->size() + 1));
        std::memcpy(buffer, value->data(), value->size());
        buffer[value->size()] = '\0';
        if (length) *length = value->size();
        return 0;
    }
};

void deliver(TYNPLXHttpAsyncObject& response, const char* bytes, size_t n, int index) {
    TYNHttpAsyncReceiveInfo info;
    info.count = static_cast<uint32_t>(n);
    if (n > 0) {
        info.data = static_cast<char*>(std::malloc(n));
        std::memcpy(info.data, bytes, n);
    }
    response.ReceiveCallBack(index, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find("\n\n");
    if (end == std::string::npos || end + 3 > input.size()) return 0;
    const uint8_t seed = static_cast<uint8_t>(input[end + 2]);
    const std::string body = input.substr(end + 3);

    dltest::MemorySink sink;
    dltest::RecordingMonitor monitor;
    TYNUnicodeString name("fuzz");
    auto* response = new MemoryHeadersResponse(new TYNHttpAsyncClient("Vantorque", 1, 1, true), &sink, 1,
                                               TYNPLXClient::StreamHandlerPlain, &monitor, 1, name, nullptr, nullptr);
    size_t at = 0;
    bool first = true;
    while (at <= end) {
        size_t lineEnd = input.find('\n', at);
        if (lineEnd == std::string::npos || lineEnd > end) lineEnd = end;
        const std::string line = input.substr(at, lineEnd - at);
        if (first) {
            response->status = line;
            first = false;
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string::npos)
                response->headers.emplace_back(line.substr(0, colon), line.substr(colon + 1 + (colon + 1 < line.size() && line[colon + 1] == ' ')));
        }
        at = lineEnd + 1;
    }
    int index = 0;
    size_t offset = 0;
    for (size_t n : plxfuzz::blockSizes(seed, body.size())) {
        deliver(*response, body.data() + offset, n, index++);
        offset += n;
        if (monitor.ended()) break;
    }
    if (!monitor.ended()) deliver(*response, nullptr, 0, index);
    // The transfer always ends with SetStatus and EndTransfer, and gives the monitor back.
    if (!monitor.ended() || monitor.refs() != 1) std::abort();
    response->Release();
    return 0;
}
