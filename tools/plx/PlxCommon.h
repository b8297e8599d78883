// Pieces shared by the plx commands: exit statuses and the failure report, the options most
// commands take (cookie, credentials, NAME=VALUE fields, progress), and the progress bar.
//
// A command registers itself in its own source:
//
//     static PlxCommandRegistrar registrar([](CLI::App& app) {
//         auto* cmd = app.add_subcommand("ping", "...");
//         ...
//         cmd->callback([=] { plx::setExitStatus(run(...)); });
//     });
//
// main() parses, runs the chosen command's callback and returns plx::exitStatus().
#pragma once

#include "PlxCommand.h"

#include "TYNPLXClient.h"
#include "TYNPLXStreams.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace plx {

// The placeholder cookie of the library's short overloads.
inline constexpr const char* kDefaultCookie = "xxx=xxx";
inline constexpr const char* kPasswordEnvironment = "PLX_PASSWORD";

enum ExitStatus : int { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };
inline constexpr const char* kStallTimeoutEnvironment = "PLX_STALL_TIMEOUT_S";
inline constexpr const char* kConnectTimeoutEnvironment = "PLX_CONNECT_TIMEOUT_S";
inline constexpr const char* kMinSpeedEnvironment = "PLX_MIN_SPEED_BPS";
inline constexpr const char* kMaxTimeEnvironment = "PLX_MAX_TIME_S";

// Where a command prints its result: standard output, which the library's own lines are kept
// off (see main.cpp).
std::FILE* results();
void keepLibraryLinesOffStdout();

// The status main() returns once the command's callback has run.
void setExitStatus(int status);
int exitStatus();

// Prints every message the error book holds for cookie to stderr, one per line, then
// "error: 0x<8 hex digits>" with result; answers ExitFailure. extra lines (for example errors a
// monitor received) are printed after the error-book lines.
int reportFailure(const std::string& cookie, long result, const std::vector<std::string>& extra = {});

// Prints a server's reply as the command's result, ended by a line end.
void printReply(const TYNUnicodeString& reply);

// Conversion helpers from the command line's UTF-8 to the library's strings.
TYNUnicodeString toUnicode(const std::string& utf8);
TYNListValTYNUnicodeString toUnicodeList(const std::vector<std::string>& texts);
// The paths made absolute: the library names a file by the last component of its path, so
// "a.txt" must become ".../a.txt".
TYNListValTYNUnicodeString absolutePaths(const std::vector<std::string>& paths);

// ---- options shared by the commands ----
// --cookie C (default "xxx=xxx"). The value is never printed, not even as a default in --help.
void addCookieOption(CLI::App& cmd, std::string& cookie);
// --user U and --password P; the password falls back to the environment variable PLX_PASSWORD.
void addCredentialOptions(CLI::App& cmd, std::string& user, std::string& password);
// --stall-timeout S, --connect-timeout S, --min-speed BPS and --max-time S: whole numbers, set as
// PLX_STALL_TIMEOUT_S, PLX_CONNECT_TIMEOUT_S, PLX_MIN_SPEED_BPS and PLX_MAX_TIME_S for the run
// (the library reads them).
void addTimeoutOptions(CLI::App& cmd);
// --no-fsync of the commands that deliver files: sets PLX_FSYNC=0 for the run.
void addNoFsyncOption(CLI::App& cmd);
// What every transfer command takes besides its own options: credentials and timeouts.
void addConnectionOptions(CLI::App& cmd, std::string& user, std::string& password);

// What every command that talks to a file server about a job ticket takes: the URL, the ticket,
// the cookie and the connection's credentials.
struct ServerArguments {
    std::string url;
    std::string ticket;
    std::string cookie = kDefaultCookie;
    std::string user;
    std::string password;
};
// URL (described by urlHelp), --ticket T, --cookie C and the connection options, in that order.
void addServerArguments(CLI::App& cmd, ServerArguments& args, const std::string& urlHelp);

// The URL a command sends to: the base URL ("…/servlet/plx/" or "…/servlet/plx") gets the
// command's action appended; any other URL (the full action URL) is used as it stands.
std::string commandUrl(const std::string& url, const char* action);

// Settings of the environment that a check-in reads, checked before it starts: PLXZipLevel a
// whole number from -1 to 9, PLX_BUFFER_LENGHT one from 1 to 1073741824. A value out of range
// (or not a number) is a usage error naming the variable (CLI::ValidationError).
void checkUploadSettings();
// An explicit --encoding zstd that cannot be honoured (the zstd library is not loaded) is said
// on stderr; the transfer goes on without zstd, as the library does.
void warnIfZstdUnavailable(const std::string& encoding);

// The --help footer of plx: the environment variables and the exit statuses.
const char* helpFooter();

// A NAME=VALUE pair of --param / --field. NAME must not be empty; VALUE may be.
struct NameValue {
    std::string name;
    std::string value;
};
// Adds a repeatable option (e.g. "--param") whose values must have the form NAME=VALUE; the
// parsed pairs are appended to pairs in command-line order once parsing succeeded.
void addNameValueOption(CLI::App& cmd, const std::string& flag, std::vector<NameValue>& pairs,
                        const std::string& description);

// The NAME=VALUE pairs as the two parallel lists the transfer calls take.
void toFormLists(const std::vector<NameValue>& pairs, TYNListValTYNUnicodeString& names,
                 TYNListValTYNUnicodeString& values);

// --encoding E: plain, zip, raw, auto (the default), measure or zstd.
void addEncodingOption(CLI::App& cmd, std::string& encoding);
// The stream handler of an encoding name that addEncodingOption accepted.
TYNPLXClient::StreamHandler streamHandler(const std::string& encoding);

// --checksum / --no-checksum (mutually exclusive), with the help texts of the command.
struct ChecksumFlags {
    bool on = false;
    bool off = false;
};
void addChecksumOptions(CLI::App& cmd, ChecksumFlags& flags, const std::string& onHelp,
                        const std::string& offHelp);

// What the check-in and the check-out take besides the server arguments: the encoding, the
// checksum flags and the extra form fields.
struct TransferArguments {
    std::string encoding = "auto";
    ChecksumFlags checksum;
    std::vector<NameValue> fields;
};
// --encoding, --checksum / --no-checksum (with the command's help texts) and --field, in that order.
void addTransferArguments(CLI::App& cmd, TransferArguments& args, const std::string& checksumOnHelp,
                          const std::string& checksumOffHelp);

// The options dictionary of a transfer: the checksum option (e.g. "networkcheckinchecksum") is
// set only when a checksum flag was given, so that without one the library's default (on)
// applies.
class TransferOptions {
public:
    TransferOptions(const ChecksumFlags& flags, const char* checksumOption);
    TransferOptions(const TransferOptions&) = delete;
    TransferOptions& operator=(const TransferOptions&) = delete;
    TYNHashDico* get() { return &options_; }

private:
    TYNUnicodeString checksum_; // pointed at by options_
    TYNHashDico options_;
};

enum class ProgressMode { Auto, Force, Quiet };
// --progress / --quiet (mutually exclusive).
void addProgressOptions(CLI::App& cmd, ProgressMode& mode);

// ---- progress bar ----
// A monitor that draws bytes, rate and files on stderr: only when stderr is a terminal unless
// the mode forces it or silences it; redrawn at most ten times a second. Thread-safe, so that
// the asynchronous client's callback thread may report through it. Errors handed to PushError
// are kept for the failure report.
class PlxProgressMonitor : public TYNIPLXClientMonitor {
public:
    explicit PlxProgressMonitor(ProgressMode mode);
    ~PlxProgressMonitor();
    PlxProgressMonitor(const PlxProgressMonitor&) = delete;
    PlxProgressMonitor& operator=(const PlxProgressMonitor&) = delete;

    long StartTransfer(uint64_t totalBytes, uint64_t count) override;
    long StartFile(TYNUnicodeString& name, uint64_t size) override;
    long EndFile() override;
    long Progress(uint64_t bytes) override;
    long EndTransfer() override;
    long PushError(TYNUnicodeString& context, TYNUnicodeString& message) override;

    bool enabled() const { return enabled_; }
    uint64_t bytesDone() const;
    uint64_t filesDone() const;
    std::vector<std::string> errors() const;
    // Ends the bar's line (idempotent); called by EndTransfer and the destructor.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    void drawLocked(bool force);

    bool enabled_;
    mutable std::mutex mutex_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool drawn_ = false;
    bool lineOpen_ = false;
    size_t lastWidth_ = 0;
    uint64_t totalBytes_ = 0;
    uint64_t totalFiles_ = 0;
    uint64_t bytesDone_ = 0;
    uint64_t filesDone_ = 0;
    std::string currentFile_;
    std::vector<std::string> errors_;
};

} // namespace plx
