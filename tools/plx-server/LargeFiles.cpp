// Large-file tickets: files travel through a staging directory that client and server share;
// only a ticket naming the staging slots goes over HTTP. A refusal ("CK_KO", "CO_KO") makes the
// client fall back to an ordinary transfer.
#include "PlxServer.h"

#include <algorithm>
#include <charconv>

namespace plxserver {

namespace {

// The most files one large-file ticket may name.
constexpr std::size_t kMaxStagedFiles = 100000;

bool parseCount(const std::string& text, std::size_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= kMaxStagedFiles;
}

// Maps a server staging path (stageBaseDir followed by "/"-separated sub-directories) under the
// server's own view of the staging directory; refuses anything that would leave it.
bool mapStagingDir(const Options& options, const std::string& baseDir, const std::string& serverDir,
                   fs::path& out, std::string& error) {
    if (baseDir.empty() || serverDir.compare(0, baseDir.size(), baseDir) != 0) {
        error = "staging path " + serverDir + " is not under " + baseDir;
        return false;
    }
    std::string_view rest = std::string_view(serverDir).substr(baseDir.size());
    if (!rest.empty() && rest.front() != '/' && baseDir.back() != '/') {
        error = "staging path " + serverDir + " is not under " + baseDir;
        return false;
    }
    out = options.staging;
    while (!rest.empty()) {
        const std::size_t slash = std::min(rest.find('/'), rest.size());
        const std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(std::min(slash + 1, rest.size()));
        if (part.empty())
            continue;
        if (!isSafeFileName(part)) {
            error = "staging path " + serverDir + " holds a refused component";
            return false;
        }
        out /= std::string(part);
    }
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(out, ec);
    const fs::path top = fs::weakly_canonical(options.staging, ec);
    const auto [topEnd, realIt] = std::mismatch(top.begin(), top.end(), real.begin(), real.end());
    if (ec || topEnd != top.end()) {
        error = "staging path " + serverDir + " leaves the staging directory";
        return false;
    }
    return true;
}

bool stagedFile(const Options& options, const Form& form, std::size_t i, fs::path& path, std::string& error) {
    const std::string index = std::to_string(i);
    const std::string fileName = form.value("__lfplx__stageFilename_" + index);
    if (!isSafeFileName(fileName)) {
        error = "refused staged file name \"" + fileName + "\"";
        return false;
    }
    fs::path dir;
    if (!mapStagingDir(options, form.value("__lfplx__stageBaseDir"), form.value("__lfplx__stageDir_" + index),
                       dir, error)) {
        return false;
    }
    path = dir / fileName;
    return true;
}

// Takes the file staged for position i: in discard mode it is only sized, so that a benchmark of
// the client does not time the server's copy; otherwise it is copied to a temporary file. False
// with the reason when it cannot be taken (a temporary file made stays in file for the caller).
bool takeStagedFile(const Options& options, const Form& form, std::size_t i, const fs::path& source,
                    IncomingFile& file, std::string& error) {
    file.name = form.value("__lfplx__logicalFilename_" + std::to_string(i));
    file.format = form.value("__lfplx__logicalFileFormat_" + std::to_string(i));
    std::error_code ec;
    if (!isSafeFileName(file.name)) {
        error = "refused logical file name \"" + file.name + "\"";
    } else if (!fs::is_regular_file(source, ec)) {
        error = "no staged file " + source.string();
    } else if (options.discard) {
        file.size = fs::file_size(source, ec);
        if (ec)
            error = "cannot read " + source.string() + ": " + ec.message();
    } else {
        file.temp = newTempPath(options);
        fs::copy_file(source, file.temp, fs::copy_options::overwrite_existing, ec);
        file.size = fs::file_size(file.temp, ec);
        if (ec)
            error = "cannot copy " + source.string() + ": " + ec.message();
    }
    return error.empty();
}

} // namespace

void handleCheckinLF(ServerState& state, const Form& form, httplib::Response& res) {
    const Options& options = state.options();
    auto refuse = [&](const std::string& reason) {
        logLine("checkinLF refused: " + reason);
        answerText(res, 200, "CK_KO");
    };
    if (options.staging.empty())
        return refuse("no staging directory (--staging)");
    if (form.value("__lfplx__step") != "checkin")
        return refuse("__lfplx__step is not checkin");
    const std::string ticket = form.value("__plx__jobTicket");
    if (ticket.empty())
        return refuse("no __plx__jobTicket");
    std::size_t count = 0;
    if (!parseCount(form.value("__lfplx__stageFileNumber"), count))
        return refuse("bad __lfplx__stageFileNumber");

    std::vector<IncomingFile> files;
    std::string error;
    for (std::size_t i = 0; i < count; ++i) {
        if (!form.has("__lfplx__stageDir_" + std::to_string(i)))
            continue; // the client skips empty records
        fs::path source;
        if (!stagedFile(options, form, i, source, error)) {
            discardFiles(files);
            return refuse(error);
        }
        files.emplace_back();
        if (!takeStagedFile(options, form, i, source, files.back(), error)) {
            discardFiles(files);
            return refuse(error);
        }
    }
    if (!options.discard && !commitFiles(options, ticket, files, error))
        return refuse(error);
    discardFiles(files);
    answerText(res, 200, receiptText(files));
}

void handleCheckoutLF(ServerState& state, const Form& form, httplib::Response& res) {
    const Options& options = state.options();
    auto refuse = [&](const std::string& reason) {
        logLine("checkoutLF refused: " + reason);
        answerText(res, 200, "CO_KO");
    };
    const auto omit = state.takeFault("checkoutLF", {FaultKind::LfOmit});
    if (options.staging.empty())
        return refuse("no staging directory (--staging)");
    if (form.value("__lfplx__step") != "checkout")
        return refuse("__lfplx__step is not checkout");
    std::size_t count = 0;
    if (!parseCount(form.value("__lfplx__stageFileNumber"), count))
        return refuse("bad __lfplx__stageFileNumber");
    std::vector<StoredFile> files;
    std::string error;
    if (!listTicketFiles(options, form.value("__plx__jobTicket"), form, files, error))
        return refuse(error);

    // Position i of the client's list receives the i-th file of the ticket.
    std::string answer;
    for (std::size_t i = 0; i < count && i < files.size(); ++i) {
        if (omit && static_cast<std::size_t>(omit->index) == i)
            continue;
        if (form.has("__lfplx__stageDir_" + std::to_string(i))) {
            fs::path target;
            if (!stagedFile(options, form, i, target, error))
                return refuse(error);
            std::error_code ec;
            fs::copy_file(files[i].path, target, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return refuse("cannot place " + files[i].name + " in " + target.string() + ": " +
                              ec.message());
        }
        if (!answer.empty())
            answer += "\r\n";
        answer += "filename_" + std::to_string(i) + "=\"" + files[i].name + "\"";
    }
    answerText(res, 200, answer);
}

} // namespace plxserver
