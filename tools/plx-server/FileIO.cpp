/*
 * Gathers written bytes in a 1 MiB block that goes to the descriptor whenever it fills, and
 * computes a digest piece by piece through OpenSSL. A file has to be opened before writing, and
 * closed explicitly for its last partial block to reach it.
 */
#include "FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plxserver {

namespace {
constexpr std::size_t kBlock = 1u << 20;
constexpr mode_t kStoredFileMode = 0644; // rw-r--r--, before the umask
} // namespace

BufferedFile::~BufferedFile() {
    // Only the descriptor is released here; bytes still buffered are dropped.
    if (fd_ >= 0)
        ::close(fd_);
}

bool BufferedFile::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoredFileMode);
    buffer_.resize(kBlock);
    used_ = 0;
    return fd_ >= 0;
}

bool BufferedFile::flush() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
        // A signal interrupted the call before it wrote anything, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return true;
}

bool BufferedFile::write(const char* data, std::size_t length) {
    if (fd_ < 0)
        return false;
    while (length) {
        // With 1048570 bytes buffered, a write of 10 copies 6, flushes, then puts the other 4 at
        // the start.
        const std::size_t n = std::min(length, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, data, n);
        used_ += n;
        data += n;
        length -= n;
        if (used_ == buffer_.size() && !flush())
            return false;
    }
    return true;
}

bool BufferedFile::close() {
    if (fd_ < 0)
        return false;
    // Kept apart from the close result so that the descriptor is released even when flushing
    // fails.
    const bool flushed = flush();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return flushed && closed;
}

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_, EVP_md5(), nullptr);
}

Md5::~Md5() {
    EVP_MD_CTX_free(context_);
}

void Md5::update(const char* data, std::size_t length) {
    EVP_DigestUpdate(context_, data, length);
}

std::string Md5::finishTagged() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    EVP_DigestInit_ex(context_, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "{MD5}";
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA7 becomes "a7".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

} // namespace plxserver
