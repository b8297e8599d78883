// Shared pieces of the plx commands: exit status, failure report, common options, progress bar.
#include "PlxCommon.h"
#include "PlxInterrupt.h"
#include "PlxPlatform.h"

#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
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

// The one place that names the stream for command results; printReply writes through it, while
// failure reports, warnings and the bar go to stderr.
std::FILE* results() {
    return stdout;
}

// The library prints a few informational lines on standard output while its trace channel is
// off (its host applications have no console). On the command line standard output carries the
// command's result alone: those lines are dropped; the trace channels are left as they are.
void keepLibraryLinesOffStdout() {
    TYNSetLogSink(TYNLogDiscard, nullptr, TYN_LOG_PRINTED);
}

namespace {
// Process-wide state, a plain int without a lock. It stays ExitSuccess until setExitStatus
// replaces it, and the last call wins.
int gExitStatus = ExitSuccess;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100); // at most ten redraws a second
constexpr size_t kMinimumBarWidth = 79; // the bar's line is padded to this width at least
constexpr double kBinaryUnit = 1024.0;

// "12.3 MiB" style sizes for the progress line.
std::string humanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    // Index of the last unit. The loop stops there, so larger sizes stay in TiB: 5 PiB reads
    // "5120.0 TiB".
    constexpr int kLargestUnit = static_cast<int>(std::size(kUnits)) - 1;
    int unit = 0;
    // 1536 is divided once and prints as "1.5 KiB"; 1023 is not divided and prints as "1023 B".
    // The unit is chosen before rounding, so 1048575 bytes print as "1024.0 KiB".
    while (bytes >= kBinaryUnit && unit < kLargestUnit) {
        bytes /= kBinaryUnit;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}
// "0:42", "12:05", "1:02:03" for the time left.
std::string clockTime(double seconds) {
    constexpr long kMinute = 60;
    constexpr long kHour = 60 * kMinute;
    // Rounding comes before the split into fields, so 59.6 seconds become 60 and print as "1:00",
    // never as "0:60".
    const long total = std::lround(seconds);
    char text[32];
    // 3723 seconds give 1 hour, 123 / 60 = 2 minutes and 3 seconds: "1:02:03". Below an hour the
    // leading field is minutes without padding, as in "0:42".
    if (total >= kHour)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / kHour, (total % kHour) / kMinute,
                      total % kMinute);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / kMinute, total % kMinute);
    return text;
}
} // namespace

void setExitStatus(int status) {
    gExitStatus = status;
}
int exitStatus() {
    return gExitStatus;
}

TYNUnicodeString toUnicode(const std::string& utf8) {
    return TYNUnicodeString(std::string_view(utf8));
}

TYNListValTYNUnicodeString toUnicodeList(const std::vector<std::string>& texts) {
    TYNListValTYNUnicodeString list;
    for (const std::string& text : texts)
        list.Append(toUnicode(text));
    return list;
}

// The result has one entry per given path, in the same order, duplicates included.
TYNListValTYNUnicodeString absolutePaths(const std::vector<std::string>& paths) {
    TYNListValTYNUnicodeString list;
    for (const std::string& path : paths)
        list.Append(toUnicode(absoluteUtf8Path(path)));
    return list;
}

// In JSON mode nothing is written here: the reply is stored under jsonField in the shared result
// object. Otherwise the bytes go out unchanged, followed by a newline unless the reply already
// ends in one.
void printReply(const TYNUnicodeString& reply, const char* jsonField) {
    const std::string text = reply.ToUTF8();
    if (jsonMode()) {
        jsonResult()[jsonField] = text;
        return;
    }
    // Written by length and not as a C string, so a NUL byte inside the reply does not cut it
    // short.
    std::fwrite(text.data(), 1, text.size(), results());
    // The empty test must come first, because back() on an empty string is undefined. An empty
    // reply prints as a single newline.
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', results());
}

// Collects the library's messages for the cookie, adds the caller's own lines, and has
// describeFailure derive the reason and kind from both. On stderr the summary comes first, then
// the lines, the hints and, last, the result code. It returns ExitFailure so that a command can
// return the call directly; it does not touch the stored exit status.
int reportFailure(const FailureContext& context, const std::string& cookie, long result,
                  const std::vector<std::string>& extra) {
    TYNListValTYNUnicodeString messages;
    TYNPLXClientErrors::getAllErrorMsgs(toUnicode(cookie), messages);
    std::vector<std::string> lines;
    for (const TYNUnicodeString& message : messages)
        lines.push_back(message.ToUTF8());
    // Appended before the classification, so the extra lines can influence the reason and the
    // hints as well as being printed.
    lines.insert(lines.end(), extra.begin(), extra.end());
    const FailureDescription failure = describeFailure(result, lines, context);
    std::fprintf(stderr, "plx: %s failed: %s\n", context.operation.c_str(), failure.reason.c_str());
    for (const std::string& line : lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& hint : failureHints(lines))
        std::fprintf(stderr, "%s\n", hint.c_str());
    std::fprintf(stderr, "error: %s\n", resultCode(result).c_str());
    // The JSON error receives the message lines but not the hints, which go to stderr only.
    setJsonError(result, failure.kind, lines);
    return ExitFailure;
}

// For failures the command detects itself: the caller supplies kind and reason, and the library's
// messages are not consulted. The first and last stderr lines have the same form as in
// reportFailure.
int reportLocalFailure(const FailureContext& context, FailureKind kind, const std::string& reason,
                       long result) {
    std::fprintf(stderr, "plx: %s failed: %s\n", context.operation.c_str(), reason.c_str());
    std::fprintf(stderr, "error: %s\n", resultCode(result).c_str());
    setJsonError(result, kind, {reason});
    return ExitFailure;
}

void addCookieOption(CLI::App& cmd, std::string& cookie) {
    cmd.add_option("--cookie", cookie,
                   "session cookie from the application server (default: PLX_COOKIE, else the "
                   "placeholder xxx=xxx)")
        ->envname(kCookieEnvironment);
}

// The password can also come from the environment, which CLI11 consults when the option is absent
// from the command line; the user name has no such fallback here.
void addCredentialOptions(CLI::App& cmd, std::string& user, std::string& password) {
    cmd.add_option("--user", user, "user name for the server connection");
    cmd.add_option("--password", password,
                   "password for the server connection (prefer the environment variable)")
        ->envname(kPasswordEnvironment);
}

namespace {
// A whole number (up to 9 digits), shown as name in the usage text; what names it in the error.
CLI::Validator wholeNumber(const std::string& what, const char* name) {
    // A CLI11 validator returns an empty string for accepted input and the error text otherwise.
    // The lambda holds its own copy of what, because it runs during parsing, after this function
    // has returned.
    return CLI::Validator(
        [what](std::string& text) {
            // Nine digits cap the value at 999999999, which fits a signed 32-bit integer. Signs,
            // blanks, decimals and the empty text are refused; leading zeros, as in "007", pass.
            const bool digits =
                !text.empty() && text.size() <= 9 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            return digits ? std::string() : "expected " + what + " (0, 1, 2, ...)";
        },
        name);
}
} // namespace

// These options fill no variable of the command: each one writes its text into an environment
// variable during parsing. An option that is given therefore replaces an inherited value, one that
// is left out leaves it alone, and code that reads these variables must run after parsing.
void addTimeoutOptions(CLI::App& cmd) {
    const CLI::Validator wholeSeconds = wholeNumber("whole seconds", "S");
    // The inner lambda keeps the pointer and not the text, so name must outlive parsing; the
    // constants passed below do.
    auto setter = [](const char* name) {
        return [name](const std::string& seconds) { setEnvironment(name, seconds); };
    };
    cmd.add_option_function<std::string>(
           "--stall-timeout", setter(kStallTimeoutEnvironment),
           "seconds without a byte moving before the transfer fails (default 300, "
           "0: never); sets PLX_STALL_TIMEOUT_S")
        ->check(wholeSeconds);
    cmd.add_option_function<std::string>(
           "--connect-timeout", setter(kConnectTimeoutEnvironment),
           "seconds allowed for connecting (default 30); sets PLX_CONNECT_TIMEOUT_S")
        ->check(wholeSeconds);
    cmd.add_option_function<std::string>(
           "--min-speed", setter(kMinSpeedEnvironment),
           "bytes per second the transfer must average over the last stall-timeout seconds "
           "(default 1024, 0: no floor); sets PLX_MIN_SPEED_BPS")
        ->check(wholeNumber("a whole number of bytes per second", "BPS"));
    cmd.add_option_function<std::string>("--max-time", setter(kMaxTimeEnvironment),
                                         "seconds the whole command may take (default 0: no deadline); sets "
                                         "PLX_MAX_TIME_S")
        ->check(wholeSeconds);
}

void addNoFsyncOption(CLI::App& cmd) {
    // The callback runs only when the flag is given; without it an inherited PLX_FSYNC stays in
    // force.
    cmd.add_flag_callback(
        "--no-fsync", [] { setEnvironment("PLX_FSYNC", "0"); },
        "do not force delivered files and their directories to the disk; sets PLX_FSYNC=0");
}

void addConnectionOptions(CLI::App& cmd, std::string& user, std::string& password) {
    addCredentialOptions(cmd, user, password);
    addTimeoutOptions(cmd);
}

// CLI11 keeps references to the members of args and fills them during parsing, so args must
// outlive the parse.
void addServerArguments(CLI::App& cmd, ServerArguments& args, const std::string& urlHelp) {
    cmd.add_option("URL", args.url, urlHelp)->required();
    cmd.add_option("--ticket", args.ticket, "the job ticket")->required();
    addCookieOption(cmd, args.cookie);
    addConnectionOptions(cmd, args.user, args.password);
}

// Completes a base URL with the action and returns anything else unchanged, a full action URL
// included. With "checkin", a URL ending in "/servlet/plx/" gets "checkin" appended, and one
// ending in "/servlet/plx" gets "/checkin".
std::string commandUrl(const std::string& url, const char* action) {
    constexpr std::string_view kBase = "/servlet/plx";
    const std::string_view text(url);
    // The length test guards the unsigned subtraction: for a URL shorter than these 13 characters
    // it would wrap, and substr would throw.
    if (text.size() >= kBase.size() + 1 && text.substr(text.size() - kBase.size() - 1) == "/servlet/plx/")
        return url + action;
    if (text.size() >= kBase.size() && text.substr(text.size() - kBase.size()) == kBase)
        return url + "/" + action;
    return url;
}

namespace {
// The environment variable name as a whole number within [low, high]; true when it is unset.
bool settingInRange(const char* name, long long low, long long high) {
    const char* text = std::getenv(name);
    // Unset counts as valid, since the setting's default then applies. A variable that is set but
    // empty is refused below.
    if (text == nullptr)
        return true;
    const std::string_view view(text);
    long long value = 0;
    // from_chars stops at the first character that is not part of the number, hence the comparison
    // with the end: "5x" parses as 5 but leaves "x" and is refused. Leading blanks and a plus sign
    // are not accepted, and a number too large for long long is reported through ec.
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    return !view.empty() && ec == std::errc() && end == view.data() + view.size() && value >= low &&
           value <= high;
}
} // namespace

// Throws CLI11's validation error, so a bad variable can be handled like a bad option. The
// settings are checked in table order and only the first bad one is reported.
void checkUploadSettings() {
    struct Setting {
        const char* name;
        long long low;
        long long high;
        const char* meaning;
    };
    static constexpr Setting kSettings[] = {
        {"PLXZipLevel", -1, 9, "the deflate level of zipped check-ins; -1: the zip library's default"},
        {"PLX_BUFFER_LENGHT", 1, 1073741824, "the size in bytes of the blocks read from files"},
    };
    for (const Setting& setting : kSettings) {
        if (settingInRange(setting.name, setting.low, setting.high))
            continue;
        // getenv cannot return null here, because settingInRange accepts unset variables. The
        // message starts with the offending assignment, for example "PLXZipLevel=12".
        throw CLI::ValidationError(std::string(setting.name) + "=" + std::getenv(setting.name),
                                   "out of range: expected a whole number from " +
                                       std::to_string(setting.low) + " to " + std::to_string(setting.high) +
                                       " (" + setting.meaning + ")");
    }
}

// Only warns: the encoding is not changed and no failure is returned. The availability test runs
// only when zstd was asked for, so other encodings do not trigger it.
void warnIfZstdUnavailable(const std::string& encoding) {
    if (encoding != "zstd" || TYNPLXZstdAvailable())
        return;
    const char* configured = std::getenv("PLX_ZSTD_LIB");
    std::fprintf(
        stderr,
        "plx: warning: --encoding zstd cannot be honoured: the zstd library (%s) could not be loaded; "
        "the transfer goes on without zstd\n",
        configured != nullptr ? configured : "libzstd.so.1");
}

const char* helpFooter() {
    // In the raw string line breaks and quotes are literal, and it ends at the first parenthesis
    // followed by a quote. Of the two closing parentheses at the very end, the first belongs to
    // the text.
    return R"(URL: the full action URL (http://HOST:PORT/plx/servlet/plx/checkin) or the base URL
(http://HOST:PORT/plx/servlet/plx/), to which the command appends its action.

Environment:
  PLX_PASSWORD           password when --password is not given
  PLX_STALL_TIMEOUT_S    seconds without a byte moving before a transfer fails (300; 0: never)
  PLX_CONNECT_TIMEOUT_S  seconds allowed for connecting (30)
  PLX_MIN_SPEED_BPS      bytes per second a transfer must average over the last stall-timeout
                         seconds (1024; 0: no floor)
  PLX_MAX_TIME_S         seconds the whole operation may take (0: no deadline)
  PLX_FSYNC              0: check-outs do not force delivered files to the disk (as --no-fsync)
  PLX_CA_FILE            PEM file of the certificate authorities trusted for https:// URLs
  http_proxy, https_proxy, no_proxy
                         proxy for http:// and https:// URLs, and the hosts reached directly
  PLX_ZSTD_LIB           the zstd library to load (libzstd.so.1)
  PLX_NETWORK_CRC        true/false: forces checksum footers on or off, over --checksum
  PLXZipLevel            deflate level of zipped check-ins, -1 to 9 (1)
  PLX_BUFFER_LENGHT      bytes read from a file at a time, 1 to 1073741824 (131072)
  RZV_CRC_ON             set: check-in verifies document checksums in the file headers
  RZV_TRACE              trace channels to switch on: TYNPLXClient, PLXActivity or all
  RZV_TRACE_FILE         file the trace lines are appended to (stderr)
  TYNPLXClientSkipAddCookieHeader
                         set: the session cookie is not sent

Exit status:
  0    success
  1    the operation failed (the library's messages on stderr, then "error: 0x<result>")
  2    usage error
  130  interrupted by SIGINT (the transfer is cancelled first)
  143  interrupted by SIGTERM (the transfer is cancelled first))";
}

namespace {
// Splits at the first equals sign, so a value may contain more of them: "a=b=c" gives the name "a"
// and the value "b=c". "a=" gives an empty value, while "=x" and "x" are refused and leave pair
// untouched.
bool parseNameValue(const std::string& text, NameValue& pair) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    pair.name = text.substr(0, equals);
    pair.value = text.substr(equals + 1);
    return true;
}
} // namespace

void addNameValueOption(CLI::App& cmd, const std::string& flag, std::vector<NameValue>& pairs,
                        const std::string& description) {
    // The value is not echoed in the error: a field may carry something private.
    const CLI::Validator nameValue(
        [](std::string& text) {
            NameValue pair;
            return parseNameValue(text, pair) ? std::string()
                                              : std::string("expected NAME=VALUE with a non-empty NAME");
        },
        "NAME=VALUE");
    // CLI11 validates each item before it calls the lambda, which parses the text again because
    // the validator can only accept or refuse. Refusing extra arguments makes each flag take a
    // single value; otherwise a list option would also swallow the positional arguments after it.
    // The lambda holds pairs by reference, so the vector must outlive parsing.
    cmd.add_option_function<std::vector<std::string>>(
           flag,
           [&pairs](const std::vector<std::string>& items) {
               for (const std::string& item : items) {
                   NameValue pair;
                   if (parseNameValue(item, pair))
                       pairs.push_back(std::move(pair));
               }
           },
           description)
        ->check(nameValue)
        ->allow_extra_args(false);
}

// Appends to two parallel lists: the value at a position belongs to the name at the same position.
// Entries already in the lists are kept, so both must have equal length on entry. Repeated names
// stay separate entries.
void toFormLists(const std::vector<NameValue>& pairs, TYNListValTYNUnicodeString& names,
                 TYNListValTYNUnicodeString& values) {
    for (const NameValue& pair : pairs) {
        names.Append(toUnicode(pair.name));
        values.Append(toUnicode(pair.value));
    }
}

namespace {
// Built on first use and shared afterwards. Its keys must match the names addEncodingOption
// accepts: a name accepted there but absent here would make streamHandler throw.
const std::map<std::string, TYNPLXClient::StreamHandler>& encodings() {
    static const std::map<std::string, TYNPLXClient::StreamHandler> table = {
        {"plain", TYNPLXClient::StreamHandlerPlain},     {"zip", TYNPLXClient::StreamHandlerZip},
        {"raw", TYNPLXClient::StreamHandlerRaw},         {"auto", TYNPLXClient::StreamHandlerAuto},
        {"measure", TYNPLXClient::StreamHandlerMeasure}, {"zstd", TYNPLXClient::StreamHandlerZstd},
    };
    return table;
}
} // namespace

void addEncodingOption(CLI::App& cmd, std::string& encoding) {
    cmd.add_option("--encoding", encoding, "body encoding: plain, zip, raw, auto (default), measure or zstd")
        ->check(CLI::IsMember({"plain", "zip", "raw", "auto", "measure", "zstd"}));
}

TYNPLXClient::StreamHandler streamHandler(const std::string& encoding) {
    // at() throws std::out_of_range for an unknown name. The option's check covers only what the
    // user types, so the initial value of the encoding variable must be a key of the table too.
    return encodings().at(encoding);
}

void addChecksumOptions(CLI::App& cmd, ChecksumFlags& flags, const std::string& onHelp,
                        const std::string& offHelp) {
    auto* on = cmd.add_flag("--checksum", flags.on, onHelp);
    auto* off = cmd.add_flag("--no-checksum", flags.off, offHelp);
    // Giving both flags is a parse error, so at most one of them is set after a successful parse.
    on->excludes(off);
}

TransferOptions::TransferOptions(const ChecksumFlags& flags, const char* checksumOption)
    : checksum_(flags.off ? "false" : "true") {
    // Three outcomes: --checksum puts "true", --no-checksum puts "false", and without either flag
    // no entry is made, which leaves the choice to whoever reads the options. The "true" that
    // checksum_ holds in that last case is not passed on.
    if (flags.on || flags.off)
        options_.Put(checksumOption, &checksum_);
}

void addTransferArguments(CLI::App& cmd, TransferArguments& args, const std::string& checksumOnHelp,
                          const std::string& checksumOffHelp) {
    addEncodingOption(cmd, args.encoding);
    addChecksumOptions(cmd, args.checksum, checksumOnHelp, checksumOffHelp);
    addNameValueOption(cmd, "--field", args.fields, "an extra form field NAME=VALUE (repeatable)");
}

// With neither flag the mode stays as the caller initialised it; the two together are a parse
// error.
void addProgressOptions(CLI::App& cmd, ProgressMode& mode) {
    auto* progress = cmd.add_flag_callback(
        "--progress", [&mode] { mode = ProgressMode::Force; },
        "draw the progress bar even when stderr is not a terminal");
    auto* quiet = cmd.add_flag_callback(
        "--quiet", [&mode] { mode = ProgressMode::Quiet; }, "no progress bar");
    progress->excludes(quiet);
}

// ---- PlxProgressMonitor ----

PlxProgressMonitor::PlxProgressMonitor(ProgressMode mode)
    : enabled_(mode == ProgressMode::Force ||
               (mode == ProgressMode::Auto && PLX_ISATTY(PLX_FILENO(stderr)) != 0)),
      start_(Clock::now()), lastDraw_(start_) {}

// Ends a bar line still open when a command leaves early, so that later output starts on a fresh
// line. After EndTransfer this does nothing.
PlxProgressMonitor::~PlxProgressMonitor() {
    finish();
}

long PlxProgressMonitor::StartTransfer(uint64_t totalBytes, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Either total may be 0: the bar then leaves out the percentage and ETA, or the file total.
    totalBytes_ = totalBytes;
    totalFiles_ = count;
    // The clock restarts here so that time spent between construction and the transfer does not
    // lower the rate. The byte and file counts are not reset.
    start_ = Clock::now();
    drawLocked(true);
    return S_OK;
}

long PlxProgressMonitor::StartFile(TYNUnicodeString& name, uint64_t /*size*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentFile_ = name.ToUTF8();
    fileOpen_ = true;
    drawLocked(false);
    return S_OK;
}

long PlxProgressMonitor::EndFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name stays in currentFile_, so the bar goes on showing the last file; fileOpen_ alone
    // tells unfinishedFile that it is complete.
    ++filesDone_;
    fileOpen_ = false;
    drawLocked(false);
    return S_OK;
}

// bytes is the increment since the previous call, not a running total. Of the monitor's callbacks
// this is the only one that reports an interrupt, so a signal takes effect at the next Progress
// call.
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
        // The inner scope releases the mutex before finish() takes it again; std::mutex is not
        // recursive, so calling finish() with it held would be undefined behaviour.
        std::lock_guard<std::mutex> lock(mutex_);
        drawLocked(true);
    }
    finish();
    return S_OK;
}

// Errors are stored and not printed, so they do not break into the bar's line; errors() hands them
// out. With context "a.txt" and message "denied" the stored line is "a.txt: denied".
long PlxProgressMonitor::PushError(TYNUnicodeString& context, TYNUnicodeString& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = message.ToUTF8();
    if (!context.IsEmpty())
        line = context.ToUTF8() + ": " + line;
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

// Names the file between StartFile and EndFile, the one a failure interrupted; empty when no file
// is open.
std::string PlxProgressMonitor::unfinishedFile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileOpen_ ? currentFile_ : std::string();
}

// Returns a copy made under the lock, so the caller can walk it while callbacks go on adding
// errors.
std::vector<std::string> PlxProgressMonitor::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// Takes the mutex itself, so it must not be called with the lock held. Repeated calls write one
// newline, because lineOpen_ is cleared until the next draw.
void PlxProgressMonitor::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lineOpen_)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    lineOpen_ = false;
}

// The caller must hold mutex_, since the counters and the drawing state are read and changed here
// without locking. force skips the redraw interval but does not draw when the bar is disabled.
void PlxProgressMonitor::drawLocked(bool force) {
    if (!enabled_)
        return;
    const Clock::time_point now = Clock::now();
    // lastDraw_ starts at the construction time, so drawn_ is needed to let the very first draw
    // through even within 100 ms of it. Later, an unforced draw 40 ms after the last one is
    // skipped.
    if (!force && drawn_ && now - lastDraw_ < kRedrawInterval)
        return;
    lastDraw_ = now;
    drawn_ = true;

    const double seconds = std::chrono::duration<double>(now - start_).count();
    // An average since StartTransfer, not the current speed: 50 MiB after 10 seconds show as "5.0
    // MiB/s". The test avoids a division by zero when no time has passed.
    const double rate = seconds > 0.0 ? static_cast<double>(bytesDone_) / seconds : 0.0;
    std::string line = humanBytes(static_cast<double>(bytesDone_));
    if (totalBytes_ > 0) {
        const double percent = 100.0 * static_cast<double>(bytesDone_) / static_cast<double>(totalBytes_);
        char share[16];
        // Capped at 100 because the bytes reported may exceed the announced total.
        std::snprintf(share, sizeof share, " %5.1f%%", percent > 100.0 ? 100.0 : percent);
        line += " / " + humanBytes(static_cast<double>(totalBytes_)) + share;
    }
    line += "  " + humanBytes(rate) + "/s";
    // The comparison also keeps the unsigned subtraction from wrapping once the total is reached
    // or passed. 30 MiB left at 5 MiB/s give 6 seconds, shown as "0:06".
    if (totalBytes_ > bytesDone_ && rate > 0.0)
        line += "  ETA " + clockTime((static_cast<double>(totalBytes_ - bytesDone_)) / rate);
    line += "  files " + std::to_string(filesDone_);
    if (totalFiles_ > 0)
        line += "/" + std::to_string(totalFiles_);
    if (!currentFile_.empty())
        line += "  " + currentFile_;
    // Pad instead of a terminal escape, so that a forced bar in a log stays readable.
    const size_t width = std::max<size_t>(kMinimumBarWidth, lastWidth_);
    // Covers what a longer previous line left on screen: after a line of 95 characters, one of 70
    // is padded to 95. The padded length is then remembered, so the width never shrinks.
    if (line.size() < width)
        line.append(width - line.size(), ' ');
    lastWidth_ = line.size();
    // The carriage return goes back to the start of the same line and no newline follows;
    // lineOpen_ records that finish() still owes one.
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    lineOpen_ = true;
}

} // namespace plx
