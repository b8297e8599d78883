// Fuzzes the response object's reading of the check-out headers and the routing of the body,
// over a header set held in memory. Input: header lines "Name: value" (the first line is the
// status code) up to an empty line, then one byte split seed, then the body.
#include "../tests/download/DownloadTestSupport.h"
#include "FuzzQuiet.h"
#include "FuzzSplit.h"

#include "TYNHttpClient.h"
#include "TYNPLXHttpAsyncObject.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plxfuzz::PerInput perInput;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find("\n\n");
    if (end == std::string::npos || end + 3 > input.size())
        return 0;
    const uint8_t seed = static_cast<uint8_t>(input[end + 2]);
    const std::string body = input.substr(end + 3);

    dltest::MemorySink sink;
    dltest::RecordingMonitor monitor;
    TYNUnicodeString name("fuzz");
    auto* response = new dltest::MemoryHeadersResponse(new TYNHttpAsyncClient("Vantorque", 1, 1, true), &sink,
                                                       1, TYNPLXClient::StreamHandlerPlain, &monitor, 1, name,
                                                       nullptr, nullptr);
    size_t at = 0;
    bool first = true;
    while (at <= end) {
        size_t lineEnd = input.find('\n', at);
        if (lineEnd == std::string::npos || lineEnd > end)
            lineEnd = end;
        const std::string line = input.substr(at, lineEnd - at);
        if (first) {
            response->status = line;
            first = false;
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string::npos)
                response->headers.emplace_back(
                    line.substr(0, colon),
                    line.substr(colon + 1 + (colon + 1 < line.size() && line[colon + 1] == ' ')));
        }
        at = lineEnd + 1;
    }
    int index = 0;
    size_t offset = 0;
    for (size_t n : plxfuzz::blockSizes(seed, body.size())) {
        dltest::deliverBlock(*response, body.data() + offset, n, index++);
        offset += n;
        if (monitor.ended())
            break;
    }
    if (!monitor.ended())
        dltest::deliverBlock(*response, nullptr, 0, index);
    // The transfer always ends with SetStatus and EndTransfer, and gives the monitor back.
    if (!monitor.ended() || monitor.refs() != 1)
        std::abort();
    response->Release();
    return 0;
}
