// Targets whose names take a whole directory entry (255 bytes): a staged store creates and
// replaces them, also on a file system that cannot make unnamed files (a FUSE mount through
// bindfs, where the store falls back to a named temporary, whose name must fit as well).
// Rows: {local directory, FUSE mount} x {new target, old target replaced} x {ASCII, UTF-8 name}.
#include "TYNFileCommit.h"
#include "TYNILockBytes2.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#ifndef _WIN32
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// A bindfs mount of a fresh directory, served by a child process that ends with this one.
class FuseMount {
public:
    FuseMount() {
        if (!source_.ok() || !mount_.ok())
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // the mount goes with the test, however it ends
            ::execlp("bindfs", "bindfs", "-f", "--no-allow-other", source_.path().c_str(),
                     mount_.path().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int wait = 0; wait < 100 && pid_ > 0 && !mounted(); ++wait) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1; // bindfs missing, or no /dev/fuse here
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~FuseMount() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM); // bindfs unmounts on SIGTERM
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool mounted() const {
        struct stat inner {};
        struct stat outer {};
        return ::stat(mount_.path().c_str(), &inner) == 0 &&
               ::stat(mount_.path().parent_path().c_str(), &outer) == 0 && inner.st_dev != outer.st_dev;
    }
    const fs::path& path() const { return mount_.path(); }

private:
    plxtest::TempDir source_;
    plxtest::TempDir mount_;
    pid_t pid_ = -1;
};
#endif

// A path as UTF-8 (on Windows string() would answer the ANSI code page).
std::string utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}
fs::path pathOfUtf8(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::set<std::string> names(const fs::path& directory) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory))
        found.insert(utf8Of(entry.path().filename()));
    return found;
}

// 255 bytes: ASCII, or two-byte characters with one ASCII byte at the end.
std::string longName(bool utf8) {
    if (!utf8)
        return std::string(TYN_NAME_MAX_BYTES, 'n');
    std::string name;
    while (name.size() + 2 <= TYN_NAME_MAX_BYTES - 1)
        name += "\xc3\xa9"; // é
    return name + "x";
}

using Row = std::tuple<bool /*fuse*/, bool /*old target*/, bool /*utf8*/>;

class LongNames : public ::testing::TestWithParam<Row> {};

TEST_P(LongNames, ATargetOfTheLongestNameIsCreatedAndReplaced) {
    const auto [fuse, oldTarget, utf8] = GetParam();
#ifndef _WIN32
    std::unique_ptr<FuseMount> mount;
#endif
    plxtest::TempDir local;
    fs::path directory = local.path();
    if (fuse) {
#ifdef _WIN32
        GTEST_SKIP() << "no FUSE file system on Windows (every store there is a named temporary)";
#else
        mount = std::make_unique<FuseMount>();
        if (!mount->mounted())
            GTEST_SKIP() << "no FUSE mount here (bindfs or /dev/fuse missing)";
        directory = mount->path();
#endif
    }
    const fs::path target = directory / pathOfUtf8(longName(utf8));
    if (oldTarget)
        plxtest::writeFile(target, "old");

    TYNILockBytes2* raw = nullptr;
    ASSERT_EQ(TYNCreateFileILockBytes2(TYNUnicodeString(utf8Of(target)), &raw, TYN_FILE_STORE_STAGED), S_OK);
    TYNILockBytes2Ref store(raw);
    void* capability = nullptr;
    ASSERT_GE(store->QueryInterface(TYN_IID_ILockBytes2Commit, &capability), 0);
    auto* commit = static_cast<TYNILockBytes2Commit*>(capability);
    ASSERT_EQ(store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr), S_OK)
        << "errno " << commit->LastOsError();
    const std::string content = "new content";
    uint32_t written = 0;
    ASSERT_EQ(store->WriteAt(0, content.data(), static_cast<uint32_t>(content.size()), &written), S_OK);
    ASSERT_EQ(store->Close(0), S_OK);
    // Without unnamed files the content waits under a temporary name of its own, which fits.
    // Windows has none: there the temporary is a hidden file beside the target.
#ifdef _WIN32
    const bool namedTemporary = true;
#else
    const bool namedTemporary = fuse;
#endif
    const std::set<std::string> staging = names(directory);
    if (namedTemporary) {
        EXPECT_EQ(staging.size(), oldTarget ? 2u : 1u);
    }
    for (const std::string& name : staging)
        EXPECT_LE(name.size(), TYN_NAME_MAX_BYTES) << name;

    ASSERT_EQ(commit->Commit(), S_OK) << "errno " << commit->LastOsError();
    EXPECT_EQ(plxtest::readFile(target), content);
    EXPECT_EQ(names(directory), std::set<std::string>{utf8Of(target.filename())});
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    const auto [fuse, oldTarget, utf8] = info.param;
    return std::string(fuse ? "Fuse" : "Local") + (oldTarget ? "Replaced" : "New") +
           (utf8 ? "Utf8" : "Ascii");
}

INSTANTIATE_TEST_SUITE_P(Rows, LongNames,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()),
                         rowName);

} // namespace
