// plx-server: a small, strict reference file server for the PLX protocol.
// It speaks the server side of ping, tickets, check-in, check-out and the large-file tickets,
// written from the protocol as a client sees it, and shares no code with the client library.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plxserver {

namespace fs = std::filesystem;

inline constexpr std::string_view kPrefix = "/plx/servlet/plx/";
// The longest delay a ping or a fault may ask for: ten minutes.
inline constexpr unsigned kMaxDelayMs = 600000;

struct Options {
    fs::path root;
    std::string host = "127.0.0.1";
    int port = 0;
    bool zstd = false;
    unsigned latencyMs = 0;
    fs::path staging;
    char layout = 'A';
    fs::path record;
    bool discard = false;
    fs::path tlsCert; // both set: HTTPS
    fs::path tlsKey;
    int maxConnections = 256;  // open at once; beyond: an idle keep-alive one is closed, or 503
    unsigned headSeconds = 10; // a request head must be complete this long after the wait began
};

// ---- form fields ---------------------------------------------------------------------------

// Decoded fields of an x-www-form-urlencoded body or of a multipart body, in arrival order.
class Form {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    const std::string* find(std::string_view name) const;
    std::string value(std::string_view name, const std::string& fallback = {}) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Decodes an x-www-form-urlencoded body strictly: "%XX" escapes and "+" for a space; a missing
// or bad escape, a raw control character or a piece without "=" at the start is an error. One
// trailing CR LF (the client ends its form bodies with one) is accepted. The client escapes "&"
// in values; a raw one that another sender leaves in a value is taken as part of it: a piece
// without "=" continues the previous value.
bool decodeForm(std::string_view body, Form& form, std::string& error);

// ---- storage -------------------------------------------------------------------------------

// The directory name of a job ticket: bytes other than letters, digits, ".", "_" and "-" become
// "_", a leading "." becomes "_", and the name is cut at 200 bytes.
std::string sanitiseTicket(std::string_view ticket);

// A file name the server accepts: not empty, not "." or "..", no "/", "\" or NUL.
bool isSafeFileName(std::string_view name);

struct StoredFile {
    std::string name;
    fs::path path;
    std::uint64_t size = 0;
    std::string corelationId;
};

// A received file waiting in the temporary directory until the whole request has been checked.
struct IncomingFile {
    std::string name;
    fs::path temp;
    std::uint64_t size = 0;
    std::string corelationId;
    std::string format;
};

// Moves the files of an accepted check-in under root/<ticket>/ (replacing files of the same
// name) and stores their metadata. The temporary files are gone afterwards in every case.
bool commitFiles(const Options& options, const std::string& ticket, std::vector<IncomingFile>& files,
                 std::string& error);
void discardFiles(std::vector<IncomingFile>& files);
std::string receiptText(const std::vector<IncomingFile>& files);

fs::path newTempPath(const Options& options);

// Files of a job ticket, sorted by name; or those that `__plx__filename_<i>` fields of the form
// name (i from 0, in index order). Fails with a reason when the ticket or a named file is unknown.
bool listTicketFiles(const Options& options, const std::string& ticket, const Form& form,
                     std::vector<StoredFile>& files, std::string& error);

// ---- faults and statistics -------------------------------------------------------------------

enum class FaultKind {
    Refuse,
    Status,
    Delay,
    BadDigest,
    Truncate,
    Trailing,
    Drop,
    NotZstd,
    Understate,
    LfOmit
};

struct Fault {
    FaultKind kind = FaultKind::Status;
    std::string target = "any";
    int count = 1;
    int status = 200;
    std::string body;
    unsigned ms = 0;
    int index = 0;
    bool indexGiven = false; // check-out faults then hit only the file at index
};

// What one request needs to know about the rest of the server: options, armed faults, the ping
// schedule, the ticket answer, counters and the recorder. Thread-safe.
class ServerState {
public:
    explicit ServerState(Options options) : options_(std::move(options)) {}

    const Options& options() const { return options_; }

    // Takes the first armed fault of one of the given kinds whose target matches the action.
    std::optional<Fault> takeFault(std::string_view action, std::initializer_list<FaultKind> kinds);
    // Applies the fields of a control request; answers a text for the caller.
    bool control(const Form& form, std::string& answer);
    unsigned nextPingDelay();
    std::pair<int, std::string> ticketAnswer();

    void countRequest(std::string_view action, const std::string& remoteAddr, int remotePort);
    void countRefused() { ++refused_; }
    void countCheckin(bool accepted) { ++(accepted ? checkinAccepted_ : checkinRejected_); }
    std::string statsText();

    // Recording: a request number, its head file and its body file.
    int recordHead(const httplib::Request& req);
    void recordBody(int number, const char* data, std::size_t length);

private:
    const Options options_;
    std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<unsigned> pingSchedule_;
    int ticketStatus_ = 200;
    std::string ticketReply_ = "OK";
    std::set<std::pair<std::string, int>> connections_;
    std::map<std::string, std::uint64_t, std::less<>> requests_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> checkinAccepted_{0};
    std::atomic<std::uint64_t> checkinRejected_{0};
    std::atomic<int> recordCounter_{0};
};

// ---- helpers shared by the handlers ----------------------------------------------------------

// Answers a text with a fixed Content-Length. The text is served through a content provider,
// which keeps the HTTP library from compressing it behind the client's back.
void answerText(httplib::Response& res, int status, std::string text);

// Reads a whole (small) request body, recording it; fails beyond maxBytes.
bool readSmallBody(ServerState& state, int record, const httplib::ContentReader& reader, std::string& body,
                   std::size_t maxBytes = 4u << 20);

// Reads and drops the rest of a request body (recording it), so that an early answer reaches a
// client that is still sending.
void drainBody(ServerState& state, int record, const httplib::ContentReader& reader);

// Whether word occurs in text, letters compared without regard to case (header values).
bool containsIgnoreCase(std::string_view text, std::string_view word);

void logLine(const std::string& text);

// Endpoints.
void handleCheckin(ServerState& state, int record, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
void handleCheckout(ServerState& state, int record, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
void handleCheckinLF(ServerState& state, const Form& form, httplib::Response& res);
void handleCheckoutLF(ServerState& state, const Form& form, httplib::Response& res);

} // namespace plxserver
