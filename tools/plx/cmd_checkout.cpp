// plx checkout URL --ticket T TARGET... | --into DIR: downloads the files of a job ticket into
// the TARGET paths, or every file into DIR under the server's name, synchronously or (--async)
// through the asynchronous client, waiting for its end.
#include "PlxCommon.h"
#include "PlxPlatform.h"

#include "TYNDirectoryOutputStreamSource.h"
#include "TYNFileOutputStreamSource.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXAsyncClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct CheckoutArguments {
    plx::ServerArguments server;
    plx::TransferArguments transfer;
    std::vector<std::string> corelationIds;
    std::string zipDir;
    std::string into;
    bool async = false;
    plx::ProgressMode progress = plx::ProgressMode::Auto;
    std::vector<std::string> targets;
};

// The asynchronous client reports to a thread-safe monitor from its callback thread: this one
// forwards to the progress bar (itself thread-safe) and lets the command wait for the end.
class AsyncMonitor final : public TYNIPLXClientMonitorTS {
public:
    explicit AsyncMonitor(plx::PlxProgressMonitor& bar) : bar_(bar) {}

    long AddRef() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++references_;
    }
    long Release() override {
        std::lock_guard<std::mutex> lock(mutex_);
        --references_;
        changed_.notify_all();
        return references_;
    }
    long StartTransfer(uint64_t totalBytes, int fileCount) override {
        return bar_.StartTransfer(totalBytes, static_cast<uint64_t>(fileCount < 0 ? 0 : fileCount));
    }
    long StartFile(TYNUnicodeString& name, uint64_t size) override { return bar_.StartFile(name, size); }
    long StartFile(TYNSysTSUnicodeString name, uint64_t size) override {
        TYNUnicodeString copy = name.ToUnicodeString();
        return bar_.StartFile(copy, size);
    }
    long EndFile() override { return bar_.EndFile(); }
    long Progress(uint64_t bytes) override { return bar_.Progress(bytes); }
    long EndTransfer() override {
        bar_.EndTransfer();
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        return S_OK;
    }
    long PushError(TYNUnicodeString& context, TYNUnicodeString& message) override {
        return bar_.PushError(context, message);
    }
    long PushError(TYNSysTSUnicodeString context, TYNSysTSUnicodeString message) override {
        TYNUnicodeString c = context.ToUnicodeString();
        TYNUnicodeString m = message.ToUnicodeString();
        return bar_.PushError(c, m);
    }
    long SetStatus(long status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        return S_OK;
    }

    // Waits until the transfer has ended and the library has given its reference back.
    long waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ended_ && references_ == 1; });
        return status_;
    }

private:
    plx::PlxProgressMonitor& bar_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long references_ = 1;
    bool ended_ = false;
    long status_ = E_FAIL;
};

// Runs the check-out into sink, through the asynchronous client with --async; errors that only
// the monitor received are added to monitorErrors.
long transfer(const CheckoutArguments& args, TYNOutputStreamSource& sink, plx::PlxProgressMonitor& bar,
              std::vector<std::string>& monitorErrors) {
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    plx::toFormLists(args.transfer.fields, names, values);
    plx::TransferOptions options(args.transfer.checksum, "networkcheckoutchecksum");

    const plx::ServerArguments& server = args.server;
    const TYNUnicodeString ticket = plx::toUnicode(server.ticket);
    const TYNUnicodeString url = plx::toUnicode(plx::commandUrl(server.url, "checkout"));
    const TYNUnicodeString user = plx::toUnicode(server.user);
    const TYNUnicodeString password = plx::toUnicode(server.password);
    const TYNUnicodeString cookie = plx::toUnicode(server.cookie);
    const TYNPLXClient::StreamHandler handler = plx::streamHandler(args.transfer.encoding);
    if (!args.async) {
        TYNUnicodeString reply;
        return TYNPLXClient::Checkout(ticket, url, cookie, names, values, &sink, TYNUnicodeString(), user,
                                      password, reply, handler, &bar, options.get());
    }
    AsyncMonitor monitor(bar);
    long result = TYNPLXAsyncClient::Checkout(ticket, url, cookie, names, values, &sink, TYNUnicodeString(),
                                              user, password, &monitor, handler, options.get());
    if (result >= 0)
        result = monitor.waitForEnd();
    // The asynchronous client reports transfer errors only to its monitor.
    monitorErrors = bar.errors();
    return result;
}

// The targets the sink did not deliver, named as on the command line (a zipped body delivers its
// archive instead, named by its path). Each one not delivered kept its previous content.
std::vector<std::string> undelivered(TYNFileOutputStreamSource& sink, const TYNListValTYNUnicodeString& paths,
                                     const std::vector<std::string>& targets) {
    const TYNListValTYNUnicodeString zipOutputs = sink.getZOutStreams();
    std::set<std::string> delivered;
    for (const TYNUnicodeString& path : sink.getDeliveredTargets())
        delivered.insert(path.ToUTF8());
    std::vector<std::string> missing;
    if (zipOutputs.Size() > 0) {
        for (const TYNUnicodeString& path : zipOutputs)
            if (delivered.count(path.ToUTF8()) == 0)
                missing.push_back(path.ToUTF8());
    } else {
        for (int k = 1; k <= paths.Size(); ++k)
            if (delivered.count(paths[k].ToUTF8()) == 0)
                missing.push_back(targets[static_cast<size_t>(k - 1)]);
    }
    return missing;
}

// What a check-out delivered and did not, by the names the user sees, for the report.
struct CheckoutAccount {
    std::vector<std::string> delivered;
    std::vector<std::string> missing;
    std::vector<std::string> refused; // server names refused by the directory sink
    std::map<std::string, std::string> shownPaths;
};

// The targets named on the command line.
CheckoutAccount checkoutToTargets(const CheckoutArguments& args, plx::PlxProgressMonitor& bar,
                                  std::vector<std::string>& monitorErrors, long& result) {
    // The sink matches server names to the targets' last components.
    TYNListValTYNUnicodeString paths = plx::absolutePaths(args.targets);
    TYNListValTYNUnicodeString ids = plx::toUnicodeList(args.corelationIds);
    TYNUnicodeString zipDir =
        plx::toUnicode(args.zipDir.empty() ? std::string() : plx::absoluteUtf8Path(args.zipDir));
    TYNFileOutputStreamSource sink(paths, zipDir, args.corelationIds.empty() ? nullptr : &ids);
    result = transfer(args, sink, bar, monitorErrors);

    CheckoutAccount account;
    account.missing = undelivered(sink, paths, args.targets);
    for (int k = 1; k <= paths.Size(); ++k)
        account.shownPaths[paths[k].ToUTF8()] = args.targets[static_cast<size_t>(k - 1)];
    const std::set<std::string> missing(account.missing.begin(), account.missing.end());
    if (sink.getZOutStreams().Size() > 0) {
        for (const TYNUnicodeString& path : sink.getDeliveredTargets())
            account.delivered.push_back(path.ToUTF8());
    } else {
        for (const std::string& target : args.targets)
            if (missing.count(target) == 0)
                account.delivered.push_back(target);
    }
    if (result >= 0 && !plx::jsonMode())
        for (const TYNUnicodeString& path : sink.getZOutStreams())
            std::fprintf(plx::results(), "%s\n", path.ToUTF8().c_str());
    return account;
}

// Every file of the ticket into the directory, under the server's names.
CheckoutAccount checkoutIntoDirectory(const CheckoutArguments& args, plx::PlxProgressMonitor& bar,
                                      std::vector<std::string>& monitorErrors, long& result) {
    const std::filesystem::path directory = std::filesystem::absolute(args.into);
    TYNDirectoryOutputStreamSource sink(plx::toUnicode(directory.string()));
    result = transfer(args, sink, bar, monitorErrors);

    CheckoutAccount account;
    std::set<std::string> delivered;
    for (const TYNUnicodeString& path : sink.getDeliveredTargets())
        delivered.insert(path.ToUTF8());
    for (const TYNUnicodeString& path : sink.getTargets()) {
        const std::string absolute = path.ToUTF8();
        const std::string shown =
            (std::filesystem::path(args.into) / std::filesystem::path(absolute).filename()).string();
        account.shownPaths[absolute] = shown;
        (delivered.count(absolute) != 0 ? account.delivered : account.missing).push_back(shown);
    }
    for (const TYNUnicodeString& name : sink.getRefusedNames()) {
        account.refused.push_back(name.ToUTF8());
        monitorErrors.push_back("refused file name from the server: \"" + name.ToUTF8() + "\"");
    }
    return account;
}

uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

int runCheckout(const CheckoutArguments& args) {
    plx::FailureContext context("check-out of ticket " + args.server.ticket, args.server.ticket);
    if (!args.into.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(args.into, error))
            return plx::reportLocalFailure(context, plx::FailureKind::Local,
                                           "cannot write into " + args.into + ": not an existing directory",
                                           E_FAIL);
    }
    plx::warnIfZstdUnavailable(args.transfer.encoding);
    const auto started = std::chrono::steady_clock::now();
    plx::PlxProgressMonitor bar(args.progress);
    std::vector<std::string> monitorErrors;
    long result = S_OK;
    const CheckoutAccount account = args.into.empty()
                                        ? checkoutToTargets(args, bar, monitorErrors, result)
                                        : checkoutIntoDirectory(args, bar, monitorErrors, result);
    bar.finish();

    if (plx::jsonMode()) {
        nlohmann::ordered_json delivered = nlohmann::ordered_json::array();
        nlohmann::ordered_json missing = nlohmann::ordered_json::array();
        uintmax_t total = 0;
        for (const std::string& target : account.delivered) {
            total += sizeOf(target);
            delivered.push_back({{"target", target}, {"bytes", sizeOf(target)}});
        }
        for (const std::string& target : account.missing)
            missing.push_back({{"target", target}});
        plx::jsonResult()["delivered"] = delivered;
        plx::jsonResult()["not_delivered"] = missing;
        plx::jsonResult()["bytes"] = total;
        plx::jsonResult()["seconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    // Every target must have been delivered: one that was not fails the command, named on stderr.
    for (const std::string& target : account.missing)
        monitorErrors.push_back("not delivered: " + target);
    if (result >= 0 && (!account.missing.empty() || !account.refused.empty()))
        result = E_FAIL;
    if (result < 0) {
        context.currentFile = bar.unfinishedFile();
        context.shownPaths = account.shownPaths;
        context.refusedNames = account.refused;
        context.undelivered = account.missing;
        return plx::reportFailure(context, args.server.cookie, result, monitorErrors);
    }
    return plx::ExitSuccess;
}

void addCheckout(CLI::App& app) {
    auto args = std::make_shared<CheckoutArguments>();
    CLI::App* cmd = app.add_subcommand("checkout", "download the files of a job ticket into TARGET paths");
    plx::addServerArguments(*cmd, args->server,
                            "the check-out URL of the server, or its base URL …/servlet/plx/");
    plx::addTransferArguments(*cmd, args->transfer,
                              "ask for MD5 checksum footers and verify them (the default)",
                              "ask for no checksum footers");
    cmd->add_option("--corelation-id", args->corelationIds, "correlation id of the i-th TARGET (repeatable)")
        ->allow_extra_args(false);
    cmd->add_option("--zip-dir", args->zipDir, "directory for a zip archive sent by the server");
    cmd->add_option("--into", args->into,
                    "deliver every file of the ticket into this existing directory, under the server's "
                    "file names (instead of TARGETs)");
    cmd->add_flag("--async", args->async, "use the asynchronous client and wait for the end of the transfer");
    plx::addNoFsyncOption(*cmd);
    plx::addProgressOptions(*cmd, args->progress);
    cmd->add_option("TARGET", args->targets, "target paths; the server's file names match their base names");
    cmd->callback([args] {
        if (args->into.empty() == args->targets.empty())
            throw CLI::ValidationError("TARGET", "give either TARGETs or --into DIR");
        if (!args->into.empty() && !args->corelationIds.empty())
            throw CLI::ValidationError("--corelation-id", "correlation ids name TARGETs, not --into");
        if (!args->corelationIds.empty() && args->corelationIds.size() != args->targets.size())
            throw CLI::ValidationError("--corelation-id", "give one correlation id per TARGET");
        plx::setExitStatus(runCheckout(*args));
    });
}

const PlxCommandRegistrar registrar(addCheckout);

} // namespace
