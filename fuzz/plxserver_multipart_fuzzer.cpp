// Fuzzes the reference server's streaming multipart reader (the check-in body) with arbitrary
// bodies cut into arbitrary blocks. Input: byte 0 the boundary length (1..16, taken from the
// following bytes), byte 1 the block split seed, then the boundary, then the body.
#include "../tools/plx-server/MultipartReader.h"
#include "FuzzSplit.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks the order of the events: data and end only inside a part, parts never nested.
class Events : public plxserver::MultipartEvents {
public:
    bool partBegin(const plxserver::PartHeaders&) override {
        if (inPart)
            std::abort();
        inPart = true;
        return true;
    }
    bool partData(const char*, std::size_t length) override {
        if (!inPart)
            std::abort();
        data += length;
        return true;
    }
    bool partEnd() override {
        if (!inPart)
            std::abort();
        inPart = false;
        ++parts;
        return true;
    }
    bool inPart = false;
    std::size_t data = 0;
    int parts = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t boundaryLength = 1 + data[0] % 16;
    const uint8_t seed = data[1];
    if (size < 2 + boundaryLength)
        return 0;
    const std::string boundary(reinterpret_cast<const char*>(data + 2), boundaryLength);
    const std::vector<char> body(data + 2 + boundaryLength, data + size);

    Events events;
    plxserver::MultipartReader reader(boundary, events);
    bool ok = true;
    size_t at = 0;
    for (size_t n : plxfuzz::blockSizes(seed, body.size())) {
        // Each block in a buffer of exactly its size, so that a read past it shows.
        std::vector<char> block(body.begin() + static_cast<long>(at),
                                body.begin() + static_cast<long>(at + n));
        at += n;
        if (!reader.feed(block.data(), block.size())) {
            ok = false;
            break;
        }
    }
    const bool finished = ok && reader.finish();
    if (!ok && reader.error().empty())
        std::abort();
    // A complete body closed every part it opened; content never exceeds the body.
    if (finished && events.inPart)
        std::abort();
    if (events.data > body.size())
        std::abort();
    return 0;
}
