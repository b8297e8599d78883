// Mistakes on the command line named before anything else happens: an option or a command that
// does not exist, with the nearest valid one; and the "help" command.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace plx {

struct CommandLineCheck {
    enum Outcome { Fine, Mistake, Help } outcome = Fine;
    const CLI::App* command = nullptr; // the command named (or asked about), null for none
    std::string message;               // "unknown option --tiket (did you mean --ticket?)"
};

// Looks through the arguments, as the application will parse them, for an unknown command or
// an unknown option (also in the --name=VALUE form) of the command named; "plx help [COMMAND]"
// answers Help with the command asked about. Values of options that take one are skipped, and
// nothing after "--" is looked at.
CommandLineCheck checkCommandLine(const CLI::App& app, const std::vector<std::string>& args);

// The valid name nearest to name (by edit distance), or "" when none is near enough.
std::string nearestName(const std::string& name, const std::vector<std::string>& candidates);

} // namespace plx
