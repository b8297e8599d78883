// Streaming zip writer into the multibuffer, read back with libarchive, a central-directory
// walk of its own and `unzip`.
#include "RZVSysMultiBuffer.h"
#include "TYNSysZipFile.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBufferSize = 131072;

uint32_t Crc32(const std::string& bytes)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Incompressible bytes, or text-like bytes that deflate well.
std::string Bytes(size_t size, bool compressible, uint32_t seed = 88172645u)
{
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

uint16_t Le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t Le32(const std::string& s, size_t at) { return Le16(s, at) | static_cast<uint32_t>(Le16(s, at + 2)) << 16; }
uint64_t Le64(const std::string& s, size_t at) { return Le32(s, at) | static_cast<uint64_t>(Le32(s, at + 4)) << 32; }

// Drains the multibuffer as a streaming consumer does: every buffer before the last one moves
// out and is given back at once; the final drain takes what the last buffer holds.
class Consumer {
public:
    explicit Consumer(RZVSysMultiBuffer* buffer, std::ostream* file = nullptr) : buffer_(buffer), file_(file) {}

    void Drain(bool final)
    {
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
    void Append(const char* p, size_t n)
    {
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
std::string WriteArchive(const std::vector<Entry>& entries, int level, const std::vector<size_t>& pieces,
                         int method = 8)
{
    RZVSysMultiBuffer* buffer = nullptr;
    EXPECT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    {
        TYNSysZipFile zip(0);
        EXPECT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        for (const auto& entry : entries) {
            EXPECT_EQ(zip.OpenFileInZip(entry.name.c_str(), level, method), S_OK);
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

// One central-directory record, checked against its local header and data descriptor.
struct CdRecord {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
};

// Walks the central directory (an archive without comment and under 4 GiB) and checks that
// every entry is laid out as a streaming reader expects: local header with the data-descriptor
// flag and a Zip64 extra field, the data, then a 64-bit data descriptor repeating the CRC and
// the sizes of the central directory.
std::vector<CdRecord> WalkCentralDirectory(const std::string& zip)
{
    std::vector<CdRecord> records;
    EXPECT_GE(zip.size(), 22u);
    if (zip.size() < 22) return records;
    size_t eocd = zip.size() - 22;
    EXPECT_EQ(zip.compare(eocd, 4, "PK\x05\x06"), 0);
    uint16_t count = Le16(zip, eocd + 10);
    size_t at = Le32(zip, eocd + 16);
    EXPECT_EQ(at + Le32(zip, eocd + 12), eocd);
    for (uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(zip.compare(at, 4, "PK\x01\x02"), 0);
        CdRecord r;
        r.flags = Le16(zip, at + 8);
        r.method = Le16(zip, at + 10);
        r.crc = Le32(zip, at + 16);
        r.compressed = Le32(zip, at + 20);
        r.uncompressed = Le32(zip, at + 24);
        uint16_t nameLength = Le16(zip, at + 28);
        uint16_t extraLength = Le16(zip, at + 30);
        uint16_t commentLength = Le16(zip, at + 32);
        r.offset = Le32(zip, at + 42);
        r.name = zip.substr(at + 46, nameLength);
        at += 46 + nameLength + extraLength + commentLength;

        size_t local = static_cast<size_t>(r.offset);
        EXPECT_EQ(zip.compare(local, 4, "PK\x03\x04"), 0) << r.name;
        EXPECT_TRUE(Le16(zip, local + 6) & 0x0008) << "data descriptor flag of " << r.name;
        EXPECT_EQ(Le16(zip, local + 8), r.method) << r.name;
        EXPECT_EQ(zip.substr(local + 30, Le16(zip, local + 26)), r.name);
        size_t data = local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28);
        size_t descriptor = data + static_cast<size_t>(r.compressed);
        EXPECT_EQ(zip.compare(descriptor, 4, "PK\x07\x08"), 0) << r.name;
        EXPECT_EQ(Le32(zip, descriptor + 4), r.crc) << r.name;
        EXPECT_EQ(Le64(zip, descriptor + 8), r.compressed) << r.name;
        EXPECT_EQ(Le64(zip, descriptor + 16), r.uncompressed) << r.name;
        records.push_back(r);
    }
    EXPECT_EQ(at, eocd);
    return records;
}

// Reads every entry back with libarchive (which also checks each CRC).
std::vector<Entry> ReadBack(const std::string& zip)
{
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
        while ((n = archive_read_data(a, block, sizeof(block))) > 0) e.bytes.append(block, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << archive_error_string(a);
        entries.push_back(std::move(e));
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    std::setlocale(LC_CTYPE, previous.c_str());
    return entries;
}

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult RunUnzip(const std::string& options, const std::string& zip)
{
    CommandResult result;
    std::string path = (std::filesystem::temp_directory_path() / ("plx-zip-" + std::to_string(::getpid()) + ".zip")).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
    }
    std::string command = "unzip " + options + " '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char line[4096];
        while (std::fgets(line, sizeof(line), pipe) != nullptr) result.output += line;
        int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::filesystem::remove(path);
    return result;
}

bool HaveUnzip() { return std::system("unzip -v >/dev/null 2>&1") == 0; }

void ExpectRoundTrip(const std::vector<Entry>& entries, const std::string& zip, uint16_t method)
{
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

}  // namespace

TEST(ZipWriter, EntriesWrittenInPiecesOfOneToSevenBytesReadBackIntact)
{
    std::vector<Entry> entries = {
        {"0", Bytes(300000, true)},
        {"1", Bytes(70001, false, 7)},
        {"2", "short"},
    };
    std::string zip = WriteArchive(entries, 1, {1, 2, 3, 4, 5, 6, 7});
    ExpectRoundTrip(entries, zip, 8);
    EXPECT_LT(zip.size(), 300000u);  // the text entry was deflated
}

class ZipWriterLevel : public ::testing::TestWithParam<int> {};

TEST_P(ZipWriterLevel, LargePiecesCrossingManyBuffersReadBackIntact)
{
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

    if (!HaveUnzip()) GTEST_SKIP() << "unzip is not installed";
    auto listed = RunUnzip("-l", zip);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(" 9437201 "), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("2 files"), std::string::npos) << listed.output;
    auto tested = RunUnzip("-tq", zip);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
}

INSTANTIATE_TEST_SUITE_P(Levels, ZipWriterLevel, ::testing::Values(0, 1, 9));

TEST(ZipWriter, MethodZeroStoresAndEmptyEntriesAreListed)
{
    std::vector<Entry> entries = {
        {"0", ""},
        {"1", Bytes(1000, true)},
        {"2", ""},
    };
    std::string stored = WriteArchive(entries, 1, {100}, 0);
    ExpectRoundTrip(entries, stored, 0);
    std::string deflated = WriteArchive(entries, 1, {100}, 8);
    ExpectRoundTrip(entries, deflated, 8);

    if (!HaveUnzip()) GTEST_SKIP() << "unzip is not installed";
    for (const auto* zip : {&stored, &deflated}) {
        auto listed = RunUnzip("-l", *zip);
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_NE(listed.output.find("        0  "), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("3 files"), std::string::npos) << listed.output;
        EXPECT_EQ(RunUnzip("-tq", *zip).status, 0);
    }
}

TEST(ZipWriter, LaterEntriesMaySwitchBetweenStoringAndDeflating)
{
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    std::string text = Bytes(50000, true);
    {
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        const std::pair<int, int> levelAndMethod[] = {{1, 8}, {0, 8}, {9, 8}, {6, 0}};
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(zip.OpenFileInZip(std::to_string(i).c_str(), levelAndMethod[i].first, levelAndMethod[i].second), S_OK);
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

TEST(ZipWriter, NamesAreUtf8WithTheLanguageFlag)
{
    std::vector<Entry> entries = {{"d\xC3\xA9j\xC3\xA0 vu/\xE6\x96\x87\xE4\xBB\xB6.txt", "content"}, {"plain.txt", "x"}};
    std::string zip = WriteArchive(entries, 6, {3});
    auto records = WalkCentralDirectory(zip);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, entries[0].name);
    EXPECT_TRUE(records[0].flags & 0x0800);
    ExpectRoundTrip(entries, zip, 8);
}

TEST(ZipWriter, AnArchiveWithoutEntriesIsAnEndRecordOnly)
{
    std::string zip = WriteArchive({}, 1, {1});
    ASSERT_EQ(zip.size(), 22u);
    EXPECT_EQ(zip.compare(0, 4, "PK\x05\x06"), 0);
    EXPECT_TRUE(ReadBack(zip).empty());
}

TEST(ZipWriter, MisuseIsRefusedAndLeavesTheArchiveUsable)
{
    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    Consumer consumer(buffer);
    {
        TYNSysZipFile zip(0);
        EXPECT_EQ(zip.OpenFileInZip("0", 1, 8), E_FAIL);  // no archive yet
        EXPECT_EQ(zip.Close(0), E_FAIL);
        EXPECT_EQ(zip.OpenZip(nullptr, 1, 1), E_INVALIDARG);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        EXPECT_EQ(zip.OpenZip(buffer, 1, 1), E_FAIL);  // already open
        EXPECT_EQ(zip.AddBufferInZip("x", 1), E_FAIL);  // no entry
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

TEST(ZipWriter, DestroyingAnUnclosedWriterWritesNothingMore)
{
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

// Past 4 GiB: an entry larger than 4 GiB and entries, a central directory and an end record
// that start past 4 GiB. Writes about 4.3 GB to the temporary directory and reads it all back,
// so it runs only when PLX_LARGE_ZIP_TESTS is set.
TEST(ZipWriter, EntriesAndArchivesPastFourGiBAreValid)
{
    if (std::getenv("PLX_LARGE_ZIP_TESTS") == nullptr) GTEST_SKIP() << "set PLX_LARGE_ZIP_TESTS=1 to run";
    if (!HaveUnzip()) GTEST_SKIP() << "unzip is not installed";
    const uint64_t kBig = (uint64_t{4} << 30) + (uint64_t{300} << 20);  // 4.3 GiB
    std::string path = (std::filesystem::temp_directory_path() / ("plx-zip64-" + std::to_string(::getpid()) + ".zip")).string();
    std::string zeros(4 << 20, '\0');
    std::string noise = Bytes(4 << 20, false);

    RZVSysMultiBuffer* buffer = nullptr;
    ASSERT_EQ(RZVSysCreateMultiBuffer(&buffer, kBufferSize, 1), S_OK);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        Consumer consumer(buffer, &file);
        TYNSysZipFile zip(0);
        ASSERT_EQ(zip.OpenZip(buffer, 1, 1), S_OK);
        // 4.3 GiB deflated to a few MiB: the entry's sizes need Zip64.
        ASSERT_EQ(zip.OpenFileInZip("0", 1, 8), S_OK);
        for (uint64_t at = 0; at < kBig; at += zeros.size()) {
            ASSERT_EQ(zip.AddBufferInZip(zeros.data(), static_cast<uint32_t>(zeros.size())), S_OK);
            consumer.Drain(false);
        }
        ASSERT_EQ(zip.CloseFileInZip(), S_OK);
        // 4.3 GiB stored: the archive passes 4 GiB.
        ASSERT_EQ(zip.OpenFileInZip("1", 0, 0), S_OK);
        for (uint64_t at = 0; at < kBig; at += noise.size()) {
            ASSERT_EQ(zip.AddBufferInZip(noise.data(), static_cast<uint32_t>(noise.size())), S_OK);
            consumer.Drain(false);
        }
        ASSERT_EQ(zip.CloseFileInZip(), S_OK);
        // An entry that starts past 4 GiB.
        ASSERT_EQ(zip.OpenFileInZip("2", 1, 8), S_OK);
        ASSERT_EQ(zip.AddBufferInZip("tail", 4), S_OK);
        ASSERT_EQ(zip.Close(0), S_OK);
        consumer.Drain(true);
    }
    buffer->Release();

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
        ASSERT_EQ(archive_read_open(a, &source, nullptr, read, nullptr), ARCHIVE_OK) << archive_error_string(a);
        std::vector<std::pair<std::string, uint64_t>> seen;
        struct archive_entry* header = nullptr;
        std::vector<char> data(1 << 20);
        while (archive_read_next_header(a, &header) == ARCHIVE_OK) {
            uint64_t size = 0;
            la_ssize_t n;
            while ((n = archive_read_data(a, data.data(), data.size())) > 0) size += static_cast<uint64_t>(n);
            EXPECT_EQ(n, 0) << archive_error_string(a);
            seen.emplace_back(archive_entry_pathname(header), size);
        }
        archive_read_free(a);
        std::vector<std::pair<std::string, uint64_t>> expected = {{"0", kBig}, {"1", kBig}, {"2", 4}};
        EXPECT_EQ(seen, expected);
    }

    std::string command = "unzip -l '" + path + "' 2>&1; unzip -tq '" + path + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) output += line;
    int status = ::pclose(pipe);
    std::filesystem::remove(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find(std::to_string(kBig) + "  "), std::string::npos) << output;
    EXPECT_NE(output.find("3 files"), std::string::npos) << output;
    EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
}
