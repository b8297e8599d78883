// Fuzzes the single-part body manager with arbitrary bodies, lengths and block splits.
// Input: byte 0 flags (bit 0: checksums, bit 1: zip, unknown length), byte 1 split seed,
// bytes 2-3 the announced content length, then the body.
#include "../tests/download/DownloadTestSupport.h"
#include "FuzzQuiet.h"
#include "FuzzSplit.h"

#include "MD5ILockBytes.h"
#include "TYNPLXMonopartManagerAsync.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plxfuzz::PerInput perInput;
    if (size < 4)
        return 0;
    const bool checksum = (data[0] & 1) != 0;
    const bool zip = (data[0] & 2) != 0;
    const uint8_t seed = data[1];
    const uint64_t expected =
        zip ? TYNPLXMonopartManagerAsync::kUnknownLength : (uint64_t(data[2]) << 8 | data[3]);
    const std::vector<char> body(data + 4, data + size);

    auto record = std::make_shared<dltest::StoreRecord>();
    TYNILockBytes2* store = new dltest::MemoryStore(record);
    if (checksum)
        store = new MD5ILockBytes(store);
    store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr);
    dltest::RecordingMonitor monitor;
    {
        TYNPLXMonopartManagerAsync manager(expected, "f", store, &monitor, checksum ? 1 : 0, "fuzz",
                                           zip ? 1 : 0, nullptr);
        const long result = plxfuzz::feedInBlocks(manager, body, seed);
        // Success only with exactly the announced content in the store.
        if (result >= 0 && !zip && record->content.size() != expected)
            std::abort();
        if (result >= 0 && zip && record->content.size() != body.size())
            std::abort();
    }
    if (!record->released)
        std::abort();
    return 0;
}
