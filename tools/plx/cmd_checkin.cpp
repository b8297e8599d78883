// plx checkin URL --ticket T FILE...: uploads files to a file server and prints the receipt.
#include "PlxCommon.h"

#include "TYNFileInputStreamSource.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

namespace {

struct CheckinArguments {
    std::string url;
    std::string ticket;
    std::string cookie = plx::kDefaultCookie;
    std::string encoding = "auto";
    bool checksum = false;
    bool noChecksum = false;
    std::vector<plx::NameValue> fields;
    std::vector<std::string> corelationIds;
    std::vector<std::string> formats;
    plx::ProgressMode progress = plx::ProgressMode::Auto;
    std::vector<std::string> files;
};

const std::map<std::string, TYNPLXClient::StreamHandler>& encodings() {
    static const std::map<std::string, TYNPLXClient::StreamHandler> table = {
        {"plain", TYNPLXClient::StreamHandlerPlain},   {"zip", TYNPLXClient::StreamHandlerZip},
        {"raw", TYNPLXClient::StreamHandlerRaw},       {"auto", TYNPLXClient::StreamHandlerAuto},
        {"measure", TYNPLXClient::StreamHandlerMeasure}, {"zstd", TYNPLXClient::StreamHandlerZstd},
    };
    return table;
}

TYNListValTYNUnicodeString toList(const std::vector<std::string>& texts) {
    TYNListValTYNUnicodeString list;
    for (const std::string& text : texts) list.Append(plx::toUnicode(text));
    return list;
}

int runCheckin(const CheckinArguments& args) {
    // The source names each stream by the last component of its path, so every path is made
    // absolute: "a.txt" becomes ".../a.txt".
    TYNListValTYNUnicodeString paths;
    for (const std::string& file : args.files) paths.Append(plx::toUnicode(std::filesystem::absolute(file).string()));
    TYNFileInputStreamSource source(paths, 1);
    if (!args.corelationIds.empty()) source.setCorelationIDs(toList(args.corelationIds));
    if (!args.formats.empty()) source.setFormats(toList(args.formats));

    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    for (const plx::NameValue& field : args.fields) {
        names.Append(plx::toUnicode(field.name));
        values.Append(plx::toUnicode(field.value));
    }

    // Without --checksum or --no-checksum the library's own default (on) applies.
    TYNUnicodeString checksumValue = args.noChecksum ? "false" : "true";
    TYNHashDico options;
    if (args.checksum || args.noChecksum) options.Put("networkcheckinchecksum", &checksumValue);

    plx::PlxProgressMonitor monitor(args.progress);
    TYNUnicodeString reply;
    const long result = TYNPLXClient::Checkin(
        plx::toUnicode(args.ticket), plx::toUnicode(args.url), plx::toUnicode(args.cookie), names, values, &source,
        TYNUnicodeString(), reply, &monitor, &options, encodings().at(args.encoding));
    monitor.finish();
    if (result < 0) return plx::reportFailure(args.cookie, result, monitor.errors());

    const std::string text = plx::toUtf8(reply);
    std::fwrite(text.data(), 1, text.size(), plx::results());
    if (text.empty() || text.back() != '\n') std::fputc('\n', plx::results());
    return plx::ExitSuccess;
}

void addCheckin(CLI::App& app) {
    auto args = std::make_shared<CheckinArguments>();
    CLI::App* cmd = app.add_subcommand("checkin", "upload FILEs to a file server; prints the receipt");
    cmd->add_option("URL", args->url, "the check-in URL of the server, containing /servlet/plx/")->required();
    cmd->add_option("--ticket", args->ticket, "the job ticket")->required();
    plx::addCookieOption(*cmd, args->cookie);
    cmd->add_option("--encoding", args->encoding, "body encoding: plain, zip, raw, auto (default), measure or zstd")
        ->check(CLI::IsMember({"plain", "zip", "raw", "auto", "measure", "zstd"}));
    auto* on = cmd->add_flag("--checksum", args->checksum, "send MD5 checksum footers (the default)");
    auto* off = cmd->add_flag("--no-checksum", args->noChecksum, "send no checksum footers");
    on->excludes(off);
    plx::addNameValueOption(*cmd, "--field", args->fields, "an extra form field NAME=VALUE (repeatable)");
    // One value per occurrence, so that the FILEs behind an option stay FILEs.
    cmd->add_option("--corelation-id", args->corelationIds, "correlation id of the i-th FILE (repeatable)")
        ->allow_extra_args(false);
    cmd->add_option("--format", args->formats, "format of the i-th FILE (repeatable)")->allow_extra_args(false);
    plx::addProgressOptions(*cmd, args->progress);
    cmd->add_option("FILE", args->files, "the files to upload; their base names are the stream names")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->callback([args] {
        if (args->corelationIds.size() > args->files.size() || args->formats.size() > args->files.size())
            throw CLI::ValidationError("--corelation-id/--format", "more values than FILEs");
        plx::setExitStatus(runCheckin(*args));
    });
}

const PlxCommandRegistrar registrar(addCheckin);

}  // namespace
