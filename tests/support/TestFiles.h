// Files for tests: a fresh temporary directory removed with its content at the end, and whole
// files read and written in one call.
//
//   plxtest::TempDir dir;
//   const std::string path = dir.write("a.bin", bytes);
//   EXPECT_EQ(plxtest::readFile(dir / "a.bin"), bytes);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace plxtest {

class TempDir {
public:
    // A directory named prefix-XXXXXX under base (the system's temporary directory by default),
    // readable by its owner only. ok() is false when it could not be made.
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path(),
                     std::string_view prefix = "plx-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }
    // Writes bytes to the relative path (its directories created) and answers the full path.
    std::string write(const std::string& relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// Makes a new directory prefix-XXXXXX under base, readable by its owner only, and answers its
// path; empty when it could not be made. Nothing removes it (TempDir does).
std::filesystem::path makeTempDirectory(const std::filesystem::path& base, std::string_view prefix);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content with bytes, creating its parent directories.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

} // namespace plxtest
