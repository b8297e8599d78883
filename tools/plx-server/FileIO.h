// Small file and digest helpers of the server: a buffered writer and an incremental MD5.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plxserver {

// Writes a file in blocks of 1 MiB; the file is created (or truncated) by open.
class BufferedFile {
public:
    BufferedFile() = default;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    bool open(const std::filesystem::path& path);
    bool write(const char* data, std::size_t length);
    bool close();
    bool isOpen() const { return fd_ >= 0; }

private:
    bool flush();

    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

class Md5 {
public:
    Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    ~Md5();

    void update(const char* data, std::size_t length);
    // "{MD5}" followed by the 32 lower-case hexadecimal digits; the digest is then reset.
    std::string finishTagged();

private:
    EVP_MD_CTX* context_;
};

} // namespace plxserver
