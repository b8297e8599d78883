// plx checkout URL --ticket T TARGET...: downloads the files of a job ticket into the TARGET
// paths, synchronously or (--async) through the asynchronous client, waiting for its end.
#include "PlxCommon.h"
#include "PlxPlatform.h"

#include "TYNFileOutputStreamSource.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXAsyncClient.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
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
    bool async = false;
    plx::ProgressMode progress = plx::ProgressMode::Auto;
    std::vector<std::string> targets;
};

// The asynchronous client reports to a thread-safe monitor from its callback thread: this one
// forwards to the progress bar (itself thread-safe) and lets the command wait for the end.
class AsyncMonitor final : public TYNIPLXClientMonitorTS {
public:
    // Keeps a reference, so the bar must outlive this monitor; runCheckout declares the bar in the
    // outer scope for that.
    explicit AsyncMonitor(plx::PlxProgressMonitor& bar) : bar_(bar) {}

    long AddRef() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++references_;
    }
    // Reaching zero deletes nothing, because the command owns the monitor as a local variable. The
    // notification is sent with the mutex still held: the waiter needs that mutex to return, so it
    // cannot destroy changed_ while notify_all is running.
    long Release() override {
        std::lock_guard<std::mutex> lock(mutex_);
        --references_;
        changed_.notify_all();
        return references_;
    }
    long StartTransfer(uint64_t totalBytes, int fileCount) override {
        // A negative count becomes 0; cast directly, -1 would turn into 18446744073709551615
        // files.
        return bar_.StartTransfer(totalBytes, static_cast<uint64_t>(fileCount < 0 ? 0 : fileCount));
    }
    long StartFile(TYNUnicodeString& name, uint64_t size) override { return bar_.StartFile(name, size); }
    long StartFile(TYNSysTSUnicodeString name, uint64_t size) override {
        // The bar takes a non-const reference, which needs a named string rather than the
        // temporary that the conversion returns.
        TYNUnicodeString copy = name.ToUnicodeString();
        return bar_.StartFile(copy, size);
    }
    long EndFile() override { return bar_.EndFile(); }
    long Progress(uint64_t bytes) override { return bar_.Progress(bytes); }
    long EndTransfer() override {
        // The bar is finished before mutex_ is taken, so this monitor's lock is not held while the
        // bar takes its own. It also means the bar has seen the end before the waiter can wake.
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
        // Stores the status without waking the waiter. It has to arrive before the end and the
        // last release are both recorded, or waitForEnd returns the earlier value.
        status_ = status;
        return S_OK;
    }

    // Waits until the transfer has ended and the library has given its reference back.
    long waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Both conditions are needed. If the client took one reference the count is 2; EndTransfer
        // sets ended_, but the wait goes on until Release brings the count back to 1, since
        // returning sooner would let the caller destroy a monitor still in use. An end that came
        // before this call is seen at once. There is no time limit.
        changed_.wait(lock, [this] { return ended_ && references_ == 1; });
        return status_;
    }

private:
    plx::PlxProgressMonitor& bar_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // The command's own reference, which is why waitForEnd compares with 1 and not 0.
    long references_ = 1;
    bool ended_ = false;
    // Stays a failure unless SetStatus is called, so an end without a status is not taken for
    // success.
    long status_ = E_FAIL;
};

// Runs the check-out into sink, through the asynchronous client with --async; errors that only
// the monitor received are added to monitorErrors.
long transfer(const CheckoutArguments& args, TYNFileOutputStreamSource& sink, plx::PlxProgressMonitor& bar,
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

int runCheckout(const CheckoutArguments& args) {
    // The sink matches server names to the targets' last components.
    TYNListValTYNUnicodeString paths = plx::absolutePaths(args.targets);
    TYNListValTYNUnicodeString ids = plx::toUnicodeList(args.corelationIds);
    TYNUnicodeString zipDir =
        plx::toUnicode(args.zipDir.empty() ? std::string() : plx::absoluteUtf8Path(args.zipDir));
    TYNFileOutputStreamSource sink(paths, zipDir, args.corelationIds.empty() ? nullptr : &ids);

    plx::warnIfZstdUnavailable(args.transfer.encoding);
    plx::PlxProgressMonitor bar(args.progress);
    std::vector<std::string> monitorErrors;
    long result = transfer(args, sink, bar, monitorErrors);
    bar.finish();

    // Every target must have been delivered: one that was not fails the command, named on stderr.
    const std::vector<std::string> missing = undelivered(sink, paths, args.targets);
    for (const std::string& target : missing)
        monitorErrors.push_back("not delivered: " + target);
    if (result >= 0 && !missing.empty())
        result = E_FAIL;
    if (result < 0)
        return plx::reportFailure(args.server.cookie, result, monitorErrors);

    for (const TYNUnicodeString& path : sink.getZOutStreams())
        std::fprintf(plx::results(), "%s\n", path.ToUTF8().c_str());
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
    cmd->add_flag("--async", args->async, "use the asynchronous client and wait for the end of the transfer");
    plx::addNoFsyncOption(*cmd);
    plx::addProgressOptions(*cmd, args->progress);
    cmd->add_option("TARGET", args->targets, "target paths; the server's file names match their base names")
        ->required();
    cmd->callback([args] {
        if (!args->corelationIds.empty() && args->corelationIds.size() != args->targets.size())
            throw CLI::ValidationError("--corelation-id", "give one correlation id per TARGET");
        plx::setExitStatus(runCheckout(*args));
    });
}

const PlxCommandRegistrar registrar(addCheckout);

} // namespace
