// plx checkin-lf / checkout-lf: large files through a staging directory that this machine and
// the file server both reach; the library falls back to an ordinary transfer when staging fails.
#include "PlxCommon.h"

#include "TYNPLXClientLargeFile.h"

#include <memory>

namespace {

// Registers two subcommands that move large files by way of a staging directory, one in each
// direction. Parsing fills a LargeFileArguments; the command's callback then checks the FILE names
// and calls runCheckinLF or runCheckoutLF. Both build a LargeFileCall, which turns the arguments
// into the library's types and keeps them alive during the one library call. A negative result
// goes to plx::reportFailure, whose return value becomes the exit status.
struct LargeFileArguments {
    std::string url;
    std::string ticket;
    std::string kwmUrl;
    std::string directory; // source (check-in) or target (check-out) directory
    std::string staging;   // CLIENT[,SERVER]
    std::string userId;
    bool link = false;
    std::string zipDir;
    std::string cookie = plx::kDefaultCookie;
    std::string user; // the server connection's credentials (--user-id names the slots' owner)
    std::string password;
    std::vector<std::string> files;
};

// CLIENT[,SERVER]: the server reaches the directory under the client's name when SERVER is left out.
TYNPLXLFStagingInfo stagingOf(const std::string& text) {
    // Only the first comma splits: "/mnt/s,/srv/s" gives client "/mnt/s" and server "/srv/s", and
    // a further comma stays in the server part. Text without a comma passes an empty server name.
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        return TYNPLXLFStagingInfo(plx::toUnicode(text), TYNUnicodeString());
    return TYNPLXLFStagingInfo(plx::toUnicode(text.substr(0, comma)), plx::toUnicode(text.substr(comma + 1)));
}

// One record per FILE (relative to the directory), named on the server by its last component.
class RecordList {
public:
    explicit RecordList(const std::vector<std::string>& files) {
        for (const std::string& file : files) {
            // list takes raw pointers while records_ owns the objects. Each record has its own
            // heap allocation, so its address stays the same when the vector grows; the pointers
            // are good only as long as this RecordList lives.
            records_.push_back(std::make_unique<TYNPLXLFFileInfo>(plx::toUnicode(file), TYNUnicodeString()));
            list.Append(records_.back().get());
        }
    }
    TYNListPtrTYNPLXLFFileInfo list;

private:
    std::vector<std::unique_ptr<TYNPLXLFFileInfo>> records_;
};

// The arguments both commands hand to the library, in its strings, with the records of the FILEs.
struct LargeFileCall {
    // The two commands differ here only in action, from which the URL is built. params is left out
    // of the initialisers, so the library gets an empty dictionary.
    explicit LargeFileCall(const LargeFileArguments& args, const char* action)
        : ticket(plx::toUnicode(args.ticket)), url(plx::toUnicode(plx::commandUrl(args.url, action))),
          cookie(plx::toUnicode(args.cookie)), directory(plx::toUnicode(args.directory)), records(args.files),
          staging(stagingOf(args.staging)), kwmUrl(plx::toUnicode(args.kwmUrl)),
          userId(plx::toUnicode(args.userId)), user(plx::toUnicode(args.user)),
          password(plx::toUnicode(args.password)), link(args.link ? 1 : 0) {}

    const TYNUnicodeString ticket;
    const TYNUnicodeString url;
    const TYNUnicodeString cookie;
    const TYNHashDico params;
    const TYNUnicodeString directory;
    RecordList records;
    const TYNPLXLFStagingInfo staging;
    const TYNUnicodeString kwmUrl;
    const TYNUnicodeString userId;
    const TYNUnicodeString user;
    const TYNUnicodeString password;
    const unsigned char link;
    TYNUnicodeString reply;
};

int runCheckinLF(const LargeFileArguments& args) {
    LargeFileCall call(args, "checkin");
    const long result = TYNPLXClientLargeFile::CheckinLargeFile(
        call.ticket, call.url, call.cookie, call.params, call.directory, call.records.list, call.staging,
        call.kwmUrl, call.userId, call.user, call.password, call.link, call.reply);
    if (result < 0)
        return plx::reportFailure(args.cookie, result);
    plx::printReply(call.reply);
    return plx::ExitSuccess;
}

int runCheckoutLF(const LargeFileArguments& args) {
    LargeFileCall call(args, "checkout");
    // The reply is received but not printed, unlike at check-in. zipDir is converted here because
    // LargeFileCall holds only what both commands pass; without --zip-dir it is an empty string.
    const long result = TYNPLXClientLargeFile::CheckoutLargeFile(
        call.ticket, call.url, call.cookie, call.params, call.directory, call.records.list, call.staging,
        call.kwmUrl, call.userId, call.user, call.password, call.link, call.reply,
        plx::toUnicode(args.zipDir), TYNPLXClient::StreamHandlerAuto, nullptr);
    return result < 0 ? plx::reportFailure(args.cookie, result) : plx::ExitSuccess;
}

// FILE names a file under the directory: an absolute path or an empty name is a usage error.
void checkRelative(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        // The empty test comes first because front() on an empty string is undefined. So
        // "sub/a.bin" passes, while "/a.bin" and "\a.bin" throw; the exception leaves through
        // app.parse and main ends with the usage status.
        if (file.empty() || file.front() == '/' || file.front() == '\\')
            throw CLI::ValidationError("FILE", "must be relative to the directory: " + file);
    }
}

// The options store into args by reference when the parser runs, after this function has returned,
// so args must outlive the parse. The command is returned for the caller to add its own options
// and callback.
CLI::App* addCommon(CLI::App& app, const char* name, const char* description, LargeFileArguments& args,
                    const char* directoryFlag, const char* directoryHelp) {
    CLI::App* cmd = app.add_subcommand(name, description);
    cmd->add_option("URL", args.url,
                    "the file server's check-in/check-out URL, or its base URL …/servlet/plx/")
        ->required();
    cmd->add_option("--ticket", args.ticket, "the job ticket")->required();
    cmd->add_option("--kwm-url", args.kwmUrl, "the application server URL")->required();
    cmd->add_option(directoryFlag, args.directory, directoryHelp)->required();
    cmd->add_option("--staging", args.staging,
                    "the staging directory as this machine reaches it, and after a comma as the server does")
        ->required();
    cmd->add_option("--user-id", args.userId, "the user the staging slots are made for");
    cmd->add_flag("--link", args.link, "ask the server to link rather than copy");
    plx::addCookieOption(*cmd, args.cookie);
    plx::addConnectionOptions(*cmd, args.user, args.password);
    return cmd;
}

void addLargeFileCommands(CLI::App& app) {
    auto in = std::make_shared<LargeFileArguments>();
    CLI::App* checkin =
        addCommon(app, "checkin-lf", "check large files in through a staging directory; prints the reply",
                  *in, "--source-dir", "the directory the FILEs are in");
    // URL was declared first, in addCommon, so it takes the first positional argument and FILE the
    // rest: "checkin-lf U a b" gives url U and files a and b.
    checkin->add_option("FILE", in->files, "the files to check in, relative to --source-dir")->required();
    // The lambda's copy of the shared_ptr keeps the arguments alive until the parser calls it.
    // Both checks come before the library call, so a bad FILE stops the command before anything is
    // transferred.
    checkin->callback([in] {
        checkRelative(in->files);
        plx::checkUploadSettings();
        plx::setExitStatus(runCheckinLF(*in));
    });

    auto out = std::make_shared<LargeFileArguments>();
    CLI::App* checkout = addCommon(app, "checkout-lf", "check large files out through a staging directory",
                                   *out, "--target-dir", "the directory the FILEs are written to");
    checkout->add_option("--zip-dir", out->zipDir, "where the files of a zipped answer go (fallback only)");
    plx::addNoFsyncOption(*checkout);
    checkout->add_option("FILE", out->files, "the files to check out, relative to --target-dir")->required();
    checkout->callback([out] {
        checkRelative(out->files);
        plx::setExitStatus(runCheckoutLF(*out));
    });
}

const PlxCommandRegistrar registrar(addLargeFileCommands);

} // namespace
