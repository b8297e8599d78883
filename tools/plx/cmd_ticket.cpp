// plx ticket URL --ticket T: sends a ticket request and prints the server's reply.
#include "PlxCommon.h"

#include <deque>
#include <memory>

namespace {

// Turns the NAME=VALUE parameters into a dictionary, sends them with the ticket in one library
// call and prints the reply on success. The callback shares the TicketArguments filled by the
// parser, and passes runTicket's return value on as the exit status.
struct TicketArguments {
    plx::ServerArguments server;
    std::vector<plx::NameValue> params;
};

int runTicket(const TicketArguments& args) {
    // The dictionary points at the values; a deque keeps them in place while it grows.
    std::deque<TYNUnicodeString> values;
    // Declared after values, so it is destroyed first and its pointers never outlast the strings
    // they point at.
    TYNHashDico params;
    for (const plx::NameValue& param : args.params) {
        values.push_back(plx::toUnicode(param.value));
        // back() is the element just added, so each parameter gets its own string: with "a=1" and
        // "b=2" the entries point at the first and second deque elements.
        params.Put(plx::toUnicode(param.name), &values.back());
    }
    const plx::ServerArguments& server = args.server;
    TYNUnicodeString reply;
    const long result = TYNPLXClient::SendTicket(
        "ticket", plx::toUnicode(server.ticket), plx::toUnicode(plx::commandUrl(server.url, "ticket")),
        plx::toUnicode(server.cookie), params, TYNUnicodeString(), plx::toUnicode(server.user),
        plx::toUnicode(server.password), reply);
    if (result < 0)
        return plx::reportFailure(
            plx::FailureContext("ticket request for ticket " + server.ticket, server.ticket), server.cookie,
            result);
    plx::printReply(reply, "reply");
    return plx::ExitSuccess;
}

void addTicket(CLI::App& app) {
    auto args = std::make_shared<TicketArguments>();
    CLI::App* cmd =
        app.add_subcommand("ticket", "send a ticket request (action \"ticket\"); prints the reply");
    plx::addServerArguments(*cmd, args->server,
                            "the ticket URL of the server, or its base URL …/servlet/plx/");
    plx::addNameValueOption(*cmd, "--param", args->params, "a form parameter NAME=VALUE (repeatable)");
    cmd->callback([args] { plx::setExitStatus(runTicket(*args)); });
}

const PlxCommandRegistrar registrar(addTicket);

} // namespace
