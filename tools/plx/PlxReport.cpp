// The plain-words reason of a failure and the --json result of a command.
#include "PlxReport.h"
#include "PlxCommon.h"
#include "PlxInterrupt.h"

#include "TYNHttpClient.h"

#include <cctype>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <regex>

namespace plx {

// Turns a result code and the lines reported for it into a failure kind and one plain reason, and
// keeps the JSON object that stands for a command's result. describeFailure tests the causes in a
// fixed order and returns at the first that fits, from an interrupt through local files, checksums
// and the transport to the server's answer, with the raw lines last. The JSON object and its mode
// flag are shared by the whole process: setJsonError marks a failure in the object, and
// printJsonResult writes it when the mode is on.
const char* kindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::Usage:
        return "usage";
    case FailureKind::Connect:
        return "connect";
    case FailureKind::Tls:
        return "tls";
    case FailureKind::Timeout:
        return "timeout";
    case FailureKind::Server:
        return "server";
    case FailureKind::Verify:
        return "verify";
    case FailureKind::Local:
        return "local";
    case FailureKind::Cancelled:
        return "cancelled";
    // With no default label, a compiler can warn when a new kind has no case. Other, like a value
    // outside the enum, reaches the return below.
    case FailureKind::Other:
        break;
    }
    return "other";
}

std::string resultCode(long result) {
    // The text needs 11 bytes: "0x", eight digits and the terminator. The cast keeps the low 32
    // bits, so a negative result has eight digits even where long has 64 bits: -2147467259 gives
    // 0x80004005.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, static_cast<uint32_t>(result));
    return text;
}

namespace {

// The first match of pattern among the lines; its groups in match.
bool findLine(const std::vector<std::string>& lines, const std::regex& pattern, std::smatch& match) {
    // match holds iterators into the line it was found in, so the lines must outlive its use; the
    // loop therefore takes them by reference, not as copies.
    for (const std::string& line : lines)
        if (std::regex_search(line, match, pattern))
            return true;
    return false;
}

bool anyLineHas(const std::vector<std::string>& lines, const char* part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// The system's reason ("Permission denied") as a sentence goes on ("permission denied").
std::string lowerFirst(std::string text) {
    // A capital that is followed by another capital or a sign stays, so that "SSL error" and "I/O
    // error" keep their form.
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
        (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1])) != 0))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string shownPath(const FailureContext& context, const std::string& path) {
    // The path must equal the key exactly as the library wrote it; a path without an entry is
    // shown unchanged.
    const auto found = context.shownPaths.find(path);
    return found != context.shownPaths.end() ? found->second : path;
}

// The library's line without its " : Return Code <hex>" tail.
std::string withoutReturnCode(const std::string& line) {
    const size_t at = line.rfind(" : Return Code ");
    return at == std::string::npos ? line : line.substr(0, at);
}

// The transport's own reason: the first line that is not one of the library's operation
// messages (those end in " : Return Code <hex>").
std::string transportReason(const std::vector<std::string>& lines) {
    // rfind with position 0 can match only at the start, so it is a prefix test. Lines that begin
    // with "not delivered: " are passed over as well.
    for (const std::string& line : lines)
        if (line.find(" : Return Code ") == std::string::npos && line.rfind("not delivered: ", 0) != 0)
            return line;
    return {};
}

// Each known code gives a reason that is not empty: a sentence made from a known phrase in the
// lines, or a general one. The default case leaves the reason empty, which tells describeFailure
// to go on searching.
FailureDescription transportFailure(long result, const std::vector<std::string>& lines) {
    const std::string reason = transportReason(lines);
    std::smatch match;
    switch (static_cast<int32_t>(result)) {
    case TYN_HTTP_E_TIMEOUT: {
        // The transport says which limit ended the transfer: no byte for the stall timeout, too
        // few bytes for the speed floor, or the operation's deadline.
        static const std::regex stalled("no byte moved for ([0-9]+) seconds");
        // The group spans both figures: "too slow: 1200 bytes in the last 30 s" yields "1200 bytes
        // in the last 30 s", to which the prefix is added again.
        static const std::regex tooSlow("too slow: ([0-9]+ bytes in the last [0-9]+ s)");
        static const std::regex deadline("deadline of ([0-9]+ s) reached");
        if (findLine(lines, stalled, match))
            return {FailureKind::Timeout, "timed out after " + match[1].str() + " s without data"};
        if (findLine(lines, tooSlow, match))
            return {FailureKind::Timeout, "too slow: " + match[1].str()};
        if (findLine(lines, deadline, match))
            return {FailureKind::Timeout, "deadline of " + match[1].str() + " reached"};
        return {FailureKind::Timeout, reason.empty() ? "timed out" : "timed out: " + reason};
    }
    case TYN_HTTP_E_SECURE_FAILURE:
        // A CA bundle that cannot be loaded is told apart from a server certificate that fails the
        // check, because the user has to change a local setting for the first.
        if (anyLineHas(lines, "error setting certificate file") ||
            anyLineHas(lines, "error reading CA file") || anyLineHas(lines, "problem with the SSL CA cert"))
            return {FailureKind::Tls, "the CA bundle that PLX_CA_FILE names cannot be used"};
        if (anyLineHas(lines, "certificate problem") || anyLineHas(lines, "certificate verify failed"))
            return {FailureKind::Tls, "the server's certificate is not trusted"};
        return {FailureKind::Tls,
                reason.empty() ? "the TLS connection failed" : "the TLS connection failed: " + reason};
    case TYN_HTTP_E_CANNOT_CONNECT: {
        static const std::regex target("Failed to connect to (.+) port ([0-9]+)");
        if (findLine(lines, target, match))
            return {FailureKind::Connect, "cannot connect to " + match[1].str() + " port " + match[2].str()};
        return {FailureKind::Connect, "cannot connect to the server"};
    }
    case TYN_HTTP_E_NAME_NOT_RESOLVED:
        return {FailureKind::Connect,
                reason.empty() ? "the host name is not known" : "the host name is not known: " + reason};
    case TYN_HTTP_E_CONNECTION_ABORTED:
    case TYN_HTTP_E_CONNECTION_RESET: {
        // The "s" is optional so that a single missing byte is recognised too.
        static const std::regex remaining("closed with ([0-9]+) bytes? remaining");
        if (findLine(lines, remaining, match))
            return {FailureKind::Connect,
                    "the connection was closed with " + match[1].str() + " bytes of the answer missing"};
        if (anyLineHas(lines, "Empty reply from server"))
            return {FailureKind::Connect, "the server closed the connection without answering"};
        return {FailureKind::Connect,
                reason.empty() ? "the connection was lost" : "the connection was lost: " + reason};
    }
    case TYN_HTTP_E_INVALID_SERVER_RESPONSE:
        return {FailureKind::Server, reason.empty() ? "the server's answer is not valid HTTP"
                                                    : "the server's answer is not valid: " + reason};
    case TYN_HTTP_E_INVALID_URL:
    case TYN_HTTP_E_UNRECOGNIZED_SCHEME:
        return {FailureKind::Usage, "the URL is not valid"};
    default:
        return {FailureKind::Other, {}};
    }
}

} // namespace

FailureDescription describeFailure(long result, const std::vector<std::string>& lines,
                                   const FailureContext& context) {
    // This comes first because a cancelled transfer can leave other errors behind, which would
    // otherwise be reported as the cause.
    if (const int signal = interruptSignal(); signal != 0)
        return {FailureKind::Cancelled, std::string("interrupted by ") +
                                            (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                            "; the transfer was cancelled"};

    std::smatch match;
    // A file of this machine that could not be written or read.
    static const std::regex cannotWrite("Cannot write (.+): ([^:]+)$");
    for (const std::string& line : lines) {
        // The tail must go before the match, since the pattern takes what follows the last ": " as
        // the reason; with the tail on, that would be the return code. Splitting at the last ": "
        // also lets the path itself contain colons.
        const std::string text = withoutReturnCode(line);
        if (std::regex_search(text, match, cannotWrite))
            return {FailureKind::Local,
                    "cannot write " + shownPath(context, match[1].str()) + ": " + lowerFirst(match[2].str())};
    }
    // The match ends at "read", so whatever the line says after that is left out of the reason.
    static const std::regex changed("(.+) changed while (it was )?being read");
    if (findLine(lines, changed, match))
        return {FailureKind::Local, withoutReturnCode(match[0].str())};

    // Checksums: a check-out's digest that differs, a check-in the server found corrupt.
    if (static_cast<int32_t>(result) == STG_E_DOCFILECORRUPT || anyLineHas(lines, "Bad checksum") ||
        anyLineHas(lines, "Network Checksum Error"))
        return {FailureKind::Verify, context.currentFile.empty()
                                         ? std::string("a checksum did not match")
                                         : "the checksum of " + context.currentFile + " did not match"};

    // Local files and checksums are tested before this because their lines can name the cause more
    // exactly than the transport's code.
    FailureDescription transport = transportFailure(result, lines);
    if (!transport.reason.empty())
        return transport;

    // An error status of the server.
    static const std::regex status("(?:Bad reply status : Code|reply status code:) ([0-9]{3})");
    if (findLine(lines, status, match)) {
        std::string reason = "the server answered " + match[1].str();
        // With ticket job-3, "reply status code: 404" becomes "the server answered 404: it does
        // not know ticket job-3". Another status, or a command without a ticket, gives the number
        // alone.
        if (match[1].str() == "404" && !context.ticket.empty())
            reason += ": it does not know ticket " + context.ticket;
        return {FailureKind::Server, reason};
    }
    // The group is lazy so that a closing full stop and the tail stay outside it: "Rejected
    // check-in: disk full. : Return Code 80004005" gives "disk full".
    static const std::regex rejected("Rejected check-in: (.+?)\\.?( : Return Code [0-9a-f]+)?$");
    if (findLine(lines, rejected, match))
        return {FailureKind::Server, "the server rejected it: " + match[1].str()};
    if (!context.refusedNames.empty()) {
        std::string names;
        // The separator carries the opening quote, so the names a and b come out as "a", "b".
        for (const std::string& name : context.refusedNames)
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
        return {FailureKind::Server, "the server sent the file name " + names +
                                         (context.refusedNames.size() == 1 ? ", which is" : ", which are") +
                                         " not a bare file name or came twice; refused"};
    }
    // The check-out's reader found the answer's framing broken.
    for (const char* broken : {"header is missing", "bad content disp", "final boundary not read"})
        for (const std::string& line : lines)
            if (line.find(broken) != std::string::npos)
                return {FailureKind::Server,
                        "the server's answer is not well formed: " + withoutReturnCode(line)};
    // Without the name of the current file this sentence cannot be formed, and the search goes on
    // to the steps below.
    if (anyLineHas(lines, "OutputStreamSource->getOutStream") && !context.currentFile.empty())
        return {FailureKind::Server, "the server sent " + context.currentFile + ", which no target takes"};
    if (!context.undelivered.empty()) {
        std::string names;
        for (const std::string& name : context.undelivered)
            names += (names.empty() ? "" : ", ") + name;
        return {FailureKind::Server, "the server did not deliver " + names};
    }
    // An abort with a recorded signal has returned at the top, so this reason names no signal.
    if (static_cast<int32_t>(result) == E_ABORT)
        return {FailureKind::Cancelled, "the transfer was stopped"};
    // For a failure that nothing above explains, the lines speak for themselves: first the
    // transport's own, then the first with text left before its return code, which may be a "not
    // delivered: " line. With neither, the code is shown, as in "the library answered 0x80004005".
    const std::string reason = transportReason(lines);
    if (!reason.empty())
        return {FailureKind::Other, reason};
    for (const std::string& line : lines) {
        const std::string text = withoutReturnCode(line);
        if (!text.empty())
            return {FailureKind::Other, text};
    }
    return {FailureKind::Other, "the library answered " + resultCode(result)};
}

namespace {
bool gJson = false;
} // namespace

void setJsonMode(bool on) {
    gJson = on;
}

bool jsonMode() {
    return gJson;
}

// The object is made empty on the first call, and every caller gets the same one. Its fields keep
// the order in which they were first set.
nlohmann::ordered_json& jsonResult() {
    static nlohmann::ordered_json result = nlohmann::ordered_json::object();
    return result;
}

// Fields that the command has set already stay in the object, so a failure can still carry partial
// results. The messages are stored in full, not just the reason chosen from them.
void setJsonError(long result, FailureKind kind, const std::vector<std::string>& messages) {
    nlohmann::ordered_json& json = jsonResult();
    json["ok"] = false;
    json["error"] = {{"code", resultCode(result)}, {"kind", kindName(kind)}, {"messages", messages}};
}

void printJsonResult() {
    if (!gJson)
        return;
    nlohmann::ordered_json& json = jsonResult();
    // A missing "ok" means that neither setJsonError nor the command has set it, which counts as
    // success.
    if (!json.contains("ok"))
        json["ok"] = true;
    // Texts from the server or the file system need not be UTF-8: replace what is not.
    const std::string text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // dump with an indent of -1 adds no line breaks and escapes those inside strings, so a script
    // can read the result as a single line.
    std::fprintf(results(), "%s\n", text.c_str());
    std::fflush(results());
}

} // namespace plx
