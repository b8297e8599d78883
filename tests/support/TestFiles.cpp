/*
 * Creates temporary directories and reads or writes whole files for the tests. TempDir owns what
 * makeTempDirectory creates and deletes it at its end; an empty path stands for failure
 * throughout.
 */
#include "TestFiles.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

namespace plxtest {

namespace fs = std::filesystem;

fs::path makeTempDirectory(const fs::path& base, std::string_view prefix) {
#ifdef _WIN32
    // A fresh name by trying random ones; the user's temporary folder is the user's alone.
    static std::mt19937 random{std::random_device{}()};
    // create_directory answers false for a name that already exists, so a collision just leads to
    // the next random suffix.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%06x", static_cast<unsigned>(random() & 0xffffff));
        const fs::path candidate = base / (std::string(prefix) + suffix);
        std::error_code ec;
        if (fs::create_directory(candidate, ec))
            return candidate;
    }
    return {};
#else
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
#endif
}

TempDir::TempDir(const fs::path& base, std::string_view prefix) : path_(makeTempDirectory(base, prefix)) {}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, std::string_view bytes) const {
    const fs::path file = path_ / fs::path(relative).make_preferred(); // "a/b" with the native separator
    writeFile(file, bytes);
    return file.string();
}

// A missing file and an empty one give the same result.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::error_code ignored;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ignored);
    // Binary mode keeps "\n" as one byte on Windows. The temporary stream closes at the end of the
    // statement, so the file can be read back right after the return.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace plxtest
