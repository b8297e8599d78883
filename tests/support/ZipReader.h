// An independent zip reader for the tests where libarchive is missing (the Windows build): it
// walks the central directory (with its Zip64 records and fields), reads each entry's data behind
// its local header, inflates it with zlib and checks its CRC-32 and sizes. Stored and deflated
// entries only, which is what the writer under test makes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plxtest {

// Parses a whole zip archive held in memory and returns its entries unpacked, or the reason it was
// rejected. readZipArchive finds the end record from the back, takes the directory's position from
// it or from its Zip64 counterpart, then follows each directory entry to its local header and
// data. The numbers are decoded by little, and deflated data goes through inflateRaw. The first
// failed check ends the walk, and entries read before it stay in the result, so a caller has to
// look at error first.
struct ZipContent {
    std::vector<std::pair<std::string, std::string>> entries; // (name, bytes), in directory order
    std::string error;                                        // empty when the archive is sound
};

namespace zipreader {

// Builds a little-endian number from the last byte down to the first: the bytes 50 4b read with
// count 2 give 0x4b50. It does no range check itself, so at + count has to lie within bytes.
inline uint64_t little(const std::string& bytes, uint64_t at, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<uint64_t>(i)]);
    return value;
}

inline bool inflateRaw(const std::string& in, uint64_t size, std::string& out) {
    z_stream z{};
    // Negative window bits select raw deflate data, which is how zip holds it, without zlib's
    // header and trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    // The output gets its full size up front because the single inflate call with Z_FINISH must
    // fit everything.
    out.assign(size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
    inflateEnd(&z);
    return ok;
}

} // namespace zipreader

inline ZipContent readZipArchive(const std::string& zip) {
    using zipreader::little;
    ZipContent content;
    auto fail = [&content](const std::string& why) {
        content.error = why;
        return content;
    };
    if (zip.size() < 22)
        return fail("shorter than an end record");
    uint64_t end = zip.size() - 22;
    // The end record is 22 bytes plus a comment of at most 65535, so the search starts at the last
    // possible place and goes back no further than that.
    while (little(zip, end, 4) != 0x06054b50) {
        if (end == 0 || zip.size() - end > 22 + 65535)
            return fail("no end record");
        --end;
    }
    uint64_t count = little(zip, end + 10, 2);
    uint64_t directorySize = little(zip, end + 12, 4);
    uint64_t directory = little(zip, end + 16, 4);
    // The Zip64 locator is the 20 bytes right before the end record; the 64-bit offset at its byte
    // 8 leads to the record whose wider values replace the three above.
    if (end >= 20 && little(zip, end - 20, 4) == 0x07064b50) {
        const uint64_t record = little(zip, end - 20 + 8, 8);
        if (record + 56 > zip.size() || little(zip, record, 4) != 0x06064b50)
            return fail("bad Zip64 end record");
        count = little(zip, record + 32, 8);
        directorySize = little(zip, record + 40, 8);
        directory = little(zip, record + 48, 8);
    }
    if (directory + directorySize > zip.size())
        return fail("central directory outside the archive");
    uint64_t at = directory;
    for (uint64_t n = 0; n < count; ++n) {
        if (at + 46 > zip.size() || little(zip, at, 4) != 0x02014b50)
            return fail("bad central directory entry " + std::to_string(n));
        const uint64_t method = little(zip, at + 10, 2);
        const uint64_t crc = little(zip, at + 16, 4);
        uint64_t packed = little(zip, at + 20, 4);
        uint64_t size = little(zip, at + 24, 4);
        const uint64_t nameLength = little(zip, at + 28, 2);
        const uint64_t extraLength = little(zip, at + 30, 2);
        const uint64_t commentLength = little(zip, at + 32, 2);
        uint64_t local = little(zip, at + 42, 4);
        const std::string name = zip.substr(at + 46, nameLength);
        // Zip64 extra field: the values whose 32-bit field is all ones, in this order.
        for (uint64_t x = at + 46 + nameLength; x + 4 <= at + 46 + nameLength + extraLength;) {
            const uint64_t id = little(zip, x, 2);
            const uint64_t length = little(zip, x + 2, 2);
            if (id == 0x0001) {
                uint64_t field = x + 4;
                // A value that fits its 32-bit field takes no room here: when local alone is all
                // ones, the first eight bytes belong to local.
                for (uint64_t* value : {&size, &packed, &local}) {
                    if (*value == 0xffffffffu) {
                        *value = little(zip, field, 8);
                        field += 8;
                    }
                }
            }
            x += 4 + length;
        }
        at += 46 + nameLength + extraLength + commentLength;
        if (local + 30 > zip.size() || little(zip, local, 4) != 0x04034b50)
            return fail("bad local header of " + name);
        // The local header has its own name and extra lengths, which can differ from the
        // directory's. With local 0, a 5-byte name and no extra field, the data starts at 35.
        const uint64_t data = local + 30 + little(zip, local + 26, 2) + little(zip, local + 28, 2);
        if (data + packed > zip.size())
            return fail("data of " + name + " outside the archive");
        const std::string stored = zip.substr(data, packed);
        std::string bytes;
        if (method == 0)
            bytes = stored;
        else if (method != 8 || !zipreader::inflateRaw(stored, size, bytes))
            return fail("cannot inflate " + name);
        // Matters for stored entries, since inflateRaw has already held deflated ones to this
        // size.
        if (bytes.size() != size)
            return fail("wrong size of " + name);
        uLong check = crc32(0L, Z_NULL, 0);
        // crc32 takes a uInt length, so large entries go in pieces of at most 1 GiB. An empty
        // entry skips the loop and keeps the starting value 0.
        for (uint64_t done = 0; done < bytes.size();) {
            const uInt piece = static_cast<uInt>(std::min<uint64_t>(bytes.size() - done, 1u << 30));
            check = crc32(check, reinterpret_cast<const Bytef*>(bytes.data() + done), piece);
            done += piece;
        }
        if (check != crc)
            return fail("CRC mismatch of " + name);
        content.entries.emplace_back(name, std::move(bytes));
    }
    return content;
}

} // namespace plxtest
