// The file-backed check-out sinks: routing by file name and by correlation id, duplicate
// names, and the zip output names a server may send.
#include "TYNDirectoryOutputStreamSource.h"
#include "TYNFileOutputStreamSource.h"
#include "TYNLFFileOutputStreamSource.h"

#include "DownloadTestSupport.h"
#include "TYNPLXClientErrors.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory with the folders one, two and zip, so files left by
// one test cannot satisfy another.
class SinkFiles : public ::testing::Test {
protected:
    // The assertion ends the test here if there is no temporary directory, before a path is built
    // from it.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        fs::create_directories(dir_ / "one");
        fs::create_directories(dir_ / "two");
        fs::create_directories(dir_ / "zip");
    }

    TYNUnicodeString path(const std::string& relative) const {
        return TYNUnicodeString((dir_ / relative).string());
    }

    // Writes text through the store the sink handed out, as the check-out does.
    static void writeThrough(TYNILockBytes2* store, const std::string& text) {
        // A failed assertion returns from this helper only; the calling test goes on and usually
        // notices through the missing file content.
        ASSERT_NE(store, nullptr);
        ASSERT_GE(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), 0);
        uint32_t done = 0;
        ASSERT_GE(store->WriteAt(0, text.data(), static_cast<uint32_t>(text.size()), &done), 0);
        store->Flush();
        store->Close(0);
        // The sink's stores replace their target only when the writer commits.
        void* commit = nullptr;
        if (store->QueryInterface(TYN_IID_ILockBytes2Commit, &commit) >= 0 && commit != nullptr) {
            ASSERT_GE(static_cast<TYNILockBytes2Commit*>(commit)->Commit(), 0);
        }
        store->Purge();
        // Gives up the reference the sink handed out. The caller's pointer still holds the old
        // address and must not be used until the sink has set it again.
        store->Release();
    }
    std::string read(const std::string& relative) const { return plxtest::readFile(dir_ / relative); }

    plxtest::TempDir dir_;
};

TEST_F(SinkFiles, FileNamesLeadToTheirTargetPaths) {
    dltest::FileSink sink({dir_ / "one/a.txt", dir_ / "two/b.txt"}, dir_ / "zip");
    TYNILockBytes2* store = nullptr;
    ASSERT_EQ(sink.getOutStream(store, "b.txt", 0), 0);
    writeThrough(store, "bee");
    EXPECT_EQ(read("two/b.txt"), "bee");
    EXPECT_EQ(sink.getOutStream(store, "c.txt", 0), E_FAIL);
    // The pointer still held the released store from before, so this proves that a refusal resets
    // it to null.
    EXPECT_EQ(store, nullptr);
    // Counts the two target paths, not the single stream handed out so far.
    EXPECT_EQ(sink.getStreamCount(), 2);
    // Without correlation ids the sink serves names only, so the check-out asks by name.
    EXPECT_EQ(sink.getCorelatedOutStream(store, "ID-1"), E_NOTIMPL);
}

// With two targets called x.txt, the name alone cannot choose one. The sink must refuse and not
// write to whichever comes first.
TEST_F(SinkFiles, DuplicateNamesWithoutCorrelationIdsAreRefused) {
    dltest::FileSink sink({dir_ / "one/x.txt", dir_ / "two/x.txt"}, dir_ / "zip");
    TYNILockBytes2* store = nullptr;
    EXPECT_EQ(sink.getOutStream(store, "x.txt", 0), E_FAIL);
    EXPECT_EQ(store, nullptr);
}

// Ids pair with paths by position, so "B" leads to the second path. The ambiguous name stays
// refused, and an unknown id gives E_FAIL, not the E_NOTIMPL that would send the check-out back to
// names.
TEST_F(SinkFiles, DuplicateNamesAreReachedOnlyThroughTheirCorrelationIds) {
    dltest::FileSink sink({dir_ / "one/x.txt", dir_ / "two/x.txt"}, dir_ / "zip", {"A", "B"});
    TYNILockBytes2* store = nullptr;
    EXPECT_EQ(sink.getOutStream(store, "x.txt", 0), E_FAIL);
    ASSERT_EQ(sink.getCorelatedOutStream(store, "B"), 0);
    writeThrough(store, "second");
    EXPECT_EQ(read("two/x.txt"), "second");
    EXPECT_EQ(sink.getCorelatedOutStream(store, "C"), E_FAIL);
}

// Three paths with two ids make the whole pairing invalid, so even "A", which has a path at its
// position, is refused.
TEST_F(SinkFiles, FewerCorrelationIdsThanPathsFail) {
    dltest::FileSink sink({dir_ / "one/a", dir_ / "one/b", dir_ / "one/c"}, dir_ / "zip", {"A", "B"});
    TYNILockBytes2* store = nullptr;
    EXPECT_EQ(sink.getCorelatedOutStream(store, "A"), E_FAIL);
}

TEST_F(SinkFiles, ZipOutputGoesIntoTheZipDirectoryAndIsListed) {
    dltest::FileSink sink({dir_ / "one/a.txt"}, dir_ / "zip");
    TYNILockBytes2* store = nullptr;
    // The last argument marks a zip body. It is placed by the server's name in the zip directory
    // and need not match a target path.
    ASSERT_EQ(sink.getOutStream(store, "data.zip", 1), 0);
    writeThrough(store, "PK");
    EXPECT_EQ(read("zip/data.zip"), "PK");
    const TYNListValTYNUnicodeString outputs = sink.getZOutStreams();
    ASSERT_EQ(outputs.Size(), 1);
    // The list is indexed from 1, so this is its first entry.
    EXPECT_EQ(outputs[1].ToUTF8(), (dir_ / "zip" / "data.zip").string());
}

// The server chooses the zip name, so anything that could lead out of the zip directory or into a
// subfolder is refused by both sinks. Backslashes count as separators on each platform.
TEST_F(SinkFiles, ZipOutputNamesThatAreNotBareFileNamesAreRefused) {
    dltest::FileSink sink({dir_ / "one/a.txt"}, dir_ / "zip");
    TYNListPtrTYNPLXLFFileInfo records;
    TYNLFFileOutputStreamSource lfSink(path("one"), records, path("zip"));
    for (const char* name : {"../evil.zip", "..", ".", "", "sub/x.zip", "sub\\x.zip", "/abs.zip"}) {
        TYNILockBytes2* store = nullptr;
        EXPECT_EQ(sink.getOutStream(store, name, 1), E_FAIL) << name;
        EXPECT_EQ(store, nullptr);
        EXPECT_EQ(lfSink.getOutStream(store, name, 1), E_FAIL) << name;
        EXPECT_EQ(store, nullptr);
    }
    EXPECT_EQ(sink.getZOutStreams().Size(), 0);
    // From the zip directory, "../evil.zip" would land exactly here.
    EXPECT_FALSE(fs::exists(dir_ / "evil.zip"));
}

// This sink has no list of expected names and takes what the server sends, provided it is a bare
// name not used before.
TEST_F(SinkFiles, DirectorySinkTakesBareServerNamesOnceEach) {
    TYNDirectoryOutputStreamSource sink(path("one"));
    TYNILockBytes2* store = nullptr;
    ASSERT_EQ(sink.getOutStream(store, "a.txt", 0), 0);
    writeThrough(store, "alpha");
    ASSERT_EQ(sink.getOutStream(store, "z.zip", 1), 0) << "a zipped body lands in the directory too";
    writeThrough(store, "PK");
    // The last entry is a valid name, refused because a.txt was already handed out above.
    const std::vector<std::string> refused = {"../evil", "..", ".", "", "sub/x", "sub\\x", "/abs", "a.txt"};
    for (const std::string& name : refused) {
        EXPECT_EQ(sink.getOutStream(store, TYNUnicodeString(name), 0), E_INVALIDARG) << name;
        EXPECT_EQ(store, nullptr);
    }
    // The second request for a.txt must not have touched the content written under the first.
    EXPECT_EQ(read("one/a.txt"), "alpha");
    EXPECT_EQ(read("one/z.zip"), "PK");
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_ / "abs"));
    const TYNListValTYNUnicodeString names = sink.getRefusedNames();
    ASSERT_EQ(names.Size(), static_cast<int>(refused.size()));
    // Refusals are kept in the order they came, the empty name included. The list counts from 1,
    // hence the shift by one.
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(names[static_cast<int>(i) + 1].ToUTF8(), refused[i]);
    // Only the two accepted names count as targets; the seven refusals leave no trace in either
    // list.
    EXPECT_EQ(sink.getTargets().Size(), 2);
    EXPECT_EQ(sink.getDeliveredTargets().Size(), 2);
    EXPECT_EQ(sink.getDirectory().ToUTF8(), (dir_ / "one").string());
}

// A path fails if it has no separator at all or ends in one, because neither gives both a folder
// and a file name.
TEST(FileOutputStreamSourceName, SplitsAtTheNativeSeparatorAndAtBackslashes) {
    TYNUnicodeString name;
    EXPECT_EQ(TYNFileOutputStreamSource::_getFileName("/tmp/dir/file.txt", name), 0);
    EXPECT_EQ(name.ToUTF8(), "file.txt");
    EXPECT_EQ(TYNFileOutputStreamSource::_getFileName("C:\\dir\\file.txt", name), 0);
    EXPECT_EQ(name.ToUTF8(), "file.txt");
    EXPECT_EQ(TYNFileOutputStreamSource::_getFileName("nofolder", name), E_FAIL);
    EXPECT_EQ(TYNFileOutputStreamSource::_getFileName("/tmp/dir/", name), E_FAIL);
}

TEST(FileOutputStreamSourceName, FailuresAreTracedUnderTheInputSourcesName) {
    RZVSysTrace channel("TYNPLXClient");
    channel.SetActive(true);
    RZVSysTrace* const saved = TYNPLXClientTracing::PLXTrace;
    // The trace channel is a global pointer, here set to a local object. It must be put back
    // before this function ends, or later tests would trace through a destroyed channel.
    TYNPLXClientTracing::PLXTrace = &channel;
    ::testing::internal::CaptureStderr();
    TYNUnicodeString name;
    EXPECT_EQ(TYNFileOutputStreamSource::_getFileName("nofolder", name), E_FAIL);
    const std::string traced = ::testing::internal::GetCapturedStderr();
    TYNPLXClientTracing::PLXTrace = saved;
    EXPECT_NE(traced.find("TYNFileInputStreamSource::_getFileName Invalid file path in nofolder"),
              std::string::npos)
        << traced;
}

// The backslash in the record's name becomes a folder level under the staging directory. The null
// entry must be skipped, and of two records with the same logical name the first one wins.
TEST_F(SinkFiles, LargeFileSinkMapsLogicalNamesUnderTheStagingDirectory) {
    TYNPLXLFFileInfo first("sub\\staged-1", "fmt", "logical-1");
    TYNPLXLFFileInfo second("other-2", "fmt", "logical-1"); // same logical name: not reachable
    TYNListPtrTYNPLXLFFileInfo records;
    records.Append(&first);
    records.Append(nullptr);
    records.Append(&second);
    fs::create_directories(dir_ / "one" / "sub");
    TYNLFFileOutputStreamSource sink(path("one"), records, path("zip"));
    TYNILockBytes2* store = nullptr;
    ASSERT_EQ(sink.getOutStream(store, "logical-1", 0), 0);
    writeThrough(store, "staged");
    EXPECT_EQ(read("one/sub/staged-1"), "staged");
    EXPECT_EQ(sink.getOutStream(store, "unknown", 0), E_FAIL);
    // Even a logical name that is known is not accepted as a correlation id.
    EXPECT_EQ(sink.getCorelatedOutStream(store, "logical-1"), E_NOTIMPL);
}

// With no staging directory to put in front, the record's name must already be a full path and is
// opened as it stands.
TEST_F(SinkFiles, LargeFileSinkWithoutStagingDirectoryOpensTheRecordNameUnchanged) {
    const std::string target = (dir_ / "one" / "plain").string();
    TYNPLXLFFileInfo record(TYNUnicodeString(target), "fmt", "logical");
    TYNListPtrTYNPLXLFFileInfo records;
    records.Append(&record);
    TYNLFFileOutputStreamSource sink(TYNUnicodeString(), records, path("zip"));
    TYNILockBytes2* store = nullptr;
    ASSERT_EQ(sink.getOutStream(store, "logical", 0), 0);
    writeThrough(store, "p");
    EXPECT_EQ(read("one/plain"), "p");
}

} // namespace
