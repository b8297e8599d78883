// Streaming zip writer into the multibuffer, read back with libarchive (where it is missing, the
// Windows build, with the tests' own zip reader), a central-directory walk of its own and `unzip`.
#include "RZVSysMultiBuffer.h"
#include "TYNSysZipFile.h"

#if PLX_TESTS_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#else
#include "ZipReader.h"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <vector>

namespace {

constexpr uint32_t kBufferSize = 131072;

uint32_t Crc32(const std::string& bytes) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Incompressible bytes, or text-like bytes that deflate well.
std::string Bytes(size_t size, bool compressible, uint32_t seed = 88172645u) {
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = compressible ? static_cast<char>("abcdefgh \n"[x % 10]) : static_cast<char>(x);
    }
    return bytes;
}

uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                         << 8);
}
uint32_t Le32(const std::string& s, size_t at) {
    return Le16(s, at) | static_cast<uint32_t>(Le16(s, at + 2)) << 16;
}
uint64_t Le64(const std::string& s, size_t at) {
    return Le32(s, at) | static_cast<uint64_t>(Le32(s, at + 4)) << 32;
}

// Drains the multibuffer as a streaming consumer does: every buffer before the last one moves
// out and is given back at once; the final drain takes what the last buffer holds.
class Consumer {
public:
    explicit Consumer(RZVSysMultiBuffer* buffer, std::ostream* file = nullptr)
        : buffer_(buffer), file_(file) {}

    void Drain(bool final) {
        int count = 0;
        uint32_t size = 0;
        ASSERT_EQ(buffer_->GetBuffersInfo(count, size), S_OK);
        ASSERT_EQ(size, kBufferSize);
        for (; next_ < count - 1; ++next_) {
            char* p = nullptr;
            ASSERT_EQ(buffer_->GetBuffer(next_, p), S_OK);
            Append(p, kBufferSize);
        }
        ASSERT_EQ(buffer_->FlushBuffer(count - 1), S_OK);
        if (final) {
            uint64_t total = 0;
            ASSERT_EQ(buffer_->GetSize(total), S_OK);
            char* p = nullptr;
            ASSERT_EQ(buffer_->GetBuffer(count - 1, p), S_OK);
            Append(p, static_cast<size_t>(total - static_cast<uint64_t>(count - 1) * kBufferSize));
        }
    }

    const std::string& Archive() const { return out_; }

private:
    void Append(const char* p, size_t n) {
        if (file_ != nullptr) {
            file_->write(p, static_cast<std::streamsize>(n));
        } else {
            out_.append(p, n);
        }
    }

    RZVSysMultiBuffer* buffer_;
    std::ostream* file_;
    int next_ = 0;
    std::string out_;
};

struct Entry {
    std::string name;
    std::string bytes;
};

// Writes entries with AddBufferInZip pieces whose lengths cycle through pieces, draining the
// multibuffer after every call; returns the archive.
// threads is given to SetDeflateThreads; with declareSizes every entry opens with its size.
std::string WriteArchive(const std::vector<Entry>& entries, int level, const std::vector<size_t>& pieces,
                         int method = 8, int threads = 0, bool declareSizes = false) {
    RZVSysMultiBuffer* buffer = nullptr;
    EXPECT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    {
        TYNSysZipFile zip(0);
        EXPECT_EQ(zip.SetDeflateThreads(threads), S_OK);
        EXPECT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        for (const auto& entry : entries) {
            if (declareSizes) {
                EXPECT_EQ(zip.OpenFileInZip(entry.name.c_str(), level, method, entry.bytes.size()), S_OK);
            } else {
                EXPECT_EQ(zip.OpenFileInZip(entry.name.c_str(), level, method), S_OK);
            }
            size_t at = 0;
            size_t k = 0;
            while (at < entry.bytes.size()) {
                size_t n = std::min(pieces[k++ % pieces.size()], entry.bytes.size() - at);
                EXPECT_EQ(zip.AddBufferInZip(entry.bytes.data() + at, static_cast<uint32_t>(n)), S_OK);
                consumer.Drain(false);
                at += n;
            }
            EXPECT_EQ(zip.CloseFileInZip(), S_OK);
            consumer.Drain(false);
        }
        EXPECT_EQ(zip.Close(0), S_OK);
    }
    consumer.Drain(true);
    buffer->Release();
    return consumer.Archive();
}

// Extra fields of a header: id, then the field's data.
std::vector<std::pair<uint16_t, std::string>> ExtraFields(const std::string& extra) {
    std::vector<std::pair<uint16_t, std::string>> fields;
    for (size_t at = 0; at + 4 <= extra.size();) {
        uint16_t id = Le16(extra, at);
        uint16_t length = Le16(extra, at + 2);
        EXPECT_LE(at + 4 + length, extra.size()) << "extra field " << id << " runs past its header";
        fields.emplace_back(id, extra.substr(at + 4, length));
        at += 4 + length;
    }
    return fields;
}

bool HasField(const std::vector<std::pair<uint16_t, std::string>>& fields, uint16_t id) {
    return std::any_of(fields.begin(), fields.end(), [id](const auto& f) { return f.first == id; });
}

// One central-directory record, checked against its local header and data descriptor.
struct CdRecord {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t versionNeeded = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
    size_t centralAt = 0;
    bool centralZip64 = false; // Zip64 extra field in the central directory
    // Local header.
    uint16_t localVersion = 0;
    uint32_t localSizes = 0; // its compressed-size field
    bool localZip64 = false; // Zip64 extra field in the local header
    size_t descriptorLength = 0;
    std::vector<std::pair<uint16_t, std::string>> localExtra;
};

// Walks the central directory (an archive without comment and under 4 GiB) and checks that
// every entry is laid out as a streaming reader expects: local header with the data-descriptor
// flag, the data, then a data descriptor repeating the CRC and the sizes of the central
// directory; 64-bit when the local header has a Zip64 extra field, 32-bit otherwise.
std::vector<CdRecord> WalkCentralDirectory(const std::string& zip) {
    std::vector<CdRecord> records;
    EXPECT_GE(zip.size(), 22u);
    if (zip.size() < 22)
        return records;
    size_t eocd = zip.size() - 22;
    EXPECT_EQ(zip.compare(eocd, 4, "PK\x05\x06"), 0);
    uint64_t count = Le16(zip, eocd + 10);
    size_t at = Le32(zip, eocd + 16);
    size_t end = eocd;
    if (count == 0xFFFF) { // Zip64 end record and locator before the end record
        size_t locator = eocd - 20;
        EXPECT_EQ(zip.compare(locator, 4, "PK\x06\x07"), 0);
        size_t record = static_cast<size_t>(Le64(zip, locator + 8));
        EXPECT_EQ(zip.compare(record, 4, "PK\x06\x06"), 0);
        EXPECT_EQ(record + 56, locator);
        count = Le64(zip, record + 32);
        EXPECT_EQ(Le64(zip, record + 24), count);
        EXPECT_EQ(Le64(zip, record + 48), at);
        EXPECT_EQ(at + Le64(zip, record + 40), record);
        end = record;
    }
    EXPECT_EQ(at + Le32(zip, eocd + 12), end);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(zip.compare(at, 4, "PK\x01\x02"), 0);
        CdRecord r;
        r.centralAt = at;
        r.versionNeeded = Le16(zip, at + 6);
        r.flags = Le16(zip, at + 8);
        r.method = Le16(zip, at + 10);
        r.crc = Le32(zip, at + 16);
        r.compressed = Le32(zip, at + 20);
        r.uncompressed = Le32(zip, at + 24);
        uint16_t nameLength = Le16(zip, at + 28);
        uint16_t extraLength = Le16(zip, at + 30);
        uint16_t commentLength = Le16(zip, at + 32);
        EXPECT_EQ(Le32(zip, at + 38), 0100644u << 16) << "a regular file, rw-r--r--";
        r.offset = Le32(zip, at + 42);
        r.name = zip.substr(at + 46, nameLength);
        auto centralExtra = ExtraFields(zip.substr(at + 46 + nameLength, extraLength));
        r.centralZip64 = HasField(centralExtra, 0x0001);
        EXPECT_TRUE(HasField(centralExtra, 0x5455)) << r.name;
        at += 46 + nameLength + extraLength + commentLength;

        size_t local = static_cast<size_t>(r.offset);
        EXPECT_EQ(zip.compare(local, 4, "PK\x03\x04"), 0) << r.name;
        r.localVersion = Le16(zip, local + 4);
        EXPECT_TRUE(Le16(zip, local + 6) & 0x0008) << "data descriptor flag of " << r.name;
        EXPECT_EQ(Le16(zip, local + 6), r.flags) << r.name;
        EXPECT_EQ(Le16(zip, local + 8), r.method) << r.name;
        EXPECT_EQ(Le32(zip, local + 14), 0u) << "CRC of " << r.name << " is in the data descriptor";
        r.localSizes = Le32(zip, local + 18);
        EXPECT_EQ(Le32(zip, local + 22), r.localSizes) << r.name;
        EXPECT_EQ(zip.substr(local + 30, Le16(zip, local + 26)), r.name);
        r.localExtra = ExtraFields(zip.substr(local + 30 + Le16(zip, local + 26), Le16(zip, local + 28)));
        r.localZip64 = HasField(r.localExtra, 0x0001);
        // Zip64 in the local header: sizes are 0xFFFFFFFF there; without it, 0.
        EXPECT_EQ(r.localSizes, r.localZip64 ? 0xFFFFFFFFu : 0u) << r.name;
        EXPECT_GE(r.versionNeeded, r.localVersion) << r.name;
        size_t data = local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28);
        size_t descriptor = data + static_cast<size_t>(r.compressed);
        EXPECT_EQ(zip.compare(descriptor, 4, "PK\x07\x08"), 0) << r.name;
        EXPECT_EQ(Le32(zip, descriptor + 4), r.crc) << r.name;
        if (r.localZip64) {
            r.descriptorLength = 24;
            EXPECT_EQ(Le64(zip, descriptor + 8), r.compressed) << r.name;
            EXPECT_EQ(Le64(zip, descriptor + 16), r.uncompressed) << r.name;
        } else {
            r.descriptorLength = 16;
            EXPECT_EQ(Le32(zip, descriptor + 8), r.compressed) << r.name;
            EXPECT_EQ(Le32(zip, descriptor + 12), r.uncompressed) << r.name;
        }
        size_t next = descriptor + r.descriptorLength;
        EXPECT_TRUE(next == zip.size() || zip.compare(next, 2, "PK") == 0)
            << "nothing between entries after " << r.name;
        records.push_back(r);
    }
    EXPECT_EQ(at, end);
    return records;
}

// The archive with every date and time zeroed (DOS date and time, extended timestamp), so that
// archives written at different moments compare equal.
std::string WithoutTimes(std::string zip) {
    auto zeroTimestamp = [&zip](size_t extraAt, size_t extraLength) {
        for (size_t at = extraAt; at + 4 <= extraAt + extraLength;) {
            uint16_t id = Le16(zip, at);
            uint16_t length = Le16(zip, at + 2);
            if (id == 0x5455)
                std::memset(&zip[at + 5], 0, length - 1u);
            at += 4 + length;
        }
    };
    for (const auto& r : WalkCentralDirectory(zip)) {
        std::memset(&zip[r.centralAt + 12], 0, 4);
        zeroTimestamp(r.centralAt + 46 + Le16(zip, r.centralAt + 28), Le16(zip, r.centralAt + 30));
        size_t local = static_cast<size_t>(r.offset);
        std::memset(&zip[local + 10], 0, 4);
        zeroTimestamp(local + 30 + Le16(zip, local + 26), Le16(zip, local + 28));
    }
    return zip;
}

#if !PLX_TESTS_HAVE_LIBARCHIVE
// Reads every entry back with the tests' zip reader (which also checks each CRC).
std::vector<Entry> ReadBack(const std::string& zip) {
    plxtest::ZipContent content = plxtest::readZipArchive(zip);
    EXPECT_EQ(content.error, "");
    std::vector<Entry> entries;
    for (auto& [name, bytes] : content.entries) {
        Entry e;
        e.name = name;
        e.bytes = std::move(bytes);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Without libarchive's streaming reader, the entries are found through the central directory.
std::vector<std::pair<std::string, std::string>> ReadBackStreaming(const std::string& zip) {
    plxtest::ZipContent content = plxtest::readZipArchive(zip);
    EXPECT_EQ(content.error, "");
    return std::move(content.entries);
}
#else
// Reads every entry back with libarchive (which also checks each CRC).
std::vector<Entry> ReadBack(const std::string& zip) {
    std::vector<Entry> entries;
    // libarchive hands names out in the locale's encoding: read them in a UTF-8 locale.
    std::string previous = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK) << archive_error_string(a);
    struct archive_entry* header = nullptr;
    int rc;
    // ARCHIVE_WARN: a UTF-8 name that the test's C locale cannot show; the UTF-8 form is there.
    while ((rc = archive_read_next_header(a, &header)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        Entry e;
        const char* name = archive_entry_pathname_utf8(header);
        e.name = name ? name : "";
        char block[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, block, sizeof(block))) > 0)
            e.bytes.append(block, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << archive_error_string(a);
        entries.push_back(std::move(e));
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    std::setlocale(LC_CTYPE, previous.c_str());
    return entries;
}

// Reads every entry back with libarchive's streaming reader, which finds each entry through its
// local header and data descriptor alone; returns each entry's name and bytes.
std::vector<std::pair<std::string, std::string>> ReadBackStreaming(const std::string& zip) {
    std::vector<std::pair<std::string, std::string>> entries;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip_streamable(a);
    EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK) << archive_error_string(a);
    struct archive_entry* header = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &header)) == ARCHIVE_OK) {
        std::string bytes;
        char block[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, block, sizeof(block))) > 0)
            bytes.append(block, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << archive_error_string(a);
        entries.emplace_back(archive_entry_pathname(header), std::move(bytes));
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    return entries;
}

// The name and size of every entry an opened reader finds, in order, without keeping the bytes;
// rc receives the result of the last header read.
std::vector<std::pair<std::string, uint64_t>> EntrySizes(struct archive* a, int& rc) {
    std::vector<std::pair<std::string, uint64_t>> seen;
    struct archive_entry* header = nullptr;
    std::vector<char> data(1 << 20);
    while ((rc = archive_read_next_header(a, &header)) == ARCHIVE_OK) {
        uint64_t size = 0;
        la_ssize_t n;
        while ((n = archive_read_data(a, data.data(), data.size())) > 0)
            size += static_cast<uint64_t>(n);
        EXPECT_EQ(n, 0) << archive_error_string(a);
        seen.emplace_back(archive_entry_pathname(header), size);
    }
    return seen;
}
#endif

struct CommandResult {
    int status = -1;
    std::string output;
};

#ifdef _WIN32
// No unzip on Windows: the tests that run it skip there (HaveUnzip).
CommandResult RunUnzip(const std::string&, const std::string&) {
    return {};
}

bool HaveUnzip() {
    return false;
}
#else
CommandResult RunUnzip(const std::string& options, const std::string& zip) {
    CommandResult result;
    std::string path =
        (std::filesystem::temp_directory_path() / ("plx-zip-" + std::to_string(::getpid()) + ".zip"))
            .string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
    }
    std::string command = "unzip " + options + " '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char line[4096];
        while (std::fgets(line, sizeof(line), pipe) != nullptr)
            result.output += line;
        int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::filesystem::remove(path);
    return result;
}

bool HaveUnzip() {
    return std::system("unzip -v >/dev/null 2>&1") == 0;
}
#endif

void ExpectRoundTrip(const std::vector<Entry>& entries, const std::string& zip, uint16_t method) {
    auto records = WalkCentralDirectory(zip);
    ASSERT_EQ(records.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(records[i].name, entries[i].name);
        EXPECT_EQ(records[i].method, method) << entries[i].name;
        EXPECT_EQ(records[i].crc, Crc32(entries[i].bytes)) << entries[i].name;
        EXPECT_EQ(records[i].uncompressed, entries[i].bytes.size());
    }
    auto back = ReadBack(zip);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_TRUE(back[i].bytes == entries[i].bytes) << entries[i].name << " differs";
    }
}

} // namespace

TEST(ZipWriter, EntriesWrittenInPiecesOfOneToSevenBytesReadBackIntact) {
    std::vector<Entry> entries = {
        {"0", Bytes(300000, true)},
        {"1", Bytes(70001, false, 7)},
        {"2", "short"},
    };
    std::string zip = WriteArchive(entries, 1, {1, 2, 3, 4, 5, 6, 7});
    ExpectRoundTrip(entries, zip, 8);
    EXPECT_LT(zip.size(), 300000u); // the text entry was deflated
}

class ZipWriterLevel : public ::testing::TestWithParam<int> {};

TEST_P(ZipWriterLevel, LargePiecesCrossingManyBuffersReadBackIntact) {
    const int level = GetParam();
    std::vector<Entry> entries = {
        {"0", Bytes(9 * 1024 * 1024 + 17, false)},
        {"1", Bytes(5 * 1024 * 1024, true, 99)},
    };
    std::string zip = WriteArchive(entries, level, {3 * 1024 * 1024, 4 * 1024 * 1024 + 1});
    // Level 0 stores the bytes; other levels deflate.
    ExpectRoundTrip(entries, zip, level == 0 ? 0 : 8);
    if (level == 0) {
        EXPECT_GT(zip.size(), 14u * 1024 * 1024);
    } else {
        EXPECT_LT(zip.size(), 13u * 1024 * 1024);
    }

    if (!HaveUnzip())
        GTEST_SKIP() << "unzip is not installed";
    auto listed = RunUnzip("-l", zip);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(" 9437201 "), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("2 files"), std::string::npos) << listed.output;
    auto tested = RunUnzip("-tq", zip);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
}

INSTANTIATE_TEST_SUITE_P(Levels, ZipWriterLevel, ::testing::Values(0, 1, 9));

TEST(ZipWriter, MethodZeroStoresAndEmptyEntriesAreListed) {
    std::vector<Entry> entries = {
        {"0", ""},
        {"1", Bytes(1000, true)},
        {"2", ""},
    };
    std::string stored = WriteArchive(entries, 1, {100}, 0);
    ExpectRoundTrip(entries, stored, 0);
    std::string deflated = WriteArchive(entries, 1, {100}, 8);
    ExpectRoundTrip(entries, deflated, 8);

    if (!HaveUnzip())
        GTEST_SKIP() << "unzip is not installed";
    for (const auto* zip : {&stored, &deflated}) {
        auto listed = RunUnzip("-l", *zip);
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_NE(listed.output.find("        0  "), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("3 files"), std::string::npos) << listed.output;
        EXPECT_EQ(RunUnzip("-tq", *zip).status, 0);
    }
}

TEST(ZipWriter, LaterEntriesMaySwitchBetweenStoringAndDeflating) {
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    std::string text = Bytes(50000, true);
    {
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        const std::pair<int, int> levelAndMethod[] = {{1, 8}, {0, 8}, {9, 8}, {6, 0}};
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(zip.OpenFileInZip(std::to_string(i).c_str(), levelAndMethod[i].first,
                                        levelAndMethod[i].second),
                      S_OK);
            ASSERT_EQ(zip.AddBufferInZip(text.data(), static_cast<uint32_t>(text.size())), S_OK);
            ASSERT_EQ(zip.CloseFileInZip(), S_OK);
        }
        ASSERT_EQ(zip.Close(0), S_OK);
    }
    consumer.Drain(true);
    buffer->Release();
    auto records = WalkCentralDirectory(consumer.Archive());
    ASSERT_EQ(records.size(), 4u);
    const uint16_t methods[] = {8, 0, 8, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].method, methods[i]) << i;
        EXPECT_EQ(records[i].crc, Crc32(text));
    }
    EXPECT_EQ(ReadBack(consumer.Archive()).size(), 4u);
}

TEST(ZipWriter, NamesAreUtf8WithTheLanguageFlag) {
    std::vector<Entry> entries = {{"d\xC3\xA9j\xC3\xA0 vu/\xE6\x96\x87\xE4\xBB\xB6.txt", "content"},
                                  {"plain.txt", "x"}};
    std::string zip = WriteArchive(entries, 6, {3});
    auto records = WalkCentralDirectory(zip);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, entries[0].name);
    EXPECT_TRUE(records[0].flags & 0x0800);
    ExpectRoundTrip(entries, zip, 8);
}

TEST(ZipWriter, AnArchiveWithoutEntriesIsAnEndRecordOnly) {
    std::string zip = WriteArchive({}, 1, {1});
    ASSERT_EQ(zip.size(), 22u);
    EXPECT_EQ(zip.compare(0, 4, "PK\x05\x06"), 0);
    EXPECT_TRUE(ReadBack(zip).empty());
}

TEST(ZipWriter, MisuseIsRefusedAndLeavesTheArchiveUsable) {
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    {
        TYNSysZipFile zip(0);
        EXPECT_EQ(zip.OpenFileInZip("0", 1, 8), E_FAIL); // no archive yet
        EXPECT_EQ(zip.Close(0), E_FAIL);
        EXPECT_EQ(zip.OpenZip(nullptr, 1, 1), E_INVALIDARG);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        EXPECT_EQ(zip.OpenZip(buffer, 1, 1), E_FAIL);  // already open
        EXPECT_EQ(zip.AddBufferInZip("x", 1), E_FAIL); // no entry
        EXPECT_EQ(zip.CloseFileInZip(), E_FAIL);
        EXPECT_EQ(zip.OpenFileInZip(nullptr, 1, 8), E_INVALIDARG);
        EXPECT_EQ(zip.OpenFileInZip("", 1, 8), E_INVALIDARG);
        EXPECT_EQ(zip.OpenFileInZip("0", 1, 12), E_INVALIDARG);
        EXPECT_EQ(zip.OpenFileInZip("0", 10, 8), E_INVALIDARG);
        EXPECT_EQ(zip.OpenFileInZip("bad\xC3(", 1, 8), E_INVALIDARG);
        ASSERT_EQ(zip.OpenFileInZip("0", 1, 8), S_OK);
        EXPECT_EQ(zip.AddBufferInZip(nullptr, 1), E_INVALIDARG);
        EXPECT_EQ(zip.AddBufferInZip(nullptr, 0), S_OK);
        EXPECT_EQ(zip.AddBufferInZip("abc", 3), S_OK);
        // A new entry finishes the open one.
        ASSERT_EQ(zip.OpenFileInZip("1", 1, 8), S_OK);
        EXPECT_EQ(zip.AddBufferInZip("def", 3), S_OK);
        // Close finishes the open entry too.
        EXPECT_EQ(zip.Close(0), S_OK);
        EXPECT_EQ(zip.Close(0), E_FAIL);
    }
    consumer.Drain(true);
    buffer->Release();
    ExpectRoundTrip({{"0", "abc"}, {"1", "def"}}, consumer.Archive(), 8);
}

TEST(ZipWriter, DestroyingAnUnclosedWriterWritesNothingMore) {
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    uint64_t before = 0;
    {
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        ASSERT_EQ(zip.OpenFileInZip("0", 1, 8), S_OK);
        std::string bytes = Bytes(200000, false);
        ASSERT_EQ(zip.AddBufferInZip(bytes.data(), static_cast<uint32_t>(bytes.size())), S_OK);
        ASSERT_EQ(buffer->GetSize(before), S_OK);
    }
    uint64_t after = 0;
    ASSERT_EQ(buffer->GetSize(after), S_OK);
    EXPECT_EQ(after, before);
    buffer->Release();
}

// Entries deflate in blocks of 128 KiB, each primed with the 32 KiB before it: sizes on both
// sides of those boundaries, text and noise, at the fastest, default and best levels, handed in
// pieces that straddle the blocks, must come back intact through every reader.
TEST(ZipWriter, SizesAroundTheDeflateBlocksReadBackIntactAtEveryLevel) {
    const size_t kBlock = 128 * 1024;
    const size_t sizes[] = {0,      1,          32 * 1024 - 1, 32 * 1024,      32 * 1024 + 1, kBlock - 1,
                            kBlock, kBlock + 1, 2 * kBlock,    2 * kBlock + 1, 9 * kBlock + 5};
    for (int level : {1, -1, 9}) {
        for (bool text : {true, false}) {
            SCOPED_TRACE("level " + std::to_string(level) + (text ? " text" : " noise"));
            std::vector<Entry> entries;
            for (size_t size : sizes) {
                entries.push_back(
                    {std::to_string(entries.size()), Bytes(size, text, static_cast<uint32_t>(size) + 1)});
            }
            std::string zip = WriteArchive(entries, level, {1000, 65536, 3 * kBlock + 7}, 8, 3, true);
            ExpectRoundTrip(entries, zip, 8);
            auto streamed = ReadBackStreaming(zip);
            ASSERT_EQ(streamed.size(), entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(streamed[i].first, entries[i].name);
                EXPECT_TRUE(streamed[i].second == entries[i].bytes) << entries[i].name << " differs";
            }
            if (text) {
                EXPECT_LT(zip.size(), 1500000u); // 1.7 MB of text
            }
            if (HaveUnzip()) {
                auto tested = RunUnzip("-tq", zip);
                EXPECT_EQ(tested.status, 0) << tested.output;
            }
        }
    }
}

// The deflated bytes depend on the data and the level only: not on the number of threads that
// deflate the blocks nor on how the caller cuts the data.
TEST(ZipWriter, OutputIsTheSameForAnyThreadCountAndAnyPieces) {
    std::vector<Entry> entries = {
        {"0", Bytes(3 * 1024 * 1024 + 3, true)},
        {"1", Bytes(700000, false, 5)},
        {"2", ""},
        {"3", Bytes(4 * 1024 * 1024, true, 17)},
        {"4", "tail"},
    };
    const std::string reference = WithoutTimes(WriteArchive(entries, 1, {131072}, 8, 1, true));
    ExpectRoundTrip(entries, reference, 8);
    struct Run {
        int threads;
        std::vector<size_t> pieces;
    };
    const Run runs[] = {{2, {1, 7, 100000}}, {3, {131071, 131073}}, {8, {4 * 1024 * 1024}}, {0, {65536}}};
    for (const auto& run : runs) {
        EXPECT_TRUE(WithoutTimes(WriteArchive(entries, 1, run.pieces, 8, run.threads, true)) == reference)
            << run.threads << " threads";
    }
    // Another level gives other bytes (the level reaches every block).
    EXPECT_FALSE(WithoutTimes(WriteArchive(entries, 9, {131072}, 8, 3, true)) == reference);

    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    {
        TYNSysZipFile zip(0);
        EXPECT_EQ(zip.SetDeflateThreads(-1), E_FAIL);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        EXPECT_EQ(zip.SetDeflateThreads(2), E_FAIL); // not while an archive is open
        EXPECT_EQ(zip.Close(0), S_OK);
        EXPECT_EQ(zip.SetDeflateThreads(2), S_OK);
    }
    buffer->Release();
}

// An entry that opens with a size that surely fits in 32 bits, deflated or stored, is plain zip:
// no Zip64 extra field, sizes 0 in the local header, a 32-bit data descriptor. An entry of
// unknown size, or one that could reach 4 GiB, gets the Zip64 fields. Sizes are only declared
// here: the entries hold a few bytes, and readers must take both kinds side by side.
TEST(ZipWriter, EntriesOfKnownSizeUnderFourGiBArePlainZip) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        uint64_t declared;
        int method;
        size_t length; // bytes written
        bool zip64;
        uint16_t version;
    };
    const Case cases[] = {
        {0, 8, 0, false, 20},
        {1000, 8, 1000, false, 20},
        {300000, 8, 300000, false, 20},
        {10, 8, 300000, false, 20}, // more than declared, but far from 4 GiB
        {1000, 0, 1000, false, 10},
        {3 * kGiB, 8, 10, false, 20},
        {0xFFFFFFFEull, 0, 10, false, 10},            // stored: the size is the compressed size
        {0xFFFFFFFFull, 0, 10, true, 45},             // the Zip64 marker itself
        {0xFFFFFFFFull - (1 << 20), 8, 10, true, 45}, // deflate may grow it past 4 GiB
        {5 * kGiB, 8, 10, true, 45},
        {TYNSysZipFile::kUnknownSize, 8, 10, true, 45},
        {TYNSysZipFile::kUnknownSize, 0, 10, true, 45},
    };
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    std::vector<Entry> entries;
    {
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        for (const auto& c : cases) {
            entries.push_back(
                {std::to_string(entries.size()), Bytes(c.length, true, static_cast<uint32_t>(c.length))});
            ASSERT_EQ(zip.OpenFileInZip(entries.back().name.c_str(), 1, c.method, c.declared), S_OK);
            ASSERT_EQ(zip.AddBufferInZip(entries.back().bytes.data(), static_cast<uint32_t>(c.length)), S_OK);
            ASSERT_EQ(zip.CloseFileInZip(), S_OK);
            consumer.Drain(false);
        }
        // Opened without a size: Zip64, as every entry was before sizes could be given.
        entries.push_back({std::to_string(entries.size()), "no size"});
        ASSERT_EQ(zip.OpenFileInZip(entries.back().name.c_str(), 1, 8), S_OK);
        ASSERT_EQ(zip.AddBufferInZip("no size", 7), S_OK);
        ASSERT_EQ(zip.Close(0), S_OK);
    }
    consumer.Drain(true);
    buffer->Release();
    const std::string& archive = consumer.Archive();

    auto records = WalkCentralDirectory(archive);
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    for (size_t i = 0; i < records.size(); ++i) {
        const bool zip64 = i < std::size(cases) ? cases[i].zip64 : true;
        const uint16_t version = i < std::size(cases) ? cases[i].version : 45;
        SCOPED_TRACE("entry " + records[i].name);
        EXPECT_EQ(records[i].localZip64, zip64);
        EXPECT_EQ(records[i].localVersion, version);
        EXPECT_EQ(records[i].versionNeeded, version);
        EXPECT_FALSE(records[i].centralZip64); // small sizes and offsets
        EXPECT_EQ(records[i].descriptorLength, zip64 ? 24u : 16u);
        EXPECT_TRUE(HasField(records[i].localExtra, 0x5455));
        EXPECT_EQ(records[i].uncompressed, entries[i].bytes.size());
        EXPECT_EQ(records[i].crc, Crc32(entries[i].bytes));
    }
    auto back = ReadBack(archive);
    ASSERT_EQ(back.size(), entries.size());
    auto streamed = ReadBackStreaming(archive);
    ASSERT_EQ(streamed.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(back[i].bytes == entries[i].bytes) << entries[i].name;
        EXPECT_TRUE(streamed[i].second == entries[i].bytes) << entries[i].name;
    }
    if (!HaveUnzip())
        GTEST_SKIP() << "unzip is not installed";
    auto tested = RunUnzip("-tq", archive);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
}

// 0xFFFF entries and more do not fit in the end record's 16-bit counts: the Zip64 end record
// and its locator give the count (the walk checks them), and readers list every entry.
TEST(ZipWriter, AnArchiveOf65535EntriesCountsThemInTheZip64EndRecord) {
    std::vector<Entry> entries;
    for (int i = 0; i < 65535; ++i)
        entries.push_back({std::to_string(i), i % 3 == 0 ? "" : "x"});
    std::string zip = WriteArchive(entries, 1, {1}, 8, 0, true);
    const size_t eocd = zip.size() - 22;
    EXPECT_EQ(Le16(zip, eocd + 8), 0xFFFF);
    EXPECT_EQ(Le16(zip, eocd + 10), 0xFFFF);
    EXPECT_NE(Le32(zip, eocd + 16), 0xFFFFFFFFu); // the offset still fits: only the count is marked
    auto records = WalkCentralDirectory(zip);
    ASSERT_EQ(records.size(), entries.size());
    EXPECT_EQ(records.back().name, "65534");
    EXPECT_EQ(ReadBack(zip).size(), entries.size());

    if (!HaveUnzip())
        GTEST_SKIP() << "unzip is not installed";
    auto tested = RunUnzip("-tq", zip);
    EXPECT_EQ(tested.status, 0) << tested.output.substr(0, 2000);
}

// A multibuffer that refuses every write once it holds limit bytes.
class FullMultiBuffer : public RZVSysMultiBuffer {
public:
    explicit FullMultiBuffer(uint64_t limit) : limit_(limit) {}
    long Write(const void* /*data*/, uint64_t length) override {
        if (size_ + length > limit_)
            return E_OUTOFMEMORY;
        size_ += length;
        return S_OK;
    }
    long GetSize(uint64_t& total) override {
        total = size_;
        return S_OK;
    }
    long GetBuffersInfo(int& count, uint32_t& bufferSize) override {
        count = 1;
        bufferSize = kBufferSize;
        return S_OK;
    }
    long GetBuffer(int /*index*/, char*& /*pointer*/) override { return E_FAIL; }
    long FlushBuffer(int /*index*/) override { return S_OK; }
    uint32_t Release() override { return 0; }

private:
    uint64_t limit_;
    uint64_t size_ = 0;
};

// A failed write while blocks are deflating on other threads: the failure is returned, the
// entry and the archive refuse to go on, and a new archive can start in the same writer.
TEST(ZipWriter, AFailedWriteWhileBlocksDeflateEndsTheArchive) {
    const std::string noise = Bytes(16 * 131072, false, 3);
    for (uint64_t limit : {uint64_t{10}, uint64_t{100}, uint64_t{5 * 131072}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        FullMultiBuffer full(limit);
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.SetDeflateThreads(4), S_OK);
        ASSERT_EQ(zip.OpenZip(&full, 1, 1), S_OK);
        long hr = zip.OpenFileInZip("0", 1, 8, noise.size());
        for (size_t at = 0; hr == S_OK && at < noise.size(); at += 65536) {
            hr = zip.AddBufferInZip(noise.data() + at, 65536);
        }
        if (hr == S_OK)
            hr = zip.CloseFileInZip();
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(zip.AddBufferInZip("x", 1), E_FAIL);
        EXPECT_EQ(zip.OpenFileInZip("1", 1, 8), E_FAIL);
        EXPECT_EQ(zip.Close(0), E_FAIL);

        // The writer is usable again for a new archive.
        RZVSysMultiBuffer* buffer = nullptr;
        ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
        Consumer consumer(buffer);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        ASSERT_EQ(zip.OpenFileInZip("0", 1, 8, noise.size()), S_OK);
        ASSERT_EQ(zip.AddBufferInZip(noise.data(), static_cast<uint32_t>(noise.size())), S_OK);
        ASSERT_EQ(zip.Close(0), S_OK);
        consumer.Drain(true);
        buffer->Release();
        ExpectRoundTrip({{"0", noise}}, consumer.Archive(), 8);
    }
}

// Past 4 GiB: an entry larger than 4 GiB and entries, a central directory and an end record
// that start past 4 GiB. Writes about 4.3 GB to the temporary directory and reads it all back,
// so it runs only when PLX_LARGE_ZIP_TESTS is set.
TEST(ZipWriter, EntriesAndArchivesPastFourGiBAreValid) {
    if (std::getenv("PLX_LARGE_ZIP_TESTS") == nullptr)
        GTEST_SKIP() << "set PLX_LARGE_ZIP_TESTS=1 to run";
    if (!HaveUnzip())
        GTEST_SKIP() << "unzip is not installed";
#if PLX_TESTS_HAVE_LIBARCHIVE
    const uint64_t kBig = (uint64_t{4} << 30) + (uint64_t{300} << 20); // 4.3 GiB
    std::string path =
        (std::filesystem::temp_directory_path() / ("plx-zip64-" + std::to_string(::getpid()) + ".zip"))
            .string();
    std::string zeros(4 << 20, '\0');
    std::string noise = Bytes(4 << 20, false);

    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        Consumer consumer(buffer, &file);
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        // 4.3 GiB deflated to a few MiB, opened with its size: the entry's sizes need Zip64.
        ASSERT_EQ(zip.OpenFileInZip("0", 1, 8, kBig), S_OK);
        for (uint64_t at = 0; at < kBig; at += zeros.size()) {
            ASSERT_EQ(zip.AddBufferInZip(zeros.data(), static_cast<uint32_t>(zeros.size())), S_OK);
            consumer.Drain(false);
        }
        ASSERT_EQ(zip.CloseFileInZip(), S_OK);
        // 4.3 GiB stored, opened without a size: the archive passes 4 GiB.
        ASSERT_EQ(zip.OpenFileInZip("1", 0, 0), S_OK);
        for (uint64_t at = 0; at < kBig; at += noise.size()) {
            ASSERT_EQ(zip.AddBufferInZip(noise.data(), static_cast<uint32_t>(noise.size())), S_OK);
            consumer.Drain(false);
        }
        ASSERT_EQ(zip.CloseFileInZip(), S_OK);
        // A plain entry that starts past 4 GiB: only its offset needs Zip64.
        ASSERT_EQ(zip.OpenFileInZip("2", 1, 8, 4), S_OK);
        ASSERT_EQ(zip.AddBufferInZip("tail", 4), S_OK);
        ASSERT_EQ(zip.Close(0), S_OK);
        consumer.Drain(true);
    }
    buffer->Release();

    // The first entry's local header announces Zip64; the central directory starts past 4 GiB,
    // so the end record points to the Zip64 end record through its locator.
    {
        std::ifstream in(path, std::ios::binary);
        std::string head(128, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_EQ(Le16(head, 4), 45);
        EXPECT_EQ(Le32(head, 18), 0xFFFFFFFFu);
        EXPECT_TRUE(HasField(ExtraFields(head.substr(30 + Le16(head, 26), Le16(head, 28))), 0x0001));
        std::string tail(42, '\0');
        in.seekg(-42, std::ios::end);
        in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
        EXPECT_EQ(tail.compare(0, 4, "PK\x06\x07"), 0);
        EXPECT_EQ(tail.compare(20, 4, "PK\x05\x06"), 0);
        EXPECT_EQ(Le32(tail, 20 + 16), 0xFFFFFFFFu);
        EXPECT_EQ(Le16(tail, 20 + 10), 3); // the count still fits
    }

    // A streaming reader (no seeking) finds every entry through its local header and data
    // descriptor alone.
    {
        std::ifstream in(path, std::ios::binary);
        struct Source {
            std::ifstream* in;
            std::vector<char> block = std::vector<char>(1 << 20);
        } source{&in};
        auto read = [](struct archive*, void* client, const void** bytes) -> la_ssize_t {
            auto* s = static_cast<Source*>(client);
            s->in->read(s->block.data(), static_cast<std::streamsize>(s->block.size()));
            *bytes = s->block.data();
            return static_cast<la_ssize_t>(s->in->gcount());
        };
        struct archive* a = archive_read_new();
        archive_read_support_format_zip_streamable(a);
        ASSERT_EQ(archive_read_open(a, &source, nullptr, read, nullptr), ARCHIVE_OK)
            << archive_error_string(a);
        int rc;
        const std::vector<std::pair<std::string, uint64_t>> seen = EntrySizes(a, rc);
        archive_read_free(a);
        std::vector<std::pair<std::string, uint64_t>> expected = {{"0", kBig}, {"1", kBig}, {"2", 4}};
        EXPECT_EQ(seen, expected);
    }

    // A reader that works from the central directory (as the reference server does) finds them
    // through the Zip64 fields there.
    {
        struct archive* a = archive_read_new();
        archive_read_support_format_zip(a);
        ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 20), ARCHIVE_OK)
            << archive_error_string(a);
        int rc;
        const std::vector<std::pair<std::string, uint64_t>> seen = EntrySizes(a, rc);
        EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
        archive_read_free(a);
        std::vector<std::pair<std::string, uint64_t>> expected = {{"0", kBig}, {"1", kBig}, {"2", 4}};
        EXPECT_EQ(seen, expected);
    }

    std::string command = "unzip -l '" + path + "' 2>&1; unzip -tq '" + path + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
        output += line;
    int status = ::pclose(pipe);
    std::filesystem::remove(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find(std::to_string(kBig) + "  "), std::string::npos) << output;
    EXPECT_NE(output.find("3 files"), std::string::npos) << output;
    EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
#endif
}

// An entry opened as plain zip cannot describe 4 GiB: the writer refuses the bytes that would
// reach it instead of writing sizes that wrap. Streams 4 GiB through memory, so it runs only
// when PLX_LARGE_ZIP_TESTS is set.
TEST(ZipWriter, APlainEntryRefusesToReachFourGiB) {
    if (std::getenv("PLX_LARGE_ZIP_TESTS") == nullptr)
        GTEST_SKIP() << "set PLX_LARGE_ZIP_TESTS=1 to run";
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    {
        std::ofstream sink("/dev/null", std::ios::binary);
        Consumer consumer(buffer, &sink);
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        ASSERT_EQ(zip.OpenFileInZip("0", 0, 0, 100), S_OK); // declared small, stored
        std::string block(1 << 20, 'x');
        uint64_t written = 0;
        long hr = S_OK;
        while ((hr = zip.AddBufferInZip(block.data(), static_cast<uint32_t>(block.size()))) == S_OK) {
            written += block.size();
            consumer.Drain(false);
            ASSERT_LT(written, uint64_t{5} << 30);
        }
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(written, (uint64_t{4} << 30) - (1 << 20)); // the next MiB would reach 0xFFFFFFFF
        EXPECT_EQ(zip.CloseFileInZip(), E_FAIL);
        EXPECT_EQ(zip.Close(0), E_FAIL);
    }
    buffer->Release();
}
