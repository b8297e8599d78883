// Check-out: serves the files of a job ticket as a single-part body (one file, or a zip archive
// of all of them) or as a multipart/mixed body in one of the two layouts the client reads, with
// optional checksums and optional zstd encoding of the whole body. Bodies are produced while
// they are sent, a block at a time; no file is read whole.
#include "FileIO.h"
#include "PlxServer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <random>
#include <thread>

namespace plxserver {

namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kDigestLength = 37;     // "{MD5}" and 32 hexadecimal digits
constexpr int kArchivedFileMode = 0644;       // rw-r--r-- for every file of a zip answer
constexpr std::uint64_t kTruncatedBytes = 64; // what a truncate fault keeps back of a body or file

class BodySource {
public:
    enum class Result { More, End, Error };
    virtual ~BodySource() = default;
    // Appends the next bytes of the body to out (at least one byte when it answers More).
    virtual Result next(std::string& out) = 0;
};

// Reads one file in blocks, computing its MD5 on the way.
class FileReader {
public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    bool open(const fs::path& path, std::uint64_t size) {
        close();
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        remaining_ = size;
        return fd_ >= 0;
    }
    // Appends up to kBlock bytes; false when the file ends before its announced size.
    bool read(std::string& out) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kBlock));
        const std::size_t at = out.size();
        out.resize(at + want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd_, out.data() + at + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                out.resize(at + got);
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        md5_.update(out.data() + at, want);
        remaining_ -= want;
        return true;
    }
    bool done() const { return remaining_ == 0; }
    std::string digest() { return md5_.finishTagged(); }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint64_t remaining_ = 0;
    Md5 md5_;
};

// A body made of literal texts, file contents and checksum texts (of the file sent last).
class PartsSource : public BodySource {
public:
    // badDigest: every checksum is wrong, or only that of file badFile when it is not negative.
    explicit PartsSource(bool badDigest, long badFile = -1) : badDigest_(badDigest), badFile_(badFile) {}

    void text(std::string bytes) {
        length_ += bytes.size();
        segments_.push_back({Kind::Text, std::move(bytes), {}, 0});
    }
    void file(const StoredFile& stored) {
        fileStarts_.push_back(length_);
        fileSizes_.push_back(stored.size);
        length_ += stored.size;
        segments_.push_back({Kind::File, {}, stored.path, stored.size});
    }
    void digest() {
        length_ += kDigestLength;
        segments_.push_back({Kind::Digest, {}, {}, 0});
    }
    std::uint64_t length() const { return length_; }
    // Where the content of file i begins in the body, and its size.
    std::uint64_t fileStart(std::size_t i) const { return i < fileStarts_.size() ? fileStarts_[i] : length_; }
    std::uint64_t fileSize(std::size_t i) const { return i < fileSizes_.size() ? fileSizes_[i] : 0; }

    Result next(std::string& out) override {
        while (current_ < segments_.size()) {
            Segment& segment = segments_[current_];
            switch (segment.kind) {
            case Kind::Text:
                out += segment.bytes;
                ++current_;
                return Result::More;
            case Kind::Digest:
                out += lastDigest_;
                ++current_;
                return Result::More;
            case Kind::File:
                if (!opened_) {
                    if (!reader_.open(segment.path, segment.size)) {
                        logLine("check-out: cannot open " + segment.path.string());
                        return Result::Error;
                    }
                    opened_ = true;
                }
                if (!reader_.done()) {
                    if (!reader_.read(out)) {
                        logLine("check-out: " + segment.path.string() + " is shorter than announced");
                        return Result::Error;
                    }
                    if (!reader_.done())
                        return Result::More;
                }
                reader_.close();
                opened_ = false;
                lastDigest_ = reader_.digest();
                if (badDigest_ && (badFile_ < 0 || badFile_ == filesSent_))
                    lastDigest_.back() = lastDigest_.back() == '0' ? '1' : '0';
                ++filesSent_;
                ++current_;
                if (segment.size)
                    return Result::More;
                break;
            }
        }
        return Result::End;
    }

private:
    enum class Kind { Text, File, Digest };
    struct Segment {
        Kind kind;
        std::string bytes;
        fs::path path;
        std::uint64_t size;
    };

    const bool badDigest_;
    const long badFile_;
    long filesSent_ = 0;
    std::vector<std::uint64_t> fileStarts_;
    std::vector<std::uint64_t> fileSizes_;
    std::vector<Segment> segments_;
    std::uint64_t length_ = 0;
    std::size_t current_ = 0;
    FileReader reader_;
    bool opened_ = false;
    std::string lastDigest_;
};

// A zip archive of files, written by libarchive while it is sent; entries carry the file names.
class ZipSource : public BodySource {
public:
    explicit ZipSource(std::vector<StoredFile> files)
        : files_(std::move(files)), archive_(archive_write_new(), &archive_write_free) {
        archive_write_set_format_zip(archive_.get());
        archive_write_set_options(archive_.get(), "zip:compression-level=1");
        archive_write_set_bytes_per_block(archive_.get(), 0);
        archive_write_open2(archive_.get(), this, nullptr, &ZipSource::collect, nullptr, nullptr);
    }

    Result next(std::string& out) override {
        while (pending_.empty()) {
            if (closed_)
                return Result::End;
            if (!step())
                return Result::Error;
        }
        out += pending_;
        pending_.clear();
        return Result::More;
    }

private:
    static la_ssize_t collect(struct archive*, void* self, const void* data, std::size_t length) {
        static_cast<ZipSource*>(self)->pending_.append(static_cast<const char*>(data), length);
        return static_cast<la_ssize_t>(length);
    }

    bool fail(const std::string& what) {
        const char* reason = archive_error_string(archive_.get());
        logLine("check-out: zip " + what + ": " + (reason ? reason : "no reason given"));
        return false;
    }

    bool step() {
        if (!inEntry_) {
            if (index_ == files_.size()) {
                closed_ = true;
                return archive_write_close(archive_.get()) == ARCHIVE_OK || fail("close");
            }
            const StoredFile& file = files_[index_];
            if (!reader_.open(file.path, file.size))
                return fail("cannot open " + file.name);
            std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                         &archive_entry_free);
            archive_entry_set_pathname(entry.get(), file.name.c_str());
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.size));
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), kArchivedFileMode);
            archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
            if (archive_write_header(archive_.get(), entry.get()) != ARCHIVE_OK)
                return fail("header of " + file.name);
            inEntry_ = true;
        }
        if (!reader_.done()) {
            block_.clear();
            if (!reader_.read(block_))
                return fail(files_[index_].name + " is shorter than announced");
            if (archive_write_data(archive_.get(), block_.data(), block_.size()) < 0)
                return fail("data");
            if (!reader_.done())
                return true;
        }
        reader_.close();
        inEntry_ = false;
        ++index_;
        return archive_write_finish_entry(archive_.get()) == ARCHIVE_OK || fail("entry end");
    }

    std::vector<StoredFile> files_;
    // Before the archive: freeing an archive that was not closed (the client went away) still
    // writes its end through collect.
    std::string pending_;
    std::unique_ptr<struct archive, int (*)(struct archive*)> archive_;
    std::string block_;
    FileReader reader_;
    std::size_t index_ = 0;
    bool inEntry_ = false;
    bool closed_ = false;
};

// Appends a fixed text after the end of another body (a fault hook: bytes after the end).
class TailSource : public BodySource {
public:
    TailSource(std::unique_ptr<BodySource> inner, std::string tail)
        : inner_(std::move(inner)), tail_(std::move(tail)) {}
    Result next(std::string& out) override {
        if (innerDone_) {
            if (tail_.empty())
                return Result::End;
            out += tail_;
            tail_.clear();
            return Result::More;
        }
        const Result result = inner_->next(out);
        if (result != Result::End)
            return result;
        innerDone_ = true;
        return next(out);
    }

private:
    std::unique_ptr<BodySource> inner_;
    std::string tail_;
    bool innerDone_ = false;
};

// zstd-encodes another body as one frame.
class ZstdSource : public BodySource {
public:
    explicit ZstdSource(std::unique_ptr<BodySource> inner)
        : inner_(std::move(inner)), context_(ZSTD_createCCtx(), &ZSTD_freeCCtx), out_(ZSTD_CStreamOutSize()) {
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, 3);
    }

    Result next(std::string& out) override {
        const std::size_t start = out.size();
        while (out.size() == start) {
            if (finished_)
                return Result::End;
            raw_.clear();
            const Result result = inner_->next(raw_);
            if (result == Result::Error)
                return result;
            const bool end = result == Result::End;
            if (!compress(end ? ZSTD_e_end : ZSTD_e_continue, out))
                return Result::Error;
            finished_ = end;
        }
        return Result::More;
    }

private:
    bool compress(ZSTD_EndDirective mode, std::string& out) {
        ZSTD_inBuffer in{raw_.data(), raw_.size(), 0};
        for (;;) {
            ZSTD_outBuffer buffer{out_.data(), out_.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context_.get(), &buffer, &in, mode);
            if (ZSTD_isError(left)) {
                logLine(std::string("check-out: zstd: ") + ZSTD_getErrorName(left));
                return false;
            }
            out.append(out_.data(), buffer.pos);
            const bool drained = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (drained)
                return true;
        }
    }

    std::unique_ptr<BodySource> inner_;
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context_;
    std::vector<char> out_;
    std::string raw_;
    bool finished_ = false;
};

// Sends a body through the HTTP library's content providers, applying the transfer faults.
struct Delivery {
    std::unique_ptr<BodySource> source;
    std::optional<FaultKind> fault;
    std::uint64_t length = 0; // real length for a fixed-length body
    std::uint64_t sent = 0;
    std::uint64_t cutAt = 0; // a fault aimed at one file: the body stops after this many bytes
    std::string buffer;

    bool pumpFixed(httplib::DataSink& sink) {
        if (buffer.empty()) {
            const auto result = source->next(buffer);
            if (result != BodySource::Result::More) {
                if (fault == FaultKind::Truncate)
                    logLine("check-out: fault truncate: closing after " + std::to_string(sent) + " bytes");
                return false;
            }
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - sent));
        if (cutAt > 0 && sent + n >= cutAt) {
            n = static_cast<std::size_t>(cutAt - sent);
            sink.write(buffer.data(), n);
            logLine("check-out: fault " + std::string(fault == FaultKind::Drop ? "drop" : "truncate") +
                    ": closing after " + std::to_string(sent + n) + " of " + std::to_string(length) +
                    " bytes");
            return false;
        }
        if (cutAt == 0 && fault == FaultKind::Drop && sent + n >= length / 2) {
            n = static_cast<std::size_t>(length / 2 - sent);
            sink.write(buffer.data(), n);
            logLine("check-out: fault drop: closing after " + std::to_string(sent + n) + " of " +
                    std::to_string(length) + " bytes");
            return false;
        }
        if (!sink.write(buffer.data(), n))
            return false;
        sent += n;
        buffer.clear();
        return true;
    }

    bool pumpChunked(httplib::DataSink& sink) {
        buffer.clear();
        const auto result = source->next(buffer);
        if (result == BodySource::Result::Error)
            return false;
        if (result == BodySource::Result::End) {
            if (fault == FaultKind::Truncate) {
                logLine("check-out: fault truncate: closing before the last chunk");
                return false;
            }
            sink.done();
            return true;
        }
        if (fault == FaultKind::Drop) {
            sink.write(buffer.data(), std::max<std::size_t>(1, buffer.size() / 2));
            logLine("check-out: fault drop: closing inside the first chunk");
            return false;
        }
        sent += buffer.size();
        return sink.write(buffer.data(), buffer.size());
    }
};

std::string newBoundary() {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    char text[40];
    std::snprintf(text, sizeof text, "plxsrv%016llx", static_cast<unsigned long long>(random()));
    return text;
}

std::string partHeaders(const StoredFile& file) {
    std::string text = "Content-Disposition: attachment; filename=\"" + file.name + "\"\r\n" +
                       "Content-Type: application/octet-stream\r\n" +
                       "Content-length: " + std::to_string(file.size) + "\r\n";
    if (!file.corelationId.empty())
        text += "X-CorelationID: " + file.corelationId + "\r\n";
    return text + "\r\n";
}

// Layout A: every part starts with the boundary line, the content is followed by CR LF, and a
// checksum part is an ordinary part whose content is the digest.
// Layout B: the body starts with CR LF; with checksums the boundary follows the content
// directly and the checksum part carries the digest line among its header lines.
void addMultipart(PartsSource& body, const std::vector<StoredFile>& files, const std::string& boundary,
                  char layout, bool checksums) {
    const std::string line = "--" + boundary + "\r\n";
    const std::string checksumHeader = "Content-Disposition: form-data; name=\"checksumfooter\"\r\n";
    if (layout == 'B')
        body.text("\r\n");
    for (const StoredFile& file : files) {
        body.text(line + partHeaders(file));
        body.file(file);
        if (!checksums) {
            body.text("\r\n");
        } else if (layout == 'A') {
            body.text("\r\n" + line + checksumHeader + "\r\n");
            body.digest();
            body.text("\r\n");
        } else {
            body.text(line + checksumHeader);
            body.digest();
            body.text("\r\n\r\n");
        }
    }
    body.text("--" + boundary + "--\r\n");
}

// The body an answer sends: where its bytes come from, its type, and for a body of known length
// that length and the byte a fault aimed at one file stops at (0: none).
struct PlannedBody {
    std::unique_ptr<BodySource> source;
    std::string contentType;
    std::uint64_t length = 0;
    bool knownLength = false;
    std::uint64_t cutAt = 0;
};

bool faultIs(const std::optional<Fault>& fault, FaultKind kind) {
    return fault && fault->kind == kind;
}

// Reads and decodes the form of a check-out request; a bad one is answered 400 here.
bool readCheckoutForm(ServerState& state, int record, const httplib::ContentReader& reader, Form& form,
                      httplib::Response& res) {
    std::string text;
    std::string error;
    if (readSmallBody(state, record, reader, text) && decodeForm(text, form, error))
        return true;
    logLine("check-out: bad form body: " + error);
    answerText(res, 400, "Malformed check-out request: " + (error.empty() ? "body unreadable" : error) + ".");
    return false;
}

// The answer headers that announce how many files and bytes follow (an understate fault
// declares one byte, whatever follows).
void announceTotals(httplib::Response& res, const std::vector<StoredFile>& files, bool understate) {
    std::uint64_t totalBytes = 0;
    for (const StoredFile& file : files)
        totalBytes += file.size;
    if (understate)
        totalBytes = 1;
    res.set_header("__file_count__", std::to_string(files.size()));
    res.set_header("__total_bytes__", std::to_string(totalBytes));
}

// One zip archive of every file, its length unknown until it is written.
PlannedBody zipBody(httplib::Response& res, const std::vector<StoredFile>& files, const std::string& ticket) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + sanitiseTicket(ticket) + ".zip\"");
    res.set_header("__plx_server_zip__", "true");
    PlannedBody body;
    body.contentType = "application/zip";
    body.source = std::make_unique<ZipSource>(files);
    return body;
}

// One file as the whole body, its checksum (when asked for) after a "checksumfooter" line.
std::string addSinglePart(httplib::Response& res, PartsSource& parts, const StoredFile& file,
                          bool checksums) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + file.name + "\"");
    if (!file.corelationId.empty())
        res.set_header("X-CorelationID", file.corelationId);
    parts.file(file);
    if (checksums) {
        parts.text("\r\nchecksumfooter\r\n");
        parts.digest();
        parts.text("\r\n");
    }
    return "application/octet-stream";
}

// Where a fault aimed at file i of several stops the body: drop in the middle of its content,
// truncate kTruncatedBytes before the end of its content (or at its start when it is shorter).
std::uint64_t aimedCut(const PartsSource& parts, const Fault& fault) {
    const std::size_t i = static_cast<std::size_t>(fault.index);
    const std::uint64_t size = parts.fileSize(i);
    const std::uint64_t cut =
        parts.fileStart(i) +
        (fault.kind == FaultKind::Drop ? size / 2 : (size > kTruncatedBytes ? size - kTruncatedBytes : 0));
    return cut == 0 ? 1 : cut;
}

// The files as parts of known length: one file alone, several as a multipart/mixed body.
PlannedBody partsBody(httplib::Response& res, const std::vector<StoredFile>& files, bool checksums,
                      char layout, const std::optional<Fault>& fault) {
    const bool aimed = fault && fault->indexGiven && files.size() > 1;
    auto parts = std::make_unique<PartsSource>(faultIs(fault, FaultKind::BadDigest),
                                               aimed ? static_cast<long>(fault->index) : -1);
    PlannedBody body;
    if (files.size() == 1) {
        body.contentType = addSinglePart(res, *parts, files.front(), checksums);
    } else {
        const std::string boundary = newBoundary();
        body.contentType = "multipart/mixed; boundary=" + boundary;
        addMultipart(*parts, files, boundary, layout, checksums);
    }
    body.length = parts->length();
    body.knownLength = true;
    if (aimed && (fault->kind == FaultKind::Drop || fault->kind == FaultKind::Truncate))
        body.cutAt = aimedCut(*parts, *fault);
    body.source = std::move(parts);
    return body;
}

// The faults that change the body as a whole, then the zstd encoding (which a not_zstd fault
// only pretends).
void encodeBody(httplib::Response& res, PlannedBody& body, const std::optional<Fault>& fault, bool zstd) {
    if (faultIs(fault, FaultKind::NotZstd))
        res.set_header("Content-Encoding", "zstd");
    if (faultIs(fault, FaultKind::Trailing)) {
        body.source = std::make_unique<TailSource>(std::move(body.source), "\r\n");
        body.length += 2;
    }
    if (zstd && !faultIs(fault, FaultKind::NotZstd)) {
        res.set_header("Content-Encoding", "zstd");
        body.source = std::make_unique<ZstdSource>(std::move(body.source));
        body.knownLength = false;
    }
}

// Hands the body to the HTTP library: empty, of a fixed length (a truncate fault announces
// kTruncatedBytes more than the body holds) or chunked.
void sendBody(httplib::Response& res, PlannedBody body, const std::optional<Fault>& fault) {
    auto delivery = std::make_shared<Delivery>();
    delivery->source = std::move(body.source);
    if (fault)
        delivery->fault = fault->kind;
    delivery->length = body.length;
    if (body.knownLength)
        delivery->cutAt = body.cutAt;
    res.status = 200;
    if (body.knownLength && body.length == 0) {
        res.set_content("", body.contentType);
    } else if (body.knownLength) {
        const std::uint64_t announced =
            body.length + (delivery->fault == FaultKind::Truncate ? kTruncatedBytes : 0);
        res.set_content_provider(static_cast<std::size_t>(announced), body.contentType,
                                 [delivery](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     return delivery->pumpFixed(sink);
                                 });
    } else {
        res.set_chunked_content_provider(body.contentType, [delivery](std::size_t, httplib::DataSink& sink) {
            return delivery->pumpChunked(sink);
        });
    }
}

} // namespace

void handleCheckout(ServerState& state, int record, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
    auto fault = state.takeFault("checkout", {FaultKind::Status, FaultKind::Delay, FaultKind::BadDigest,
                                              FaultKind::Truncate, FaultKind::Trailing, FaultKind::Drop,
                                              FaultKind::NotZstd, FaultKind::Understate});
    Form form;
    if (!readCheckoutForm(state, record, reader, form, res))
        return;
    if (faultIs(fault, FaultKind::Status))
        return answerText(res, fault->status, fault->body);
    if (faultIs(fault, FaultKind::Delay)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->ms));
        fault.reset();
    }
    const std::string ticket = form.value("__plx__jobTicket");
    if (ticket.empty())
        return answerText(res, 400, "Missing __plx__jobTicket.");
    std::vector<StoredFile> files;
    std::string error;
    if (!listTicketFiles(state.options(), ticket, form, files, error)) {
        logLine("check-out: " + error);
        return answerText(res, 404, error);
    }

    const bool zip = form.value("__plx__zipStream") == "true";
    const bool checksums = !zip && req.get_header_value("networkcheckoutchecksum") == "true";
    const bool zstd =
        state.options().zstd && containsIgnoreCase(req.get_header_value("Accept-Encoding"), "zstd");
    announceTotals(res, files, faultIs(fault, FaultKind::Understate));
    PlannedBody body =
        zip ? zipBody(res, files, ticket) : partsBody(res, files, checksums, state.options().layout, fault);
    encodeBody(res, body, fault, zstd);
    sendBody(res, std::move(body), fault);
}

} // namespace plxserver
