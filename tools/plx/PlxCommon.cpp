// Shared pieces of the plx commands: exit status, failure report, common options, progress bar.
#include "PlxCommon.h"
#include "PlxInterrupt.h"

#include "TYNPLXClientErrors.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>

#if defined(_WIN32)
#include <io.h>
#define PLX_ISATTY(fd) _isatty(fd)
#define PLX_FILENO(f) _fileno(f)
#else
#include <unistd.h>
#define PLX_ISATTY(fd) isatty(fd)
#define PLX_FILENO(f) fileno(f)
#endif

namespace plx {

namespace {
std::FILE* resultStream = nullptr;
}

std::FILE* results() { return resultStream != nullptr ? resultStream : stdout; }

// The library prints a few informational lines on standard output while its trace channel is
// off (its host applications have no console). On the command line standard output carries the
// command's result alone: the result keeps a duplicate of the original standard output, and
// standard output itself goes to the null device for the library's lines.
void keepLibraryLinesOffStdout() {
    if (resultStream != nullptr) return;
    std::fflush(stdout);
    const int original = ::dup(STDOUT_FILENO);
    if (original < 0) return;
    resultStream = ::fdopen(original, "w");
    if (resultStream == nullptr) {
        ::close(original);
        return;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fclose(resultStream);
        resultStream = nullptr;
    }
}


namespace {
int gExitStatus = ExitSuccess;

// "12.3 MiB" style sizes for the progress line.
std::string humanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}
}  // namespace

void setExitStatus(int status) { gExitStatus = status; }
int exitStatus() { return gExitStatus; }

TYNUnicodeString toUnicode(const std::string& utf8) { return TYNUnicodeString(std::string_view(utf8)); }

TYNListValTYNUnicodeString toUnicodeList(const std::vector<std::string>& texts) {
    TYNListValTYNUnicodeString list;
    for (const std::string& text : texts) list.Append(toUnicode(text));
    return list;
}

TYNListValTYNUnicodeString absolutePaths(const std::vector<std::string>& paths) {
    TYNListValTYNUnicodeString list;
    for (const std::string& path : paths) list.Append(toUnicode(std::filesystem::absolute(path).string()));
    return list;
}

void printReply(const TYNUnicodeString& reply) {
    const std::string text = reply.ToUTF8();
    std::fwrite(text.data(), 1, text.size(), results());
    if (text.empty() || text.back() != '\n') std::fputc('\n', results());
}

int reportFailure(const std::string& cookie, long result, const std::vector<std::string>& extra) {
    TYNListValTYNUnicodeString messages;
    TYNPLXClientErrors::getAllErrorMsgs(toUnicode(cookie), messages);
    std::vector<std::string> lines;
    for (const TYNUnicodeString& message : messages) lines.push_back(message.ToUTF8());
    lines.insert(lines.end(), extra.begin(), extra.end());
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& hint : failureHints(lines)) std::fprintf(stderr, "%s\n", hint.c_str());
    std::fprintf(stderr, "error: 0x%08" PRIx32 "\n", static_cast<uint32_t>(result));
    return ExitFailure;
}

void addCookieOption(CLI::App& cmd, std::string& cookie) {
    cmd.add_option("--cookie", cookie, "session cookie from the application server (default: the placeholder xxx=xxx)");
}

void addCredentialOptions(CLI::App& cmd, std::string& user, std::string& password) {
    cmd.add_option("--user", user, "user name for the server connection");
    cmd.add_option("--password", password, "password for the server connection (prefer the environment variable)")
        ->envname(kPasswordEnvironment);
}

namespace {
bool parseNameValue(const std::string& text, NameValue& pair) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    pair.name = text.substr(0, equals);
    pair.value = text.substr(equals + 1);
    return true;
}
}  // namespace

void addNameValueOption(CLI::App& cmd, const std::string& flag, std::vector<NameValue>& pairs,
                        const std::string& description) {
    // The value is not echoed in the error: a field may carry something private.
    const CLI::Validator nameValue(
        [](std::string& text) {
            NameValue pair;
            return parseNameValue(text, pair) ? std::string() : std::string("expected NAME=VALUE with a non-empty NAME");
        },
        "NAME=VALUE");
    cmd.add_option_function<std::vector<std::string>>(
           flag,
           [&pairs](const std::vector<std::string>& items) {
               for (const std::string& item : items) {
                   NameValue pair;
                   if (parseNameValue(item, pair)) pairs.push_back(std::move(pair));
               }
           },
           description)
        ->check(nameValue)
        ->allow_extra_args(false);
}

void toFormLists(const std::vector<NameValue>& pairs, TYNListValTYNUnicodeString& names,
                 TYNListValTYNUnicodeString& values) {
    for (const NameValue& pair : pairs) {
        names.Append(toUnicode(pair.name));
        values.Append(toUnicode(pair.value));
    }
}

namespace {
const std::map<std::string, TYNPLXClient::StreamHandler>& encodings() {
    static const std::map<std::string, TYNPLXClient::StreamHandler> table = {
        {"plain", TYNPLXClient::StreamHandlerPlain},   {"zip", TYNPLXClient::StreamHandlerZip},
        {"raw", TYNPLXClient::StreamHandlerRaw},       {"auto", TYNPLXClient::StreamHandlerAuto},
        {"measure", TYNPLXClient::StreamHandlerMeasure}, {"zstd", TYNPLXClient::StreamHandlerZstd},
    };
    return table;
}
}  // namespace

void addEncodingOption(CLI::App& cmd, std::string& encoding) {
    cmd.add_option("--encoding", encoding, "body encoding: plain, zip, raw, auto (default), measure or zstd")
        ->check(CLI::IsMember({"plain", "zip", "raw", "auto", "measure", "zstd"}));
}

TYNPLXClient::StreamHandler streamHandler(const std::string& encoding) { return encodings().at(encoding); }

void addChecksumOptions(CLI::App& cmd, ChecksumFlags& flags, const std::string& onHelp, const std::string& offHelp) {
    auto* on = cmd.add_flag("--checksum", flags.on, onHelp);
    auto* off = cmd.add_flag("--no-checksum", flags.off, offHelp);
    on->excludes(off);
}

TransferOptions::TransferOptions(const ChecksumFlags& flags, const char* checksumOption)
    : checksum_(flags.off ? "false" : "true") {
    if (flags.on || flags.off) options_.Put(checksumOption, &checksum_);
}

void addProgressOptions(CLI::App& cmd, ProgressMode& mode) {
    auto* progress = cmd.add_flag_callback("--progress", [&mode] { mode = ProgressMode::Force; },
                                           "draw the progress bar even when stderr is not a terminal");
    auto* quiet = cmd.add_flag_callback("--quiet", [&mode] { mode = ProgressMode::Quiet; }, "no progress bar");
    progress->excludes(quiet);
}

// ---- PlxProgressMonitor ----

PlxProgressMonitor::PlxProgressMonitor(ProgressMode mode)
    : enabled_(mode == ProgressMode::Force || (mode == ProgressMode::Auto && PLX_ISATTY(PLX_FILENO(stderr)) != 0)),
      start_(Clock::now()),
      lastDraw_(start_) {}

PlxProgressMonitor::~PlxProgressMonitor() { finish(); }

long PlxProgressMonitor::StartTransfer(uint64_t totalBytes, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    totalBytes_ = totalBytes;
    totalFiles_ = count;
    start_ = Clock::now();
    drawLocked(true);
    return S_OK;
}

long PlxProgressMonitor::StartFile(TYNUnicodeString& name, uint64_t /*size*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentFile_ = name.ToUTF8();
    drawLocked(false);
    return S_OK;
}

long PlxProgressMonitor::EndFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++filesDone_;
    drawLocked(false);
    return S_OK;
}

long PlxProgressMonitor::Progress(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytesDone_ += bytes;
    drawLocked(false);
    // After SIGINT or SIGTERM the answer asks the transfer to stop (exactly E_FAIL, as the
    // monitor contract says).
    return interruptSignal() != 0 ? E_FAIL : S_OK;
}

long PlxProgressMonitor::EndTransfer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drawLocked(true);
    }
    finish();
    return S_OK;
}

long PlxProgressMonitor::PushError(TYNUnicodeString& context, TYNUnicodeString& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = message.ToUTF8();
    if (!context.IsEmpty()) line = context.ToUTF8() + ": " + line;
    errors_.push_back(std::move(line));
    return S_OK;
}

uint64_t PlxProgressMonitor::bytesDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesDone_;
}

uint64_t PlxProgressMonitor::filesDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filesDone_;
}

std::vector<std::string> PlxProgressMonitor::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

void PlxProgressMonitor::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lineOpen_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    lineOpen_ = false;
}

void PlxProgressMonitor::drawLocked(bool force) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;

    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0.0 ? static_cast<double>(bytesDone_) / seconds : 0.0;
    std::string line = humanBytes(static_cast<double>(bytesDone_));
    if (totalBytes_ > 0) {
        const double percent = 100.0 * static_cast<double>(bytesDone_) / static_cast<double>(totalBytes_);
        char share[16];
        std::snprintf(share, sizeof share, " %5.1f%%", percent > 100.0 ? 100.0 : percent);
        line += " / " + humanBytes(static_cast<double>(totalBytes_)) + share;
    }
    line += "  " + humanBytes(rate) + "/s  files " + std::to_string(filesDone_);
    if (totalFiles_ > 0) line += "/" + std::to_string(totalFiles_);
    if (!currentFile_.empty()) line += "  " + currentFile_;
    // Pad instead of a terminal escape, so that a forced bar in a log stays readable.
    const size_t width = std::max<size_t>(79, lastWidth_);
    if (line.size() < width) line.append(width - line.size(), ' ');
    lastWidth_ = line.size();
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    lineOpen_ = true;
}

}  // namespace plx
