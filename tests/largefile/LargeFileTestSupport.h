// Helpers of the large-file tests: a temporary directory, file contents, a trace channel put in
// place of the library's for the length of a test, and the slots left in a staging directory.
#pragma once

#include "RZVSysTrace.h"
#include "TYNPLXClientErrors.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

namespace largefile_test {

namespace fs = std::filesystem;

using plxtest::readFile;
using plxtest::TempDir;
using plxtest::writeFile;

// Distinct content of a given size.
inline std::string content(const std::string& seed, size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i)
        text += seed + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

// Everything under a directory, as relative paths (empty when nothing is left).
inline std::vector<std::string> entriesUnder(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        names.push_back(fs::relative(it->path(), dir).generic_string());
    }
    return names;
}

#ifdef _WIN32
inline bool sameInode(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

inline bool sameFileSystem(const fs::path& a, const fs::path& b) {
    wchar_t va[MAX_PATH], vb[MAX_PATH];
    return GetVolumePathNameW(a.wstring().c_str(), va, MAX_PATH) &&
           GetVolumePathNameW(b.wstring().c_str(), vb, MAX_PATH) && _wcsicmp(va, vb) == 0;
}
#else
inline bool sameInode(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

inline bool sameFileSystem(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}
#endif

// An active trace channel in place of the library's, its lines captured from standard error.
class CapturedTrace {
public:
    CapturedTrace() : channel_("TYNPLXClient"), saved_(TYNPLXClientTracing::PLXTrace) {
        TYNPLXClientTracing::initTracing();
        saved_ = TYNPLXClientTracing::PLXTrace;
        channel_.SetActive(true);
        TYNPLXClientTracing::PLXTrace = &channel_;
        testing::internal::CaptureStderr();
    }
    ~CapturedTrace() {
        if (!taken_)
            testing::internal::GetCapturedStderr();
        TYNPLXClientTracing::PLXTrace = saved_;
    }
    CapturedTrace(const CapturedTrace&) = delete;
    CapturedTrace& operator=(const CapturedTrace&) = delete;
    // Ends the capture and answers what was traced.
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    RZVSysTrace channel_;
    RZVSysTrace* saved_;
    bool taken_ = false;
};

} // namespace largefile_test
