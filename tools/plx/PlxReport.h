// How plx reports what a command did: the plain-words first line of a failure (what failed and
// why, derived from the result code, the transport's reason and the library's messages), the kind
// of the failure, and with --json the one JSON object that stands for the command's result.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plx {

// What a failure was, for scripts (the "kind" of the JSON error object).
enum class FailureKind { Usage, Connect, Tls, Timeout, Server, Verify, Local, Cancelled, Other };
const char* kindName(FailureKind kind);

// What the command was doing when it failed, for the first line of the report.
struct FailureContext {
    explicit FailureContext(std::string what, std::string ticketName = {})
        : operation(std::move(what)), ticket(std::move(ticketName)) {}

    std::string operation;   // "check-out of ticket job-3"
    std::string ticket;      // empty for commands without a ticket
    std::string currentFile; // the file that was being moved when the failure came (server name)
    // Paths as the library writes them (absolute) mapped to the paths as the user gave them.
    std::map<std::string, std::string> shownPaths;
    // Server names that a check-out into a directory refused, as sent.
    std::vector<std::string> refusedNames;
    // Targets that a check-out did not deliver, as the user named them.
    std::vector<std::string> undelivered;
};

struct FailureDescription {
    FailureKind kind = FailureKind::Other;
    std::string reason; // "the server answered 404", "timed out after 300 s without data"
};

// The kind and the reason of a failure with result, given the lines reported for it (the error
// book's messages, then the monitor's).
FailureDescription describeFailure(long result, const std::vector<std::string>& messages,
                                   const FailureContext& context);

// "0x80004005"
std::string resultCode(long result);

// ---- --json ----
void setJsonMode(bool on);
bool jsonMode();
// The object printed on standard output once the command has run (with --json only). Commands
// set their fields; reportFailure adds "ok": false and "error".
nlohmann::ordered_json& jsonResult();
// Sets "ok": false and the "error" object.
void setJsonError(long result, FailureKind kind, const std::vector<std::string>& messages);
// Prints jsonResult() as one line on the result stream (--json only).
void printJsonResult();

} // namespace plx
