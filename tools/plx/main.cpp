// plx: the command line over the library. Each command registers itself (PlxCommand.h); main
// builds the application, parses, runs the chosen command and returns its exit status:
// 0 success, 1 the operation failed, 2 a usage error, 130 / 143 interrupted by SIGINT / SIGTERM
// (see plx::helpFooter).
#include "PlxCommon.h"
#include "PlxInterrupt.h"
#include "PlxMistakes.h"
#include "PlxPlatform.h"

#include "RZVSysTrace.h"
#include "TYNPLXClientVersion.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

namespace {

// The deepest command the user named.
const CLI::App* chosenCommand(const CLI::App& app) {
    const CLI::App* command = &app;
    for (;;) {
        const auto chosen = command->get_subcommands();
        if (chosen.empty())
            return command;
        command = chosen.front();
    }
}

// The "Usage: ..." line of command (the deepest one the user named when null).
std::string usageLine(const CLI::App& app, const CLI::App* command = nullptr) {
    if (command == nullptr)
        command = chosenCommand(app);
    std::istringstream help(command == &app ? app.help() : command->help(app.get_name()));
    std::string line;
    while (std::getline(help, line)) {
        if (line.rfind("Usage:", 0) == 0)
            return line;
    }
    return "Usage: " + app.get_name() + " COMMAND [OPTIONS]";
}

int usageError(const CLI::App& app, const std::string& message, const CLI::App* command = nullptr) {
    std::fprintf(stderr, "%s: error: %s\n%s\nRun '%s --help' for more information.\n", app.get_name().c_str(),
                 message.c_str(), usageLine(app, command).c_str(), app.get_name().c_str());
    plx::setJsonError(E_INVALIDARG, plx::FailureKind::Usage, {message});
    plx::printJsonResult();
    return plx::ExitUsage;
}

// The per-command help says where the environment and the exit statuses are described.
constexpr const char* kCommandFooter = "Environment variables and exit statuses: 'plx --help' or 'man plx'.";

// Arguments left over: the ones that look like options are named as unknown options (with
// "=VALUE" cut off), so that a mistyped option is not mistaken for a file.
int extrasError(const CLI::App& app, const CLI::ExtrasError& error) {
    std::string unknown;
    for (const CLI::App* command = &app;; command = command->get_subcommands().front()) {
        for (const std::string& extra : command->remaining()) {
            if (extra.size() < 2 || extra.front() != '-')
                continue;
            if (!unknown.empty())
                unknown += ", ";
            unknown += extra.substr(0, extra.find('='));
        }
        if (command->get_subcommands().empty())
            break;
    }
    if (unknown.empty())
        return usageError(app, error.what());
    return usageError(app, "unknown option " + unknown);
}

// plx help [COMMAND]: the help of the application or of the command.
int helpCommand(const CLI::App& app, const CLI::App* command) {
    const std::string text = command == nullptr ? app.help() : command->help(app.get_name());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return plx::ExitSuccess;
}

int run(int argc, char** argv) {
    CLI::App app{"plx: moves file content between this machine and a PLX file server", "plx"};
    app.set_version_flag("--version", std::string("plx ") + TYNPLXClientVersion());
    app.footer(plx::helpFooter());
    app.require_subcommand(1, 1);
    app.fallthrough();
    bool trace = false;
    app.add_flag("--trace", trace, "switch the library's trace channels on (to stderr)");
    // --json is taken from the arguments before parsing (setJsonMode below); declared so that the
    // parser accepts it anywhere and --help lists it.
    bool json = false;
    app.add_flag("--json", json,
                 "print the result as one JSON object on stdout (exit status and stderr "
                 "as without it)");
    // Runs after parsing, before the chosen command: the channels are created by its first call.
    app.parse_complete_callback([&app, &trace] {
        plx::jsonResult()["command"] = chosenCommand(app)->get_name();
        plx::jsonResult()["ok"] = true;
        if (trace)
            RZVSysTraceEnable("all");
        else
            plx::keepLibraryLinesOffStdout();
    });
    for (PlxCommandRegistrar::AddFunction add : PlxCommandRegistrar::all())
        add(app);
    for (CLI::App* command : app.get_subcommands({}))
        command->footer(kCommandFooter);

    // Mistakes are named before any other check of the parser and before any request.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    plx::setJsonMode(std::find(args.begin(), std::find(args.begin(), args.end(), "--"), "--json") !=
                     args.end());
    const plx::CommandLineCheck check = plx::checkCommandLine(app, args);
    if (check.command != nullptr)
        plx::jsonResult()["command"] = check.command->get_name();
    if (check.outcome == plx::CommandLineCheck::Mistake)
        return usageError(app, check.message, check.command != nullptr ? check.command : &app);
    if (check.outcome == plx::CommandLineCheck::Help)
        return helpCommand(app, check.command);
    plx::installInterruptHandling();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::ExtrasError& e) {
        return extrasError(app, e);
    } catch (const CLI::ParseError& e) {
        return usageError(app, e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plx: error: %s\n", e.what());
        plx::setJsonError(E_FAIL, plx::FailureKind::Other, {e.what()});
        plx::printJsonResult();
        return plx::ExitFailure;
    }
    plx::printJsonResult();
    return plx::exitStatusAfterInterrupt(plx::exitStatus());
}

} // namespace

int main(int argc, char** argv) {
    plx::startPlatform(argc, argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plx: error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "plx: error: unexpected failure\n");
    }
    return plx::ExitFailure;
}
