// plx ping URL: measures the round trip to a file server and asks whether it accepts zstd.
#include "PlxCommon.h"

#include <cstdio>
#include <memory>

namespace {

// Sends one ping and reports the latency and the zstd answer. Parsing fills a PingArguments, which
// the callback shares so that it outlives addPing, and runPing turns it into the library call. A
// failure goes to plx::reportFailure; a success is reported either as JSON fields or as one text
// line, not both.
struct PingArguments {
    std::string url;
    std::string cookie = plx::kDefaultCookie;
    std::string user;
    std::string password;
};

int runPing(const PingArguments& args) {
    unsigned int latency = 0;
    unsigned char zstd = 0;
    const long result =
        TYNPLXClient::pingPLX(plx::toUnicode(plx::commandUrl(args.url, "ping")), plx::toUnicode(args.cookie),
                              plx::toUnicode(args.user), plx::toUnicode(args.password), &latency, &zstd);
    if (result < 0)
        return plx::reportFailure(plx::FailureContext("ping of " + args.url), args.cookie, result);
    // Only the fields are set here; main prints the JSON object once the parse has returned.
    if (plx::jsonMode()) {
        plx::jsonResult()["latency_ms"] = latency;
        // A nonzero byte counts as yes.
        plx::jsonResult()["zstd"] = zstd != 0;
    } else {
        std::fprintf(plx::results(), "latency_ms=%u zstd=%s\n", latency, zstd != 0 ? "yes" : "no");
    }
    return plx::ExitSuccess;
}

void addPing(CLI::App& app) {
    auto args = std::make_shared<PingArguments>();
    CLI::App* cmd = app.add_subcommand("ping", "ping a file server; prints \"latency_ms=<n> zstd=<yes|no>\"");
    cmd->add_option("URL", args->url,
                    "a URL of the server: the base URL …/servlet/plx/ or an action URL under it")
        ->required();
    plx::addCookieOption(*cmd, args->cookie);
    plx::addConnectionOptions(*cmd, args->user, args->password);
    cmd->callback([args] { plx::setExitStatus(runPing(*args)); });
}

const PlxCommandRegistrar registrar(addPing);

} // namespace
