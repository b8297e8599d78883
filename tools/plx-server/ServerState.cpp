#include "PlxServer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace plxserver {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool decodeComponent(std::string_view text, std::string& out, std::string& error) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "bad percent escape in form body";
                return false;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) {
            error = "raw control character or blank in form body";
            return false;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool parseUnsigned(std::string_view text, std::uint64_t& value) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<FaultKind> faultKindFromName(std::string_view name, std::string& defaultTarget) {
    struct Entry {
        std::string_view name;
        FaultKind kind;
        std::string_view target;
    };
    static constexpr Entry kEntries[] = {
        {"refuse", FaultKind::Refuse, "any"},
        {"status", FaultKind::Status, "any"},
        {"delay", FaultKind::Delay, "any"},
        {"bad_digest", FaultKind::BadDigest, "checkout"},
        {"truncate", FaultKind::Truncate, "checkout"},
        {"trailing", FaultKind::Trailing, "checkout"},
        {"drop", FaultKind::Drop, "checkout"},
        {"not_zstd", FaultKind::NotZstd, "checkout"},
        {"understate", FaultKind::Understate, "checkout"},
        {"lf_omit", FaultKind::LfOmit, "checkoutLF"},
        {"ck_ko", FaultKind::Status, "checkinLF"},
        {"co_ko", FaultKind::Status, "checkoutLF"},
    };
    for (const Entry& entry : kEntries) {
        if (entry.name == name) {
            defaultTarget = entry.target;
            return entry.kind;
        }
    }
    return std::nullopt;
}

bool isTicketAction(std::string_view action) {
    static constexpr std::string_view kOwn[] = {"ping",       "checkin",     "checkout", "checkinLF",
                                                "checkoutLF", "__control__", "__stats__"};
    return std::find(std::begin(kOwn), std::end(kOwn), action) == std::end(kOwn);
}

bool targetMatches(std::string_view target, std::string_view action) {
    return target == "any" || target == action || (target == "ticket" && isTicketAction(action));
}

} // namespace

// ---- Form ------------------------------------------------------------------------------------

const std::string* Form::find(std::string_view name) const {
    for (const auto& [fieldName, value] : fields_) {
        if (fieldName == name)
            return &value;
    }
    return nullptr;
}

std::string Form::value(std::string_view name, const std::string& fallback) const {
    const std::string* found = find(name);
    return found ? *found : fallback;
}

bool decodeForm(std::string_view body, Form& form, std::string& error) {
    if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n")
        body.remove_suffix(2);
    if (body.empty())
        return true;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view piece = body.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            if (pairs.empty()) {
                error = "form body does not begin with name=value";
                return false;
            }
            std::string more;
            if (!decodeComponent(piece, more, error))
                return false;
            pairs.back().second += "&" + more;
        } else {
            std::string name;
            std::string value;
            if (!decodeComponent(piece.substr(0, equals), name, error) ||
                !decodeComponent(piece.substr(equals + 1), value, error)) {
                return false;
            }
            if (name.empty()) {
                error = "empty field name in form body";
                return false;
            }
            pairs.emplace_back(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    for (auto& [name, value] : pairs)
        form.add(std::move(name), std::move(value));
    return true;
}

namespace {

constexpr std::size_t kMaxTicketDirectoryName = 200;

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}
} // namespace

// ---- storage ---------------------------------------------------------------------------------

std::string sanitiseTicket(std::string_view ticket) {
    std::string name(ticket.substr(0, kMaxTicketDirectoryName));
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(std::isalnum(byte) || c == '.' || c == '_' || c == '-'))
            c = '_';
    }
    if (!name.empty() && name.front() == '.')
        name.front() = '_';
    return name;
}

// A bare name: no directory part, and no control character (a name is echoed in answer headers,
// where a line break would start a header of its own).
bool isSafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

namespace {
fs::path ticketDir(const Options& options, const std::string& ticket) {
    return options.root / sanitiseTicket(ticket);
}
} // namespace

fs::path newTempPath(const Options& options) {
    static std::atomic<std::uint64_t> counter{0};
    const fs::path dir = options.root / ".plx-tmp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir / ("part-" + std::to_string(++counter));
}

namespace {

// Per-file metadata kept beside the ticket's files (root/.plx-meta/<ticket>/<name>).
void writeFileMeta(const Options& options, const std::string& ticket, const std::string& name,
                   const std::string& corelationId, const std::string& format) {
    const fs::path dir = options.root / ".plx-meta" / sanitiseTicket(ticket);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (corelationId.empty() && format.empty()) {
        fs::remove(dir / name, ec);
        return;
    }
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << "corelation=" << percentEncode(corelationId) << "&format=" << percentEncode(format);
}

std::string readCorelationId(const Options& options, const std::string& ticket, const std::string& name) {
    std::ifstream in(options.root / ".plx-meta" / sanitiseTicket(ticket) / name, std::ios::binary);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    Form form;
    std::string error;
    if (!decodeForm(text.str(), form, error))
        return {};
    return form.value("corelation");
}

} // namespace

bool commitFiles(const Options& options, const std::string& ticket, std::vector<IncomingFile>& files,
                 std::string& error) {
    const fs::path dir = ticketDir(options, ticket);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        discardFiles(files);
        return false;
    }
    for (IncomingFile& file : files) {
        fs::rename(file.temp, dir / file.name, ec);
        if (ec) {
            error = "cannot store " + file.name + ": " + ec.message();
            discardFiles(files);
            return false;
        }
        file.temp.clear();
        writeFileMeta(options, ticket, file.name, file.corelationId, file.format);
    }
    return true;
}

void discardFiles(std::vector<IncomingFile>& files) {
    std::error_code ec;
    for (IncomingFile& file : files) {
        if (!file.temp.empty())
            fs::remove(file.temp, ec);
        file.temp.clear();
    }
}

std::string receiptText(const std::vector<IncomingFile>& files) {
    std::uint64_t bytes = 0;
    for (const IncomingFile& file : files)
        bytes += file.size;
    return "received " + std::to_string(files.size()) + (files.size() == 1 ? " file, " : " files, ") +
           std::to_string(bytes) + " bytes";
}

bool listTicketFiles(const Options& options, const std::string& ticket, const Form& form,
                     std::vector<StoredFile>& files, std::string& error) {
    files.clear();
    const fs::path dir = ticketDir(options, ticket);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        error = "Unknown job ticket " + ticket + ".";
        return false;
    }
    auto describe = [&](const std::string& name) {
        StoredFile file;
        file.name = name;
        file.path = dir / name;
        file.size = fs::file_size(file.path, ec);
        file.corelationId = readCorelationId(options, ticket, name);
        return file;
    };
    for (int i = 0;; ++i) {
        const std::string* name = form.find("__plx__filename_" + std::to_string(i));
        if (!name)
            break;
        if (!isSafeFileName(*name) || !fs::is_regular_file(dir / *name, ec)) {
            error = "No file " + *name + " for job ticket " + ticket + ".";
            return false;
        }
        files.push_back(describe(*name));
    }
    if (!files.empty())
        return true;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        files.push_back(describe(name));
    if (files.empty()) {
        error = "No file for job ticket " + ticket + ".";
        return false;
    }
    return true;
}

// ---- ServerState -----------------------------------------------------------------------------

std::optional<Fault> ServerState::takeFault(std::string_view action, std::initializer_list<FaultKind> kinds) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end())
            continue;
        if (!targetMatches(it->target, action))
            continue;
        Fault fault = *it;
        if (it->count > 0 && --it->count == 0)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

namespace {

constexpr std::uint64_t kLowestStatus = 100;
constexpr std::uint64_t kHighestStatus = 599;
constexpr std::uint64_t kMaxFaultCount = 1000000;
constexpr std::uint64_t kMaxFaultIndex = 100000;

// The ping schedule "MS,MS,...": replaces schedule item by item; false with the answer at the
// first item that is not a number.
bool parsePingSchedule(const std::string& text, std::vector<unsigned>& schedule, std::string& answer) {
    schedule.clear();
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        std::uint64_t ms = 0;
        if (!parseUnsigned(item, ms)) {
            answer = "bad pings list: " + text;
            return false;
        }
        schedule.push_back(static_cast<unsigned>(ms));
    }
    return true;
}

bool parseStatus(const std::string& text, int& status, std::string& answer) {
    std::uint64_t value = 0;
    if (!parseUnsigned(text, value) || value < kLowestStatus || value > kHighestStatus) {
        answer = "bad ticket_status: " + text;
        return false;
    }
    status = static_cast<int>(value);
    return true;
}

// The numeric fields of a fault (count, status, ms, index), each within its limit.
bool parseFaultNumbers(const Form& form, Fault& fault, std::string& answer) {
    struct NumberField {
        const char* name;
        std::uint64_t limit;
    };
    for (const NumberField field :
         {NumberField{"count", kMaxFaultCount}, NumberField{"status", kHighestStatus},
          NumberField{"ms", kMaxDelayMs}, NumberField{"index", kMaxFaultIndex}}) {
        const std::string* text = form.find(field.name);
        if (!text)
            continue;
        std::uint64_t value = 0;
        if (!parseUnsigned(*text, value) || value > field.limit) {
            answer = std::string("bad ") + field.name + ": " + *text;
            return false;
        }
        const std::string_view name = field.name;
        if (name == "count")
            fault.count = value == 0 ? -1 : static_cast<int>(value);
        if (name == "status")
            fault.status = static_cast<int>(value);
        if (name == "ms")
            fault.ms = static_cast<unsigned>(value);
        if (name == "index") {
            fault.index = static_cast<int>(value);
            fault.indexGiven = true;
        }
    }
    return true;
}

// The fault a control request arms: its kind (named by kindName), target, body and numbers.
bool parseFault(const Form& form, const std::string& kindName, Fault& fault, std::string& answer) {
    const auto kind = faultKindFromName(kindName, fault.target);
    if (!kind) {
        answer = "unknown fault: " + kindName;
        return false;
    }
    fault.kind = *kind;
    if (kindName == "ck_ko" || kindName == "co_ko")
        fault.body = kindName == "ck_ko" ? "CK_KO" : "CO_KO";
    fault.target = form.value("target", fault.target);
    fault.body = form.value("body", fault.body);
    return parseFaultNumbers(form, fault, answer);
}

} // namespace

bool ServerState::control(const Form& form, std::string& answer) {
    std::lock_guard lock(mutex_);
    if (form.value("reset") == "1") {
        faults_.clear();
        pingSchedule_.clear();
        ticketStatus_ = 200;
        ticketReply_ = "OK";
    }
    if (form.value("reset_stats") == "1") {
        connections_.clear();
        requests_.clear();
        refused_ = 0;
        checkinAccepted_ = 0;
        checkinRejected_ = 0;
    }
    if (const std::string* pings = form.find("pings");
        pings && !parsePingSchedule(*pings, pingSchedule_, answer))
        return false;
    if (const std::string* reply = form.find("ticket_reply"))
        ticketReply_ = *reply;
    if (const std::string* status = form.find("ticket_status");
        status && !parseStatus(*status, ticketStatus_, answer))
        return false;
    if (const std::string* kindName = form.find("fault")) {
        Fault fault;
        if (!parseFault(form, *kindName, fault, answer))
            return false;
        faults_.push_back(std::move(fault));
    }
    answer = "OK";
    return true;
}

unsigned ServerState::nextPingDelay() {
    std::lock_guard lock(mutex_);
    if (pingSchedule_.empty())
        return options_.latencyMs;
    const unsigned delay = pingSchedule_.front();
    pingSchedule_.erase(pingSchedule_.begin());
    return delay;
}

std::pair<int, std::string> ServerState::ticketAnswer() {
    std::lock_guard lock(mutex_);
    return {ticketStatus_, ticketReply_};
}

void ServerState::countRequest(std::string_view action, const std::string& remoteAddr, int remotePort) {
    std::lock_guard lock(mutex_);
    connections_.emplace(remoteAddr, remotePort);
    const std::string_view key = isTicketAction(action) ? std::string_view("ticket") : action;
    auto it = requests_.find(key);
    if (it == requests_.end())
        it = requests_.emplace(std::string(key), 0).first;
    ++it->second;
}

std::string ServerState::statsText() {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [action, count] : requests_)
        total += count;
    std::string text = "{\"connections\": " + std::to_string(connections_.size()) +
                       ", \"requests\": " + std::to_string(total) +
                       ", \"refused\": " + std::to_string(refused_) +
                       ", \"checkins_accepted\": " + std::to_string(checkinAccepted_) +
                       ", \"checkins_rejected\": " + std::to_string(checkinRejected_);
    for (const char* action : {"ping", "ticket", "checkin", "checkout", "checkinLF", "checkoutLF"}) {
        const auto it = requests_.find(std::string_view(action));
        text +=
            std::string(", \"") + action + "\": " + std::to_string(it == requests_.end() ? 0 : it->second);
    }
    return text + "}\n";
}

int ServerState::recordHead(const httplib::Request& req) {
    if (options_.record.empty())
        return 0;
    const int number = ++recordCounter_;
    std::string head = req.method + " " + req.target + " " + req.version + "\r\n";
    for (const auto& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    const fs::path base = options_.record / std::to_string(number);
    std::ofstream(base.string() + ".head", std::ios::binary | std::ios::trunc) << head;
    std::ofstream body(base.string() + ".body", std::ios::binary | std::ios::trunc); // created empty
    return number;
}

void ServerState::recordBody(int number, const char* data, std::size_t length) {
    if (number <= 0 || length == 0)
        return;
    const fs::path path = options_.record / (std::to_string(number) + ".body");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "ab"), &std::fclose);
    if (file)
        std::fwrite(data, 1, length, file.get());
}

// ---- helpers ---------------------------------------------------------------------------------

void answerText(httplib::Response& res, int status, std::string text) {
    res.status = status;
    if (text.empty())
        return res.set_content("", "text/plain");
    auto body = std::make_shared<std::string>(std::move(text));
    res.set_content_provider(body->size(), "text/plain",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                             });
}

bool readSmallBody(ServerState& state, int record, const httplib::ContentReader& reader, std::string& body,
                   std::size_t maxBytes) {
    bool tooBig = false;
    const bool complete = reader([&](const char* data, std::size_t length) {
        state.recordBody(record, data, length);
        if (body.size() + length > maxBytes)
            tooBig = true;
        if (!tooBig)
            body.append(data, length);
        return true;
    });
    return complete && !tooBig;
}

void drainBody(ServerState& state, int record, const httplib::ContentReader& reader) {
    reader([&](const char* data, std::size_t length) {
        state.recordBody(record, data, length);
        return true;
    });
}

bool containsIgnoreCase(std::string_view text, std::string_view word) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return lower(text).find(lower(word)) != std::string::npos;
}

void logLine(const std::string& text) {
    static std::mutex logMutex;
    std::lock_guard lock(logMutex);
    std::cerr << "plx-server: " << text << std::endl;
}

} // namespace plxserver
