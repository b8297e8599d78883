// Fuzzes the multipart/mixed body manager with arbitrary bodies and block splits.
// Input: byte 0 flags (bit 0: checksums), byte 1 split seed, then the body; the boundary is
// "--b".
#include "../tests/download/DownloadTestSupport.h"
#include "FuzzQuiet.h"
#include "FuzzSplit.h"

#include "TYNPLXMultipartMixedManagerAsync.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plxfuzz::PerInput perInput;
    if (size < 2)
        return 0;
    const bool checksum = (data[0] & 1) != 0;
    const uint8_t seed = data[1];
    const std::vector<char> body(data + 2, data + size);

    dltest::MemorySink sink;
    dltest::RecordingMonitor monitor;
    TYNUnicodeString boundary("--b");
    TYNUnicodeString name("fuzz");
    {
        TYNPLXMultipartMixedManagerAsync manager(&sink, boundary, &monitor, checksum ? 1 : 0, name, nullptr);
        const long result = plxfuzz::feedInBlocks(manager, body, seed);
        // A success means every file was complete; a failure leaves the manager in Start.
        if (result == 0 && manager.state() != TYNPLXMultipartMixedManagerAsync::Final)
            std::abort();
        if (result < 0 && manager.state() != TYNPLXMultipartMixedManagerAsync::Start)
            std::abort();
        if (result < 0 && monitor.errors().empty())
            std::abort();
    }
    return 0;
}
