// plx ticket URL --ticket T: sends a ticket request and prints the server's reply.
#include "PlxCommon.h"

#include <deque>
#include <memory>

namespace {

struct TicketArguments {
    std::string url;
    std::string ticket;
    std::string cookie = plx::kDefaultCookie;
    std::string user;
    std::string password;
    std::vector<plx::NameValue> params;
};

int runTicket(const TicketArguments& args) {
    // The dictionary points at the values; a deque keeps them in place while it grows.
    std::deque<TYNUnicodeString> values;
    TYNHashDico params;
    for (const plx::NameValue& param : args.params) {
        values.push_back(plx::toUnicode(param.value));
        params.Put(plx::toUnicode(param.name), &values.back());
    }
    TYNUnicodeString reply;
    const long result = TYNPLXClient::SendTicket(
        "ticket", plx::toUnicode(args.ticket), plx::toUnicode(plx::commandUrl(args.url, "ticket")),
        plx::toUnicode(args.cookie), params, TYNUnicodeString(), plx::toUnicode(args.user),
        plx::toUnicode(args.password), reply);
    if (result < 0)
        return plx::reportFailure(args.cookie, result);
    plx::printReply(reply);
    return plx::ExitSuccess;
}

void addTicket(CLI::App& app) {
    auto args = std::make_shared<TicketArguments>();
    CLI::App* cmd =
        app.add_subcommand("ticket", "send a ticket request (action \"ticket\"); prints the reply");
    cmd->add_option("URL", args->url, "the ticket URL of the server, or its base URL …/servlet/plx/")
        ->required();
    cmd->add_option("--ticket", args->ticket, "the job ticket")->required();
    plx::addCookieOption(*cmd, args->cookie);
    plx::addConnectionOptions(*cmd, args->user, args->password);
    plx::addNameValueOption(*cmd, "--param", args->params, "a form parameter NAME=VALUE (repeatable)");
    cmd->callback([args] { plx::setExitStatus(runTicket(*args)); });
}

const PlxCommandRegistrar registrar(addTicket);

} // namespace
