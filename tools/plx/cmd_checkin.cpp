// plx checkin URL --ticket T FILE...: uploads files to a file server and prints the receipt.
#include "PlxCommon.h"
#include "PlxPlatform.h"

#include "TYNFileInputStreamSource.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>

namespace {

// Uploads files in one check-in and reports the receipt, as text or as fields of the JSON result.
// addCheckin binds the options to a shared argument structure; once they are parsed, its callback
// checks the option counts and the upload settings and hands the structure to runCheckin. That
// function first makes sure that each file can be read, then builds the source, form fields and
// options, and runs the transfer under a progress monitor. Its return value becomes the exit
// status.
struct CheckinArguments {
    plx::ServerArguments server;
    plx::TransferArguments transfer;
    std::vector<std::string> corelationIds;
    std::vector<std::string> formats;
    plx::ProgressMode progress = plx::ProgressMode::Auto;
    std::vector<std::string> files;
};

// Why FILE cannot be sent ("cannot read a.txt: no such file or directory"), or "" when it can.
std::string unreadable(const std::string& file) {
    std::string reason = plx::readFailure(file);
    if (reason.empty())
        return {};
    // An empty reason has returned above, so the first character exists. The cast to unsigned char
    // keeps tolower defined for bytes above 127.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "cannot read " + file + ": " + reason;
}

int runCheckin(const CheckinArguments& args) {
    // Both failure paths use this context; the one after the transfer copies it to add the file
    // that was being moved.
    const plx::FailureContext before("check-in of ticket " + args.server.ticket, args.server.ticket);
    for (const std::string& file : args.files)
        if (const std::string why = unreadable(file); !why.empty())
            return plx::reportLocalFailure(before, plx::FailureKind::Local, why, E_FAIL);
    // The clock starts after the read checks, so "seconds" covers the preparation and the transfer
    // but not those checks.
    const auto started = std::chrono::steady_clock::now();
    TYNFileInputStreamSource source(plx::absolutePaths(args.files), 1);
    // The i-th value belongs to the i-th file. The callback has ruled out more values than files;
    // fewer are accepted.
    if (!args.corelationIds.empty())
        source.setCorelationIDs(plx::toUnicodeList(args.corelationIds));
    if (!args.formats.empty())
        source.setFormats(plx::toUnicodeList(args.formats));

    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    plx::toFormLists(args.transfer.fields, names, values);
    plx::TransferOptions options(args.transfer.checksum, "networkcheckinchecksum");

    const plx::ServerArguments& server = args.server;
    plx::warnIfZstdUnavailable(args.transfer.encoding);
    plx::PlxProgressMonitor monitor(args.progress);
    TYNUnicodeString reply;
    // source and monitor are passed by address, so they have to live until the call returns.
    const long result = TYNPLXClient::Checkin(
        plx::toUnicode(server.ticket), plx::toUnicode(plx::commandUrl(server.url, "checkin")),
        plx::toUnicode(server.cookie), names, values, &source, TYNUnicodeString(),
        plx::toUnicode(server.user), plx::toUnicode(server.password), reply, &monitor, options.get(),
        plx::streamHandler(args.transfer.encoding));
    // Called for success and failure alike, before the report or the receipt is printed.
    monitor.finish();
    if (result < 0) {
        plx::FailureContext context = before;
        context.currentFile = monitor.unfinishedFile();
        return plx::reportFailure(context, server.cookie, result, monitor.errors());
    }
    if (plx::jsonMode()) {
        plx::jsonResult()["receipt"] = reply.ToUTF8();
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        uintmax_t total = 0;
        for (const std::string& file : args.files) {
            std::error_code error;
            // The overload with an error code does not throw: the upload has succeeded by now, and
            // a file that has since vanished must not turn it into a failure. Such a file counts
            // as 0, so 100 bytes and a vanished file give a total of 100.
            const uintmax_t size = std::filesystem::file_size(file, error);
            total += error ? 0 : size;
            files.push_back({{"path", file}, {"bytes", error ? 0 : size}});
        }
        plx::jsonResult()["files"] = files;
        plx::jsonResult()["bytes"] = total;
        plx::jsonResult()["seconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return plx::ExitSuccess;
    }
    plx::printReply(reply, "receipt");
    return plx::ExitSuccess;
}

void addCheckin(CLI::App& app) {
    // The options refer to these fields after addCheckin has returned; the callback's copy of the
    // pointer keeps them alive.
    auto args = std::make_shared<CheckinArguments>();
    CLI::App* cmd = app.add_subcommand("checkin", "upload FILEs to a file server; prints the receipt");
    plx::addServerArguments(*cmd, args->server,
                            "the check-in URL of the server, or its base URL …/servlet/plx/");
    plx::addTransferArguments(*cmd, args->transfer, "send MD5 checksum footers (the default)",
                              "send no checksum footers");
    // One value per occurrence, so that the FILEs behind an option stay FILEs.
    cmd->add_option("--corelation-id", args->corelationIds, "correlation id of the i-th FILE (repeatable)")
        ->allow_extra_args(false);
    cmd->add_option("--format", args->formats, "format of the i-th FILE (repeatable)")
        ->allow_extra_args(false);
    plx::addProgressOptions(*cmd, args->progress);
    // A FILE that does not exist or cannot be read fails the check-in (exit 1), it is no usage error.
    cmd->add_option("FILE", args->files, "the files to upload; their base names are the stream names")
        ->required();
    cmd->callback([args] {
        // The counts are known only after parsing. With two files, three --format values are a
        // usage error, while one value is accepted.
        if (args->corelationIds.size() > args->files.size() || args->formats.size() > args->files.size())
            throw CLI::ValidationError("--corelation-id/--format", "more values than FILEs");
        plx::checkUploadSettings();
        plx::setExitStatus(runCheckin(*args));
    });
}

// As an object at namespace scope, it receives addCheckin during static initialisation, without a
// call from a function here.
const PlxCommandRegistrar registrar(addCheckin);

} // namespace
