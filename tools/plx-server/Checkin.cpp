// Check-in: reads a multipart/form-data or multipart/x-form-data-zip body as it arrives (plain
// or zstd-encoded, chunked or with a fixed length), checks every rule the client's body follows,
// and stores the files under the job ticket only when the whole body was right.
#include "FileIO.h"
#include "MultipartReader.h"
#include "PlxServer.h"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace plxserver {

namespace {

// Limit for each part that is neither a file nor the zip part. Those are collected in memory, so
// it bounds what one part can take up.
constexpr std::size_t kMaxFieldValue = 1u << 20;
constexpr std::size_t kMaxBoundaryLength = 70; // the longest boundary a multipart body may use
constexpr std::size_t kZipBlock = 1u << 20;    // what the zip part is read in
// handleCheckin compares the reason with this text and then sends it bare, without the "Rejected
// check-in: " prefix.
constexpr std::string_view kChecksumError = "Network Checksum Error.";

// Digests (and, when asked, writes) the content of file parts on a thread of its own, so that
// MD5 and disk writes run beside the network reads instead of after them. Memory stays bounded:
// at most kQueued blocks of 1 MiB wait for the worker.
class FilePipeline {
public:
    FilePipeline() : worker_([this] { run(); }) {}
    FilePipeline(const FilePipeline&) = delete;
    FilePipeline& operator=(const FilePipeline&) = delete;
    ~FilePipeline() {
        {
            // The flag is set under the mutex: otherwise it could change between the worker's test
            // and its sleep, the wakeup would be lost and join would wait forever.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Joined after the lock is released, as the worker needs the mutex to finish. It still
        // works through the jobs left in the queue before it returns.
        worker_.join();
    }

    // Starts a file; its bytes go to path unless path is empty.
    void begin(fs::path path) {
        // The path travels through the same queue as the data, so the worker opens a file only
        // after it has dealt with everything queued for the one before.
        push({Job::Kind::Begin, std::move(path), {}});
        block_.reserve(kBlock);
    }

    void write(const char* data, std::size_t length) {
        while (length) {
            // Takes no more than the block has room for. A write of 1.5 MiB into an empty block
            // copies 1 MiB, queues it, and leaves 0.5 MiB for the next write or for end.
            const std::size_t n = std::min(length, kBlock - block_.size());
            block_.insert(block_.end(), data, data + n);
            data += n;
            length -= n;
            if (block_.size() == kBlock)
                flushBlock();
        }
    }

    // Ends the file and waits for the worker: the tagged digest, or false when writing failed.
    bool end(std::string& digest) {
        // The last, partly filled block has to be queued before the End job, or its bytes would be
        // missing from the digest and the file.
        flushBlock();
        push({Job::Kind::End, {}, {}});
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return resultReady_; });
        // Reset under the same lock, so that the end of the next file waits for its own result and
        // does not pick up this one.
        resultReady_ = false;
        digest = digest_;
        return resultOk_;
    }

private:
    static constexpr std::size_t kBlock = 1u << 20;
    static constexpr std::size_t kQueued = 8;

    struct Job {
        enum class Kind { Begin, Data, End } kind;
        fs::path path;
        std::vector<char> bytes;
    };

    void flushBlock() {
        // A file whose size is a multiple of the block size, or an empty one, has nothing left
        // here and queues no data job.
        if (block_.empty())
            return;
        push({Job::Kind::Data, {}, std::move(block_)});
        // A moved-from vector has no specified content, so a fresh one takes its place before new
        // bytes are added.
        block_ = {};
        block_.reserve(kBlock);
    }

    void push(Job job) {
        std::unique_lock lock(mutex_);
        // Holds the reading thread back while eight jobs wait, which slows the network reads to
        // the speed of the worker. Begin and End jobs take a place in the queue too.
        changed_.wait(lock, [&] { return jobs_.size() < kQueued; });
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

    void run() {
        // These three belong to the worker alone and need no lock. The MD5 state is not reset here
        // between files, so the next file relies on finishTagged leaving it ready for new input.
        BufferedFile out;
        Md5 md5;
        bool ok = true;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // The wait ends with an empty queue only when stopping; as long as jobs remain
                // they are done first.
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // A place in the queue is free: this wakes a push that waits for one. From here on the
            // digest and disk work run without the lock, so the reader can go on queueing.
            changed_.notify_all();
            switch (job.kind) {
            case Job::Kind::Begin:
                // Without a path the file counts as written and out stays closed, so its data is
                // only digested. This also clears a failure of the previous file.
                ok = job.path.empty() || out.open(job.path);
                break;
            case Job::Kind::Data:
                // Digested even after a failed open or write, so end always has a digest to return
                // beside its result.
                md5.update(job.bytes.data(), job.bytes.size());
                if (out.isOpen() && !out.write(job.bytes.data(), job.bytes.size()))
                    ok = false;
                break;
            case Job::Kind::End: {
                // A failed close counts like a failed write, so end does not report success for a
                // file that was not finished.
                if (out.isOpen() && !out.close())
                    ok = false;
                // The result fields are shared with end, which reads them under this mutex.
                std::lock_guard lock(mutex_);
                digest_ = md5.finishTagged();
                resultOk_ = ok;
                resultReady_ = true;
                changed_.notify_all();
                break;
            }
            }
        }
    }

    std::vector<char> block_; // filled by the reading thread only
    std::mutex mutex_;
    // One condition variable carries every signal: job queued, place free, result ready, stopping.
    // Each wait therefore tests its own condition, and notify_all is used throughout.
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool resultReady_ = false;
    bool resultOk_ = false;
    std::string digest_;
    std::thread worker_; // last: starts once the members above exist
};

// "multipart/form-data; boundary=vq123" gives the type and the boundary.
bool parseContentType(const std::string& value, std::string& type, std::string& boundary) {
    const std::size_t semicolon = value.find(';');
    // Without a semicolon substr takes the whole value, so the type is set even when false is
    // returned.
    type = value.substr(0, semicolon);
    if (semicolon == std::string::npos)
        return false;
    constexpr std::string_view kBoundaryKey = "boundary=";
    // Looked for behind the semicolon only, and with case respected: "Boundary=" is not found.
    const std::size_t at = value.find(kBoundaryKey, semicolon);
    if (at == std::string::npos)
        return false;
    boundary = value.substr(at + kBoundaryKey.size());
    const std::size_t end = boundary.find(';');
    // Cuts off further parameters: "vq123; charset=x" becomes "vq123".
    if (end != std::string::npos)
        boundary.resize(end);
    // The length test matters for a lone quote, which is both front and back and would make size()
    // - 2 wrap.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    return !boundary.empty() && boundary.size() <= kMaxBoundaryLength;
}

// The body's parts as the client sends them, checked in order: form fields, then file parts
// (each optionally followed by its checksum footer), then the doneWithFile part of a chunked
// request, then the closing delimiter.
class CheckinBody : public MultipartEvents {
public:
    CheckinBody(const Options& options, bool zip, bool checksums, bool chunked)
        : options_(options), zip_(zip), checksums_(checksums), chunked_(chunked) {}
    ~CheckinBody() override {
        pipeline_.reset(); // the worker has finished with every file before they are removed
        discardFiles(files_);
        std::error_code ec;
        if (!zipSpool_.empty())
            fs::remove(zipSpool_, ec);
        // Set only when the body stopped inside a file part; after a complete one partEnd has
        // handed the path to files_.
        if (!currentTemp_.empty())
            fs::remove(currentTemp_, ec);
    }

    bool partBegin(const PartHeaders& headers) override;
    bool partData(const char* data, std::size_t length) override;
    bool partEnd() override;

    // After the closing delimiter: the checks that need the whole body, then the files are stored.
    bool complete(std::string& receipt);

    bool reject(std::string reason) {
        // The first reason is kept, as later ones may only be its consequences. The result is
        // false in every case, so callers can return it directly.
        if (failure_.empty())
            failure_ = std::move(reason);
        return false;
    }
    const std::string& failure() const { return failure_; }
    const Form& form() const { return form_; }

private:
    // Chosen by partBegin for the part being read; partData and partEnd go by it to decide where
    // the bytes belong.
    enum class Part { Field, File, Footer, Done, Zip };
    // Moves forward only, from Fields to Files to Done; this is how parts in the wrong order are
    // noticed.
    enum class Phase { Fields, Files, Done };

    bool beginFile(const PartHeaders& headers);
    bool extractZip();
    bool readZipEntry(struct archive* archive, const std::string& name, IncomingFile& file);
    std::string streamField(const char* prefix, std::size_t index) const {
        return form_.value(prefix + std::to_string(index));
    }

    const Options& options_;
    const bool zip_;
    const bool checksums_;
    const bool chunked_;
    Phase phase_ = Phase::Fields;
    Part part_ = Part::Field;
    std::string partName_;
    std::string value_;
    Form form_;
    std::vector<IncomingFile> files_;
    std::set<std::string> names_;
    // False only while a file part still owes its footer. It starts as true so that the first file
    // passes the check on its predecessor, and stays true when no checksums are used.
    bool lastFileHasFooter_ = true;
    // Digest of the latest file part, kept until the footer that follows is compared with it.
    std::string lastDigest_;
    bool sawDone_ = false;
    bool sawZip_ = false;
    fs::path zipSpool_;
    fs::path currentTemp_;
    // Serves the zip spool first and the unpacked entries afterwards; each file has to be closed
    // before the next is opened.
    BufferedFile out_;
    // Created by the first plain file part, so a zip body starts no worker thread.
    std::unique_ptr<FilePipeline> pipeline_;
    std::uint64_t partBytes_ = 0;
    std::string failure_;
};

bool CheckinBody::partBegin(const PartHeaders& headers) {
    partName_ = headers.name;
    value_.clear();
    partBytes_ = 0;
    // Any part with a file name is treated as a file whatever its field name, so a footer or field
    // sent with one is refused in beginFile.
    if (headers.hasFileName)
        return beginFile(headers);
    if (headers.name == "checksumfooter") {
        if (zip_)
            return reject("checksum footer in a zip body.");
        if (!checksums_)
            return reject("checksum footer without the networkcheckinchecksum header.");
        // Also catches a second footer for the same file, since the first one has set the flag.
        if (phase_ != Phase::Files || lastFileHasFooter_)
            return reject("checksum footer that follows no file part.");
        part_ = Part::Footer;
        return true;
    }
    if (headers.name == "__plx__doneWithFile") {
        if (!chunked_)
            return reject("doneWithFile part in a request that is not chunked.");
        // A second doneWithFile part ends up here as well, because the first has moved the phase
        // to Done.
        if (phase_ != Phase::Files)
            return reject("doneWithFile part before any file part.");
        // The flag is false only after a file was added, so files_.back() exists here and in the
        // same checks elsewhere.
        if (checksums_ && !lastFileHasFooter_)
            return reject("file " + files_.back().name + " has no checksum footer.");
        phase_ = Phase::Done;
        part_ = Part::Done;
        return true;
    }
    if (phase_ != Phase::Fields)
        return reject("form field " + headers.name + " after the file parts.");
    part_ = Part::Field;
    return true;
}

bool CheckinBody::beginFile(const PartHeaders& headers) {
    if (headers.name != "fileData")
        return reject("file part named " + headers.name + " instead of fileData.");
    if (phase_ == Phase::Done)
        return reject("file part after the doneWithFile part.");
    if (checksums_ && !lastFileHasFooter_)
        return reject("file " + files_.back().name + " has no checksum footer.");
    phase_ = Phase::Files;
    if (zip_) {
        if (sawZip_)
            return reject("more than one file part in a zip body.");
        if (headers.fileName != "vqzip")
            return reject("zip part named " + headers.fileName + " instead of vqzip.");
        if (headers.contentType != "application/zip")
            return reject("zip part of type " + headers.contentType + ".");
        // Looked up when the zip part begins, so the field has to come before it in the body.
        if (form_.value("__plx__zipStream") != "true")
            return reject("zip part without the __plx__zipStream field.");
        sawZip_ = true;
        part_ = Part::Zip;
        // The archive is written to a temporary file first: extractZip opens it by name, after the
        // whole body has been checked.
        zipSpool_ = newTempPath(options_);
        if (!out_.open(zipSpool_))
            return reject("cannot spool the zip part.");
        return true;
    }
    if (headers.contentType != "application/octet-stream") {
        return reject("file part of type " + headers.contentType + ".");
    }
    if (!isSafeFileName(headers.fileName))
        return reject("refused file name \"" + headers.fileName + "\".");
    // The insertion is the test as well: second is false when the name was there already.
    if (!names_.insert(headers.fileName).second)
        return reject("file " + headers.fileName + " sent twice.");
    part_ = Part::File;
    // With checksums on, the file owes a footer from now until one arrives.
    lastFileHasFooter_ = !checksums_;
    IncomingFile file;
    file.name = headers.fileName;
    // Added before its content is read, so that messages can name it; partEnd fills in size and
    // temporary path.
    files_.push_back(std::move(file));
    // In discard mode the path stays empty, and the pipeline then digests the content without
    // writing it.
    if (!options_.discard)
        currentTemp_ = newTempPath(options_);
    if (!pipeline_)
        pipeline_ = std::make_unique<FilePipeline>();
    pipeline_->begin(currentTemp_);
    return true;
}

bool CheckinBody::partData(const char* data, std::size_t length) {
    partBytes_ += length;
    switch (part_) {
    case Part::File:
        // Only queued, so a disk error does not show here; it comes out of the pipeline's end in
        // partEnd.
        pipeline_->write(data, length);
        return true;
    case Part::Zip:
        if (!out_.write(data, length))
            return reject("cannot spool the zip part.");
        return true;
    default:
        // Tested before appending and against the sum, so it does not matter how the value is
        // split over calls. Exactly 1 MiB is accepted, one byte more is not.
        if (value_.size() + length > kMaxFieldValue)
            return reject("form field " + partName_ + " longer than 1 MiB.");
        value_.append(data, length);
        return true;
    }
}

bool CheckinBody::partEnd() {
    switch (part_) {
    case Part::Field:
        // The field is allowed only in a zip body and only as "true"; "true" in a plain body is
        // refused just as "false" in a zip body is.
        if (partName_ == "__plx__zipStream" && (!zip_ || value_ != "true")) {
            return reject("__plx__zipStream field \"" + value_ + "\" in this body.");
        }
        form_.add(partName_, std::move(value_));
        return true;
    case Part::File: {
        IncomingFile& file = files_.back();
        file.size = partBytes_;
        // Waits until the worker is done with this file: its digest must be known before the
        // footer part can be compared.
        const bool written = pipeline_->end(lastDigest_);
        // Handed over before the result is looked at, so that a file that failed to write is also
        // in files_ for the destructor to remove.
        file.temp = std::move(currentTemp_);
        // A moved-from path has no specified value, while the destructor and the discard mode of
        // beginFile rely on an empty one.
        currentTemp_.clear();
        if (!written)
            return reject("cannot write " + file.name + ".");
        return true;
    }
    case Part::Footer:
        lastFileHasFooter_ = true;
        // Compared as exact text, tag included. The log gets both values, the client only the
        // fixed message.
        if (value_ != lastDigest_) {
            logLine("check-in: footer of " + files_.back().name + " reads \"" + value_ +
                    "\", the content gives " + lastDigest_);
            return reject(std::string(kChecksumError));
        }
        return true;
    case Part::Done:
        if (value_ != "true")
            return reject("doneWithFile part holding \"" + value_ + "\".");
        sawDone_ = true;
        return true;
    case Part::Zip:
        // Closed here because extractZip opens the spool by name and must find all of its bytes
        // there.
        if (!out_.close())
            return reject("cannot spool the zip part.");
        return true;
    }
    return true;
}

bool CheckinBody::complete(std::string& receipt) {
    const std::string ticket = form_.value("__plx__jobTicket");
    if (ticket.empty())
        return reject("no __plx__jobTicket field.");
    // In a zip body files_ is still empty at this point, as extractZip fills it below; the zip
    // part itself is asked for instead.
    if (zip_ ? !sawZip_ : files_.empty())
        return reject("no file part in the body.");
    // Covers the last file of a body that is not chunked: neither another file nor a doneWithFile
    // part follows to make this check.
    if (checksums_ && !lastFileHasFooter_)
        return reject("file " + files_.back().name + " has no checksum footer.");
    if (chunked_ && !sawDone_)
        return reject("chunked request without the doneWithFile part.");
    if (zip_ && !extractZip())
        return false;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // The fields are numbered by stream position from 0, and files_ holds the files in that
        // order for plain and zip bodies alike.
        files_[i].corelationId = streamField("__plx__corelation_", i);
        files_[i].format = streamField("__plx__format_", i);
    }
    // Built from the list before discardFiles or commitFiles is given it.
    receipt = receiptText(files_);
    if (options_.discard) {
        discardFiles(files_);
        return true;
    }
    std::string error;
    if (!commitFiles(options_, ticket, files_, error))
        return reject(error + ".");
    return true;
}

bool CheckinBody::readZipEntry(struct archive* archive, const std::string& name, IncomingFile& file) {
    file.name = name;
    // In discard mode nothing is opened, yet the entry is still read to its end, so damaged data
    // is noticed all the same.
    if (!options_.discard) {
        file.temp = newTempPath(options_);
        if (!out_.open(file.temp))
            return reject("cannot store " + name + ".");
    }
    std::vector<char> block(kZipBlock);
    for (;;) {
        const la_ssize_t n = archive_read_data(archive, block.data(), block.size());
        if (n < 0)
            return reject("damaged zip entry for " + name + ": " + archive_error_string(archive) + ".");
        if (n == 0)
            break;
        // The size is what was actually unpacked, not what the entry's header claims.
        file.size += static_cast<std::uint64_t>(n);
        if (out_.isOpen() && !out_.write(block.data(), static_cast<std::size_t>(n))) {
            return reject("cannot store " + name + ".");
        }
    }
    if (out_.isOpen() && !out_.close())
        return reject("cannot store " + name + ".");
    return true;
}

// The archive's entries are named 0, 1, 2 ... in stream order; the names of the files travel in
// the form fields __plx__filename_<i>.
bool CheckinBody::extractZip() {
    std::vector<std::string> names;
    // Counts up until an index is absent. With the fields 0, 1 and 3 it finds two names, and an
    // archive entry named 2 is then refused for having none.
    while (const std::string* name = form_.find("__plx__filename_" + std::to_string(names.size()))) {
        if (!isSafeFileName(*name))
            return reject("refused file name \"" + *name + "\".");
        if (!names_.insert(*name).second)
            return reject("file " + *name + " sent twice.");
        names.push_back(*name);
    }
    // Frees the archive on each of the returns below.
    std::unique_ptr<struct archive, int (*)(struct archive*)> archive(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(archive.get());
    if (archive_read_open_filename(archive.get(), zipSpool_.c_str(), kZipBlock) != ARCHIVE_OK) {
        return reject(std::string("unreadable zip part: ") + archive_error_string(archive.get()) + ".");
    }
    std::size_t index = 0;
    struct archive_entry* entry = nullptr;
    int result = ARCHIVE_OK;
    while ((result = archive_read_next_header(archive.get(), &entry)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        const std::string expected = std::to_string(index);
        // An entry may have no readable path, so null is tested first. The comparison is textual:
        // "00" or "./0" does not pass for "0".
        if (!path || expected != path) {
            return reject("zip entry " + std::string(path ? path : "(unnamed)") + " where " + expected +
                          " was expected.");
        }
        if (index >= names.size())
            return reject("zip entry " + expected + " without a __plx__filename_" + expected + " field.");
        // Added before the entry is unpacked, so that a partly written temporary file is already
        // in files_ when the destructor clears up.
        files_.emplace_back();
        if (!readZipEntry(archive.get(), names[index], files_.back()))
            return false;
        ++index;
    }
    // Any result but ARCHIVE_OK ends the loop, warnings included; only ARCHIVE_EOF means that the
    // archive was read to its end.
    if (result != ARCHIVE_EOF)
        return reject(std::string("damaged zip part: ") + archive_error_string(archive.get()) + ".");
    // Entries without a name were refused in the loop, so a difference here means more names than
    // entries.
    if (index != names.size()) {
        return reject("the zip part holds " + std::to_string(index) + " entries for " +
                      std::to_string(names.size()) + " file names.");
    }
    return true;
}

// Decodes a zstd-encoded body on the way to the multipart reader.
class ZstdInput {
public:
    ZstdInput() : context_(ZSTD_createDCtx()), out_(ZSTD_DStreamOutSize()) {}
    ZstdInput(const ZstdInput&) = delete;
    ZstdInput& operator=(const ZstdInput&) = delete;
    ~ZstdInput() { ZSTD_freeDCtx(context_); }

    // Feeds the decoded bytes to sink; false with a reason on damaged data or when sink refuses.
    template <class Sink> bool feed(const char* data, std::size_t length, Sink&& sink, std::string& error) {
        ZSTD_inBuffer in{data, length, 0};
        bool outputFull = false;
        // Goes on after the input is used up as long as the output came back full. A few
        // compressed bytes can expand to many times the size of out_, and the rest would otherwise
        // stay in the decoder.
        while (in.pos < in.size || outputFull) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            const std::size_t result = ZSTD_decompressStream(context_, &out, &in);
            if (ZSTD_isError(result)) {
                error = std::string("damaged zstd body: ") + ZSTD_getErrorName(result) + ".";
                return false;
            }
            frameOpen_ = result != 0;
            outputFull = out.pos == out.size;
            // A call may take input without giving output, and the sink is then left alone. When
            // the sink refuses, error stays empty, which is how receiveCheckin tells this from
            // damaged data.
            if (out.pos && !sink(out_.data(), out.pos))
                return false;
        }
        return true;
    }
    // Also true before anything was fed, so an empty body is left for the multipart reader to
    // judge.
    bool frameComplete() const { return !frameOpen_; }

private:
    ZSTD_DCtx* context_;
    std::vector<char> out_;
    bool frameOpen_ = false;
};

// What the request headers say about a check-in body.
struct CheckinFraming {
    std::string boundary;
    bool zip = false;
    bool zstd = false;
    bool chunked = false;
    bool checksums = false;
};

// Reads the framing of a check-in from its headers; the reason it cannot be read, or empty.
std::string readFraming(const httplib::Request& req, CheckinFraming& framing) {
    std::string type;
    // The type and boundary come from this header, not from the request's own Content-Type.
    const std::string contentType = req.get_header_value("X-Plx-Content-Type");
    if (!parseContentType(contentType, type, framing.boundary))
        return "Content-Type \"" + contentType + "\" without a usable boundary.";
    if (type != "multipart/form-data" && type != "multipart/x-form-data-zip")
        return "Content-Type " + type + " is not a check-in body.";
    framing.zip = type == "multipart/x-form-data-zip";
    const std::string encoding = req.get_header_value("Content-Encoding");
    framing.zstd = !encoding.empty();
    if (framing.zstd && encoding != "zstd")
        return "unsupported Content-Encoding " + encoding + ".";
    framing.chunked = containsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked");
    // One of the two is needed to know where the body ends.
    if (!framing.chunked && !req.has_header("Content-Length"))
        return "neither Content-Length nor chunked.";
    // Any value other than exactly "true" means no checksums, and CheckinBody then refuses a
    // footer.
    framing.checksums = req.get_header_value("networkcheckinchecksum") == "true";
    if (framing.zip && framing.checksums)
        return "networkcheckinchecksum with a zip body.";
    return {};
}

// A status or delay fault armed for the check-in; true when it has answered the request.
bool answerCheckinFault(ServerState& state, int record, const httplib::ContentReader& reader,
                        httplib::Response& res) {
    const auto fault = state.takeFault("checkin", {FaultKind::Status, FaultKind::Delay});
    if (!fault)
        return false;
    if (fault->kind == FaultKind::Status) {
        // The body is read to its end first, so that the client can finish sending before it gets
        // the answer.
        drainBody(state, record, reader);
        answerText(res, fault->status, fault->body);
        return true;
    }
    // A delay only holds the check-in up; false lets it go on as usual.
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->ms));
    return false;
}

// Reads the whole body into the multipart reader (through the zstd decoder for an encoded one);
// true once every file is stored, receipt then holding the answer, otherwise false with the
// reason. After the first fault the rest of the body is still read, so that the answer reaches
// the client.
bool receiveCheckin(ServerState& state, int record, const httplib::ContentReader& reader,
                    const CheckinFraming& framing, CheckinBody& body, std::string& receipt,
                    std::string& reason) {
    MultipartReader multipart(framing.boundary, body);
    ZstdInput decoder;
    bool failed = false;
    std::string zstdError;
    auto toMultipart = [&](const char* data, std::size_t length) { return multipart.feed(data, length); };
    const bool received = reader([&](const char* data, std::size_t length) {
        // Recorded as received, before any zstd decoding, and also after a failure.
        state.recordBody(record, data, length);
        // False would make the HTTP reader stop, so a failed body is skipped over with true.
        if (failed)
            return true;
        failed = framing.zstd ? !decoder.feed(data, length, toMultipart, zstdError)
                              : !multipart.feed(data, length);
        return true;
    });

    // The order decides which reason is given. A lost connection goes first, because a cut body
    // makes the later checks fail as well; damaged or cut zstd data goes before multipart errors
    // for the same reason. complete is reached only when all of these passed, so nothing is stored
    // from a broken body.
    if (!received) {
        reason = "request body incomplete (connection lost or shorter than its Content-Length).";
    } else if (!zstdError.empty()) {
        reason = zstdError;
    } else if (framing.zstd && !failed && !decoder.frameComplete()) {
        reason = "zstd body ends inside a frame.";
    } else if ((failed || !multipart.finish()) && !multipart.stoppedByHandler()) {
        reason = multipart.error() + ".";
    } else if (!failed && body.complete(receipt)) {
        return true;
    } else {
        // Either a handler refused a part, which also stops the multipart reader, or complete
        // refused the whole; both left their reason in the body.
        reason = body.failure();
    }
    return false;
}

} // namespace

void handleCheckin(ServerState& state, int record, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    // A status fault ends the request here, before the check-in is counted as accepted or
    // rejected.
    if (answerCheckinFault(state, record, reader, res))
        return;
    CheckinFraming framing;
    if (const std::string reason = readFraming(req, framing); !reason.empty()) {
        drainBody(state, record, reader);
        logLine("check-in rejected: " + reason);
        state.countCheckin(false);
        // A refusal is also sent with status 200, so the client has to recognise it by its text.
        return answerText(res, 200, "Rejected check-in: " + reason);
    }

    // Its destructor removes the spool and leftover temporary files when this function returns, so
    // rejected requests need no clean-up of their own.
    CheckinBody body(state.options(), framing.zip, framing.checksums, framing.chunked);
    std::string receipt;
    std::string reason;
    if (receiveCheckin(state, record, reader, framing, body, receipt, reason)) {
        state.countCheckin(true);
        return answerText(res, 200, receipt);
    }
    logLine("check-in rejected (ticket " + body.form().value("__plx__jobTicket") + "): " + reason);
    state.countCheckin(false);
    // Only the checksum error goes out without a prefix, so that its text reaches the client
    // exactly as defined.
    answerText(res, 200, reason == kChecksumError ? reason : "Rejected check-in: " + reason);
}

} // namespace plxserver
