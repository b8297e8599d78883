// plx: the command line over the library. Each command registers itself (PlxCommand.h); main
// builds the application, parses, runs the chosen command and returns its exit status:
// 0 success, 1 the operation failed, 2 a usage error, 130 / 143 interrupted by SIGINT / SIGTERM
// (see plx::helpFooter).
#include "PlxCommon.h"
#include "PlxInterrupt.h"
#include "PlxPlatform.h"

#include "RZVSysTrace.h"
#include "TYNPLXClientVersion.h"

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

// The "Usage: ..." line of the deepest command the user named.
std::string usageLine(const CLI::App& app) {
    const CLI::App* command = chosenCommand(app);
    std::istringstream help(command == &app ? app.help() : command->help(app.get_name()));
    std::string line;
    while (std::getline(help, line)) {
        if (line.rfind("Usage:", 0) == 0)
            return line;
    }
    return "Usage: " + app.get_name() + " COMMAND [OPTIONS]";
}

int usageError(const CLI::App& app, const std::string& message) {
    std::fprintf(stderr, "%s: error: %s\n%s\nRun '%s --help' for more information.\n", app.get_name().c_str(),
                 message.c_str(), usageLine(app).c_str(), app.get_name().c_str());
    return plx::ExitUsage;
}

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

int run(int argc, char** argv) {
    CLI::App app{"plx: moves file content between this machine and a PLX file server", "plx"};
    app.set_version_flag("--version", std::string("plx ") + TYNPLXClientVersion());
    app.footer(plx::helpFooter());
    app.require_subcommand(1, 1);
    app.fallthrough();
    bool trace = false;
    app.add_flag("--trace", trace, "switch the library's trace channels on (to stderr)");
    // Runs after parsing, before the chosen command: the channels are created by its first call.
    app.parse_complete_callback([&trace] {
        if (trace)
            RZVSysTraceEnable("all");
        else
            plx::keepLibraryLinesOffStdout();
    });
    for (PlxCommandRegistrar::AddFunction add : PlxCommandRegistrar::all())
        add(app);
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
        return plx::ExitFailure;
    }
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
